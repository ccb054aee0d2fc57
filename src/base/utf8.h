// UTF-8: the one decoder and encoder of the program. Well-formed means the shortest form of a
// Unicode scalar value: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut
// short. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvo {

struct UTF8Rune {
  char32_t cp = 0;
  size_t len = 0;  // 0: no well-formed sequence
};

// The code point of the well-formed sequence at the start of `s` and its length in bytes; length
// 0 when `s` is empty or does not begin with a well-formed sequence.
UTF8Rune decodeUTF8(std::string_view s);

// Appends the UTF-8 form of the scalar value `r`.
void appendUTF8(std::string& out, char32_t r);

}  // namespace morvo
