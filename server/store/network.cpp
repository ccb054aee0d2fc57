/*
 * Reduces an address string to the text of its network. A zone suffix is dropped, IPv4 and
 * IPv4-mapped IPv6 addresses become their /24, other IPv6 addresses become their /48, and anything
 * inet_pton rejects gives an empty string.
 */
#include "server/store/network.h"

#include <arpa/inet.h>

#include <cstring>

namespace morvo::svc {

std::string networkOf(std::string_view address) {
  std::string a(address);
  // A scoped IPv6 address ("fe80::1%eth0") names the same network without its zone.
  if (const auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<unsigned char*>(&v4);
    // Zeroes the last octet: a.b.c.d becomes a.b.c.0/24.
    b[3] = 0;
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/24";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return "";
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The first 12 bytes mark an IPv4-mapped address, whose last four bytes hold the IPv4 address.
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    reinterpret_cast<unsigned char*>(&v4)[3] = 0;
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/24";
  }
  // Zeroing bytes 6 to 15 keeps only the first 48 bits.
  std::memset(v6.s6_addr + 6, 0, 10);
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/48";
}

}  // namespace morvo::svc
