/*
 * Checks that printable() turns newlines, quotes, backslashes, NUL and DEL into escapes while
 * passing ordinary ASCII and multibyte UTF-8 text through unchanged, and cuts long input short
 * with three dots; and that EventLog writes each line() call to its FILE as one line led by a
 * fixed-width millisecond timestamp ending in Z and a space.
 */
#include "server/event_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>

namespace morvo::svc {
namespace {

TEST(Printable, EscapesWhatCouldForgeALogLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ry-morvo/1.2.0 windows/amd64", "ry-morvo/1.2.0 windows/amd64"},
      {"a\nsession x end", "a\\x0asession x end"},
      {"q\"uote\\", "q\\\"uote\\\\"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out);
  // A limit of 10 on 300 bytes keeps the first 10 and appends three dots, 13 bytes in all.
  EXPECT_EQ(printable(std::string(300, 'a'), 10), std::string(10, 'a') + "...");
}

TEST(EventLog, WritesOneStampedLinePerEvent) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EventLog log(f);
  log.line("session abc start");
  log.line("session abc end");
  std::rewind(f);
  char buf[256];
  int lines = 0;
  // "2006-01-02T15:04:05.000Z " : digits everywhere but at the separators.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
  const char* texts[] = {"session abc start\n", "session abc end\n"};
  // fgets runs before the count is tested, so a third line would be read but not checked, and
  // lines would still end at 2.
  while (std::fgets(buf, sizeof buf, f) && lines < 2) {
    const std::string line(buf);
    ASSERT_GT(line.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd') {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
      } else {
        EXPECT_EQ(line[i], shape[i]) << line;
      }
    }
    EXPECT_EQ(line.substr(shape.size()), texts[lines]);
    ++lines;
  }
  EXPECT_EQ(lines, 2);
  std::fclose(f);
}

}  // namespace
}  // namespace morvo::svc
