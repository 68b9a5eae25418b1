// The client through a forward proxy: a real tinyproxy on loopback in front of the fake
// homeserver, over https:// (a CONNECT tunnel, TLS inside it) and http:// (absolute form), with
// and without the proxy's credentials; kept tunnels, the one resend over a tunnel, NO_PROXY, and
// refusals. Then a scripted proxy whose answers to CONNECT are built to hurt.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.h"
#include "support/certificates.h"
#include "support/event_loop.h"
#include "support/fake_homeserver.h"
#include "support/forward_proxy.h"

namespace zelkova::http::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using testing::Endpoint;
using testing::FakeHomeserver;
using testing::ForwardProxy;
using namespace std::chrono_literals;

const std::string kSendPath = "/_matrix/client/v3/rooms/%21room%3Afake.test/send/m.room.message/";
const Origin kMatrixOrg = Origin::Parse("https://matrix.example.org").value();
const std::string kUser = "zelkova";
const std::string kPassword = "proxy-Secret-7";

Proxies proxiesFrom(const std::map<std::string, std::string>& env) {
  return Proxies::FromEnvironment([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

Client::Options withProxies(Proxies proxies, std::chrono::milliseconds timeout = 10s) {
  Client::Options options;
  options.timeout = timeout;
  options.proxies = std::move(proxies);
  return options;
}

class ThroughProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = testing::MakeIdentity(certs_.Path(), "homeserver", 1, "IP:127.0.0.1,DNS:localhost");
    certs_.Trust(identity_);
  }

  std::unique_ptr<FakeHomeserver> homeserver(bool tls) {
    FakeHomeserver::Options options;
    if (tls) options.tls = identity_;
    return std::make_unique<FakeHomeserver>(options);
  }

  Result<Response> send(Client& c, const std::string& base, int txn) {
    return loop_.Run(
        c.Do("PUT", Origin::Parse(base).value(), kSendPath + "txn-" + std::to_string(txn),
             {{"Content-Type", "application/json"}, {"Authorization", "Bearer fake-access-token"}},
             R"({"msgtype":"m.text","body":"hi"})"));
  }

  testing::CertificateDir certs_;
  testing::Identity identity_;
  testing::EventLoop loop_;
};

struct RouteCase {
  const char* name;
  bool tls;
  bool credentials;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ThroughProxyRouteTest : public ThroughProxyTest,
                              public ::testing::WithParamInterface<RouteCase> {};

// Two sends on one client go through the proxy, the credentials to the proxy alone: over https on
// one tunnel that stays open between them, over http as absolute-form requests.
TEST_P(ThroughProxyRouteTest, SendsGoThroughTheProxy) {
  const RouteCase& c = GetParam();
  ForwardProxy::Options proxyOptions;
  if (c.credentials) proxyOptions = {kUser, kPassword, {}};
  ForwardProxy proxy(proxyOptions);
  auto hs = homeserver(c.tls);
  const std::string proxyUrl =
      c.credentials ? "http://" + kUser + ":" + kPassword + "@" + proxy.Address() : proxy.Address();
  Client client(withProxies(proxiesFrom({{c.tls ? "HTTPS_PROXY" : "http_proxy", proxyUrl}})));
  for (int i = 1; i <= 2; ++i) {
    auto r = send(client, hs->URL(), i);
    ASSERT_TRUE(r.ok()) << "send " << i << ": " << r.error().message();
    EXPECT_EQ(r->Status, 200) << r->Body;
    EXPECT_EQ(r->Body, R"({"event_id":"$ev)" + std::to_string(i) + "\"}");
  }
  const std::string hsAddress = "127.0.0.1:" + std::to_string(hs->Port());
  auto requests = hs->Requests(Endpoint::Send);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_FALSE(r.HasHeader("Proxy-Authorization")) << r.Header("Proxy-Authorization");
    EXPECT_EQ(r.Header("Authorization"), "Bearer fake-access-token");
    EXPECT_EQ(r.Header("Host"), hsAddress);
  }
  if (c.tls) {
    EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT " + hsAddress + " HTTP/1.1"});
    EXPECT_EQ(hs->Connections(), 1);
    EXPECT_EQ(client.ConnectionsOpened(), 1u);
  } else {
    const std::string absolute = "PUT http://" + hsAddress + kSendPath + "txn-";
    EXPECT_EQ(proxy.Requests(),
              (std::vector<std::string>{absolute + "1 HTTP/1.1", absolute + "2 HTTP/1.1"}));
    // tinyproxy says it carried them.
    for (const auto& r : requests) EXPECT_TRUE(r.HasHeader("Via"));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, ThroughProxyRouteTest,
                         ::testing::Values(RouteCase{"HttpsTunnel", true, false},
                                           RouteCase{"HttpsTunnelWithCredentials", true, true},
                                           RouteCase{"HttpAbsoluteForm", false, false},
                                           RouteCase{"HttpAbsoluteFormWithCredentials", false,
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kept tunnel that the homeserver closed as the next request went out carries that request
// once more, on a new tunnel.
TEST_F(ThroughProxyTest, ClosedKeptTunnelResendsOnANewOne) {
  ForwardProxy proxy;
  auto hs = homeserver(true);
  Client client(withProxies(proxiesFrom({{"HTTPS_PROXY", proxy.Address()}})));
  ASSERT_TRUE(send(client, hs->URL(), 1).ok());
  testing::Answer cut;
  cut.cut = testing::Answer::Cut::BeforeAnswer;
  hs->QueueAnswer(cut);
  auto r = send(client, hs->URL(), 2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(hs->Requests(Endpoint::Send).size(), 3u);
  EXPECT_EQ(hs->Connections(), 2);
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

// The tunnel's TLS is verified for the homeserver's name, not the proxy's.
TEST_F(ThroughProxyTest, TunnelVerifiesTheHomeserversCertificate) {
  ForwardProxy proxy;
  FakeHomeserver::Options options;
  options.tls = testing::MakeIdentity(certs_.Path(), "other", 2, "DNS:other.example");
  certs_.Trust(*options.tls);
  FakeHomeserver hs(options);
  Client client(withProxies(proxiesFrom({{"HTTPS_PROXY", proxy.Address()}})));
  auto r = send(client, hs.URL(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("request error: TLS handshake with 127.0.0.1: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("IP address mismatch"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(hs.Requests().empty());
}

// NO_PROXY sends the homeserver's requests past the proxy, and only those.
TEST_F(ThroughProxyTest, NoProxyGoesDirect) {
  ForwardProxy proxy;
  auto hs = homeserver(true);
  for (const char* noProxy : {"127.0.0.1", "127.0.0.0/8", "*"}) {
    SCOPED_TRACE(noProxy);
    Client client(withProxies(proxiesFrom(
        {{"HTTPS_PROXY", proxy.Address()}, {"NO_PROXY", std::string("a.test,") + noProxy}})));
    auto r = send(client, hs->URL(), 1);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, 200);
  }
  EXPECT_TRUE(proxy.Requests().empty());
  // An entry for another port leaves the homeserver behind the proxy.
  Client client(
      withProxies(proxiesFrom({{"HTTPS_PROXY", proxy.Address()}, {"NO_PROXY", "127.0.0.1:1"}})));
  ASSERT_TRUE(send(client, hs->URL(), 2).ok());
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

struct RefusalCase {
  const char* name;
  bool credentialsNeeded;
  const char* credentials;  // in the proxy URL
  bool portAllowed;
  const char* status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ThroughProxyRefusalTest : public ThroughProxyTest,
                                public ::testing::WithParamInterface<RefusalCase> {};

// A refused CONNECT fails the send with the proxy's status, naming the proxy by host and port
// only; the homeserver never hears of it. (tinyproxy answers wrong credentials with 401.)
TEST_P(ThroughProxyRefusalTest, RefusedConnectFailsTheSend) {
  const RefusalCase& c = GetParam();
  ForwardProxy::Options proxyOptions;
  if (c.credentialsNeeded) proxyOptions = {kUser, kPassword, {}};
  // tinyproxy tunnels only to the ports it lists; port 1 is nobody's.
  if (!c.portAllowed) proxyOptions.connectPorts = {1};
  ForwardProxy proxy(proxyOptions);
  auto hs = homeserver(true);
  Client client(withProxies(
      proxiesFrom({{"https_proxy", std::string("http://") + c.credentials + proxy.Address()}})));
  auto r = send(client, hs->URL(), 1);
  ASSERT_FALSE(r.ok()) << "answered " << r->Status;
  EXPECT_EQ(r.error().message(), "request error: proxy " + proxy.Address() +
                                     " refused CONNECT to 127.0.0.1:" + std::to_string(hs->Port()) +
                                     ": " + c.status);
  EXPECT_EQ(hs->Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ThroughProxyRefusalTest,
    ::testing::Values(
        RefusalCase{"PortNotAllowed", false, "", false, "403 Access violation"},
        RefusalCase{"PortNotAllowedWithCredentials", true, "zelkova:proxy-Secret-7@", false,
                    "403 Access violation"},
        RefusalCase{"NoCredentials", true, "", true, "407 Proxy Authentication Required"},
        RefusalCase{"WrongPassword", true, "zelkova:wrong-Secret-9@", true, "401 Unauthorized"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that is not there fails the send naming it.
TEST_F(ThroughProxyTest, UnreachableProxyIsNamed) {
  // A port that was free a moment ago, most likely still nobody's.
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  Client client(withProxies(proxiesFrom({{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(port)}})));
  auto r = send(client, "https://127.0.0.1:8448", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request error: failed to connect to proxy 127.0.0.1 port " +
                                     std::to_string(port) + ": Connection refused");
}

// A proxy stand-in that reads one CONNECT request on each connection and answers it with the
// scripted bytes, then holds the connection open until the end of the test.
class ScriptedProxy {
 public:
  // An answer that closes the connection instead of writing anything.
  static inline const std::string kClose;

  explicit ScriptedProxy(std::string answer)
      : answer_(std::move(answer)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string Request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    tcp::socket socket(io_);
    error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      connection_ = socket.native_handle();
    }
    std::string request;
    asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    {
      std::lock_guard lock(mu_);
      request_ = request;
    }
    if (!ec && !answer_.empty()) asio::write(socket, asio::buffer(answer_), ec);
    if (answer_ == kClose) return;
    char byte;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
  }

  const std::string answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  int connection_ = -1;
  std::string request_;
  std::thread thread_;
};

struct HostileCase {
  const char* name;
  std::string answer;
  const char* error;  // after "request error: proxy <address> "
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileProxyTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileProxyTest, FailsTheSendNamingTheProxy) {
  const HostileCase& c = GetParam();
  ScriptedProxy proxy(c.answer);
  testing::EventLoop loop;
  Client client(withProxies(
      proxiesFrom({{"HTTPS_PROXY", "http://zelkova:proxy-Secret-7@" + proxy.Address()}}), 2s));
  auto r = loop.Run(client.Do("PUT", kMatrixOrg, kSendPath + "t", {}, "{}"));
  ASSERT_FALSE(r.ok()) << "answered " << r->Status;
  EXPECT_EQ(r.error().message(), "request error: proxy " + proxy.Address() + " " + c.error);
  EXPECT_EQ(proxy.Request(),
            "CONNECT matrix.example.org:443 HTTP/1.1\r\nHost: matrix.example.org:443\r\n"
            "Proxy-Authorization: Basic emVsa292YTpwcm94eS1TZWNyZXQtNw==\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileProxyTest,
    ::testing::Values(
        HostileCase{"Closes", ScriptedProxy::kClose,
                    "closed the connection before answering CONNECT to matrix.example.org:443"},
        // A head that never ends is read only up to its bound.
        HostileCase{"EndlessHead",
                    "HTTP/1.1 200 OK\r\n" + std::string(1 << 20, 'x') + ": y\r\n\r\n",
                    "sent too large an answer to CONNECT to matrix.example.org:443"},
        HostileCase{"NoHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n",
                    "sent a malformed answer (bad version) to CONNECT to "
                    "matrix.example.org:443"},
        // What would come before the homeserver's first TLS record is not the homeserver's.
        HostileCase{"BytesAfterTheAnswer", "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01",
                    "sent bytes after its answer to CONNECT to matrix.example.org:443"},
        // The reason phrase is the proxy's, cut to printable bytes.
        HostileCase{"ReasonOfItsOwn", "HTTP/1.1 502 Bad \x80Gateway\r\nContent-Length: 0\r\n\r\n",
                    "refused CONNECT to matrix.example.org:443: 502 Bad ?Gateway"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that never answers CONNECT is given up at the request's deadline.
TEST(SilentProxyTest, ConnectTimesOutAtTheDeadline) {
  // No answer at all: the scripted proxy holds the connection after reading the request.
  ScriptedProxy proxy("\r\n");
  testing::EventLoop loop;
  Client client(withProxies(proxiesFrom({{"HTTPS_PROXY", proxy.Address()}}), 300ms));
  const auto start = std::chrono::steady_clock::now();
  auto r = loop.Run(client.Do("PUT", kMatrixOrg, kSendPath + "t", {}, "{}"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request error: CONNECT to matrix.example.org:443 through proxy " +
                                     proxy.Address() + ": timed out after 300 ms");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
}

}  // namespace
}  // namespace zelkova::http::client
