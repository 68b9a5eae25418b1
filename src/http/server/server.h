#pragma once

// A small HTTP/1.1 server on a fixed number of event loops, one per usable core up to eight, each
// on its own thread. One acceptor deals the connections out to the loops, and a connection lives on
// its loop from accept to close: its head, its body, its route's coroutine with everything that
// awaits, and its response all run there, one after another, without a thread hand-off. The server
// sets the deadlines, holds the limits, routes by exact decoded path (answering 400, 404 and 301
// itself), and shuts down gracefully. The threading rule of the whole program: README.md, at the
// top of "How it is built".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/result.h"
#include "http/server/message.h"

namespace zelkova::http::server {

struct Options {
  // From the moment the server starts reading a request: the headers, and the whole request.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // From the end of the request headers.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  // Without a new request, a kept-alive connection is closed after this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // Request line and header fields together, and the number of fields: a head past either is
  // answered 431. Grafana's heads are well under 8 KiB; Envoy allows 60 KiB and 100 fields.
  std::uint32_t headerLimit = 64u << 10;
  std::size_t headerFields = 100;
  // What the heads being read may hold at once across all connections (their buffers and fields);
  // a head that does not fit beside the others is answered 503 and its connection closed, so that
  // many slow heads cannot grow the process.
  std::uint64_t headMemory = std::uint64_t{64} << 20;
  // A body; larger ones reach their route with an error of the kind TooLarge.
  std::uint64_t bodyLimit = 32u << 20;
  // What the bodies being read or handled may hold at once, across all connections; without one
  // they are bounded only one by one. A body is charged as its bytes arrive, never by the length
  // it declares; one that does not fit is handed to its route with an error of the kind
  // Overloaded. Not owned: it must outlive the server.
  MemoryBudget* budget = nullptr;
  // Event loops; 0 means DefaultLoops().
  int loops = 0;
};

struct Route {
  // When set, the route is answered at once from the head alone.
  std::function<Response(const Request& head)> immediate;
  // Otherwise the route reads a body. Asked on the head alone: when it is false the body is not
  // read, and `handle` is called at once with the head alone.
  std::function<bool(const Request& head)> readBody;
  // Runs on the connection's loop with the body or the error of reading it, and writes the
  // response through `response`. Returning without a write closes the connection.
  std::function<boost::asio::awaitable<void>(ResponseWriter& response, const Request& request)>
      handle;
};

using Routes = std::map<std::string, Route, std::less<>>;

// The text a body read fails with when the body is over Options::bodyLimit.
inline constexpr const char* kBodyTooLarge = "http: request body too large";

class Server {
 public:
  // Starts the event loops; nothing is accepted before Listen.
  Server(Routes routes, Options options = {});
  // Stops whatever still runs: the listener and every connection; routes still in progress are
  // cancelled where they wait. Then the loops end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What happens when accepting fails for good (not for a passing shortage of descriptors or
  // memory, which is logged and retried). Without one, the failure is logged. Set before Listen.
  void OnServeError(std::function<void(const Error&)> handler);

  // Binds "host:port" and accepts in the background. The host is an IPv4 address, an IPv6
  // address in brackets, a name, or empty for every interface. Call once.
  Status Listen(std::string_view address);
  // The bound port, once Listen has succeeded.
  std::uint16_t Port() const;
  // The number of event loops.
  int Loops() const;

  // Stops accepting, closes idle connections at once, and waits until every request in progress
  // has been answered. Fails with "context deadline exceeded" when the deadline passes first.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections with a request in progress, for tests.
  int ActiveRequests() const;
  // Open connections, and the bytes the heads being read hold of Options::headMemory.
  int OpenConnections() const;
  std::uint64_t HeadMemoryInUse() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The number of cores this process may run on (sched_getaffinity), at least 1.
int UsableCores();

// The most loops a server starts by default, whatever the cores: measured on 15 cores at 64 and
// 256 connections, eight loops forwarded more webhooks per second than fifteen (341,000 against
// 261,000 at 64) for less processor time each (22.5 against 27.6 µs): a loop that serves more
// connections finds more of them ready at each wake-up, and leaves cores to the processes beside
// it. The table is in README.md ("Event loops").
inline constexpr int kMaxDefaultLoops = 8;

// One loop per usable core, up to kMaxDefaultLoops.
int DefaultLoops();

}  // namespace zelkova::http::server
