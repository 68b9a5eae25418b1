// When memory goes back to the system after a burst: the policy over sequences of samples, and the
// thread that samples and trims.

#include "http/server/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zelkova::http::server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(MemoryReturnPolicyTest, ReturnsOnceTheLoadHasFallenAfterABurstAndStayedDown) {
  struct Case {
    std::string name;
    std::vector<Load> samples;
    std::vector<bool> trims;  // after each sample
  };
  const std::vector<Case> cases = {
      {"steady small load never trims",
       {{10, kMiB}, {12, kMiB}, {9, kMiB}, {0, 0}, {0, 0}},
       {false, false, false, false, false}},
      {"connections burst, then close: trims at the second low sample",
       {{2000, 0}, {2000, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
       {false, false, false, true, false, false}},
      {"bytes burst, then fall", {{5, 200 * kMiB}, {5, 0}, {5, 0}}, {false, false, true}},
      {"a dip that comes back is not a fall",
       {{1000, 0}, {100, 0}, {1000, 0}, {100, 0}, {100, 0}},
       {false, false, false, false, true}},
      {"half the peak still held is low enough",
       {{1000, 0}, {500, 0}, {500, 0}},
       {false, false, true}},
      {"more than half still held is not",
       {{1000, 0}, {600, 0}, {600, 0}, {600, 0}},
       {false, false, false, false}},
      {"bytes still held keep it from trimming",
       {{1000, 100 * kMiB}, {0, 90 * kMiB}, {0, 90 * kMiB}},
       {false, false, false}},
      {"a burst between two samples is seen by its peak",
       {{0, 0, 3000, 0}, {0, 0}, {0, 0}},
       {false, true, false}},
      {"so is a burst of bytes", {{3, kMiB, 3, 300 * kMiB}, {3, kMiB}}, {false, true}},
      {"after a trim, a new burst is needed",
       {{1000, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {300, 0}, {0, 0}, {0, 0}},
       {false, false, true, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReturnPolicy policy;
    std::vector<bool> trims;
    for (const Load& l : c.samples) trims.push_back(policy.Step(l));
    EXPECT_EQ(trims, c.trims);
  }
}

TEST(MemoryReturnTest, SamplesOnItsOwnThreadAndTrimsAfterTheFall) {
  std::atomic<std::uint64_t> connections{5000};
  std::atomic<int> samples{0}, trims{0};
  {
    MemoryReturn ret(
        [&] {
          ++samples;
          return Load{connections.load(), 0};
        },
        5ms, [&] { ++trims; });
    for (auto until = std::chrono::steady_clock::now() + 5s;
         samples < 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(trims, 0);
    connections = 0;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         trims == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(trims, 1);
  }
  const int after = samples;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(samples, after) << "sampled after it was destroyed";
}

}  // namespace
}  // namespace zelkova::http::server
