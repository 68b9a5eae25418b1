// The whole program behind a forward proxy: a real tinyproxy on loopback, named by the proxy
// variables of zelkova's environment, in front of the fake homeserver over https:// (a CONNECT
// tunnel) and http:// (absolute form). Login, send, reply, react and logout go through it, the
// start log says so in one line, NO_PROXY goes past it, a refused CONNECT and an unusable proxy
// give their error texts, and the proxy's password is in no line zelkova writes.

#include <algorithm>
#include <map>
#include <ostream>

#include "app/app_fixture.h"
#include "support/certificates.h"
#include "support/forward_proxy.h"

namespace zelkova::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const std::string kProxyUser = "zelkova";
const std::string kProxyPassword = "Proxy-pass-42";
// What the password would look like in a Proxy-Authorization value.
const std::string kProxyBasic = "emVsa292YTpQcm94eS1wYXNzLTQy";  // zelkova:Proxy-pass-42

const std::string kAlerting =
    R"({"ruleId":7,"ruleName":"CPU load","state":"alerting","orgId":1,"dashboardId":12,"panelId":3})";
const std::string kResolved =
    R"({"ruleId":7,"ruleName":"CPU load","state":"ok","orgId":1,"dashboardId":12,"panelId":3})";

class ProxyAppTest : public ZelkovaTest {
 protected:
  void SetUp() override {
    identity_ = MakeIdentity(certs_.Path(), "homeserver", 1, "IP:127.0.0.1,DNS:localhost");
  }

  void MakeHomeserver(bool tls) {
    FakeHomeserver::Options options;
    if (tls) options.tls = identity_;
    hs = std::make_unique<FakeHomeserver>(options);
  }

  // zelkova's environment: the given variables, and trust in the homeserver's certificate alone.
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& vars) {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"SSL_CERT_FILE", certs_.Trust(identity_).string()},
                                              {"SSL_CERT_DIR", certs_.NoCerts().string()}};
    env.insert(vars.begin(), vars.end());
    return env;
  }

  std::vector<std::string> Args(bool password, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--user=@zelkova:fake.test", "--homeserver=" + hs->URL(),
                                     "--host=127.0.0.1", "--port=" + std::to_string(port)};
    args.push_back(password ? "--password=secret" : "--token=fake-access-token");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts zelkova on one core (one event loop, so that the sends share one kept connection) and
  // waits until it accepts connections; a port taken in the meantime is replaced by a fresh one.
  void Start(bool password, const std::vector<std::string>& extra,
             const std::map<std::string, std::string>& env) {
    StartListening(
        ZEL_BINARY, [&] { return Args(password, extra); }, true, env);
  }

  std::optional<HttpResponse> Post(const std::string& body) {
    return Fetch(port, "POST", std::string("/api/v0/forward?") + kRoomQuery, body, {});
  }

  // Nothing zelkova wrote holds the proxy's password, plain or encoded.
  void ExpectNoProxyPassword() {
    for (const std::string& out : {zel->Stderr(), zel->Stdout()}) {
      EXPECT_EQ(out.find(kProxyPassword), std::string::npos) << out;
      EXPECT_EQ(out.find(kProxyBasic), std::string::npos) << out;
    }
  }

  std::string ProxyURL(const ForwardProxy& proxy, bool credentials) {
    if (!credentials) return "http://" + proxy.Address();
    return "http://" + kProxyUser + ":" + kProxyPassword + "@" + proxy.Address();
  }

  CertificateDir certs_;
  Identity identity_;
  std::unique_ptr<FakeHomeserver> hs;
};

