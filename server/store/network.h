// The network a caller's address belongs to, the most the results keep of it: the /24 of an
// IPv4 address, the /48 of an IPv6 one (an IPv4-mapped IPv6 address counts as IPv4).
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace morvo::svc {

// "203.0.113.0/24", "2001:db8:1::/48"; empty when `address` is no IP address.
std::string networkOf(std::string_view address);

}  // namespace morvo::svc
