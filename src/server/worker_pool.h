#pragma once

// The threads that run blocking request work (decoding, forwarding to Matrix), so that the I/O
// threads never wait on a homeserver. The pool starts empty and adds a thread whenever a job
// arrives and no thread is free, up to its maximum; past that, jobs wait in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkova::server {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads);
  // Runs every job already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);

  std::size_t Threads() const;

 private:
  void run();

  const std::size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
};

}  // namespace zelkova::server
