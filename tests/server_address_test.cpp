/*
 * Tests how a user-given server string becomes a base URL and a host, through normalizeServer and
 * the host:port split it builds on. A string without a scheme gets http when its host is localhost
 * or a loopback address, and https otherwise. A missing port is taken from the host in the same
 * way, even when a scheme was written. A string that the split refuses is kept whole as the host,
 * and a host with a colon is put in brackets.
 */
#include "app/server_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvo {
namespace {

TEST(NormalizeServer, BaseAddressAndHost) {
  struct Row {
    std::string server;
    std::string baseURL;
    std::string host;
  };
  const std::vector<Row> rows = {
      {"host", "https://host:443", "host"},
      {"host/", "https://host:443", "host"},
      {"localhost", "http://localhost:80", "localhost"},
      {"localhost/", "http://localhost:80", "localhost"},
      {"127.0.0.1", "http://127.0.0.1:80", "127.0.0.1"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1"},
      {"::1", "http://[::1]:80", "::1"},
      {"[::1]:9000", "http://[::1]:9000", "::1"},
      {"http://host", "http://host:443", "host"},
      {"https://localhost", "https://localhost:80", "localhost"},
      {"https://host:8443/", "https://host:8443/", "host"},
      {"://host", "https://host:443", "host"},
      {"LOCALHOST", "https://LOCALHOST:443", "LOCALHOST"},
      {"host:", "https://host:", "host"},
      {"cgnat-test.example.net", "https://cgnat-test.example.net:443", "cgnat-test.example.net"},
      {"svc.example:8443", "https://svc.example:8443", "svc.example"},
      {"ftp://host:21", "ftp://host:21", "host"},
      {"HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080", "127.0.0.1"},
      {"[2001:db8::5]:8443", "https://[2001:db8::5]:8443", "2001:db8::5"},
      {"[::1]:", "http://[::1]:", "::1"},
      {"a://b://c", "a://b://c", "b"},
      // Only one "/" is dropped, and only when there is no port.
      {"host//", "https://host/:443", "host/"},
      {"host/path", "https://host/path:443", "host/path"},
      // Without a port, an IPv6 host keeps one pair of brackets and gets its host's port.
      {"[::1]", "http://[::1]:80", "::1"},
      {"[::1]/", "http://[::1]:80", "::1"},
      {"http://[::1]", "http://[::1]:80", "::1"},
      {"[2001:db8::5]", "https://[2001:db8::5]:443", "2001:db8::5"},
      {"[127.0.0.1]", "http://127.0.0.1:80", "127.0.0.1"},
      {"[host]", "https://host:443", "host"},
      // Anything else with brackets that the split refuses stays as given.
      {"[::1", "https://[[::1]:443", "[::1"},
      {"[[::1]]", "https://[[[::1]]]:443", "[[::1]]"},
      {"::1]", "https://[::1]]:443", "::1]"},
      {"[::1]x", "https://[[::1]x]:443", "[::1]x"},
      {"[::1]:80]", "https://[[::1]:80]]:443", "[::1]:80]"},
      {"1:2:3", "https://[1:2:3]:443", "1:2:3"},
  };
  // Every row here must be accepted, so a missing value stops that row before the fields are
  // compared.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    const auto addr = normalizeServer(row.server);
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->baseURL, row.baseURL);
    EXPECT_EQ(addr->host, row.host);
  }
}

// Each of these is left with an empty host once the scheme, one slash, the port and the brackets
// are removed.
TEST(NormalizeServer, NoHostIsMalformed) {
  for (const char* s :
       {"", "/", "http://", "https:///", "://", ":8080", "[]:80", "[]", "[]/", "http://:443"}) {
    EXPECT_FALSE(normalizeServer(s).has_value()) << s;
  }
}

// Without brackets, the split happens at the only colon, so a second colon fails. A bracketed host
// must be followed directly by ":" and the port, and a bracket anywhere else fails. The port may
// be empty or hold any other text, as in "h:x/y".
TEST(SplitHostPort, FollowsTheUsualRule) {
  struct Row {
    std::string in;
    bool ok;
    std::string host;
    std::string port;
  };
  const std::vector<Row> rows = {
      {"h:1", true, "h", "1"},       {":", true, "", ""},       {"h:x/y", true, "h", "x/y"},
      {"[a:b]:c", true, "a:b", "c"}, {"[]:1", true, "", "1"},   {"h", false, "", ""},
      {"a:b:c", false, "", ""},      {"[a]b:1", false, "", ""}, {"[a:1", false, "", ""},
      {"[a]:1:2", false, "", ""},    {"[a]", false, "", ""},    {"[[a]:1", false, "", ""},
      {"[a]]:1", false, "", ""},     {"[a]:1]", false, "", ""}, {"a[:1", false, "", ""},
      {"a]:1", false, "", ""},
  };
  // A row that should fail has only its result checked; host and port are compared only when the
  // split succeeds.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    const auto hp = splitHostPort(row.in);
    ASSERT_EQ(hp.has_value(), row.ok);
    if (hp) {
      EXPECT_EQ(hp->host, row.host);
      EXPECT_EQ(hp->port, row.port);
    }
  }
}

}  // namespace
}  // namespace morvo
