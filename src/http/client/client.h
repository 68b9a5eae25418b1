#pragma once

// A small HTTP/1.1 client over TCP or TLS, on the caller's event loop.
//
// A request runs as a coroutine on the executor that awaits it: connecting, the TLS handshake,
// writing and reading the answer are Asio's asynchronous operations, bounded by one deadline per
// request, and the answer is read through the framing reader of http/framing.h: every answer is
// bounded in its head (64 KiB), its body with the chunk framing and trailers (kAnswerLimit), its
// chunk extensions and trailers, and its interim answers (8), so no answer can take unbounded
// memory or time, and none ends the process: what throws fails that one request.
//
// Each event loop keeps its own pool of connections (only that loop touches it, so it takes no
// lock): a request borrows a kept connection to its origin, most recently returned first, or opens
// a new one while fewer than `connectionLimit` are open on that loop; beyond that it waits, in
// order, for one to come back, and the wait counts against its deadline. Of the connections given
// back, at most `idleConnections` per loop are kept; the rest are closed, and so is a kept one that
// has not been lent out again for `idleTimeout`. A kept connection that turns out closed before
// any byte of an answer arrived carries the request once more, on a new connection. While a loop
// keeps a connection its pool has a timer waiting, so a loop that runs until it runs out of work
// runs until the last kept connection has been closed.
//
// Host names are resolved on one thread for the whole process (started at the first name that is
// not an address), never on a loop. TLS (OpenSSL) verifies the server's certificate and name
// against the system's trust store (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR override it); its
// context is made at the first HTTPS connection. There are no redirects.
//
// With proxies in its options (proxy.h), a request to an origin they do not exempt goes through
// one: over a CONNECT tunnel to an https:// origin, in absolute form to an http:// one. Such
// connections are kept and reused like direct ones, under a key that names the proxy beside the
// origin, and the one resend and the deadline hold for them as for direct ones.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/client/proxy.h"

namespace zelkova::http::client {

// Connections kept for reuse per event loop, so that steady concurrent sending reuses its
// connections instead of opening one (with, over HTTPS, a TLS handshake) for most requests.
inline constexpr std::size_t kIdleConnections = 64;
// A kept connection that has not been lent out again for this long is closed; servers close
// theirs after a while of their own, and a loop should not hold a burst's connections for good.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(90);
// Connections open at once per event loop and origin; requests beyond wait for one in order.
inline constexpr std::size_t kConnectionLimit = 1024;
// Covers a request from its start (a wait for a connection included) until the answer's last byte.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(180);
// An answer's body; anything beyond this is refused while it is read.
inline constexpr std::size_t kAnswerLimit = 1 << 20;

// Header fields as the framing and the server keep them: name and value, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  unsigned Status = 0;
  std::string Body;
};

// The scheme, host and port of an absolute http or https URL, taken apart once, for a caller that
// sends many requests to one server and names only each one's path and query. The URL's path and
// query are not part of it; a URL with a fragment is no absolute URL and is refused.
class Origin {
 public:
  // "failed to create request: …" for a URL that is not absolute http or https with a usable host
  // and port.
  static Result<Origin> Parse(const std::string& url);

 private:
  friend class Client;
  friend Result<const Proxy*> ProxyFor(const Proxies& proxies, const Origin& origin);
  explicit Origin(detail::Target target) : target_(std::move(target)) {}
  detail::Target target_;
};

// The proxy that requests to `origin` go through; nullptr for none. Errors as Proxies::For.
Result<const Proxy*> ProxyFor(const Proxies& proxies, const Origin& origin);

class Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout = kRequestTimeout;
    std::size_t idleConnections = kIdleConnections;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    std::size_t connectionLimit = kConnectionLimit;
    // Sent as the User-Agent header of every request when not empty.
    std::string userAgent;
    // The proxies that requests go through; none by default.
    Proxies proxies{};
  };

  Client();
  explicit Client(Options options);
  // Pools on loops that still run keep no connection of a client that has gone past the next
  // request on that loop; the client must outlive the requests it has under way.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `body` with `method` to `origin`, with `target` (the path and query, as sent, beginning
  // with "/") on the request line, on the awaiting coroutine's executor, which must be an
  // io_context's (an event loop). `headers` go out in order as "Name: value" lines after Host and
  // User-Agent. The arguments must stay alive until the request completes.
  // Errors: "failed to create request: …" when the request cannot be written (a target that does
  // not begin with "/" or holds a blank or a line break, a header name that is no token, a header
  // value with a line break), "request error: …" when no answer arrived (among others a head over
  // its limit, or more than 8 interim answers: "request error: too many interim answers", or
  // "request error: timed out after <ms> ms"), "failed to read response body: …" when the answer
  // broke off or went over a limit after its head. Every status is an answer, not an error.
  boost::asio::awaitable<Result<Response>> Do(std::string_view method, const Origin& origin,
                                              std::string_view target, const Headers& headers,
                                              const std::string& body);

  // The same from a thread that is no event loop (a start-up login, a logout at shutdown, a
  // test): runs the request on an event loop of its own on the calling thread and blocks until it
  // is done. Its connection is not kept.
  Result<Response> DoBlocking(std::string_view method, const Origin& origin,
                              std::string_view target, const Headers& headers,
                              const std::string& body);

  // Connections opened so far, for tests of reuse.
  std::size_t ConnectionsOpened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelkova::http::client
