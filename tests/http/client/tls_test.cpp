// The client over TLS, on an event loop, against a homeserver on loopback: certificates made at
// run time, trusted (or not) through SSL_CERT_FILE, which OpenSSL reads when the client makes its
// TLS context.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.h"
#include "support/certificates.h"
#include "support/event_loop.h"

namespace zelkova::http::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kTarget =
    "/_matrix/client/v3/rooms/%21room%3Afake.test/send/m.room.message/txn-1";
const std::string kAnswerBody = R"({"event_id":"$tls"})";
const std::string kAuthorization = "Bearer tok-tls";
// Long enough never to matter, short enough that a hang fails the test instead of stalling it.
Client::Options withTimeout(std::chrono::milliseconds timeout) {
  Client::Options options;
  options.timeout = timeout;
  return options;
}

const Client::Options kOptions = withTimeout(10s);

using testing::Identity;

// A homeserver stand-in on 127.0.0.1 that serves one connection at a time on its own thread.
// kAnswer: TLS with the given identity, then every request on the connection is answered 200 with
// kAnswerBody (kept alive). kSilent: accepts TCP and never says a word.
class TlsServer {
 public:
  enum class Mode { kAnswer, kSilent };
  struct Request {
    std::string method, target, host, authorization, body;
  };

  TlsServer(const Identity& id, Mode mode)
      : mode_(mode), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file(id.certFile.string());
    ctx_.use_private_key_file(id.keyFile.string(), ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }

  // Wakes the thread wherever it blocks (accept, handshake, read) and joins it.
  ~TlsServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The SNI name of every handshake ("" when none was sent).
  std::vector<std::string> ServerNames() const {
    std::lock_guard lock(mu_);
    return serverNames_;
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(io_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        ++accepted_;
        connection_ = socket.native_handle();
      }
      if (mode_ == Mode::kSilent) {
        char byte;
        while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
      } else {
        answer(socket);
      }
      std::lock_guard lock(mu_);
      connection_ = -1;
      socket.close(ec);
    }
  }

  void answer(tcp::socket& socket) {
    // Beast writes an answer's header and body as two TLS records; without this, Nagle would hold
    // the second until the client's delayed ACK, some 40 ms per answer.
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    ssl::stream<tcp::socket&> stream(socket, ctx_);
    stream.handshake(ssl::stream_base::server, ec);
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu_);
      serverNames_.push_back(name ? name : "");
    }
    if (ec) return;
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      bhttp::read(stream, buffer, request, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({std::string(request.method_string()), std::string(request.target()),
                             std::string(request[bhttp::field::host]),
                             std::string(request[bhttp::field::authorization]), request.body()});
      }
      bhttp::response<bhttp::string_body> response(bhttp::status::ok, request.version());
      response.set(bhttp::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = kAnswerBody;
      response.prepare_payload();
      bhttp::write(stream, response, ec);
      if (ec || !response.keep_alive()) return;
    }
  }

  const Mode mode_;
  asio::io_context io_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_;

  mutable std::mutex mu_;
  bool stopping_ = false;
  int connection_ = -1;  // the socket being served, for the destructor to wake
  int accepted_ = 0;
  std::vector<Request> requests_;
  std::vector<std::string> serverNames_;

  std::thread thread_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    homeserver_ =
        testing::MakeIdentity(certs_.Path(), "homeserver", 1, "IP:127.0.0.1,DNS:localhost");
    stranger_ = testing::MakeIdentity(certs_.Path(), "stranger", 2, "IP:127.0.0.1,DNS:localhost");
    other_ = testing::MakeIdentity(certs_.Path(), "other", 3, "DNS:other.example");
  }

  // Trusts exactly `id` for the clients made from now on; the system's store is left out.
  void Trust(const Identity& id) { certs_.Trust(id); }

  const Identity& byName(const std::string& name) const {
    if (name == "homeserver") return homeserver_;
    if (name == "stranger") return stranger_;
    return other_;
  }

  static Origin at(const std::string& host, uint16_t port) {
    return Origin::Parse("https://" + host + ":" + std::to_string(port)).value();
  }

  Result<Response> send(Client& c, const Origin& origin) {
    return loop_.Run(c.Do("PUT", origin, kTarget,
                          {{"Content-Type", "application/json"}, {"Authorization", kAuthorization}},
                          "{}"));
  }

  testing::EventLoop loop_;
  testing::CertificateDir certs_;
  Identity homeserver_, stranger_, other_;
};

