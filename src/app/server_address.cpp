#include "app/server_address.h"

namespace morvo {

std::optional<HostPort> splitHostPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  size_t noOpenFrom = 0;   // no "[" may appear from here on
  size_t noCloseFrom = 0;  // no "]" may appear from here on
  // s is not empty here, because rfind found a colon. In bracket form the "]" must stand just
  // before the last colon: "[::1]:8080" gives host "::1" and port "8080".
  if (s[0] == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    hp.host = std::string(s.substr(1, end - 1));
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    hp.host = std::string(s.substr(0, colon));
    // An unbracketed host with a colon is refused: a bare "::1" fails here, and normalizeServer
    // then takes it whole as a loopback host with port 80.
    if (hp.host.find(':') != std::string::npos) return std::nullopt;
  }
  // A stray bracket outside the bracketed host rejects the whole text, e.g. "a]b:80".
  if (s.find('[', noOpenFrom) != std::string_view::npos) return std::nullopt;
  if (s.find(']', noCloseFrom) != std::string_view::npos) return std::nullopt;
  hp.port = std::string(s.substr(colon + 1));
  return hp;
}

bool isLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<ServerAddress> normalizeServer(std::string_view s) {
  std::string_view scheme;
  std::string_view rest = s;
  if (const size_t sep = s.find("://"); sep != std::string_view::npos) {
    scheme = s.substr(0, sep);
    rest = s.substr(sep + 3);
  }

  std::string host;
  std::string port;
  if (auto hp = splitHostPort(rest)) {
    host = std::move(hp->host);
    port = std::move(hp->port);
  } else {
    // Only one trailing slash is dropped: "example.com/" becomes host "example.com" with port 443.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // A bracketed host without a port ("[::1]") loses its brackets here and gets them back
    // below, so the address stays usable instead of being bracketed twice.
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']' &&
        rest.find_first_of("[]", 1) == rest.size() - 1) {
      rest = rest.substr(1, rest.size() - 2);
    }
    host = std::string(rest);
    port = isLoopbackName(host) ? "80" : "443";
  }
  if (host.empty()) return std::nullopt;

  ServerAddress addr;
  addr.host = host;
  std::string schemeText(scheme);
  if (schemeText.empty()) schemeText = isLoopbackName(host) ? "http" : "https";
  const std::string hostPort =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addr.baseURL = schemeText + "://" + hostPort;
  return addr;
}

}  // namespace morvo
