#pragma once

// The threads that run blocking request work (decoding, forwarding to Matrix), so that the I/O
// threads never wait on a homeserver. The pool starts empty and adds a thread whenever a job
// arrives and no thread is free, up to its maximum; past that, jobs wait in order.
//
// Waking a sleeping thread costs tens of microseconds when it has to be brought back onto another
// processor, and the I/O thread pays part of that in the wake-up call itself. So a thread that
// has just finished a job first spins for a short while, watching for the next one, before it
// sleeps: a job that follows soon (the next webhook of a busy client) then starts at once and
// the I/O thread does not have to wake anybody. At most one thread spins at a time, and only
// right after a job, so an idle pool uses no processor time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkova::server {

// How long a thread that has just finished a job watches for the next one before it sleeps.
inline constexpr std::chrono::microseconds kWorkerSpin{200};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads, std::chrono::microseconds spin = kWorkerSpin);
  // Stop.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs every job already submitted, then joins the threads. A job submitted from then on is
  // dropped without running. Call from one thread; later calls do nothing.
  void Stop();

  void Submit(std::function<void()> job);

  std::size_t Threads() const;

 private:
  void run();

  const std::size_t maxThreads_;
  const std::chrono::microseconds spin_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_: waiting threads, the spinning one too
  bool spinning_ = false;                   // guarded by mu_: whether a waiting thread spins
  std::atomic<bool> queued_{false};         // whether jobs_ has a job; the spinning thread reads it
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
};

}  // namespace zelkova::server
