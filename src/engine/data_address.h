// The data-plane address: which host the test connections go to and its one IPv4 address.
// The carrier's session limit exists only on the IPv4 path, so the host must yield IPv4.
//
// Thread-safety: resolveDataPlane runs once on the main thread before any worker starts and
// writes rs.dataHost and rs.dataIP; the other functions are pure or only call the resolver.
#pragma once

#include <asio/ip/address.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "run/console.h"
#include "run/run_state.h"

namespace morvo {

// -datahost when not empty, else the session's host when not empty, else the server's host.
std::string chooseDataHost(std::string_view datahostOption, const startResp& session,
                           std::string_view serverHost);

// The host itself when it is an IPv4 literal or an IPv4-mapped IPv6 literal; an error for any
// other IPv6 literal; otherwise the first IPv4 address that the system resolver gives for the
// name (all families asked for, the resolver's order kept), as dotted decimal.
std::expected<std::string, std::string> resolveV4(std::string_view host);

// Step 4 of resolveV4 on a given lookup result (pure): the first IPv4 (or IPv4-mapped) address
// as dotted decimal, or the "no IPv4" error.
std::expected<std::string, std::string> firstV4(std::string_view host,
                                                const std::vector<asio::ip::address>& addrs);

// " 数据面    <dataIP>:<first>..<last>（强制 IPv4）" and the 46-hyphen separator.
std::string dataPlaneLines(const RunState& rs);

// The failure line for the data host and the resolver's error, followed by the IPv4 hint.
std::string resolveFailureText(std::string_view dataHost, std::string_view error);

// Chooses and resolves the data host into rs.dataHost/rs.dataIP and prints the data-plane line;
// on failure gives the failure lines (the resolver's error and the IPv4 hint).
StepResult resolveDataPlane(RunState& rs, std::string_view datahostOption);

}  // namespace morvo
