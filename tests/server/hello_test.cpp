/*
 * Runs parseHello over a table of buffers: the magic, a session id and a token ending in a
 * newline, with a CR before it tolerated, is ok and bytes after it are ignored; a buffer without a
 * newline is incomplete below 256 bytes and tooLong from 256 on; a wrong or lower-case magic, a
 * missing, empty or third field, or a control byte is malformed.
 */
#include "server/hello.h"

#include <gtest/gtest.h>

#include <string>

namespace morvo::svc {
namespace {

struct HelloCase {
  const char* name;
  std::string bytes;
  HelloStatus status;
  const char* id;
  const char* token;
};

TEST(ParseHello, Table) {
  // 9 bytes of magic and space, 240 of id, one space, 5 token bytes and the newline make exactly
  // 256; one more token byte gives 257.
  const std::string longId(240, 'a');
  const HelloCase cases[] = {
      {"plain", "RYMORVO1 abc 0123\n", HelloStatus::ok, "abc", "0123"},
      {"crlf tolerated", "RYMORVO1 abc 0123\r\n", HelloStatus::ok, "abc", "0123"},
      {"bytes after the line ignored", "RYMORVO1 a b\nxyz", HelloStatus::ok, "a", "b"},
      {"nothing yet", "", HelloStatus::incomplete, "", ""},
      {"half a line", "RYMORVO1 abc 01", HelloStatus::incomplete, "", ""},
      {"bad magic", "RYMORVO2 abc 0123\n", HelloStatus::malformed, "", ""},
      {"lower-case magic", "rymorvo1 abc 0123\n", HelloStatus::malformed, "", ""},
      {"no token", "RYMORVO1 abc\n", HelloStatus::malformed, "", ""},
      {"empty fields", "RYMORVO1  \n", HelloStatus::malformed, "", ""},
      {"empty token", "RYMORVO1 abc \n", HelloStatus::malformed, "", ""},
      {"three fields", "RYMORVO1 a b c\n", HelloStatus::malformed, "", ""},
      {"control byte in token", std::string("RYMORVO1 a b\x01\n"), HelloStatus::malformed, "", ""},
      {"line of exactly 256 bytes",
       "RYMORVO1 " + longId + " " + std::string(256 - 9 - 240 - 1 - 1, 't') + "\n",
       HelloStatus::ok, nullptr, nullptr},
      {"line of 257 bytes",
       "RYMORVO1 " + longId + " " + std::string(256 - 9 - 240 - 1, 't') + "\n",
       HelloStatus::tooLong, "", ""},
      {"256 bytes without line end", std::string(256, 'R'), HelloStatus::tooLong, "", ""},
      {"255 bytes without line end", std::string(255, 'R'), HelloStatus::incomplete, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HelloParse p = parseHello(c.bytes);
    EXPECT_EQ(p.status, c.status);
    // A null id skips the field checks for the long-line case.
    if (c.status == HelloStatus::ok && c.id != nullptr) {
      EXPECT_EQ(p.sessionId, c.id);
      EXPECT_EQ(p.token, c.token);
    }
  }
}

}  // namespace
}  // namespace morvo::svc
