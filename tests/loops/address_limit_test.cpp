// Under a limit of its address space, as a container or a unit file may set one, the process
// serves three hundred webhooks to a slow homeserver at once: its threads and its allocator
// reserve what a few loops need, not what a thread per webhook would.

#include "loops/loops_fixture.h"

namespace zelkova::testing::loops {
namespace {

constexpr std::uint64_t kAddressLimit = 400'000'000;
constexpr int kWebhooks = 300;

TEST_F(LoopsTest, ThreeHundredSlowSendsAtOnceUnderAFourHundredMegabyteAddressSpace) {
  // The sanitizers' runtimes map terabytes of shadow memory at start.
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address limit";
  SlowSends(2s);
  ASSERT_NO_FATAL_FAILURE(StartUnderAddressLimit(kAddressLimit));

  std::vector<Outcome> outcomes = Burst(kWebhooks);
  EXPECT_EQ(Answered200(outcomes), kWebhooks) << Summary(outcomes) << "; the log ends:\n"
                                              << LogTail();
  ASSERT_FALSE(zel->WaitExit(0ms)) << "the process ended; the log ends:\n" << LogTail();

  // Still serving: one more webhook, and the count of all of them.
  hs.ClearAnswer(Endpoint::Send);
  auto res = PostWebhook(reliability::LegacyAlert(1, "after"), 5s);
  ASSERT_TRUE(res) << LogTail();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(SuccessesOnceThey(kWebhooks + 1), kWebhooks + 1);
  StopAndExpectDone();
}

}  // namespace
}  // namespace zelkova::testing::loops
