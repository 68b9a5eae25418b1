// An event loop with nothing to do sleeps in the kernel: no timer that ticks, no thread that spins
// while it waits for work, neither after start nor once a burst of webhooks has been served.

#include "loops/loops_fixture.h"

namespace zelkova::testing::loops {
namespace {

constexpr auto kRest = 3s;
constexpr long long kMostMillisAtRest = 30;

// The processor time the process uses over kRest from now.
long long MillisOverARest(pid_t pid) {
  long long before = ProcessorMillis(pid);
  std::this_thread::sleep_for(kRest);  // the time measured, not a wait for readiness
  return ProcessorMillis(pid) - before;
}

TEST_F(LoopsTest, AtRestAfterReadyUsesNoProcessor) {
  ASSERT_NO_FATAL_FAILURE(StartZelkova(HomeserverByName()));
  EXPECT_LT(MillisOverARest(zel->pid()), kMostMillisAtRest);
  StopAndExpectDone();
}

TEST_F(LoopsTest, AtRestAgainOnceABurstIsServed) {
  ASSERT_NO_FATAL_FAILURE(StartZelkova(HomeserverByName()));
  constexpr int kWebhooks = 100;
  std::vector<Outcome> outcomes = Burst(kWebhooks);
  ASSERT_EQ(Answered200(outcomes), kWebhooks) << Summary(outcomes);
  ASSERT_EQ(SuccessesOnceThey(kWebhooks), kWebhooks);
  // The connections the burst closed are closed on zelkova's side too before the rest begins.
  Settled();
  EXPECT_LT(MillisOverARest(zel->pid()), kMostMillisAtRest);
  StopAndExpectDone();
}

}  // namespace
}  // namespace zelkova::testing::loops
