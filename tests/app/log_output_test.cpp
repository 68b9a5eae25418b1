// What zelkova writes where nobody controls the other end: a standard output or standard error
// that nobody reads holds neither the webhooks nor the end of the process, and outside text with
// line breaks stays within its log line.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/app_fixture.h"

namespace zelkova::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kLegacy = R"({"ruleId":7,"ruleName":"CPU load","state":"alerting"})";

// A FIFO that the test holds open for reading and never reads, filled up: every write zelkova
// makes to it blocks for good.
class StalledFifo {
 public:
  StalledFifo() {
    std::string dir = ::testing::TempDir() + "zel-stalled-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir + "/fifo";
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Open for reading and writing: no wait for a writer, and the pipe stays open. Non-blocking
    // for this description only; zelkova opens its own, which blocks.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open failed");
    std::string chunk(4096, 'x');
    while (::write(fd_, chunk.data(), chunk.size()) > 0) {
    }
  }
  ~StalledFifo() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  StalledFifo(const StalledFifo&) = delete;
  StalledFifo& operator=(const StalledFifo&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

class LogOutputTest : public AppTest {
 protected:
  // Like Start, with zelkova's standard output (fd 1) or standard error (fd 2) on `path` (the
  // shell execs zelkova, so the process is zelkova's own). With standard error there, no "ready"
  // can be seen: it is started once it accepts connections.
  void StartWithStream(int fd, const std::string& path, const std::vector<std::string>& extra) {
    const auto args = [&] {
      const std::string script =
          fd == 1 ? R"(out=$0; exec "$@" >"$out")" : R"(err=$0; exec "$@" 2>"$err")";
      std::vector<std::string> args = {"-c", script, path, ZEL_BINARY};
      for (auto& a : Args(Auth::Token, extra)) args.push_back(a);
      return args;
    };
    if (fd == 1) {
      StartListening("/bin/sh", args);
      return;
    }
    zel = std::make_unique<Process>("/bin/sh", args(), Env());
    ASSERT_TRUE(WaitListening(*zel, port));
  }

  // Sends `n` webhooks at once, each on its own connection, and expects each answered 200 and its
  // message delivered; /metrics answers meanwhile and counts them.
  void ForwardAtOnce(int n) {
    const std::string request =
        "POST /api/v0/forward?" + std::string(kRoomQuery) +
        " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(kLegacy.size()) +
        "\r\n\r\n" + kLegacy;
    std::vector<std::unique_ptr<TestConnection>> webhooks;
    for (int i = 0; i < n; ++i) {
      webhooks.push_back(std::make_unique<TestConnection>(port));
      ASSERT_TRUE(webhooks.back()->Send(request));
    }
    for (auto& webhook : webhooks) {
      auto res = webhook->Read(10s);
      ASSERT_TRUE(res) << "a webhook got no answer";
      EXPECT_EQ(res->status, 200u);
    }
    EXPECT_TRUE(hs.WaitForRequests(static_cast<size_t>(n), 10s));
    EXPECT_EQ(hs.Requests(Endpoint::Send).size(), static_cast<size_t>(n));
    const std::string success = "zel_forwards{result=\"success\"}";
    EXPECT_EQ(MetricLineOnceItReads(success, success + " " + std::to_string(n)),
              success + " " + std::to_string(n));
  }

  // SIGINT, then the orderly end within a few seconds: the drain has nothing left, and what is
  // still queued for the stalled stream is waited for a second at most.
  void InterruptAndExpectAPromptEnd() {
    const auto interrupted = std::chrono::steady_clock::now();
    zel->Signal(SIGINT);
    EXPECT_EQ(zel->ExitCode(15s), 0) << zel->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 4s);
  }

  // More webhooks than event loops, even on a machine of two cores.
  static constexpr int kWebhooks = 8;
};

TEST_F(LogOutputTest, PayloadsForAStalledStandardOutputHoldNeitherWebhooksNorTheEnd) {
  StalledFifo out;
  ASSERT_NO_FATAL_FAILURE(StartWithStream(1, out.Path(), {"--logPayload"}));
  ASSERT_NO_FATAL_FAILURE(ForwardAtOnce(kWebhooks));
  // Each webhook got as far as printing its body, and on.
  const auto received = [&] {
    std::string err = zel->Stderr();
    int n = 0;
    for (size_t pos = 0;
         (pos = err.find(" POST request received at URL: ", pos)) != std::string::npos; ++pos) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return received() == kWebhooks; })) << zel->Stderr();
  InterruptAndExpectAPromptEnd();
  auto lines = zel->LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "shutting down ...");
  EXPECT_EQ(lines.back(), "done");
}

TEST_F(LogOutputTest, LinesForAStalledStandardErrorHoldNeitherWebhooksNorTheEnd) {
  StalledFifo err;
  ASSERT_NO_FATAL_FAILURE(StartWithStream(2, err.Path(), {}));
  ASSERT_NO_FATAL_FAILURE(ForwardAtOnce(kWebhooks));
  InterruptAndExpectAPromptEnd();
}

TEST_F(LogOutputTest, LineBreaksFromOutsideStayInsideTheirLogLine) {
  Start();
  // Each outside text tries to end its line and write one that looks like zelkova's own.
  struct Case {
    const char* name;
    std::string target, body;
    std::optional<Answer> send;
    std::string line;  // the one log line it gives, escaped
  };
  const Case cases[] = {
      {"room from the query",
       "/api/v0/forward?roomId=%21a%0A2026%2F01%2F01%2000%3A00%3A00%20forged", kLegacy,
       std::nullopt,
       "alert received (0.0.0.7) - forwarding to room: !a\\n2026/01/01 00:00:00 forged"},
      {"room with invisible controls and a byte that is not UTF-8",
       "/api/v0/forward?roomId=A%C2%85B%E2%80%AEC%FFD%E2%80%A8E", kLegacy, std::nullopt,
       "alert received (0.0.0.7) - forwarding to room: A\\u0085B\\u202eC\\xffD\\u2028E"},
      {"unified alert's fingerprint", "/api/v1/unified?" + std::string(kRoomQuery),
       R"({"orgId":1,"alerts":[{"status":"firing","labels":{"alertname":"m"},)"
       R"("fingerprint":"f\r\n2026/01/01 00:00:00 forged"}]})",
       std::nullopt,
       "alert received (unified.1.f\\r\\n2026/01/01 00:00:00 forged) - forwarding to room: " +
           std::string(kRoom)},
      {"homeserver's error text", "/api/v0/forward?" + std::string(kRoomQuery), kLegacy,
       ErrorAnswer(500, "M_UNKNOWN", "boom\n2026/01/01 00:00:00 forged\t\x1b[2J"),
       "M_UNKNOWN (HTTP 500): boom\\n2026/01/01 00:00:00 forged\\t\\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.send) hs.QueueAnswer(*c.send);
    auto res = Post(c.target, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.send ? 500u : 200u);
    ASSERT_TRUE(zel->WaitForLog(c.line)) << zel->Stderr();
  }
  StopAndExpectDone();
  for (const auto& line : zel->LogLines()) {
    EXPECT_THAT(line, Not(StartsWith("forged")));
    EXPECT_EQ(line.find_first_of("\r\t\x1b"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zelkova::testing
