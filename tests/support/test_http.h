#pragma once

// A blunt HTTP/1.1 client for tests: a loopback TCP connection that sends exactly the bytes it is
// given and parses what comes back, with a time limit on every wait so that a broken server fails
// the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkova::testing {

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool HasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) return true;
    }
    return false;
  }
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) return v;
    }
    return {};
  }
  // Header names, in order, without Date (which changes every second).
  std::vector<std::string> HeaderNames() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) {
      if (!boost::beast::iequals(n, "Date")) names.push_back(n);
    }
    return names;
  }
};

class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  // False when the peer has gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; empty when the connection closed or the time passed before it was complete.
  std::optional<HttpResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                   bool headRequest = false) {
    namespace http = boost::beast::http;
    std::optional<http::response_parser<http::string_body>> parser;
    auto fresh = [&] {
      parser.emplace();
      parser->eager(true);
      parser->body_limit(boost::none);
      parser->skip(headRequest);
    };
    fresh();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!pending_.empty() && !parser->is_done()) {
        boost::system::error_code ec;
        size_t used = parser->put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec) return std::nullopt;
        if (used == 0) break;
      }
      if (parser->is_done()) {
        // A 100 Continue is an interim answer: the real one follows.
        if (parser->get().result_int() == 100) {
          sawContinue_ = true;
          fresh();
          continue;
        }
        HttpResponse out;
        auto& msg = parser->get();
        out.status = msg.result_int();
        for (const auto& f : msg) out.headers.emplace_back(f.name_string(), f.value());
        out.body = msg.body();
        return out;
      }
      int got = readSome(deadline);
      if (got < 0) return std::nullopt;
      if (got == 0) {  // the peer closed: a body without a length ends here
        if (!parser->got_some()) return std::nullopt;
        boost::system::error_code ec;
        parser->put_eof(ec);
        if (ec || !parser->is_done()) return std::nullopt;
      }
    }
  }

  // Whether an interim 100 Continue came before a response.
  bool SawContinue() const { return sawContinue_; }

  // Whether the peer closes the connection (after anything it still sends) within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int got = readSome(deadline);
      if (got == 0) return true;
      if (got < 0) return errno_ != ETIMEDOUT;  // a reset closes too
    }
  }

  // Bytes received but not yet parsed.
  const std::string& Pending() const { return pending_; }

  int fd() const { return fd_; }

 private:
  // >0 bytes appended, 0 on orderly close, -1 on error or timeout (errno_ says which).
  int readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) {
      errno_ = ETIMEDOUT;
      return -1;
    }
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      errno_ = errno;
      return -1;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  int fd_ = -1;
  int errno_ = 0;
  bool sawContinue_ = false;
  std::string pending_;
};

// One request on a fresh connection.
inline std::optional<HttpResponse> Fetch(
    std::uint16_t port, std::string_view method, std::string_view target,
    std::string_view body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  TestConnection conn(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  if (!conn.Send(req)) return std::nullopt;
  return conn.Read(timeout, method == "HEAD");
}

// A loopback port that nothing listens on right now (the kernel's pick, released again).
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on a loopback port of the kernel's pick, which `port` receives: the start
// of a scripted peer.
inline int ListenOnLoopback(std::uint16_t& port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A port for a server under test to listen on: outside the kernel's range for outgoing
// connections (whose ports come and go while tests run in parallel), and free right now.
inline std::uint16_t FreeListenPort() {
  static std::mt19937 rng(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    auto candidate = static_cast<std::uint16_t>(20000 + rng() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(candidate);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return candidate;
  }
}

}  // namespace zelkova::testing
