// The process from its first log line to its last: version block, start-up order in both login
// modes, interrupts, SIGTERM, and every fatal end.

#include <future>
#include <regex>

#include "http/server/server.h"

#include "app/app_fixture.h"

namespace zelkova::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kLegacy =
    R"({"ruleId":7,"ruleName":"CPU load","state":"alerting","orgId":1,"dashboardId":12,"panelId":3})";

TEST_F(AppTest, VersionPrintsTheBlockAndNothingElse) {
  for (const char* flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    Process p(ZEL_BINARY, {flag}, Env());
    EXPECT_EQ(p.ExitCode(), 0);
    EXPECT_EQ(p.Stderr(), "");
    EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex("[^\r\n]+\n"
                                                        "    build date:  [^\r\n]+\r\n"
                                                        "    commit hash: [^\r\n]+\r\n"
                                                        "    built by:    [^\r\n]+\r\n")))
        << p.Stdout();
  }
  EXPECT_EQ(hs.RequestCount(), 0u);
}

TEST_F(AppTest, PasswordStartLogsInBeforeServingAndLogsOutAtTheEnd) {
  Start(Auth::Password);
  EXPECT_THAT(
      zel->LogLines(),
      ElementsAre("starting matrix client ...", "logging into matrix with username + password",
                  "starting webserver ...", "resolve mode set to: message",
                  "webserver listening at 127.0.0.1:" + std::to_string(port), "ready"));
  ASSERT_EQ(hs.Requests().size(), 1u);
  EXPECT_EQ(hs.Requests()[0].endpoint, Endpoint::Login);
  StopAndExpectDone();
  auto lines = zel->LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("system call: interrupt", "shutting down ...", "done"));
  ASSERT_EQ(hs.Requests().size(), 2u);
  EXPECT_EQ(hs.Requests()[1].endpoint, Endpoint::Logout);
}

TEST_F(AppTest, TokenStartMakesNoLoginAndNoLogout) {
  Start(Auth::Token, {"--resolveMode=REACTION"});
  EXPECT_THAT(zel->LogLines(),
              ElementsAre("starting matrix client ...", "using matrix auth token",
                          "starting webserver ...", "resolve mode set to: reaction",
                          "webserver listening at 127.0.0.1:" + std::to_string(port), "ready"));
  StopAndExpectDone();
  EXPECT_EQ(hs.RequestCount(), 0u);
}

TEST_F(AppTest, RefusedLoginEndsWithTheErrorAsTheFatalLine) {
  hs.SetAnswer(Endpoint::Login, ErrorAnswer(403, "M_FORBIDDEN", "Invalid username or password"));
  Process p(ZEL_BINARY, Args(Auth::Password), Env());
  EXPECT_EQ(p.ExitCode(), 1);
  EXPECT_THAT(
      p.LogLines(),
      ElementsAre("starting matrix client ...", "logging into matrix with username + password",
                  "failed to POST /_matrix/client/v3/login: M_FORBIDDEN (HTTP 403): Invalid "
                  "username or password"));
}

TEST_F(AppTest, PortInUseIsFatal) {
  http::server::Server taken(http::server::Routes{}, {.loops = 1});
  ASSERT_EQ(taken.Listen("127.0.0.1:" + std::to_string(port)), zelkova::Status{});
  Process p(ZEL_BINARY, Args(Auth::Token), Env());
  EXPECT_EQ(p.ExitCode(), 1);
  // One line feed ends the line, and no empty line follows.
  EXPECT_THAT(p.Stderr(),
              ::testing::EndsWith(" server error: listen tcp 127.0.0.1:" + std::to_string(port) +
                                  ": bind: address already in use\n"));
  EXPECT_THAT(p.LogLines(), Not(Contains("done")));
}

TEST_F(AppTest, UnusableHostIsFatal) {
  Process p(ZEL_BINARY, Args(Auth::Token, {"--host=::1"}), Env());
  EXPECT_EQ(p.ExitCode(), 1);
  EXPECT_THAT(p.LogLines(), Contains("server error: listen tcp: address ::1:" +
                                     std::to_string(port) + ": too many colons in address"));
}

TEST_F(AppTest, SigtermEndsAtOnceWithoutShutdown) {
  Start(Auth::Password);
  size_t before = zel->LogLines().size();
  zel->Signal(SIGTERM);
  auto status = zel->WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_EQ(zel->LogLines().size(), before);
  EXPECT_EQ(hs.Requests(Endpoint::Logout).size(), 0u);
}

// A webhook in flight when SIGINT arrives is finished and answered before the process ends; the
// logout does not wait for it, and a second SIGINT changes nothing.
TEST_F(AppTest, InterruptWaitsForTheWebhookInFlightAndIgnoresASecondOne) {
  Start(Auth::Password);
  Answer slow;
  slow.body = R"({"event_id":"$slow"})";
  slow.delay = 1500ms;
  hs.SetAnswer(Endpoint::Send, slow);
  auto webhook = std::async(std::launch::async, [&] {
    return Post("/api/v0/forward?" + std::string(kRoomQuery), kLegacy);
  });
  ASSERT_TRUE(hs.WaitForRequests(2));  // login, then the send
  zel->Signal(SIGINT);
  ASSERT_TRUE(zel->WaitForLog("shutting down ...\n"));
  zel->Signal(SIGINT);
  auto res = webhook.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_EQ(zel->ExitCode(), 0) << zel->Stderr();
  auto lines = zel->LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "system call: interrupt"), 1);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("system call: interrupt", "shutting down ...", "done"));
  EXPECT_EQ(hs.Requests(Endpoint::Logout).size(), 1u);
}

TEST_F(AppTest, InterruptDuringLoginStillStartsThenStops) {
  Answer slowLogin;
  slowLogin.body =
      R"({"access_token":"fake-access-token","device_id":"D","user_id":"@zelkova:fake.test"})";
  slowLogin.delay = 500ms;
  hs.SetAnswer(Endpoint::Login, slowLogin);
  Process p(ZEL_BINARY, Args(Auth::Password), Env());
  ASSERT_TRUE(hs.WaitForRequests(1));
  p.Signal(SIGINT);
  EXPECT_EQ(p.ExitCode(), 0) << p.Stderr();
  EXPECT_THAT(p.LogLines(),
              ElementsAre("starting matrix client ...",
                          "logging into matrix with username + password", "system call: interrupt",
                          "starting webserver ...", "resolve mode set to: message",
                          "webserver listening at 127.0.0.1:" + std::to_string(port), "ready",
                          "shutting down ...", "done"));
}

TEST_F(AppTest, FailedLogoutIsFatal) {
  Start(Auth::Password);
  hs.SetAnswer(Endpoint::Logout, ErrorAnswer(500, "M_UNKNOWN", "boom"));
  zel->Signal(SIGINT);
  EXPECT_EQ(zel->ExitCode(), 1);
  auto lines = zel->LogLines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.back(),
            "matrix client logout failed: failed to POST /_matrix/client/v3/logout: M_UNKNOWN "
            "(HTTP 500): boom")
      << zel->Stderr();
  EXPECT_THAT(lines, Not(Contains("done")));
}

}  // namespace
}  // namespace zelkova::testing
