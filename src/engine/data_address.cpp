/*
 * Picks the data-plane host, turns it into one IPv4 address as text, and prints or reports the
 * outcome. resolveDataPlane chooses the host and passes it to resolveV4. resolveV4 keeps an IPv4
 * or IPv4-mapped literal as written; otherwise it asks the system resolver and takes the first
 * IPv4 answer through firstV4. On success it stores rs.dataHost and rs.dataIP and prints the port
 * range. On failure it returns the failure line with the IPv4 hint appended.
 */
#include "engine/data_address.h"

#include "base/text.h"
#include "platform/ip_literal.h"
#include "platform/resolver.h"
#include "run/console.h"

namespace morvo {
namespace {

constexpr std::string_view kHintLine = "   提示：CGNAT 会话数限制只存在于 IPv4 路径。\n";

}  // namespace

std::string chooseDataHost(std::string_view datahostOption, const startResp& session,
                           std::string_view serverHost) {
  if (!datahostOption.empty()) return std::string(datahostOption);
  if (!session.host.empty()) return session.host;
  return std::string(serverHost);
}

std::expected<std::string, std::string> firstV4(std::string_view host,
                                                const std::vector<asio::ip::address>& addrs) {
  for (const auto& a : addrs) {
    if (a.is_v4()) return a.to_v4().to_string();
    // An IPv4-mapped IPv6 answer counts as IPv4 and is given as the dotted quad it carries.
    if (a.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    }
  }
  return std::unexpected(
      strprintf("%.*s 没有解析到 IPv4 地址", static_cast<int>(host.size()), host.data()));
}

std::expected<std::string, std::string> resolveV4(std::string_view host) {
  // Only a strict dotted quad or an IPv6 text is a literal; "127.1", "0x7f.0.0.1" or a
  // zoned literal ("fe80::1%eth0") go to the resolver like any other name.
  if (const auto addr = platform::parseIPLiteral(host)) {
    // A mapped literal is returned as written, not converted; the dialer unmaps it when it builds
    // the endpoint.
    if (addr->is_v4() || addr->to_v6().is_v4_mapped()) return std::string(host);
    return std::unexpected(strprintf("%.*s 是 IPv6 地址，本测试需要 IPv4",
                                     static_cast<int>(host.size()), host.data()));
  }
  auto addrs = platform::lookupHost(host);
  if (!addrs) return std::unexpected(std::move(addrs.error()));
  return firstV4(host, *addrs);
}

std::string dataPlaneLines(const RunState& rs) {
  const int64_t first = rs.session.portBase;
  // Last port of the range, inclusive: base 4000 with count 10 gives 4000..4009.
  const int64_t last = rs.session.portBase + rs.session.portCount - 1;
  return strprintf(" 数据面    %s:%lld..%lld（强制 IPv4）\n", rs.dataIP.c_str(),
                   static_cast<long long>(first), static_cast<long long>(last)) +
         std::string(46, '-') + "\n";
}

std::string resolveFailureText(std::string_view dataHost, std::string_view error) {
  return strprintf(" ✗ 无法解析数据面 IPv4 地址（%.*s）：%.*s\n", static_cast<int>(dataHost.size()),
                   dataHost.data(), static_cast<int>(error.size()), error.data());
}

StepResult resolveDataPlane(RunState& rs, std::string_view datahostOption) {
  rs.dataHost = chooseDataHost(datahostOption, rs.session, rs.serverHost);
  auto ip = resolveV4(rs.dataHost);
  // rs.dataHost is already set at this point, so the failure text can name the host that failed.
  if (!ip) return std::unexpected(resolveFailureText(rs.dataHost, ip.error()).append(kHintLine));
  rs.dataIP = std::move(*ip);
  out(dataPlaneLines(rs));
  return {};
}

}  // namespace morvo
