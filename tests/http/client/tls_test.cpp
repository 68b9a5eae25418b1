// The client over TLS, on an event loop, against a homeserver on loopback: certificates made at
// run time, trusted (or not) through SSL_CERT_FILE, which OpenSSL reads when the client makes its
// TLS context.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.h"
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

// Throws with OpenSSL's own account of the failure.
void check(bool ok, const char* what) {
  if (ok) return;
  char reason[256] = "no OpenSSL error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + reason);
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A self-signed certificate (EC P-256, SHA-256) and its key, as PEM files.
struct Identity {
  std::string certPem;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

Identity makeIdentity(const std::filesystem::path& dir, const std::string& name, long serial,
                      const std::string& subjectAltName) {
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = "zelkova test " + name;
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1,
        "subject");
  check(X509_set_issuer_name(cert.get(), subject) == 1, "issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, X509ExtFree> san(
      X509V3_EXT_nconf_nid(nullptr, &ctx, NID_subject_alt_name, subjectAltName.c_str()));
  check(san != nullptr, "subjectAltName");
  check(X509_add_ext(cert.get(), san.get(), -1) == 1, "X509_add_ext");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  std::unique_ptr<BIO, BioFree> certBio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new(BIO_s_mem()));
  check(certBio && keyBio, "BIO_new");
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  check(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "PEM_write_bio_PrivateKey");
  Identity id{drain(certBio.get()), dir / (name + ".crt"), dir / (name + ".key")};
  writeFile(id.certFile, id.certPem);
  writeFile(id.keyFile, drain(keyBio.get()));
  return id;
}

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
    char dir[] = "/tmp/zelkova-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr) << "mkdtemp: " << std::strerror(errno);
    dir_ = dir;
    std::filesystem::create_directory(dir_ / "no-certs");
    if (const char* v = std::getenv("SSL_CERT_FILE")) savedCertFile_ = v;
    if (const char* v = std::getenv("SSL_CERT_DIR")) savedCertDir_ = v;
    homeserver_ = makeIdentity(dir_, "homeserver", 1, "IP:127.0.0.1,DNS:localhost");
    stranger_ = makeIdentity(dir_, "stranger", 2, "IP:127.0.0.1,DNS:localhost");
    other_ = makeIdentity(dir_, "other", 3, "DNS:other.example");
  }

  void TearDown() override {
    restore("SSL_CERT_FILE", savedCertFile_);
    restore("SSL_CERT_DIR", savedCertDir_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Trusts exactly `id` for the clients made from now on; the system's store is left out.
  void Trust(const Identity& id) {
    auto bundle = dir_ / ("trusted-" + id.certFile.stem().string() + ".pem");
    writeFile(bundle, id.certPem);
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ / "no-certs").c_str(), 1);
  }

  const Identity& byName(const std::string& name) const {
    if (name == "homeserver") return homeserver_;
    if (name == "stranger") return stranger_;
    return other_;
  }

  static std::string url(const std::string& host, uint16_t port) {
    return "https://" + host + ":" + std::to_string(port) + kTarget;
  }

  Result<Response> send(Client& c, const std::string& url) {
    return loop_.Run(c.Do(
        "PUT", url, {"Content-Type: application/json", "Authorization: " + kAuthorization}, "{}"));
  }

  testing::EventLoop loop_;

  std::filesystem::path dir_;
  Identity homeserver_, stranger_, other_;

 private:
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> savedCertFile_, savedCertDir_;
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
    auto r = send(t, url(c.host, server.Port()));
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
  auto r = send(t, url(c.host, server.Port()));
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
  auto r = send(t, url("127.0.0.1", server.Port()));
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
