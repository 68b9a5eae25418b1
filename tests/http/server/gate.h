#pragma once

// A gate that routes await on their own loop until the test opens it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zelkova::testing {

class Gate {
 public:
  // Counts the arrival, then waits (without holding the loop) until Open.
  boost::asio::awaitable<void> Wait() {
    namespace net = boost::asio;
    auto timer = std::make_shared<net::steady_timer>(co_await net::this_coro::executor,
                                                     std::chrono::steady_clock::time_point::max());
    {
      std::lock_guard lock(mu_);
      arriveLocked();
      if (open_) co_return;
      // Weak: a waiter destroyed with its server's loop takes its timer along.
      waiting_.push_back(timer);
    }
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  }

  // Counts an arrival that does not wait.
  void Arrive() {
    std::lock_guard lock(mu_);
    arriveLocked();
  }

  // Lets every waiter through, now and later. Each timer is woken on its own loop.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    for (auto& weak : waiting_) {
      if (auto timer = weak.lock()) {
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      }
    }
    waiting_.clear();
  }

  // Blocks until n routes have arrived.
  bool WaitArrivals(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return arrivals_.wait_for(lock, timeout, [&] { return arrived_ >= n; });
  }

 private:
  void arriveLocked() {
    ++arrived_;
    arrivals_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable arrivals_;
  int arrived_ = 0;                                                // guarded by mu_
  bool open_ = false;                                              // guarded by mu_
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiting_;  // guarded by mu_
};

}  // namespace zelkova::testing
