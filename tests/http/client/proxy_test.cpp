// The proxy settings: which variable names the proxy for which scheme, how a proxy URL is taken
// apart (and which are refused), and which hosts NO_PROXY exempts.

#include "http/client/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "http/client/client.h"

namespace zelkova::http::client {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  const char* port;
  bool exempt;
};

void PrintTo(const NoProxyCase& c, std::ostream* os) {
  *os << '"' << c.list << "\" for " << c.host << " port " << c.port;
}

class NoProxyTest : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, Exempts) {
  const NoProxyCase& c = GetParam();
  EXPECT_EQ(NoProxy(c.list).Exempts(c.host, c.port), c.exempt);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, NoProxyTest,
    ::testing::Values(
        // Nothing is exempt by default, loopback included.
        NoProxyCase{"", "localhost", "443", false}, NoProxyCase{"", "127.0.0.1", "443", false},
        NoProxyCase{"", "::1", "443", false},
        // "*" alone, or as one entry of several.
        NoProxyCase{"*", "matrix.example.org", "443", true},
        NoProxyCase{"other.example, *", "127.0.0.1", "8008", true},
        // A name matches itself and its subdomains, with or without a leading "." or "*.".
        NoProxyCase{"example.org", "example.org", "443", true},
        NoProxyCase{"example.org", "matrix.example.org", "443", true},
        NoProxyCase{".example.org", "example.org", "443", true},
        NoProxyCase{".example.org", "a.b.example.org", "443", true},
        NoProxyCase{"*.example.org", "matrix.example.org", "443", true},
        NoProxyCase{"example.org", "badexample.org", "443", false},
        NoProxyCase{"example.org", "example.org.evil.test", "443", false},
        NoProxyCase{"matrix.example.org", "example.org", "443", false},
        // Without regard to case, and to a trailing dot on either side.
        NoProxyCase{"Example.ORG", "MATRIX.example.org", "443", true},
        NoProxyCase{"example.org.", "matrix.example.org.", "443", true},
        // Entries are separated by commas, blanks around them do not count, empty ones are
        // skipped.
        NoProxyCase{" a.test ,, example.org ", "matrix.example.org", "443", true},
        NoProxyCase{"a.test,b.test", "c.test", "443", false},
        // Names are never resolved: "localhost" is not 127.0.0.1, nor the other way round.
        NoProxyCase{"localhost", "127.0.0.1", "443", false},
        NoProxyCase{"127.0.0.1", "localhost", "443", false},
        NoProxyCase{"localhost", "localhost", "443", true},
        // Addresses, compared as addresses.
        NoProxyCase{"127.0.0.1", "127.0.0.1", "443", true},
        NoProxyCase{"127.0.0.1", "127.0.0.2", "443", false}, NoProxyCase{"::1", "::1", "443", true},
        NoProxyCase{"0:0::1", "::1", "443", true}, NoProxyCase{"[::1]", "::1", "443", true},
        NoProxyCase{"::1", "::2", "443", false},
        // An address entry is no name suffix.
        NoProxyCase{"0.0.1", "10.0.0.1", "443", false},
        // CIDR ranges.
        NoProxyCase{"10.0.0.0/8", "10.200.3.4", "443", true},
        NoProxyCase{"10.0.0.0/8", "11.0.0.1", "443", false},
        NoProxyCase{"192.168.1.0/24", "192.168.1.255", "443", true},
        NoProxyCase{"192.168.1.0/24", "192.168.2.1", "443", false},
        NoProxyCase{"172.16.0.0/12", "172.31.255.1", "443", true},
        NoProxyCase{"172.16.0.0/12", "172.32.0.1", "443", false},
        NoProxyCase{"0.0.0.0/0", "203.0.113.9", "443", true},
        NoProxyCase{"fd00::/8", "fd12:3456::1", "443", true},
        NoProxyCase{"fd00::/8", "fe80::1", "443", false},
        NoProxyCase{"[fd00::]/8", "fd00::1", "443", true},
        NoProxyCase{"10.0.0.0/8", "ten.example", "443", false},
        // A range past its family's bits is no range at all.
        NoProxyCase{"10.0.0.0/33", "10.0.0.1", "443", false},
        // A port limits an entry to that port.
        NoProxyCase{"example.org:8448", "matrix.example.org", "8448", true},
        NoProxyCase{"example.org:8448", "matrix.example.org", "443", false},
        NoProxyCase{"127.0.0.1:8008", "127.0.0.1", "8008", true},
        NoProxyCase{"127.0.0.1:8008", "127.0.0.1", "8009", false},
        NoProxyCase{"[::1]:8008", "::1", "8008", true},
        NoProxyCase{"[::1]:8008", "::1", "443", false},
        NoProxyCase{"*:443", "anything.example", "443", false},
        // Entries that are none of the forms are ignored, not taken for "*".
        NoProxyCase{"exa*mple.org", "example.org", "443", false},
        NoProxyCase{"example.org:http", "example.org", "80", false},
        NoProxyCase{"[::1", "::1", "443", false}));

