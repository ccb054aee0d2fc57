// The half of the lookup that is the same on every OS: getaddrinfo's list turned into addresses.
// The OS files give the start-up of the socket library and the text of a failure.
#include <asio/detail/socket_types.hpp>  // the system's socket headers, as Asio reaches them
#include <cstring>

#include "platform/resolver.h"

namespace morvo::platform {

std::expected<std::vector<asio::ip::address>, std::string> lookupHost(std::string_view host) {
  startResolver();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // all families; no AI_ADDRCONFIG, so nothing is filtered out
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(resolverErrorText(rc));
  std::vector<asio::ip::address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace morvo::platform
