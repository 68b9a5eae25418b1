#pragma once

// A byte budget shared by everything that holds outside input at once (request bodies and what is
// decoded from them), so that many concurrent requests together cannot take more memory than the
// operator allows. Taking never waits: a request that does not fit is refused at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace zelkova {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes when they fit beside what is taken already; takes nothing otherwise.
  bool TryTake(std::uint64_t n) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    raisePeak(used + n);
    return true;
  }

  void Give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t InUse() const { return used_.load(std::memory_order_relaxed); }
  // The most in use at once since the last call (or since the start), which starts again from
  // what is in use now.
  std::uint64_t TakePeak() { return peak_.exchange(InUse(), std::memory_order_relaxed); }

 private:
  void raisePeak(std::uint64_t used) {
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (used > peak && !peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
    }
  }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> peak_{0};
};

// What one request holds of a budget; given back when the lease ends. Without a budget every
// request fits.
class MemoryLease {
 public:
  explicit MemoryLease(MemoryBudget* budget = nullptr) : budget_(budget) {}
  ~MemoryLease() { Release(); }
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  // Holds n more bytes, or returns false and holds what it held before.
  bool Grow(std::uint64_t n) {
    if (budget_ && !budget_->TryTake(n)) return false;
    held_ += n;
    return true;
  }

  // Gives back what it holds beyond n.
  void ShrinkTo(std::uint64_t n) {
    if (n >= held_) return;
    if (budget_) budget_->Give(held_ - n);
    held_ = n;
  }

  void Release() {
    if (budget_) budget_->Give(held_);
    held_ = 0;
  }

  std::uint64_t Held() const { return held_; }
  // The limit of the budget behind the lease, or 0 without one.
  std::uint64_t Limit() const { return budget_ ? budget_->Limit() : 0; }

 private:
  MemoryBudget* budget_;
  std::uint64_t held_ = 0;
};

}  // namespace zelkova
