// The shutdown's 5-second deadline, started before the logout: with a logout of 3 s and a webhook
// that needs 9 s after the interrupt, the end comes 5 s after the interrupt, not 8 s.

#include <future>

#include "app/app_fixture.h"

namespace zelkova::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(AppTest, DrainThatOutlastsTheDeadlineIsFatal) {
  Start(Auth::Password);
  Answer slowSend;
  slowSend.body = R"({"event_id":"$slow"})";
  slowSend.delay = 9s;
  hs.SetAnswer(Endpoint::Send, slowSend);
  Answer slowLogout;
  slowLogout.body = "{}";
  slowLogout.delay = 3s;
  hs.SetAnswer(Endpoint::Logout, slowLogout);

  auto webhook = std::async(std::launch::async, [this] {
    return Post("/api/v0/forward?" + std::string(kRoomQuery),
                R"({"ruleId":1,"ruleName":"r","state":"alerting"})");
  });
  ASSERT_TRUE(hs.WaitForRequests(2));  // login and the send
  auto interrupted = std::chrono::steady_clock::now();
  zel->Signal(SIGINT);
  EXPECT_EQ(zel->ExitCode(), 1) << zel->Stderr();
  auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7500ms);  // a deadline counted from the end of the logout would give 8 s
  auto lines = zel->LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "system call: interrupt");
  EXPECT_EQ(lines[lines.size() - 2], "shutting down ...");
  EXPECT_EQ(lines.back(), "server shutdown failed: context deadline exceeded");
  EXPECT_EQ(hs.Requests(Endpoint::Logout).size(), 1u);
  auto res = webhook.get();
  EXPECT_FALSE(res) << zel->Stderr();  // the process ended before it could answer
}

}  // namespace
}  // namespace zelkova::testing
