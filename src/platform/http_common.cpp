// Proxy choice shared by the libcurl and WinHTTP transports.
#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "platform/http.h"

namespace morvo::platform {
namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 literal has no port.
void splitHostPort(std::string_view s, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) {
      host = std::string(s);
      return;
    }
    host = std::string(s.substr(1, close - 1));
    if (close + 1 < s.size() && s[close + 1] == ':') port = std::string(s.substr(close + 2));
    return;
  }
  const auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
    return;
  }
  host = std::string(s);
}

bool bypassed(const UrlParts& u, std::string_view noProxy) {
  asio::error_code ec;
  const asio::ip::address hostIp = asio::ip::make_address(u.host, ec);
  const bool hostIsIp = !ec;
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    std::string_view entry = trim(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const std::string e = lower(entry);
    if (e.find('/') != std::string::npos) {  // CIDR block
      if (!hostIsIp) continue;
      if (hostIp.is_v4()) {
        const auto net = asio::ip::make_network_v4(e, ec);
        if (!ec) {
          const int bits = net.prefix_length();
          const uint32_t mask = bits == 0 ? 0u : ~uint32_t{0} << (32 - bits);
          if ((hostIp.to_v4().to_uint() & mask) == (net.network().to_uint() & mask)) return true;
        }
      } else {
        const auto net = asio::ip::make_network_v6(e, ec);
        if (!ec) {
          const auto a = hostIp.to_v6().to_bytes();
          const auto b = net.network().to_bytes();
          int bits = net.prefix_length();
          bool same = true;
          for (size_t i = 0; i < 16 && bits > 0 && same; ++i, bits -= 8) {
            const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
            same = (a[i] & mask) == (b[i] & mask);
          }
          if (same) return true;
        }
      }
      continue;
    }
    std::string host, port;
    splitHostPort(e, host, port);
    if (!port.empty() && port != u.port) continue;
    const asio::ip::address entryIp = asio::ip::make_address(host, ec);
    if (!ec) {
      if (hostIsIp && entryIp == hostIp) return true;
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.empty()) continue;
    if (host.front() == '.') {
      if (u.host.size() > host.size() && u.host.ends_with(host)) return true;
    } else if (u.host == host || (u.host.size() > host.size() && u.host.ends_with("." + host))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<UrlParts> splitUrl(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts u;
  u.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host, port;
  splitHostPort(rest, host, port);
  if (host.empty()) return std::nullopt;
  u.host = lower(host);
  u.port = !port.empty() ? port : u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return u;
}

ProxyVars proxyVarsFrom(const std::function<std::optional<std::string>(const char*)>& getenv) {
  const auto any = [&](const char* upper, const char* low) {
    for (const char* n : {upper, low}) {
      if (auto v = getenv(n); v && !v->empty()) return *v;
    }
    return std::string();
  };
  return ProxyVars{any("HTTPS_PROXY", "https_proxy"), any("HTTP_PROXY", "http_proxy"),
                   any("NO_PROXY", "no_proxy")};
}

ProxyVars proxyVarsFromEnvironment() {
  return proxyVarsFrom([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::string proxyFor(std::string_view url, const ProxyVars& vars) {
  const auto u = splitUrl(url);
  if (!u) return {};
  std::string proxy;
  if (u->scheme == "https") {
    proxy = vars.httpsProxy;
  } else if (u->scheme == "http") {
    proxy = vars.httpProxy;
  }
  proxy = std::string(trim(proxy));
  if (proxy.empty() || bypassed(*u, vars.noProxy)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace morvo::platform
