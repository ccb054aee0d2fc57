// One HTTP exchange with a time limit for the whole of it (connect, redirects, headers, body).
// Implementations: libcurl on POSIX (http_posix.cpp), WinHTTP on Windows (http_win.cpp). Each
// carries out one request and its answer (a hop); everything else is shared (http_common.cpp),
// so that both builds send the same requests and read the same answers:
// - the address is read by one set of rules (readRequestURL) before anything is sent;
// - redirects are followed by exchangeWithRedirects: at most 10 in a row (301, 302 and 303
//   continue as GET without body, 307 and 308 repeat the request with its body), the Location
//   taken relative to the address that answered (resolveReference, RFC 3986);
// - one deadline holds for the whole exchange, every hop and every phase of a hop;
// - "Accept-Encoding: gzip" is sent and a gzip answer inflated here; any other coding is
//   returned as it came.
// The server's certificate is always verified against the system's trusted roots; no cookies
// are kept; the proxy comes from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (or their lower-case forms)
// as proxyFor() decides.
//
// Thread-safe: concurrent calls share one pool of kept-alive connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvo::platform {

struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // POST body (may be empty)
  std::chrono::milliseconds timeout{10000};
};

struct HTTPResponse {
  int status = 0;
  std::string body;  // already decompressed
};

// The error text is the platform's own, for the console.
std::expected<HTTPResponse, std::string> httpExchange(const HTTPRequest& req);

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
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // explicit port, or the scheme's default ("80", "443")
};
std::optional<URLParts> splitURL(std::string_view url);

// A request address as it goes on the wire. readRequestURL() accepts what the HTTP model's URL
// reader accepts and refuses the rest without a request:
//   - no control bytes anywhere; a scheme, "//" and a host; the scheme http or https (any case);
//   - the port after the host all digits (it may be empty: the scheme's default), 1..65535;
//   - IPv6 hosts in brackets; no blank or other reserved character in a host;
//   - a path whose "%" escapes are well formed. A path with characters that may not stand in a
//     request line (blanks, non-ASCII) is decoded and written again with every such byte
//     escaped ("/a bé" goes out as "/a%20b%C3%A9"); a path without them goes out unchanged;
//   - the fragment is dropped.
struct RequestURL {
  std::string scheme;        // "http" or "https"
  std::string host;          // without brackets
  uint16_t port = 0;         // explicit, or the scheme's default
  bool defaultPort = true;   // no port was written (or an empty one)
  std::string target;        // path and query as sent: "/" when the path is empty
  std::string text() const;  // scheme://host[:port]target, an IPv6 host in brackets
};
std::expected<RequestURL, std::string> readRequestURL(std::string_view url);

// The address that `ref` (a Location value) names when read relative to `base` (RFC 3986,
// section 5.2: query-only, relative-path, network-path and absolute references, dot segments
// removed, the reference's fragment kept). Pure.
std::string resolveReference(std::string_view base, std::string_view ref);

// One request and its answer, as a transport carries it out. The transport gives up at the
// deadline; it sends the headers given (in order) plus what HTTP needs, follows no redirect and
// undoes no content coding.
struct HopRequest {
  const std::string& method;
  const RequestURL& url;
  const std::vector<std::pair<std::string, std::string>>& headers;
  const std::string& body;
  std::chrono::steady_clock::time_point deadline;
};
struct HopAnswer {
  int status = 0;
  std::string location;         // the Location header of a redirect status
  std::string contentEncoding;  // as the server sent it
  std::string body;
};
using HopFn = std::function<std::expected<HopAnswer, std::string>(const HopRequest&)>;

// The whole exchange over `hop`: address check, "Accept-Encoding: gzip", redirects, the one
// deadline (req.timeout from now, read on `now`), gzip inflation. Errors read
// "<method> <address>: <reason>".
std::expected<HTTPResponse, std::string> exchangeWithRedirects(
    const HTTPRequest& req, const HopFn& hop,
    const std::function<std::chrono::steady_clock::time_point()>& now =
        std::chrono::steady_clock::now);

// Inflates a gzip body (every member); an error for a corrupt or cut-short one.
std::expected<std::string, std::string> gunzip(std::string_view in);

}  // namespace morvo::platform
