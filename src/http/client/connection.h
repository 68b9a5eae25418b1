#pragma once

// One connection to an origin, over TCP or TLS, and what a request does on it: connect to the
// origin's addresses in turn (with the TLS handshake over https), then write the request and read
// its answer through the framing reader. Every step is one of Asio's asynchronous operations on
// the request's loop, and the request's Deadline closes the socket when it passes.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/client/client.h"
#include "http/client/tls.h"

namespace zelkova::http::client::detail {

class Deadline;
struct Target;

struct Connection {
  explicit Connection(std::string origin) : origin(std::move(origin)) {}

  const std::string origin;  // what it is (or will be) connected to
  std::optional<boost::asio::ip::tcp::socket> plain;
  std::unique_ptr<TlsStream> tls;
  boost::beast::flat_buffer buffer;
  // The bytes of the request under way, written anew for each: its head, and over TLS its body
  // after it. Kept with the connection, so that its requests reuse the memory.
  std::string request;
  bool used = false;  // has carried an exchange, so the peer may have closed it since
  // When its last answer was read whole.
  std::chrono::steady_clock::time_point answeredAt{};

  bool Open() const { return tls != nullptr || plain.has_value(); }
  // Closes it; a closed connection keeps its place in the pool, and the next request on it
  // connects again.
  void Close();
  // Closes the socket under whatever operation is under way, which then fails: the deadline's.
  void Abort();
  // Whether a kept connection may carry the next request at `now`. One on which the peer has sent
  // anything (most often its close) is not used again: between two exchanges nothing may arrive.
  // The socket is looked at for that only when its last answer came longer than kFreshFor ago.
  bool Reusable(std::chrono::steady_clock::time_point now);
};

// How long after its last answer a kept connection is taken without the look at its socket.
inline constexpr std::chrono::milliseconds kFreshFor = std::chrono::seconds(1);

// What a request needs of its client on the way.
struct Context {
  boost::asio::any_io_executor executor;
  Deadline& deadline;
  std::chrono::milliseconds timeout;  // for the error text
  TlsContext& tls;
  std::atomic<std::size_t>& opened;
};

// Connects `c` to the first of `endpoints` that takes the connection, and makes the TLS
// handshake over https. "request error: failed to connect to <host> port <port>: …" when none
// does, "request error: TLS handshake with <host>: …" when the handshake fails. With a `proxy`,
// `endpoints` are the proxy's ("failed to connect to proxy <host> port <port>: …"), and over https
// the handshake goes through the tunnel that the proxy opens first (OpenTunnel's errors).
boost::asio::awaitable<Status> Connect(Connection& c, const Target& target,
                                       const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                       const Context& cx, const Proxy* proxy = nullptr);

// One request and its answer on `c`, which is open: c.request holds its head, and `body` follows.
// `retry` says that the request may go once more on a new connection: only when a reused connection
// turned out closed before any byte of an answer came back.
struct Outcome {
  Result<Response> result;
  bool retry = false;
};
boost::asio::awaitable<Outcome> Exchange(Connection& c, const std::string& body, const Context& cx);

// "timed out after <ms> ms".
std::string TimedOut(std::chrono::milliseconds timeout);

}  // namespace zelkova::http::client::detail
