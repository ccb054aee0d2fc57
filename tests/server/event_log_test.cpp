#include "server/event_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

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
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z session abc (start|end)\n)");
  while (std::fgets(buf, sizeof buf, f)) {
    EXPECT_TRUE(std::regex_match(std::string(buf), shape)) << buf;
    ++lines;
  }
  EXPECT_EQ(lines, 2);
  std::fclose(f);
}

}  // namespace
}  // namespace morvo::svc
