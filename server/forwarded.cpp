/*
 * Parses trusted-proxy networks and decides which address a request comes from, using the TCP peer
 * and its X-Forwarded-For headers. Every address goes through unmapped, so an IPv4-mapped IPv6
 * address is matched and reported as IPv4. parseProxyNetwork yields the ProxyNetwork values that
 * inNetworks tests bit by bit with samePrefix. clientAddress applies inNetworks first to the peer
 * and then to each forwarded entry from the right, and stops at the first entry that is not
 * trusted.
 */
#include "server/forwarded.h"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace morvo::svc {
namespace {

namespace ip = boost::asio::ip;

// Turns ::ffff:a.b.c.d into a.b.c.d so that IPv4 networks match it; every other address passes
// through unchanged.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The first `prefix` bits of both byte strings agree.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, int prefix) {
  // With prefix 20, whole is 2 bytes compared outright and rest is 4, so only the top four bits of
  // byte 2 are compared, through mask 0xF0; a prefix of 0 compares nothing and matches every
  // address.
  const int whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

// Strips only spaces and tabs, the optional whitespace around list elements; text that is all
// blank gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// A bare IPv4 or IPv6 address (no port, brackets or zone); empty when it is none.
std::optional<ip::address> bareAddress(std::string_view s) {
  // A '%' marks a zone id and is refused here; make_address also fails on ports and brackets, so
  // only bare addresses get through.
  if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

}  // namespace

std::expected<ProxyNetwork, std::string> parseProxyNetwork(std::string_view text) {
  const std::string t(text);
  // Without a '/', the text is a single host, taken as a /32 or /128 network.
  if (text.find('/') == std::string_view::npos) {
    const auto a = bareAddress(text);
    if (!a) return std::unexpected("not an IP network: \"" + t + "\"");
    return ProxyNetwork{*a, a->is_v4() ? 32 : 128};
  }
  boost::system::error_code ec;
  // No ':' means IPv4 notation; everything else goes down the IPv6 path below.
  if (text.find(':') == std::string_view::npos) {
    const auto n = ip::make_network_v4(t, ec);
    if (ec) return std::unexpected("not an IP network: \"" + t + "\"");
    if (n.network() != n.address()) return std::unexpected("host bits set in \"" + t + "\"");
    return ProxyNetwork{n.address(), n.prefix_length()};
  }
  const auto n = ip::make_network_v6(t, ec);
  // A scope id is refused here, just as a zone is for bare addresses.
  if (ec || n.address().scope_id() != 0)
    return std::unexpected("not an IP network: \"" + t + "\"");
  if (n.network() != n.address()) return std::unexpected("host bits set in \"" + t + "\"");
  return ProxyNetwork{n.address(), n.prefix_length()};
}

bool inNetworks(const ip::address& address, const std::vector<ProxyNetwork>& networks) {
  const ip::address a = unmapped(address);
  for (const auto& n : networks) {
    // The families must match after unmapping, so an IPv4 address is never tested against an IPv6
    // network, and the reverse holds too.
    if (a.is_v4() && n.base.is_v4()) {
      if (samePrefix(a.to_v4().to_bytes(), n.base.to_v4().to_bytes(), n.prefix)) return true;
    } else if (a.is_v6() && n.base.is_v6()) {
      if (samePrefix(a.to_v6().to_bytes(), n.base.to_v6().to_bytes(), n.prefix)) return true;
    }
  }
  return false;
}

std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<ProxyNetwork>& trusted) {
  const std::string fallback(peer);
  // With no trusted networks or no headers, the headers are never read and the peer text is
  // returned exactly as given.
  if (trusted.empty() || forwardedFor.empty()) return fallback;
  const auto peerAddr = bareAddress(peer);
  // An untrusted peer's headers are ignored, and so are the headers when the peer text is not a
  // bare address.
  if (!peerAddr || !inNetworks(*peerAddr, trusted)) return fallback;
  std::optional<ip::address> leftmost;
  // Right to left over the headers, and over each header's entries.
  for (auto h = forwardedFor.rbegin(); h != forwardedFor.rend(); ++h) {
    std::string_view list = *h;
    while (true) {
      const auto comma = list.rfind(',');
      const std::string_view entry =
          trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
      // Empty list elements are allowed in HTTP lists and mean nothing.
      if (!entry.empty()) {
        const auto a = bareAddress(entry);
        // Falls back to the peer even if trusted entries were already passed, because the chain
        // cannot be followed past this point.
        if (!a) return fallback;
        if (!inNetworks(*a, trusted)) return a->to_string();
        leftmost = a;
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  // When every entry is trusted, the last one read is the answer, which is the left-most non-empty
  // entry of the first header; if all entries were empty, the answer is the peer.
  return leftmost ? leftmost->to_string() : fallback;
}

}  // namespace morvo::svc
