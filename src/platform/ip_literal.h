// IP address literals, read the same way on every build. The system parsers differ: Windows'
// accepts "127.1", "0x7f.0.0.1" and even "127.0.0.1:5" as IPv4 addresses, so an address that
// the Linux build hands to the resolver would be taken as a literal there. Pure, thread-safe.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace morvo::platform {

// Exactly four decimal fields 0..255 joined by "."; no sign, no blank, no leading zero
// ("01.2.3.4" is not a literal), nothing before or after.
std::optional<asio::ip::address_v4> parseDottedQuad(std::string_view s);

// A dotted-quad IPv4 literal, or an IPv6 literal (no brackets, no zone; the last 32 bits may
// be written as a dotted quad). Anything else is not a literal.
std::optional<asio::ip::address> parseIPLiteral(std::string_view s);

}  // namespace morvo::platform
