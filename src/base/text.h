// Text helpers: printf-style formatting into std::string (g++ 12 has no <format>) and ASCII case.
// Thread-safe.
#pragma once

#include <string>

namespace morvo {

[[gnu::format(printf, 1, 2)]] std::string strprintf(const char* fmt, ...);

// A-Z in lower case, every other byte unchanged (no locale).
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace morvo
