/*
 * Parses IP literals by hand so every build accepts the same forms. parseIPLiteral picks the
 * family by whether a ':' is present, and parseV6 reuses parseDottedQuad for an IPv4 tail. Any
 * rejected form yields nullopt.
 */
#include <array>
#include <cstdint>
#include <string>

#include "platform/ip_literal.h"

namespace morvo::platform {

std::optional<asio::ip::address_v4> parseDottedQuad(std::string_view s) {
  asio::ip::address_v4::bytes_type b{};
  size_t i = 0;
  for (size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    // At most three digits are read per field, so v stays at or below 999. "1234" then fails on
    // the missing '.' or the trailing check.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    // "0" alone passes, "01" fails for its leading zero, and "256" fails as too large.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    b[field] = static_cast<unsigned char>(v);
  }
  if (i != s.size()) return std::nullopt;
  return asio::ip::address_v4(b);
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form: groups of 1..4 hex digits, at most one "::", an optional dotted quad in
// place of the last two groups.
std::optional<asio::ip::address_v6> parseV6(std::string_view s) {
  std::array<uint16_t, 8> groups{};
  int n = 0;     // groups written
  int gap = -1;  // index where "::" stands
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    // "::" alone is the all-zero address.
    if (i == s.size()) return asio::ip::address_v6();
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (n == 8) return std::nullopt;
    // A dotted quad may stand for the last two groups.
    const size_t end = s.find(':', i);
    const std::string_view field = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (end == std::string_view::npos && field.find('.') != std::string_view::npos) {
      // A quad fills two groups, so at most six may come before it.
      if (n > 6) return std::nullopt;
      const auto v4 = parseDottedQuad(field);
      if (!v4) return std::nullopt;
      const auto q = v4->to_bytes();
      groups[static_cast<size_t>(n++)] = static_cast<uint16_t>(q[0] << 8 | q[1]);
      groups[static_cast<size_t>(n++)] = static_cast<uint16_t>(q[2] << 8 | q[3]);
      i = s.size();
      break;
    }
    if (field.empty() || field.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : field) {
      const int d = hexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    groups[static_cast<size_t>(n++)] = static_cast<uint16_t>(v);
    i += field.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      // gap holds the number of groups written before "::". In "1::2" it is 1.
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // ends with a single ':'
    }
  }
  // Without "::" all eight groups must be written. With it at most seven may be, so "::" always
  // stands for at least one zero group.
  if (gap < 0 && n != 8) return std::nullopt;
  if (gap >= 0 && n > 7) return std::nullopt;
  asio::ip::address_v6::bytes_type b{};
  const int fill = 8 - n;
  for (int k = 0, out = 0; k < n; ++k, ++out) {
    // For "1::2": n=2, gap=1, fill=6. Group 1 lands at out=0 (bytes 0-1) and group 2 at out=7
    // (bytes 14-15).
    if (k == gap) out += fill;
    b[static_cast<size_t>(2 * out)] =
        static_cast<unsigned char>(groups[static_cast<size_t>(k)] >> 8);
    b[static_cast<size_t>(2 * out + 1)] =
        static_cast<unsigned char>(groups[static_cast<size_t>(k)] & 0xFF);
  }
  return asio::ip::address_v6(b);
}

}  // namespace

std::optional<asio::ip::address> parseIPLiteral(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    if (auto v4 = parseDottedQuad(s)) return asio::ip::address(*v4);
    return std::nullopt;
  }
  if (auto v6 = parseV6(s)) return asio::ip::address(*v6);
  return std::nullopt;
}

}  // namespace morvo::platform
