#include <gtest/gtest.h>

#include <map>

#include "platform/http.h"

namespace morvo::platform {
namespace {

TEST(ProxyVars, UpperCaseFirstThenLowerCaseAndEmptyCountsAsUnset) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    ProxyVars want;
  } cases[] = {
      {"none", {}, {"", "", ""}},
      {"upper only", {{"HTTPS_PROXY", "a:1"}, {"HTTP_PROXY", "b:2"}, {"NO_PROXY", "x"}}, {"a:1", "b:2", "x"}},
      {"lower only", {{"https_proxy", "a:1"}, {"http_proxy", "b:2"}, {"no_proxy", "x"}}, {"a:1", "b:2", "x"}},
      {"upper wins", {{"HTTPS_PROXY", "U:1"}, {"https_proxy", "l:1"}}, {"U:1", "", ""}},
      {"empty upper falls back", {{"HTTP_PROXY", ""}, {"http_proxy", "l:2"}}, {"", "l:2", ""}},
  };
  for (const auto& c : cases) {
    const auto got = proxyVarsFrom([&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy) << c.name;
    EXPECT_EQ(got.httpProxy, c.want.httpProxy) << c.name;
    EXPECT_EQ(got.noProxy, c.want.noProxy) << c.name;
  }
}

TEST(ProxyFor, ChoosesByTheAddressSchemeAndHonoursNoProxy) {
  const ProxyVars both{"https://sp.example:3128", "hp.example:8080", ""};
  const struct {
    const char* name;
    const char* url;
    ProxyVars vars;
    const char* want;
  } cases[] = {
      {"https uses HTTPS_PROXY", "https://svc.example:443/api/whoami", both, "https://sp.example:3128"},
      {"http uses HTTP_PROXY, scheme added", "http://svc.example:80/x", both, "http://hp.example:8080"},
      {"scheme compared without case", "HTTPS://svc.example/x", both, "https://sp.example:3128"},
      {"no variable for the scheme", "https://svc.example/x", {"", "hp:1", ""}, ""},
      {"other schemes go direct", "ftp://svc.example/x", both, ""},
      {"unset", "http://svc.example/x", {}, ""},
      {"loopback is proxied unless listed", "http://127.0.0.1:8080/x", both, "http://hp.example:8080"},
      {"star bypasses all", "https://svc.example/x", {"p:1", "p:1", "*"}, ""},
      {"name matches itself", "https://svc.example/x", {"p:1", "", "other, svc.example"}, ""},
      {"name matches subdomains", "https://a.svc.example/x", {"p:1", "", "svc.example"}, ""},
      {"name is not a substring match", "https://xsvc.example/x", {"p:1", "", "svc.example"}, "http://p:1"},
      {"leading dot: subdomains only", "https://svc.example/x", {"p:1", "", ".svc.example"}, "http://p:1"},
      {"leading dot matches a subdomain", "https://a.svc.example/x", {"p:1", "", ".svc.example"}, ""},
      {"star-dot like leading dot", "https://a.svc.example/x", {"p:1", "", "*.svc.example"}, ""},
      {"names ignore case", "https://SVC.Example/x", {"p:1", "", "svc.EXAMPLE"}, ""},
      {"port must match when given", "https://svc.example:8443/x", {"p:1", "", "svc.example:443"}, "http://p:1"},
      {"default port counts", "https://svc.example/x", {"p:1", "", "svc.example:443"}, ""},
      {"ip literal", "http://10.1.2.3:80/x", {"", "p:1", "10.1.2.3"}, ""},
      {"other ip", "http://10.1.2.4:80/x", {"", "p:1", "10.1.2.3"}, "http://p:1"},
      {"cidr v4", "http://10.200.0.9/x", {"", "p:1", "192.168.0.0/16, 10.0.0.0/8"}, ""},
      {"cidr v4 miss", "http://11.0.0.1/x", {"", "p:1", "10.0.0.0/8"}, "http://p:1"},
      {"cidr v6", "http://[fd00::5]:80/x", {"", "p:1", "fd00::/8"}, ""},
      {"v6 literal entry with brackets and port", "http://[::1]:9000/x", {"", "p:1", "[::1]:9000"}, ""},
      {"cidr does not match names", "http://svc.example/x", {"", "p:1", "10.0.0.0/8"}, "http://p:1"},
      {"blanks and empty entries", "http://svc.example/x", {"", "p:1", " , svc.example ,"}, ""},
      {"userinfo ignored for the host", "http://u:pw@svc.example/x", {"", "p:1", "svc.example"}, ""},
      {"not an address", "no scheme here", both, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyFor(c.url, c.vars), c.want) << c.name;
}

TEST(SplitUrl, GivesSchemeHostAndEffectivePort) {
  const struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      {"https://Host.Example:8443/api", true, "https", "host.example", "8443"},
      {"http://host/x?y#z", true, "http", "host", "80"},
      {"https://[::1]:9000/x", true, "https", "::1", "9000"},
      {"https://[::1]/x", true, "https", "::1", "443"},
      {"http://", false, "", "", ""},
      {"://host", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto u = splitUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace morvo::platform
