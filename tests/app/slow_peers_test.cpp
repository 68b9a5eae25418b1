// Slow peers against the real binary and its real deadlines: a homeserver that holds its answers
// must not stop scrapes or new connections, and a body trickled in slower than the 10 s request
// deadline is cut there while everyone else is served.

#include <future>
#include <thread>

#include "app/app_fixture.h"

namespace zelkova::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::MatchesRegex;

const std::string kLegacy =
    R"({"ruleId":7,"ruleName":"CPU load","state":"alerting","orgId":1,"dashboardId":12,"panelId":3})";

TEST_F(AppTest, HeldHomeserverAnswersDoNotStopScrapesOrNewConnections) {
  Start();
  hs.PauseAnswers();
  constexpr int kHeld = 12;
  std::vector<std::future<std::optional<HttpResponse>>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::async(std::launch::async, [this] {
      return Post("/api/v0/forward?" + std::string(kRoomQuery), kLegacy);
    }));
  }
  ASSERT_TRUE(hs.WaitForRequests(kHeld));  // every webhook is waiting on the homeserver now
  for (int i = 0; i < 5; ++i) {
    auto scrape = Fetch(port, "GET", "/metrics", {}, {}, 3s);
    ASSERT_TRUE(scrape) << "scrape " << i << " got no answer";
    EXPECT_EQ(scrape->status, 200u);
    EXPECT_EQ(SampleLine(scrape->body, "zel_up"), "zel_up 1");
    auto other = Fetch(port, "GET", "/elsewhere", {}, {}, 3s);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404u);
  }
  hs.ResumeAnswers();
  for (auto& f : held) {
    auto res = f.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
  }
  const std::string counted = "zel_forwards{result=\"success\"} " + std::to_string(kHeld);
  EXPECT_EQ(MetricLineOnceItReads("zel_forwards{result=\"success\"}", counted), counted);
  StopAndExpectDone();
}

TEST_F(AppTest, TrickledBodyIsCutAtTheRequestDeadlineWhileOthersAreServed) {
  Start();
  TestConnection slow(port);
  auto started = std::chrono::steady_clock::now();
  // The head takes two seconds, so the write deadline (counted from its end) is still ahead when
  // the body read fails and the 500 can go out.
  ASSERT_TRUE(
      slow.Send("POST /api/v0/forward?" + std::string(kRoomQuery) + " HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(slow.Send("Content-Length: 1000\r\n\r\n{"));
  int served = 0;
  while (!zel->WaitForLog("i/o timeout", 500ms)) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 20s) << zel->Stderr();
    ASSERT_TRUE(slow.Send(" "));
    auto ok = Post("/api/v1/standard?" + std::string(kRoomQuery), kLegacy);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200u);
    ++served;
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 10s);
  EXPECT_GT(served, 10);
  auto res = slow.Read(5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500u);
  EXPECT_EQ(res->Header("Connection"), "close");
  ASSERT_TRUE(zel->WaitForLog(": i/o timeout\n"));
  EXPECT_THAT(zel->LogLines(),
              Contains(MatchesRegex(
                  "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout")));
  std::string metrics = Scrape();
  EXPECT_EQ(SampleLine(metrics, "zel_forwards{result=\"fail\"}"),
            "zel_forwards{result=\"fail\"} 1");
  EXPECT_EQ(SampleLine(metrics, "zel_forwards{result=\"success\"}"),
            "zel_forwards{result=\"success\"} " + std::to_string(served));
  StopAndExpectDone();
}

}  // namespace
}  // namespace zelkova::testing
