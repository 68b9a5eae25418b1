#pragma once

// One client connection, served as one coroutine on its loop from accept to close, and what the
// connections share with their server.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http/server/answers.h"
#include "http/server/server.h"

namespace zelkova::http::server {

// What every connection reads, and the count of requests in progress that a shutdown waits for.
class Shared {
 public:
  Shared(Routes routes, Options options)
      : routes(std::move(routes)), options(options), heads(options.headMemory) {}

  const Routes routes;
  const Options options;
  MemoryBudget heads;  // what the heads being read hold, across all connections
  NotFoundLog notFound;
  std::atomic<bool> shuttingDown{false};

  void AddActive(int delta);
  int Active() const { return active_; }
  void AddOpen(int delta) {
    const int open = open_.fetch_add(delta, std::memory_order_relaxed) + delta;
    int peak = peakOpen_.load(std::memory_order_relaxed);
    while (open > peak && !peakOpen_.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
  }
  int Open() const { return open_.load(std::memory_order_relaxed); }
  // The most connections open at once since the last call, which starts again from those open now.
  int TakePeakOpen() { return peakOpen_.exchange(Open(), std::memory_order_relaxed); }
  // Whether the count reached zero before the deadline. Only once shuttingDown is set.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<int> active_{0};
  std::atomic<int> open_{0};
  std::atomic<int> peakOpen_{0};
  std::mutex mu_;
  std::condition_variable idle_;  // with mu_: notified when active_ drops to zero in a shutdown
};

class Session;

// The connections of one loop, touched only on that loop.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A shutdown: closes every connection without a request in progress.
  void CloseIdle();
  // Closes every connection; routes still running go on until they end or their loop stops.
  void CloseAll();

 private:
  friend class Session;
  Session* first_ = nullptr;  // a list through Session::prev_ and next_
};

// Serves the connection on the loop its socket belongs to; `connections` is that loop's.
void Serve(Shared& shared, Connections& connections, boost::asio::ip::tcp::socket socket);

}  // namespace zelkova::http::server
