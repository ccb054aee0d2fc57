// Host name lookup through the operating system's resolver (getaddrinfo). One implementation
// per OS: resolver_posix.cpp, resolver_win.cpp. Thread-safe.
#pragma once

#include <asio/ip/address.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvo::platform {

// Every address the resolver gives for the name, of every family, in the resolver's order
// (duplicates for other socket types left out). The error is the resolver's own text.
std::expected<std::vector<asio::ip::address>, std::string> lookupHost(std::string_view host);

}  // namespace morvo::platform