struct RoadCase {
  const char* name;
  bool tls;
  bool credentials;
  const char* variable;
  const char* resolveMode;  // reply or reaction
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class ProxyRoadTest : public ProxyAppTest, public ::testing::WithParamInterface<RoadCase> {};

// Every request of a password run goes through the proxy: login, the alert's message, its
// resolution as a reply or a reaction, and the logout at the end.
TEST_P(ProxyRoadTest, EveryMatrixRequestGoesThroughTheProxy) {
  const RoadCase& c = GetParam();
  ForwardProxy::Options proxyOptions;
  if (c.credentials) proxyOptions = {kProxyUser, kProxyPassword, {}};
  ForwardProxy proxy(proxyOptions);
  MakeHomeserver(c.tls);
  Start(true, {std::string("--resolveMode=") + c.resolveMode},
        Env({{c.variable, ProxyURL(proxy, c.credentials)}}));
  EXPECT_THAT(zel->LogLines(),
              ElementsAre("starting matrix client ...",
                          "matrix requests go through proxy " + proxy.Address(),
                          "logging into matrix with username + password", "starting webserver ...",
                          std::string("resolve mode set to: ") + c.resolveMode,
                          "webserver listening at 127.0.0.1:" + std::to_string(port), "ready"));

  for (const std::string* body : {&kAlerting, &kResolved}) {
    auto res = Post(*body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u) << zel->Stderr();
  }
  zel->Signal(SIGINT);
  EXPECT_EQ(zel->ExitCode(), 0) << zel->Stderr();
  EXPECT_EQ(zel->LogLines().back(), "done");

  auto requests = hs->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].endpoint, Endpoint::Login);
  EXPECT_EQ(requests[1].endpoint, Endpoint::Send);
  EXPECT_EQ(requests[2].endpoint, Endpoint::Send);
  EXPECT_EQ(requests[3].endpoint, Endpoint::Logout);
  EXPECT_EQ(requests[1].eventType, "m.room.message");
  auto resolution = boost::json::parse(requests[2].body).as_object();
  auto relation = resolution.at("m.relates_to").as_object();
  if (std::string(c.resolveMode) == "reaction") {
    EXPECT_EQ(requests[2].eventType, "m.reaction");
    EXPECT_EQ(relation.at("rel_type"), "m.annotation");
  } else {
    EXPECT_EQ(requests[2].eventType, "m.room.message");
    EXPECT_EQ(relation.at("rel_type"), "m.reference");
  }
  EXPECT_EQ(relation.at("event_id"), "$ev1");
  for (const auto& r : requests) EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));

  const std::string hsAddress = "127.0.0.1:" + std::to_string(hs->Port());
  auto seen = proxy.Requests();
  if (c.tls) {
    // The start-up login and the logout at the end run on loops of their own, so each has a
    // tunnel; the two sends share one.
    EXPECT_EQ(seen, std::vector<std::string>(3, "CONNECT " + hsAddress + " HTTP/1.1"));
  } else {
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "POST http://" + hsAddress + "/_matrix/client/v3/login HTTP/1.1");
    EXPECT_TRUE(seen[1].starts_with("PUT http://" + hsAddress + "/_matrix/client/v3/rooms/"))
        << seen[1];
    EXPECT_TRUE(seen[2].starts_with("PUT http://" + hsAddress + "/_matrix/client/v3/rooms/"))
        << seen[2];
    EXPECT_EQ(seen[3], "POST http://" + hsAddress + "/_matrix/client/v3/logout HTTP/1.1");
  }
  ExpectNoProxyPassword();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ProxyRoadTest,
    ::testing::Values(RoadCase{"HttpsWithCredentials", true, true, "HTTPS_PROXY", "reply"},
                      RoadCase{"Https", true, false, "https_proxy", "reaction"},
                      RoadCase{"HttpWithCredentials", false, true, "HTTP_PROXY", "reaction"},
                      RoadCase{"Http", false, false, "http_proxy", "reply"},
                      RoadCase{"HttpsThroughAllProxy", true, false, "ALL_PROXY", "reply"}),
    [](const auto& info) { return std::string(info.param.name); });

