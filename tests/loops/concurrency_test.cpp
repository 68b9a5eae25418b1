// Three hundred webhooks at once, each on its own connection, to a homeserver that takes two
// seconds per send: the event loops hold them all at once, so every one is answered in about the
// time of one send, each becomes exactly one event, and the process runs no thread per webhook.

#include <set>

#include "loops/loops_fixture.h"

namespace zelkova::testing::loops {
namespace {

constexpr int kWebhooks = 300;

TEST_F(LoopsTest, ThreeHundredSlowSendsAtOnceAreAnsweredInAboutTheTimeOfOne) {
  SlowSends(2s);
  ASSERT_NO_FATAL_FAILURE(StartZelkova(HomeserverByName()));
  const int loops = UsableCores(zel->pid());
  ASSERT_GT(loops, 0);
  // One thread per loop, and besides them at most the main thread waiting for the end, the signal
  // listener, the one that returns memory after a burst, the log's writer and one more;
  // ThreadSanitizer's runtime adds a background thread of its own.
  const size_t allowedThreads = static_cast<size_t>(loops) + 5 + (kThreadSanitizer ? 1 : 0);

  ThreadSampler sampler(zel->pid());
  std::vector<Outcome> outcomes = Burst(kWebhooks);
  const size_t maxThreads = sampler.Stop();

  const std::string summary = Summary(outcomes);
  EXPECT_EQ(Answered200(outcomes), kWebhooks) << summary;
  auto slowest =
      std::max_element(outcomes.begin(), outcomes.end(),
                       [](const Outcome& a, const Outcome& b) { return a.after < b.after; });
  EXPECT_LE(slowest->after, 4s) << summary;

  auto sends = hs.Requests(Endpoint::Send);
  EXPECT_EQ(sends.size(), static_cast<size_t>(kWebhooks));
  std::set<std::string> txnIds;
  std::map<std::string, int> perRoom;
  for (const auto& s : sends) {
    txnIds.insert(s.txnId);
    ++perRoom[s.room];
  }
  EXPECT_EQ(txnIds.size(), sends.size()) << "transaction IDs repeat";
  for (int n = 0; n < kWebhooks; ++n) EXPECT_EQ(perRoom[RoomOf(n)], 1) << RoomOf(n);

  EXPECT_EQ(SuccessesOnceThey(kWebhooks), kWebhooks);
  EXPECT_LE(maxThreads, allowedThreads) << loops << " usable cores";
  StopAndExpectDone();
}

}  // namespace
}  // namespace zelkova::testing::loops
