// Host name lookup through the operating system's resolver (getaddrinfo): resolver_common.cpp,
// with the OS's own pieces in resolver_posix.cpp and resolver_win.cpp. Thread-safe.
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

// The OS's pieces: the socket library's start-up before the first lookup (once per process),
// and the text for a getaddrinfo failure, read right after it (POSIX reads errno).
void startResolver();
std::string resolverErrorText(int rc);

}  // namespace morvo::platform
