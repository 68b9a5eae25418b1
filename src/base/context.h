#pragma once

// The cancellation context: a signal that is raised once and that any number of threads can wait
// for. The interrupt listener raises it on the first SIGINT; the server's Start waits for it and
// then shuts down.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zelkova {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Raises the signal. Safe from any thread; only the first call has an effect.
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // Blocks until the signal is raised.
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return cancelled_; });
  }

  // Blocks until the signal is raised or the time has come; true when it was raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

using ContextPtr = std::shared_ptr<Context>;

// A context that ends only through its own Cancel.
inline ContextPtr NewCancelContext() { return std::make_shared<Context>(); }

}  // namespace zelkova
