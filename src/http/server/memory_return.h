#pragma once

// Gives back to the system the memory a burst left behind. glibc's allocator keeps what is freed
// in its arenas for reuse, so after thousands of connections, or hundreds of MiB of bodies, the
// process would go on holding that memory with nothing in it. A thread of its own samples the load
// once a period; when it has fallen after a burst and stayed down for a period, the allocator is
// asked to return its free pages (malloc_trim), which holds the arenas' locks for a moment. The
// loops never wait for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zelkova::http::server {

struct Load {
  std::uint64_t connections = 0;
  std::uint64_t bytes = 0;  // held by the requests being read or handled
  // The most of each at once since the last sample, so that a burst shorter than the period is
  // seen too; never less than the figures above.
  std::uint64_t peakConnections = 0;
  std::uint64_t peakBytes = 0;
};

// When to return memory, from one sample of the load a period: after a peak of at least
// `burstConnections` or `burstBytes`, once the load has been at half the peak or below (or small
// outright) at two samples in a row. The peak starts again from the load at each return.
class MemoryReturnPolicy {
 public:
  struct Limits {
    std::uint64_t burstConnections = 256;
    std::uint64_t burstBytes = std::uint64_t{16} << 20;
    std::uint64_t fewConnections = 64;
    std::uint64_t fewBytes = std::uint64_t{4} << 20;
  };

  MemoryReturnPolicy() = default;
  explicit MemoryReturnPolicy(Limits limits) : limits_(limits) {}

  // True when memory is to be returned now.
  bool Step(Load now);

 private:
  Limits limits_;
  Load peak_;
  int lowSamples_ = 0;
};

class MemoryReturn {
 public:
  // Samples with `sample` every `period` and calls `trim` when the policy says so.
  MemoryReturn(std::function<Load()> sample, std::chrono::milliseconds period,
               std::function<void()> trim = TrimAllocator,
               MemoryReturnPolicy policy = MemoryReturnPolicy());
  ~MemoryReturn();  // stops the thread and waits for it
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // glibc's malloc_trim(0): every arena's free pages go back to the system.
  static void TrimAllocator();

 private:
  void run();

  const std::function<Load()> sample_;
  const std::chrono::milliseconds period_;
  const std::function<void()> trim_;
  MemoryReturnPolicy policy_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace zelkova::http::server
