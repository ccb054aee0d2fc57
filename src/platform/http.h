// One HTTP exchange with a time limit for the whole of it (connect, redirects, headers, body).
// Implementations: libcurl on POSIX (http_posix.cpp), WinHTTP on Windows (http_win.cpp); the
// proxy choice shared by both lives in http_common.cpp.
//
// Behaviour common to both implementations: redirects are followed, at most 10 in a row (301,
// 302 and 303 continue as GET without body, 307 and 308 repeat the request with its body);
// gzip answers are asked for and inflated before the body is returned; the server's certificate
// is always verified against the system's trusted roots; no cookies are kept; the proxy comes
// from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (or their lower-case forms) as proxyFor() decides.
//
// Thread-safe: concurrent calls share one pool of kept-alive connections.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvo::platform {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // POST body (may be empty)
  std::chrono::milliseconds timeout{10000};
};

struct HttpResponse {
  int status = 0;
  std::string body;  // already decompressed
};

// The error text is the platform's own, for the console.
std::expected<HttpResponse, std::string> httpExchange(const HttpRequest& req);

// The proxy variables as the environment holds them (upper-case name first, then lower-case;
// an empty value counts as unset).
struct ProxyVars {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
};

// Reads the variables through `getenv` (the process environment when not given).
ProxyVars proxyVarsFrom(const std::function<std::optional<std::string>(const char*)>& getenv);
ProxyVars proxyVarsFromEnvironment();

// The proxy for a request address, as "scheme://host:port" (a value given without a scheme is
// taken as http://), or the empty text for a direct connection. Pure.
//   - https addresses use httpsProxy, http addresses httpProxy; other schemes go direct;
//   - NO_PROXY is a comma-separated list: "*" bypasses everything; "name" matches the name and
//     every subdomain, ".name" and "*.name" only subdomains; an IP literal matches that address;
//     a CIDR block ("10.0.0.0/8", "fd00::/8") every address in it; ":port" after an entry
//     (brackets around IPv6) restricts it to that port. Names compare without letter case.
std::string proxyFor(std::string_view url, const ProxyVars& vars);

// The parts of an http(s) address that the proxy choice needs. Pure.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // explicit port, or the scheme's default ("80", "443")
};
std::optional<UrlParts> splitUrl(std::string_view url);

}  // namespace morvo::platform
