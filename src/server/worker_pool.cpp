#include "server/worker_pool.h"

#include <utility>

#include "base/cpu.h"

namespace zelkova::server {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::microseconds spin)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), spin_(spin) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the job goes with its captures, outside the lock
    jobs_.push_back(std::move(job));
    queued_.store(true, std::memory_order_release);
    if (idle_ < jobs_.size() && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
    // The spinning thread takes the first waiting job without being woken.
    if (spinning_ && jobs_.size() == 1) return;
  }
  // Outside the lock, so that the woken thread does not at once wait for it again.
  cv_.notify_one();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    if (jobs_.empty() && !stopping_ && !spinning_ && spin_.count() > 0) {
      spinning_ = true;
      lock.unlock();
      const auto end = std::chrono::steady_clock::now() + spin_;
      while (!queued_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < end) {
        CpuRelax();
      }
      lock.lock();
      // From here on Submit wakes a sleeping thread for every job, and this one looks at the
      // queue under the lock before it sleeps, so no job is left waiting.
      spinning_ = false;
    }
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left to do
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(!jobs_.empty(), std::memory_order_relaxed);
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

}  // namespace zelkova::server
