// System error texts on Windows reach the console as UTF-8, whatever the ANSI code page. The
// Wine stage also runs these tests under a Chinese locale (wine_system_text_zh), where the
// system answers in Chinese: MORVO_EXPECT_CHINESE_TEXTS=1 then also demands non-ASCII text, so
// that the check cannot pass on plain English messages alone.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/resolver.h"
#include "platform/system_text.h"

namespace morvo::platform {
namespace {

bool validUtf8(std::string_view s) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                    static_cast<int>(s.size()), nullptr, 0);
  return s.empty() || n > 0;
}

bool hasNonAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

bool chineseExpected() {
  const char* v = std::getenv("MORVO_EXPECT_CHINESE_TEXTS");
  return v != nullptr && std::string_view(v) == "1";
}

TEST(SystemText, MessagesAreUtf8) {
  for (const uint32_t code : {uint32_t{ERROR_FILE_NOT_FOUND}, uint32_t{ERROR_ACCESS_DENIED},
                              uint32_t{WSAHOST_NOT_FOUND}, uint32_t{WSAECONNREFUSED}}) {
    const std::string text = systemMessage(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(validUtf8(text)) << code;
    EXPECT_FALSE(text.ends_with("\n")) << code;
    if (chineseExpected()) {
      EXPECT_TRUE(hasNonAscii(text)) << code << ": " << text;
    }
  }
  // A code without a message still gives a text.
  EXPECT_EQ(systemMessage(0x2FFFFFFFu), "error 805306367");
}

TEST(SystemText, ResolverFailureIsUtf8) {
  const auto got = lookupHost("no such host");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  EXPECT_TRUE(validUtf8(got.error())) << got.error();
  if (chineseExpected()) {
    EXPECT_TRUE(hasNonAscii(got.error())) << got.error();
  }
}

}  // namespace
}  // namespace morvo::platform
