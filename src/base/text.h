// printf-style formatting into std::string (g++ 12 has no <format>). Thread-safe.
#pragma once

#include <string>

namespace morvo {

[[gnu::format(printf, 1, 2)]] std::string strprintf(const char* fmt, ...);

}  // namespace morvo
