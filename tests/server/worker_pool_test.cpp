// The worker pool: every job runs once, also when jobs arrive while a thread spins for the next
// one or while every thread is busy; the pool's end runs what is still queued and drops what comes
// after it.

#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zelkova::server {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsEveryJobOnceFromManySubmitters) {
  for (auto spin : {0us, 200us, 5000us}) {
    SCOPED_TRACE(spin.count());
    std::atomic<int> ran{0};
    {
      WorkerPool pool(4, spin);
      std::vector<std::thread> submitters;
      for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
          for (int i = 0; i < 500; ++i) {
            pool.Submit([&] { ran.fetch_add(1); });
            // Now and then a pause, so that jobs also find a thread spinning or asleep.
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
          }
        });
      }
      for (auto& s : submitters) s.join();
      EXPECT_LE(pool.Threads(), 4u);
    }
    EXPECT_EQ(ran.load(), 2000);
  }
}

TEST(WorkerPoolTest, NextJobStartsWhileTheOnlyOtherThreadIsHeld) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Submit([released] { released.wait(); });
  // The held job keeps one thread; each job after it must still run, whether it finds the other
  // thread spinning or asleep.
  for (auto pause : {0ms, 5ms}) {
    std::this_thread::sleep_for(pause);
    std::promise<void> done;
    pool.Submit([&done] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(pool.Threads(), 2u);
  release.set_value();
}

TEST(WorkerPoolTest, EndRunsJobsStillQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 50; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(100us);
        ran.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(WorkerPoolTest, JobSubmittedAfterStopIsDroppedWithItsCaptures) {
  WorkerPool pool(2);
  pool.Stop();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  bool ran = false;
  pool.Submit([capture = std::move(capture), &ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace zelkova::server
