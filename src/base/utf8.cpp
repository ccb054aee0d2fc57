/*
 * Decodes one UTF-8 sequence from the front of a string, accepting only shortest, well-formed
 * forms up to U+10FFFF, and encodes a code point back.
 */
#include "base/utf8.h"

namespace morvo {

UTF8Rune decodeUTF8(std::string_view s) {
  if (s.empty()) return {};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 80..C1 and F5..FF never start a sequence; C0 and C1 could only give overlong two-byte
    // forms.
    return {};
  }
  // Only the second byte has a narrowed range; later bytes need just 80..BF, checked in the loop.
  if (s.size() < len || b(1) < lo || b(1) > hi) return {};
  // 0x7F >> len keeps the lead byte's payload bits. For E4 B8 AD: 4, then (4<<6)|0x38 = 0x138,
  // then (0x138<<6)|0x2D = U+4E2D.
  char32_t r = b0 & (0x7F >> len);
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, len};
}

// The value's range picks 1 to 4 bytes; the lead byte's high bits carry the length.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace morvo
