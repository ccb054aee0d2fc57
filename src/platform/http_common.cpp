// What the libcurl and WinHTTP transports share: the proxy choice, the reading of request
// addresses, redirects with one deadline, and gzip.
#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <zlib.h>

#include "base/text.h"

#include "platform/http.h"
#include "platform/ip_literal.h"

namespace morvo::platform {
namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), asciiLower);
  return r;
}

// Strips only spaces and tabs; other whitespace stays.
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
    // An unclosed '[' leaves the whole text as the host, with no port.
    if (close == std::string_view::npos) {
      host = std::string(s);
      return;
    }
    host = std::string(s.substr(1, close - 1));
    // '[::1]:' yields an empty port; other text after ']' is dropped.
    if (close + 1 < s.size() && s[close + 1] == ':') port = std::string(s.substr(close + 2));
    return;
  }
  // A single colon splits; an unbracketed IPv6 literal such as 'fd00::1' has several, so it all
  // becomes the host.
  const auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
    return;
  }
  host = std::string(s);
}

// Stops at the first matching entry; entries are lower-cased here and u.host arrives lower case
// from splitURL, so names compare without case.
bool bypassed(const URLParts& u, std::string_view noProxy) {
  asio::error_code ec;
  const std::optional<asio::ip::address> literal = parseIPLiteral(u.host);
  const asio::ip::address hostIP = literal.value_or(asio::ip::address());
  const bool hostIsIP = literal.has_value();
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    std::string_view entry = trim(noProxy.substr(0, comma));
    // The rest of the list is taken first, so each continue moves to the next entry.
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const std::string e = lower(entry);
    // A CIDR block can only match a host written as an IP literal; one that fails to parse matches
    // nothing.
    if (e.find('/') != std::string::npos) {  // CIDR block
      if (!hostIsIP) continue;
      // Parsed in the host's own family, so an IPv4 block never matches an IPv6 host or the
      // reverse.
      if (hostIP.is_v4()) {
        const auto net = asio::ip::make_network_v4(e, ec);
        if (!ec) {
          const int bits = net.prefix_length();
          const uint32_t mask = bits == 0 ? 0u : ~uint32_t{0} << (32 - bits);
          if ((hostIP.to_v4().to_uint() & mask) == (net.network().to_uint() & mask)) return true;
        }
      } else {
        const auto net = asio::ip::make_network_v6(e, ec);
        if (!ec) {
          const auto a = hostIP.to_v6().to_bytes();
          const auto b = net.network().to_bytes();
          int bits = net.prefix_length();
          bool same = true;
          // Bits fall by 8 per byte: for /12 the first byte is masked with 0xFF, the second with
          // 0xF0, then the loop ends.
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
    // A port in the entry must equal the URL's port, which splitURL fills with the scheme's
    // default when none is written.
    if (!port.empty() && port != u.port) continue;
    // An IP-literal entry compares as a parsed address and never reaches the name rules.
    if (const auto entryIP = parseIPLiteral(host)) {
      if (hostIsIP && *entryIP == hostIP) return true;
      continue;
    }
    // '*.name' becomes '.name', so both take the subdomain-only rule.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.empty()) continue;
    // '.example.com' matches 'a.example.com' but not 'example.com'; a bare 'example.com' matches
    // itself and 'a.example.com' but not 'badexample.com'.
    if (host.front() == '.') {
      if (u.host.size() > host.size() && u.host.ends_with(host)) return true;
    } else if (u.host == host || (u.host.size() > host.size() && u.host.ends_with("." + host))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Splits without validating: the scheme precedes the first '://', the authority ends at the first
// '/', '?' or '#', and text up to the last '@' is dropped; it fails only without a scheme or host.
std::optional<URLParts> splitURL(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts u;
  u.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host, port;
  splitHostPort(rest, host, port);
  if (host.empty()) return std::nullopt;
  u.host = lower(host);
  // Other schemes get an empty port unless one is written.
  u.port = !port.empty() ? port : u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return u;
}

ProxyVars proxyVarsFrom(const std::function<std::optional<std::string>(const char*)>& getenv) {
  const auto any = [&](const char* upper, const char* low) {
    for (const char* n : {upper, low}) {
      // Example: an empty HTTPS_PROXY and https_proxy 'p:1' give httpsProxy 'p:1'.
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
  const auto u = splitURL(url);
  if (!u) return {};
  std::string proxy;
  if (u->scheme == "https") {
    proxy = vars.httpsProxy;
  } else if (u->scheme == "http") {
    proxy = vars.httpProxy;
  }
  // A value of only blanks counts as no proxy; NO_PROXY is consulted only when a proxy is set.
  proxy = std::string(trim(proxy));
  if (proxy.empty() || bypassed(*u, vars.noProxy)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ----- request addresses ---------------------------------------------------------------

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that stand in a path unescaped.
bool pathKeeps(char c) {
  // '%' is not kept, so a decoded '%' byte is written again as '%25'.
  if (isUnreserved(c)) return true;
  switch (c) {
    // clang-format off
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      // clang-format on
      return true;
    default:
      return false;
  }
}

// A raw path that may go out as written: only path characters, sub-delimiters and escapes.
bool pathAsWritten(std::string_view p) {
  // Any other byte, such as a blank or a non-ASCII byte, sends the whole path through decoding and
  // re-escaping.
  for (char c : p) {
    switch (c) {
      // clang-format off
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        // clang-format on
        continue;
      default:
        if (!pathKeeps(c)) return false;
    }
  }
  return true;
}

std::expected<std::string, std::string> unescapePath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    // In '/a%2' the '%' is at index 2 of 4, 2 + 2 >= 4, so it fails quoting '%2'.
    if (i + 2 >= p.size() || hexValue(p[i + 1]) < 0 || hexValue(p[i + 2]) < 0) {
      return std::unexpected(
          strprintf("invalid URL escape \"%s\"", std::string(p.substr(i, 3)).c_str()));
    }
    // A decoded '%2F' becomes a plain '/', which pathKeeps then leaves unescaped.
    out.push_back(static_cast<char>(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2])));
    i += 2;
  }
  return out;
}

// Refused bytes become '%' and two upper-case hex digits of the unsigned value; a blank becomes
// '%20'.
std::string escapeBytes(std::string_view p, bool (*keeps)(char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : p) {
    if (keeps(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

// A query goes out as written, except for bytes that cannot stand in a request line.
bool queryKeeps(char c) {
  // '%', '&' and other reserved characters pass unchanged; blanks and bytes from 0x7F up are
  // escaped.
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F;
}

// Characters a host name may hold besides letters and digits.
bool hostCharOK(char c) {
  // Bytes from 0x80 up pass, so a non-ASCII name is accepted byte for byte.
  if (static_cast<unsigned char>(c) >= 0x80 || isUnreserved(c)) return true;
  switch (c) {
    // clang-format off
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
      // clang-format on
      return true;
    default:
      return false;
  }
}

// Built by appends: g++ 12 at -O3 reports a false -Wrestrict overlap on "\"" + std::string(s).
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace

std::string RequestURL::text() const {
  std::string out = scheme + "://";
  // hostCharOK refuses a colon outside brackets, so a colon here marks an IPv6 literal that needs
  // its brackets back.
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (!defaultPort) out += ":" + std::to_string(port);
  return out + target;
}

std::expected<RequestURL, std::string> readRequestURL(std::string_view url) {
  const auto bad = [&](const std::string& why) {
    return std::unexpected("parse " + quoted(url) + ": " + why);
  };
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return bad("invalid control character in URL");
  }
  // The fragment is cut first, so '?' or '/' after '#' changes nothing.
  std::string_view rest = url.substr(0, url.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-", "."; it ends at the first ":".
  std::string scheme;
  {
    size_t i = 0;
    while (i < rest.size() && (isAlpha(rest[i]) || (i > 0 && (isDigit(rest[i]) || rest[i] == '+' ||
                                                              rest[i] == '-' || rest[i] == '.')))) {
      ++i;
    }
    // If the scan stops anywhere but ':', scheme stays empty and is refused below as unsupported.
    if (i < rest.size() && rest[i] == ':') {
      if (i == 0) return bad("missing protocol scheme");
      scheme = lower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (scheme != "http" && scheme != "https") {
    return std::unexpected("unsupported protocol scheme " + quoted(scheme));
  }
  std::string_view query;
  bool hasQuery = false;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::unexpected(std::string("no host in request URL"));
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // The last '@' ends user information, so an '@' within it never reaches the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information is not sent
  }

  RequestURL u;
  u.scheme = scheme;
  std::string_view host;
  std::string_view colonPort;
  if (authority.starts_with("[")) {
    // After ']' only ':' and digits may follow, so '[::1]x' fails as a bad port.
    const auto close = authority.rfind(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    colonPort = authority.substr(close + 1);
    const auto lit = parseIPLiteral(host);
    if (!lit || !lit->is_v6()) return bad("invalid IPv6 host " + quoted(host));
  } else {
    // The last colon splits off the port; a host still holding a colon then fails hostCharOK.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) colonPort = authority.substr(colon);
    for (char c : host) {
      if (c == '%') return bad("invalid URL escape in host");
      if (!hostCharOK(c))
        return bad("invalid character " + quoted(std::string(1, c)) + " in host name");
    }
  }
  if (!colonPort.empty()) {
    const bool digits =
        colonPort.front() == ':' && std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
    if (!digits) return bad("invalid port " + quoted(colonPort) + " after host");
  }
  if (host.empty()) return std::unexpected(std::string("no host in request URL"));
  u.host = std::string(host);
  const std::string_view portText = colonPort.empty() ? colonPort : colonPort.substr(1);
  // A lone ':' takes the default and leaves defaultPort true, so text() writes no port.
  if (portText.empty()) {
    u.port = scheme == "https" ? 443 : 80;
  } else {
    unsigned long v = 0;
    // Stops once above 65535 so long digit strings cannot overflow; '0' and '65536' are refused.
    for (char c : portText) {
      v = v * 10 + static_cast<unsigned long>(c - '0');
      if (v > 65535) break;
    }
    if (v == 0 || v > 65535) return bad("invalid port " + quoted(colonPort) + " after host");
    u.port = static_cast<uint16_t>(v);
    u.defaultPort = false;
  }

  // Decoding runs for every path, so a malformed escape refuses even a path sent as written.
  const auto decoded = unescapePath(path);
  if (!decoded) return bad(decoded.error());
  if (path.empty()) {
    u.target = "/";
  } else if (pathAsWritten(path)) {
    u.target = std::string(path);
  } else {
    // Example: '/a%41 b' fails pathAsWritten for its blank, decodes to '/aA b' and goes out as
    // '/aA%20b'.
    u.target = escapeBytes(*decoded, pathKeeps);
  }
  if (hasQuery) u.target += "?" + escapeBytes(query, queryKeeps);
  return u;
}

namespace {

// Absent parts are nullopt, so an empty query or fragment stays distinct from none.
struct URIRef {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

// The five parts of a URI reference (RFC 3986, appendix B).
URIRef splitRef(std::string_view s) {
  URIRef r;
  if (const auto h = s.find('#'); h != std::string_view::npos) {
    r.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // A colon ends a scheme only if it is not first and no '/' precedes it, so 'a/b:c' is all path.
  if (const auto c = s.find(':');
      c != std::string_view::npos && c > 0 && s.substr(0, c).find('/') == std::string_view::npos) {
    r.scheme = std::string(s.substr(0, c));
    s = s.substr(c + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto slash = s.find('/');
    r.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  r.path = std::string(s);
  return r;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Example: '/a/b/../c/./d' gives '/a/c/d': '/a' and '/b' move out, '/../' takes '/b' back, '/c'
  // moves out, '/./' is skipped, '/d' moves out.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // If the input is down to '/', that slash is written and the loop ends, so '/a/b/..' gives
      // '/a/'.
      const auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
      if (in == "/") {
        out.push_back('/');
        break;
      }
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

}  // namespace

// Applies the RFC 3986 section 5.2.2 transform to the five parts and joins them; the base's
// fragment is never kept.
std::string resolveReference(std::string_view base, std::string_view ref) {
  const URIRef b = splitRef(base);
  const URIRef r = splitRef(ref);
  URIRef t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      // An empty path, as in '?x' or '#f', keeps the base path, and the base query unless the
      // reference has one.
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.starts_with("/")) {
          t.path = removeDotSegments(r.path);
        } else {
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            const auto last = b.path.rfind('/');
            merged =
                (last == std::string::npos ? std::string() : b.path.substr(0, last + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  std::string out;
  if (t.scheme) out += *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

// ----- the exchange ------------------------------------------------------------------------

std::expected<std::string, std::string> gunzip(std::string_view in) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(std::string("gzip: cannot start inflating"));
  }
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before the return code is judged, so no inflated output is lost.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Input left after Z_STREAM_END is another gzip member; inflateReset starts it where the
      // last ended.
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    // Z_OK with input used up and room left, or Z_BUF_ERROR, means the data stopped early, so an
    // empty body fails as cut short; other codes mean corrupt.
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return std::unexpected(std::string(rc == Z_OK || rc == Z_BUF_ERROR
                                             ? "gzip: the compressed answer is cut short"
                                             : "gzip: the compressed answer is corrupt"));
    }
  }
  inflateEnd(&zs);
  return out;
}

std::expected<HTTPResponse, std::string> exchangeWithRedirects(
    const HTTPRequest& req, const HopFn& hop,
    const std::function<std::chrono::steady_clock::time_point()>& now) {
  // Fixed once, so every hop shares req.timeout instead of getting a fresh one.
  const auto deadline = now() + req.timeout;
  std::string method = req.method;
  std::string url = req.url;
  std::string body = req.body;
  auto headers = req.headers;
  // Appended after the caller's headers, which reach every hop unchanged.
  headers.emplace_back("Accept-Encoding", "gzip");
  // Reads method and url when called, so an error names the hop that failed.
  const auto fail = [&](std::string_view why) {
    return std::unexpected(strprintf("%s %s: %.*s", method.c_str(), url.c_str(),
                                     static_cast<int>(why.size()), why.data()));
  };
  for (int redirects = 0;; ++redirects) {
    // Read anew per hop, so a Location naming an unreadable or non-http(s) address ends the
    // exchange with that error.
    const auto target = readRequestURL(url);
    if (!target) return fail(target.error());
    if (now() >= deadline) return fail("the time limit of the request was exceeded");
    auto answer = hop(HopRequest{method, *target, headers, body, deadline});
    if (!answer) return fail(answer.error());
    const int st = answer->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    // A redirect status without Location is returned as an ordinary answer.
    if (!redirect || answer->location.empty()) {
      // Compared after trimming and lowering, so ' GZIP ' is inflated too.
      if (lower(trim(answer->contentEncoding)) == "gzip") {
        auto plain = gunzip(answer->body);
        if (!plain) return fail(plain.error());
        answer->body = std::move(*plain);
      }
      return HTTPResponse{st, std::move(answer->body)};
    }
    // After 10 followed Locations the eleventh redirect answer fails, so at most 11 hops are made.
    if (redirects == 10) return fail("stopped after 10 redirects");
    // The answering address is the base, and becomes the next hop's address.
    url = resolveReference(url, answer->location);
    if (st == 301 || st == 302 || st == 303) {
      // HEAD stays HEAD on 301 to 303 while any body is dropped; 307 and 308 keep both.
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
    }
  }
}

}  // namespace morvo::platform