// NO_PROXY that names the homeserver leaves the proxy unused and the log as it always is.
TEST_F(ProxyAppTest, NoProxyGoesDirectAndLogsNothingNew) {
  ForwardProxy proxy;
  MakeHomeserver(true);
  Start(false, {},
        Env({{"HTTPS_PROXY", ProxyURL(proxy, false)},
             {"NO_PROXY", "matrix.example.org, 127.0.0.0/8"}}));
  EXPECT_THAT(zel->LogLines(),
              ElementsAre("starting matrix client ...", "using matrix auth token",
                          "starting webserver ...", "resolve mode set to: message",
                          "webserver listening at 127.0.0.1:" + std::to_string(port), "ready"));
  auto res = Post(kAlerting);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u) << zel->Stderr();
  EXPECT_EQ(hs->Requests(Endpoint::Send).size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

// A proxy that refuses the tunnel: a password start ends with the error as its fatal line; a
// token start runs, and each webhook fails with the error as its log line.
TEST_F(ProxyAppTest, RefusedConnectGivesItsErrorText) {
  // tinyproxy tunnels only to the ports it lists; port 1 is nobody's.
  ForwardProxy proxy({kProxyUser, kProxyPassword, {1}});
  MakeHomeserver(true);
  const std::string refusal = "request error: proxy " + proxy.Address() +
                              " refused CONNECT to 127.0.0.1:" + std::to_string(hs->Port()) +
                              ": 403 Access violation";
  const auto env = Env({{"HTTPS_PROXY", ProxyURL(proxy, true)}});
  {
    zel = std::make_unique<Process>(ZEL_BINARY, Args(true), env);
    EXPECT_EQ(zel->ExitCode(), 1) << zel->Stderr();
    EXPECT_THAT(zel->LogLines(),
                ElementsAre("starting matrix client ...",
                            "matrix requests go through proxy " + proxy.Address(),
                            "logging into matrix with username + password", refusal));
    ExpectNoProxyPassword();
  }
  Start(false, {}, env);
  auto res = Post(kAlerting);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500u);
  ASSERT_TRUE(zel->WaitForLog(refusal + "\n")) << zel->Stderr();
  EXPECT_EQ(hs->Connections(), 0);
  ExpectNoProxyPassword();
}

struct UnusableCase {
  const char* name;
  std::map<std::string, std::string> vars;
  const char* fatal;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableProxyTest : public ProxyAppTest,
                          public ::testing::WithParamInterface<UnusableCase> {};

// A proxy zelkova does not speak, named for the homeserver, ends the start with a fatal line that
// names the variable and keeps the password out.
TEST_P(UnusableProxyTest, EndsTheStart) {
  const UnusableCase& c = GetParam();
  MakeHomeserver(true);
  zel = std::make_unique<Process>(ZEL_BINARY, Args(true), Env(c.vars));
  EXPECT_EQ(zel->ExitCode(), 1) << zel->Stderr();
  EXPECT_THAT(zel->LogLines(), ElementsAre("starting matrix client ...", c.fatal));
  EXPECT_EQ(hs->RequestCount(), 0u);
  ExpectNoProxyPassword();
}

// A fragment in the homeserver's setting is never sent, so the proxy is still the one its
// requests take: an unusable one ends the start the same way.
TEST_F(ProxyAppTest, AFragmentOfTheHomeserverSettingLeavesTheProxyAsItIs) {
  MakeHomeserver(true);
  std::vector<std::string> args = Args(true);
  for (auto& a : args) {
    if (a.starts_with("--homeserver=")) a += "#f";
  }
  zel =
      std::make_unique<Process>(ZEL_BINARY, args, Env({{"HTTPS_PROXY", "https://127.0.0.1:3128"}}));
  EXPECT_EQ(zel->ExitCode(), 1) << zel->Stderr();
  EXPECT_THAT(zel->LogLines(),
              ElementsAre("starting matrix client ...",
                          "invalid proxy in HTTPS_PROXY: https:// proxies are not supported, only "
                          "http:// ones"));
}

INSTANTIATE_TEST_SUITE_P(
    Unusable, UnusableProxyTest,
    ::testing::Values(
        UnusableCase{"TlsToTheProxy",
                     {{"HTTPS_PROXY", "https://zelkova:Proxy-pass-42@127.0.0.1:3128"}},
                     "invalid proxy in HTTPS_PROXY: https:// proxies are not supported, only "
                     "http:// ones"},
        UnusableCase{"Socks",
                     {{"all_proxy", "socks5://zelkova:Proxy-pass-42@127.0.0.1:1080"}},
                     "invalid proxy in all_proxy: socks5:// proxies are not supported, only "
                     "http:// ones"},
        UnusableCase{"BadPort",
                     {{"https_proxy", "zelkova:Proxy-pass-42@127.0.0.1:99999"}},
                     "invalid proxy in https_proxy: invalid port in the proxy URL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelkova::testing
