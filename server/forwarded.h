// Which address a control-plane request comes from when the service sits behind load
// balancers: their X-Forwarded-For is believed only when the TCP peer is one of the trusted
// proxy networks, and then only as far as the chain of trusted proxies reaches. Without
// trusted networks the peer is the answer, whatever the request says.
// Pure; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace morvo::svc {

// An IPv4 or IPv6 network: address and prefix length.
struct ProxyNetwork {
  boost::asio::ip::address base;  // the network address (host bits zero)
  int prefix = 0;
};

// "10.0.0.0/8", "2001:db8::/32", or a single address ("192.0.2.7": /32, "::1": /128). Host bits
// set beyond the prefix are an error (most likely a typo for a different network).
std::expected<ProxyNetwork, std::string> parseProxyNetwork(std::string_view text);

// True when `address` lies in one of `networks`; an IPv4-mapped IPv6 address counts as IPv4.
bool inNetworks(const boost::asio::ip::address& address, const std::vector<ProxyNetwork>& networks);

// The address a request is taken to come from. peer: the TCP peer as text; forwardedFor: every
// X-Forwarded-For header of the request, in order (each a comma-separated list). When the peer
// is trusted, the list is read from the right: entries that are themselves trusted proxies
// are passed over and the first one that is not is the answer (entries to its left are the
// client's own word and never read); when every entry is trusted, the left-most. An entry
// that is no bare IP address, met before the answer, makes the whole header unusable: the
// peer is the answer then, as it is without the header. Addresses come back in canonical text
// (an IPv4-mapped IPv6 address as IPv4), like the peer's.
std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<ProxyNetwork>& trusted);

}  // namespace morvo::svc