struct AnsweredCase {
  const char* name;
  const char* host;
  const char* serverName;  // SNI: only for names, never for an address
};

void PrintTo(const AnsweredCase& c, std::ostream* os) { *os << c.name; }

class TlsAnsweredTest : public TlsTest, public ::testing::WithParamInterface<AnsweredCase> {};

// Two sends on one client: both answered, verbatim on the wire, over one TLS connection.
TEST_P(TlsAnsweredTest, VerifiedAndReused) {
  const AnsweredCase& c = GetParam();
  Trust(homeserver_);
  TlsServer server(homeserver_, TlsServer::Mode::kAnswer);
  Client t(kOptions);
  for (int i = 0; i < 2; ++i) {
    auto r = send(t, at(c.host, server.Port()));
    ASSERT_TRUE(r.ok()) << "send " << i << ": " << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, kAnswerBody);
  }
  const std::string hostPort = std::string(c.host) + ":" + std::to_string(server.Port());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, kTarget);
    EXPECT_EQ(r.host, hostPort);
    EXPECT_EQ(r.authorization, kAuthorization);
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_EQ(server.ServerNames(), std::vector<std::string>{c.serverName});
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(t.ConnectionsOpened(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsAnsweredTest,
                         ::testing::Values(AnsweredCase{"Address", "127.0.0.1", ""},
                                           AnsweredCase{"Name", "localhost", "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  const char* served;   // the identity the server presents
  const char* trusted;  // the only certificate in SSL_CERT_FILE
  const char* host;
  std::vector<std::string> mentions;  // OpenSSL's words, each somewhere in the error
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class TlsRefusedTest : public TlsTest, public ::testing::WithParamInterface<RefusedCase> {};

// The handshake fails on the client's side, and no request goes over the connection.
TEST_P(TlsRefusedTest, HandshakeFails) {
  const RefusedCase& c = GetParam();
  Trust(byName(c.trusted));
  TlsServer server(byName(c.served), TlsServer::Mode::kAnswer);
  Client t(kOptions);
  auto r = send(t, at(c.host, server.Port()));
  ASSERT_FALSE(r.ok()) << "answered with status " << r->Status;
  const std::string& message = r.error().message();
  const std::string prefix = std::string("request error: TLS handshake with ") + c.host + ": ";
  EXPECT_TRUE(message.starts_with(prefix)) << "message: " << message;
  for (const auto& part : c.mentions) {
    EXPECT_NE(message.find(part), std::string::npos)
        << "no \"" << part << "\" in message: " << message;
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.Accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsRefusedTest,
    ::testing::Values(RefusedCase{"UntrustedAtAddress",
                                  "stranger",
                                  "homeserver",
                                  "127.0.0.1",
                                  {"certificate verify failed"}},
                      RefusedCase{"UntrustedAtName",
                                  "stranger",
                                  "homeserver",
                                  "localhost",
                                  {"certificate verify failed"}},
                      RefusedCase{"OtherNameAtAddress",
                                  "other",
                                  "other",
                                  "127.0.0.1",
                                  {"certificate verify failed", "IP address mismatch"}},
                      RefusedCase{"OtherNameAtName",
                                  "other",
                                  "other",
                                  "localhost",
                                  {"certificate verify failed", "hostname mismatch"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that takes the connection but never answers the handshake is given up at the deadline.
TEST_F(TlsTest, SilentHandshakeTimesOut) {
  Trust(homeserver_);
  TlsServer server(homeserver_, TlsServer::Mode::kSilent);
  Client t(withTimeout(300ms));
  const auto start = std::chrono::steady_clock::now();
  auto r = send(t, at("127.0.0.1", server.Port()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok()) << "answered with status " << r->Status;
  EXPECT_EQ(r.error().message(),
            "request error: TLS handshake with 127.0.0.1: timed out after 300 ms");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(server.Accepted(), 1);
}

}  // namespace
}  // namespace zelkova::http::client
