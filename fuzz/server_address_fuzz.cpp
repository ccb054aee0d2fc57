// The -server normalisation and the host:port split under it. Input: the -server text.
//
// Properties: a successful split gives a host without brackets and a port without ":" that put
// back together (bracketed when the host was) give the text again, and every text of the form
// host:port or [host]:port is split; the normalisation is malformed exactly when the host it
// finds is empty, and otherwise gives scheme "://" host ":" port with the scheme as written (or
// http/https by the loopback names), the host bracketed when it holds ":", the port from the
// text or 80/443 by the host; normalising its own base address changes nothing.
#include <algorithm>
#include <string>
#include <string_view>

#include "app/server_address.h"
#include "fuzz/fuzz_check.h"

namespace {

bool hasBracket(std::string_view s) { return s.find_first_of("[]") != std::string_view::npos; }

void checkSplit(std::string_view s) {
  const auto hp = morvo::splitHostPort(s);
  if (hp) {
    FUZZ_CHECK(!hasBracket(hp->host));
    FUZZ_CHECK(hp->port.find(':') == std::string::npos);
    const std::string plain = hp->host + ":" + hp->port;
    const std::string bracketed = "[" + hp->host + "]:" + hp->port;
    FUZZ_CHECK((s == plain && hp->host.find(':') == std::string::npos) || s == bracketed);
    return;
  }
  // Every well-formed host:port must split.
  const size_t colons = static_cast<size_t>(std::count(s.begin(), s.end(), ':'));
  FUZZ_CHECK(!(colons == 1 && !hasBracket(s)));
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    const size_t last = s.rfind(':');
    const bool wellFormed = close != std::string_view::npos && last == close + 1 &&
                            !hasBracket(s.substr(1, close - 1)) && !hasBracket(s.substr(close + 1));
    FUZZ_CHECK(!wellFormed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = morvo::fuzz::asText(data, size);
  checkSplit(s);

  std::string_view scheme;
  std::string_view rest = s;
  if (const size_t sep = s.find("://"); sep != std::string_view::npos) {
    scheme = s.substr(0, sep);
    rest = s.substr(sep + 3);
  }
  checkSplit(rest);

  std::string host;
  std::string port;
  if (const auto hp = morvo::splitHostPort(rest)) {
    host = hp->host;
    port = hp->port;
  } else {
    std::string_view h = rest;
    if (h.ends_with('/')) h.remove_suffix(1);
    // One pair of brackets around an otherwise bracket-free host is taken off.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']' &&
        !hasBracket(h.substr(1, h.size() - 2))) {
      h = h.substr(1, h.size() - 2);
    }
    host = std::string(h);
    port = morvo::isLoopbackName(host) ? "80" : "443";
  }

  const auto addr = morvo::normalizeServer(s);
  FUZZ_CHECK(addr.has_value() == !host.empty());
  if (!addr) return 0;
  FUZZ_CHECK(addr->host == host);
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  FUZZ_CHECK(morvo::isLoopbackName(host) == loopback);
  const std::string schemeText =
      scheme.empty() ? (loopback ? "http" : "https") : std::string(scheme);
  const std::string hostPort =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  FUZZ_CHECK(addr->baseURL == schemeText + "://" + hostPort);
  FUZZ_CHECK(addr->baseURL.starts_with(schemeText + "://"));

  if (!hasBracket(host)) {
    const auto again = morvo::normalizeServer(addr->baseURL);
    FUZZ_CHECK(again && again->baseURL == addr->baseURL && again->host == addr->host);
  }
  return 0;
}
