#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace zelkova::log {
namespace {

TEST(LogTest, LineHasLocalTimeStampAndOneLineFeed) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"ready", "2026/12/20 01:02:03 ready\n"},
      {"server error: x\n", "2026/12/20 01:02:03 server error: x\n"},
      {"", "2026/12/20 01:02:03 \n"},
      {"two\nlines", "2026/12/20 01:02:03 two\nlines\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(1797728523, c.message), c.want) << c.message;
  }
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

TEST(LogTest, FatalFlushesStandardOutputWritesLineAndExitsWithOne) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::printf("pending");  // buffered: must reach the pipe before the process ends
    std::atexit([] { std::fputs("atexit ran", stderr); });
    Fatal("matrix client logout failed: boom");
  }
  ::close(out[1]);
  ::close(err[1]);
  auto readAll = [](int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };
  std::string o = readAll(out[0]), e = readAll(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(o, "pending");
  ASSERT_GE(e.size(), 20u);
  EXPECT_EQ(e.substr(20), "matrix client logout failed: boom\n");
}

TEST(LogTest, NoLineFollowsTheFatalOne) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    // Other threads keep logging while one of them ends the process.
    for (int t = 0; t < 4; ++t) {
      std::thread([] {
        for (;;) Print("still running");
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Fatal("server error: boom");
  }
  ::close(err[1]);
  std::string e;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) e.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_TRUE(e.ends_with(" server error: boom\n"))
      << e.substr(e.size() > 200 ? e.size() - 200 : 0);
}

}  // namespace
}  // namespace zelkova::log
