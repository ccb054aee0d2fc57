// Turns the -server text into the service's base address (scheme://host:port, no trailing "/")
// and the bare host name. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvo {

struct ServerAddress {
  std::string baseURL;
  std::string host;  // without brackets
};

// Splits host:port the usual way: the port follows the last ":", an IPv6 host stands in
// brackets. Nothing is checked beyond that: the port may be empty or hold any characters.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view s);

// "127.0.0.1", "localhost" or "::1", compared byte for byte.
bool isLoopbackName(std::string_view host);

// Empty when the text names no host: the caller treats that as a malformed -server.
std::optional<ServerAddress> normalizeServer(std::string_view s);

}  // namespace morvo
