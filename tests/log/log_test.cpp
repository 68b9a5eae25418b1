#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/sanitizers.h"

namespace zelkova::log {
namespace {

using namespace std::chrono_literals;

TEST(LogTest, LineHasLocalTimeStampOneLineFeedAndEscapedControlBytes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string stamp = "2026/12/20 01:02:03 ";
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"ready", "ready\n"},
      {"", "\n"},
      // The message's own final line feed ends the line; it is not doubled.
      {"server error: x\n", "server error: x\n"},
      {"\n", "\n"},
      // Every other line feed is text: one message, one line.
      {"two\nlines", "two\\nlines\n"},
      {"x\n\n", "x\\n\n"},
      {"forwarding to room: !a\n2026/12/20 01:02:03 forged",
       "forwarding to room: !a\\n2026/12/20 01:02:03 forged\n"},
      {"crlf\r\n", "crlf\\r\n"},
      {"tab\there", "tab\\there\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m\n"},
      {std::string("nul\0end", 7), "nul\\x00end\n"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f\n"},
      // Printable ASCII, backslashes and UTF-8 stay byte for byte.
      {" ~!\"\\x41 \\n", " ~!\"\\x41 \\n\n"},
      {"Gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x85 \xc2\x85",
       "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x85 \xc2\x85\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(1797728523, c.message), stamp + c.want) << c.message;
  }
}

TEST(LogTest, PrintWritesTheEscapedLine) {
  testing::LogCapture capture;
  Print("alert received (fp\n1) - forwarding to room: !r\r:x");
  Printf("{}: {}", "failed", "M_FORBIDDEN\tno\n");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"alert received (fp\\n1) - forwarding to room: !r\\r:x",
                                      "failed: M_FORBIDDEN\\tno"}));
}

TEST(LogTest, ConcurrentLinesNeverInterleave) {
  testing::LogCapture capture;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string body(500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Print(body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 500u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_TRUE(std::regex_search(capture.Raw(), stamp));
}

// A forked child's end: what it wrote to standard error, and how long it took.
struct Ended {
  std::optional<int> status;  // empty: still running after the limit, then killed
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs `child` in a forked process with standard output on `out` and standard error on a pipe
// that the test drains; kills it when it has not ended within `limit`.
Ended RunChild(int out, const std::function<void()>& child, std::chrono::milliseconds limit = 10s) {
  int err[2];
  EXPECT_EQ(::pipe(err), 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err[1], 2);
    child();
    ::_exit(99);  // the child was to end through Fatal
  }
  ::close(err[1]);
  Ended ended;
  const auto deadline = start + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{err[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    ended.err.append(buf, static_cast<size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ended;
    }
    std::this_thread::sleep_for(1ms);
  }
  ended.status = status;
  ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return ended;
}

void ExpectFatalEnd(const Ended& ended, std::string_view line) {
  ASSERT_TRUE(ended.status) << "the process did not end; its log: " << ended.err;
  ASSERT_TRUE(WIFEXITED(*ended.status));
  EXPECT_EQ(WEXITSTATUS(*ended.status), 1);
  EXPECT_NE(testing::StripLogStamp(ended.err), ended.err) << "no time stamp: " << ended.err;
  EXPECT_EQ(testing::StripLogStamp(ended.err), line);
}

TEST(LogTest, FatalFlushesStandardOutputWritesLineAndExitsWithOne) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << testing::kNoStalledStdoutUnderTsan;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::string o;
  std::thread reader([&] {
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) o.append(buf, static_cast<size_t>(n));
  });
  Ended ended = RunChild(out[1], [] {
    std::printf("pending");  // buffered: must reach the pipe before the process ends
    std::atexit([] { std::fputs("atexit ran", stderr); });
    Fatal("matrix client logout failed: boom\nforged");
  });
  ::close(out[1]);
  reader.join();
  ::close(out[0]);
  ExpectFatalEnd(ended, "matrix client logout failed: boom\\nforged\n");
  EXPECT_EQ(o, "pending");
}

// A pipe that nobody reads, already full: every blocking write to it waits for good.
struct StalledPipe {
  StalledPipe() {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::string chunk(4096, 'x');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    // Writers of the child block, as they would on a real standard output.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
  }
  ~StalledPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

TEST(LogTest, FatalNeverWaitsForAStandardOutputThatNobodyReads) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << testing::kNoStalledStdoutUnderTsan;
  struct Case {
    const char* name;
    std::function<void()> child;
  };
  const Case cases[] = {
      {"another thread blocked in a locked payload print",
       [] {
         std::atomic<bool> locked{false};
         std::thread([&locked] {
           ::flockfile(stdout);
           locked = true;
           std::string body(100000, 'p');
           std::fwrite(body.data(), 1, body.size(), stdout);
           std::fflush(stdout);
           ::funlockfile(stdout);
         }).detach();
         while (!locked) std::this_thread::yield();
         Fatal("server shutdown failed: context deadline exceeded");
       }},
      {"bytes buffered for it",
       [] {
         std::printf("pending");
         Fatal("server shutdown failed: context deadline exceeded");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledPipe out;
    Ended ended = RunChild(out.fds[1], c.child);
    ExpectFatalEnd(ended, "server shutdown failed: context deadline exceeded\n");
    EXPECT_LT(ended.took, 2s);
  }
}

TEST(LogTest, NoLineFollowsTheFatalOne) {
  int out = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(out, 0);
  Ended ended = RunChild(out, [] {
    // Other threads keep logging while one of them ends the process.
    for (int t = 0; t < 4; ++t) {
      std::thread([] {
        for (;;) Print("still running");
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Fatal("server error: boom\n");
  });
  ::close(out);
  ASSERT_TRUE(ended.status);
  ASSERT_TRUE(WIFEXITED(*ended.status));
  EXPECT_EQ(WEXITSTATUS(*ended.status), 1);
  ASSERT_TRUE(ended.err.ends_with(" server error: boom\n"))
      << ended.err.substr(ended.err.size() > 200 ? ended.err.size() - 200 : 0);
}

}  // namespace
}  // namespace zelkova::log
