/*
 * Samples the load on a background thread once a period and lets Step decide from the running peak
 * when to trim, sharing only the stop flag with the destructor.
 */
#include "http/server/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace zelkova::http::server {

bool MemoryReturnPolicy::Step(Load now) {
  peak_.connections = std::max({peak_.connections, now.connections, now.peakConnections});
  peak_.bytes = std::max({peak_.bytes, now.bytes, now.peakBytes});
  const bool burst =
      peak_.connections >= limits_.burstConnections || peak_.bytes >= limits_.burstBytes;
  // Both figures must be low: after a peak of 300 connections that means 150 or fewer, with bytes
  // down too.
  const bool low =
      (now.connections * 2 <= peak_.connections || now.connections < limits_.fewConnections) &&
      (now.bytes * 2 <= peak_.bytes || now.bytes < limits_.fewBytes);
  if (!burst || !low) {
    lowSamples_ = 0;
    return false;
  }
  if (++lowSamples_ < 2) return false;
  // If 1000 connections fell to 400, the peak is now 400, so the old burst cannot trigger again.
  peak_ = Load{now.connections, now.bytes};
  lowSamples_ = 0;
  return true;
}

MemoryReturn::MemoryReturn(std::function<Load()> sample, std::chrono::milliseconds period,
                           std::function<void()> trim, MemoryReturnPolicy policy)
    : sample_(std::move(sample)),
      period_(period),
      trim_(std::move(trim)),
      policy_(policy),
      thread_([this] { run(); }) {}

MemoryReturn::~MemoryReturn() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MemoryReturn::TrimAllocator() { ::malloc_trim(0); }

void MemoryReturn::run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
    // Sampling and trimming run unlocked, so the destructor can set the flag meanwhile; its join
    // still waits for them.
    lock.unlock();
    if (policy_.Step(sample_())) trim_();
    lock.lock();
  }
}

}  // namespace zelkova::http::server