struct UrlCase {
  const char* text;
  const char* host;  // empty: refused
  const char* port;
  const char* authorization;  // or, when refused, the error
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ProxyUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ProxyUrlTest, Parses) {
  const UrlCase& c = GetParam();
  auto proxy = ParseProxyURL(c.text);
  if (std::string(c.host).empty()) {
    ASSERT_FALSE(proxy.ok()) << "taken as " << proxy->Name();
    EXPECT_EQ(proxy.error().message(), c.authorization);
    return;
  }
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  EXPECT_EQ(proxy->host, c.host);
  EXPECT_EQ(proxy->port, c.port);
  EXPECT_EQ(proxy->authorization, c.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ProxyUrlTest,
    ::testing::Values(
        UrlCase{"http://proxy.example:3128", "proxy.example", "3128", ""},
        UrlCase{"HTTP://proxy.example:3128/", "proxy.example", "3128", ""},
        // No scheme means http://; no port means curl's 1080.
        UrlCase{"proxy.example:3128", "proxy.example", "3128", ""},
        UrlCase{"10.1.2.3:8080", "10.1.2.3", "8080", ""},
        UrlCase{"http://proxy.example", "proxy.example", "1080", ""},
        UrlCase{"http://[::1]:3128", "::1", "3128", ""},
        // Credentials become Basic, percent-decoded first: "alice:pa:ss@word" and
        // "al ice:" below.
        UrlCase{"http://alice:pa%3Ass%40word@proxy.example:3128", "proxy.example", "3128",
                "Basic YWxpY2U6cGE6c3NAd29yZA=="},
        UrlCase{"alice:secret@proxy.example:3128", "proxy.example", "3128",
                "Basic YWxpY2U6c2VjcmV0"},
        UrlCase{"http://al%20ice@proxy.example:3128", "proxy.example", "3128",
                "Basic YWwgaWNlOg=="},
        UrlCase{"http://@proxy.example:3128", "proxy.example", "3128", ""},
        // Refused: TLS to the proxy, socks, other schemes, no host, bad ports; the password
        // never in the error.
        UrlCase{"https://alice:secret@proxy.example:3128", "", "",
                "https:// proxies are not supported, only http:// ones"},
        UrlCase{"socks5://alice:secret@proxy.example:1080", "", "",
                "socks5:// proxies are not supported, only http:// ones"},
        UrlCase{"socks5h://proxy.example:1080", "", "",
                "socks5h:// proxies are not supported, only http:// ones"},
        UrlCase{"ftp://proxy.example:21", "", "", "only http:// proxies are supported"},
        UrlCase{"http://alice:secret@:3128", "", "", "no host in the proxy URL"},
        UrlCase{"http://proxy.example:0", "", "", "invalid port in the proxy URL"},
        UrlCase{"http://alice:secret@proxy.example:65536", "", "", "invalid port in the proxy URL"},
        UrlCase{"http://alice:sec ret@proxy.example:3128", "", "", "not a proxy URL: leftover"}));

// The environment as a table.
Proxies fromEnvironment(const std::map<std::string, std::string>& env) {
  return Proxies::FromEnvironment([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* https;  // the proxy of https://matrix.example.org:443, empty for none
  const char* http;   // of http://matrix.example.org:80
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class ProxyEnvironmentTest : public ::testing::TestWithParam<EnvCase> {};

std::string nameOf(const Result<const Proxy*>& proxy) {
  if (!proxy) return "error: " + proxy.error().message();
  return *proxy == nullptr ? std::string() : (*proxy)->Name();
}

// The client's own question, for an origin, and the same asked of the settings by host and port.
TEST_P(ProxyEnvironmentTest, Chooses) {
  const EnvCase& c = GetParam();
  const Proxies proxies = fromEnvironment(c.env);
  EXPECT_EQ(nameOf(ProxyFor(proxies, Origin::Parse("https://matrix.example.org").value())),
            c.https);
  EXPECT_EQ(nameOf(ProxyFor(proxies, Origin::Parse("http://matrix.example.org/x?y").value())),
            c.http);
  EXPECT_EQ(nameOf(proxies.For(true, "matrix.example.org", "443")), c.https);
  EXPECT_EQ(nameOf(proxies.For(false, "matrix.example.org", "80")), c.http);
}

INSTANTIATE_TEST_SUITE_P(
    Precedence, ProxyEnvironmentTest,
    ::testing::Values(
        EnvCase{"None", {}, "", ""},
        EnvCase{"HttpsOnlyForHttps", {{"HTTPS_PROXY", "h:1"}}, "h:1", ""},
        EnvCase{"LowerCaseFirst", {{"https_proxy", "lo:1"}, {"HTTPS_PROXY", "up:1"}}, "lo:1", ""},
        EnvCase{"EmptyCountsAsUnset", {{"https_proxy", ""}, {"HTTPS_PROXY", "up:1"}}, "up:1", ""},
        EnvCase{"HttpForHttp", {{"http_proxy", "lo:2"}, {"HTTP_PROXY", "up:2"}}, "", "lo:2"},
        // Read, unlike curl: see FromEnvironment.
        EnvCase{"UpperCaseHttpAlone", {{"HTTP_PROXY", "up:2"}}, "", "up:2"},
        EnvCase{"AllAsTheFallback", {{"ALL_PROXY", "all:3"}}, "all:3", "all:3"},
        EnvCase{
            "AllLowerCaseFirst", {{"all_proxy", "lo:3"}, {"ALL_PROXY", "up:3"}}, "lo:3", "lo:3"},
        EnvCase{
            "SchemeBeforeAll", {{"ALL_PROXY", "all:3"}, {"HTTPS_PROXY", "h:1"}}, "h:1", "all:3"},
        EnvCase{"EmptyAllIsUnset", {{"all_proxy", ""}, {"HTTPS_PROXY", ""}}, "", ""},
        EnvCase{"NoProxyExempts",
                {{"HTTPS_PROXY", "h:1"}, {"HTTP_PROXY", "h:2"}, {"NO_PROXY", "example.org"}},
                "",
                ""},
        EnvCase{"NoProxyLowerCaseFirst",
                {{"HTTPS_PROXY", "h:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}},
                "h:1",
                ""},
        EnvCase{"NoProxyByPort",
                {{"HTTPS_PROXY", "h:1"}, {"HTTP_PROXY", "h:2"}, {"NO_PROXY", "example.org:80"}},
                "h:1",
                ""},
        // An unusable proxy is an error only where it would be used, and names its variable.
        EnvCase{"UnusableWhereUsed",
                {{"https_proxy", "socks5://alice:secret@s:1080"}, {"HTTP_PROXY", "h:2"}},
                "error: invalid proxy in https_proxy: socks5:// proxies are not supported, only "
                "http:// ones",
                "h:2"},
        EnvCase{"UnusableButExempt",
                {{"HTTPS_PROXY", "https://s:1"}, {"NO_PROXY", "matrix.example.org"}},
                "",
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelkova::http::client
