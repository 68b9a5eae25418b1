#pragma once

// The HTTP/1.x layer: a listener, one session per connection on one of a few I/O threads (each
// with an event loop of its own), the deadlines, the limits, routing by exact decoded path, and
// the graceful shutdown. Routes are either answered at once on the I/O thread (they must not
// block) or are webhooks, whose head is checked first, whose body is read under the request
// deadline, and whose handler runs on the worker pool and writes its response back through the
// connection's I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/result.h"
#include "server/response.h"
#include "server/util/http.h"

namespace zelkova::server {

struct HttpOptions {
  // From the moment the server starts reading a request: the headers, and the whole request.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // From the end of the request headers.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  // Without a new request, a kept-alive connection is closed after this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // Request line and header fields together.
  std::uint32_t headerLimit = 1u << 20;
  // A webhook body; larger ones are answered 413.
  std::uint64_t bodyLimit = 32u << 20;
  // What the bodies being read or handled may hold at once, across all connections; without one
  // they are bounded only one by one. A body that does not fit is handed to its route with an
  // error of the kind Overloaded. Not owned.
  MemoryBudget* budget = nullptr;
  int ioThreads = 2;
  std::size_t maxWorkers = 64;
};

struct Route {
  // When set, the route is answered at once on the connection's I/O thread.
  std::function<Response(const util::Request& head)> immediate;
  // Otherwise a webhook. Asked on the head alone: when it is false the body is not read, and the
  // handler is called at once on the I/O thread with the head alone (it must not block then).
  std::function<bool(const util::Request& head)> readBody;
  // Runs on a worker thread with the body or the error of reading it, and writes the response.
  std::function<void(ResponseWriter& response, const util::Request& request)> handle;
};

using Routes = std::map<std::string, Route, std::less<>>;

// The text a body read fails with when the body is over HttpOptions::bodyLimit.
inline constexpr const char* kBodyTooLarge = "http: request body too large";

class HttpServer {
 public:
  HttpServer(Routes routes, HttpOptions options = {});
  // Stops whatever still runs: the listener, every connection, the I/O and worker threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // What happens when accepting fails for good (not for a passing shortage of descriptors or
  // memory, which is logged and retried). Without one, the failure is logged. Set before Listen.
  void OnServeError(std::function<void(const Error&)> handler);

  // Binds "host:port" and accepts in the background. The host is an IPv4 address, an IPv6
  // address in brackets, a name, or empty for every interface. Call once.
  Status Listen(std::string_view address);
  // The bound port, once Listen has succeeded.
  std::uint16_t Port() const;

  // Stops accepting (which ends the accept loop quietly), closes idle connections at once, and
  // waits until every request in progress has been answered. Fails with "context deadline
  // exceeded" when the deadline passes first.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections with a request in progress, for tests.
  int ActiveRequests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelkova::server
