#pragma once

// The zelkova binary as a child process for whole-program tests. Process runs a program in a clean
// environment with no inherited descriptors besides the three standard ones (so that what /proc
// shows of it is its own), captures standard output and standard error, signals it and waits for
// it with time limits. ZelkovaTest starts zelkova on a free loopback port, stops it in order, and
// ends it at the latest when the test does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/test_http.h"

namespace zelkova::testing {

class Process {
 public:
  // Starts `binary` with the arguments and exactly the given environment. With `oneCore`, the
  // process may run on one core only (the first of the test's own), so that zelkova has one event
  // loop and a test can count exactly what that loop holds.
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, bool oneCore = false) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (oneCore && ::sched_getaffinity(0, sizeof cores, &cores) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cores)) continue;
        CPU_ZERO(&cores);
        CPU_SET(cpu, &cores);
        break;
      }
    }
    std::vector<std::string> argStore{binary};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The fake homeserver's sockets and anything else the test holds stay with the test.
      ::close_range(3, ~0U, 0);
      if (oneCore) ::sched_setaffinity(0, sizeof cores, &cores);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outReader_ = std::thread([this, fd = out[0]] { pump(fd, stdout_); });
    errReader_ = std::thread([this, fd = err[0]] { pump(fd, stderr_); });
  }

  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      (void)WaitExit(std::chrono::seconds(30));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Only while the process has not been waited for, so that no other process gets the signal.
  void Signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  // Waits until standard error holds the text; false when the time passed or the streams closed
  // first.
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return stderr_.find(text) != std::string::npos || closed_ == 2;
    }) && stderr_.find(text) != std::string::npos;
  }

  // The wait status once the process has ended within the time; empty otherwise.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        // Let the readers drain what is left in the pipes.
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Exit status after a normal exit, -1 otherwise (killed, or still running after the timeout).
  int ExitCode(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto st = WaitExit(timeout);
    if (!st || !WIFEXITED(*st)) return -1;
    return WEXITSTATUS(*st);
  }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // The log lines without their time stamps (see LogMessages).
  std::vector<std::string> LogLines() { return LogMessages(Stderr()); }

  // Waits until standard error holds at least n complete lines.
  bool WaitForLogLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    auto enough = [&] {
      return static_cast<size_t>(std::count(stderr_.begin(), stderr_.end(), '\n')) >= n;
    };
    return cv_.wait_for(lock, timeout, [&] { return enough() || closed_ == 2; }) && enough();
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      ++closed_;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;  // guarded by mu_
  std::string stderr_;  // guarded by mu_
  int closed_ = 0;      // guarded by mu_
  std::thread outReader_;
  std::thread errReader_;
};

// Polls a condition that the test can only observe from outside (a counter, /proc), with a time
// limit; true once it holds.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// zelkova binds its listener in the background after "ready": connects to `port` until it
// answers; false when zelkova logged that serving failed, or after ten seconds.
inline bool WaitListening(Process& zel, std::uint16_t port) {
  const auto failed = [&] { return zel.Stderr().find("server error: ") != std::string::npos; };
  return Eventually([&] {
           if (failed()) return true;
           try {
             TestConnection probe(port);
             return true;
           } catch (const std::runtime_error&) {
             return false;
           }
         }) &&
         !failed();
}

// The room the whole-program tests post to, and the query that names it.
inline constexpr const char* kRoom = "!room:fake.test";
inline constexpr const char* kRoomQuery = "roomId=%21room%3Afake.test";

inline constexpr const char* kTokenFlag = "--token=fake-access-token";

// zelkova's flags for a test against the fake homeserver at `homeserverURL`: its user, loopback and
// the port, and `credential` (the fake's access token, or "--password=secret").
inline std::vector<std::string> ZelkovaFlags(const std::string& homeserverURL, std::uint16_t port,
                                             const std::string& credential = kTokenFlag) {
  return {"--user=@zelkova:fake.test", "--homeserver=" + homeserverURL, "--host=127.0.0.1",
          "--port=" + std::to_string(port), credential};
}

class ZelkovaTest : public ::testing::Test {
 protected:
  // The environment zelkova runs in: a PATH and nothing else.
  static std::map<std::string, std::string> Env() { return {{"PATH", "/usr/bin:/bin"}}; }

  // Runs `program` (zelkova, or one that execs it) with `args()` in `env` and waits until zelkova
  // logged "ready" and accepts connections on `port`. A port that another process took in the
  // meantime is replaced by a fresh one, and `args` is asked again for it. With `oneCore`, zelkova
  // runs one event loop (see Process). Call through ASSERT_NO_FATAL_FAILURE.
  void StartListening(const std::string& program,
                      const std::function<std::vector<std::string>()>& args, bool oneCore = false,
                      const std::map<std::string, std::string>& env = Env()) {
    for (int attempt = 0;; ++attempt) {
      zel = std::make_unique<Process>(program, args(), env, oneCore);
      ASSERT_TRUE(zel->WaitForLog(" ready\n")) << zel->Stderr();
      if (WaitListening(*zel, port)) return;
      ASSERT_LT(attempt, 3) << zel->Stderr();
      ASSERT_TRUE(zel->WaitForLog("address already in use")) << zel->Stderr();
      (void)zel->WaitExit();
      port = FreeListenPort();
    }
  }

  // SIGINT, then the orderly end: "done" last and status 0.
  void StopAndExpectDone() {
    zel->Signal(SIGINT);
    EXPECT_EQ(zel->ExitCode(), 0) << zel->Stderr();
    const auto lines = zel->LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done") << zel->Stderr();
  }

  void TearDown() override {
    if (zel) {
      zel->Signal(SIGINT);
      (void)zel->WaitExit(std::chrono::seconds(10));
    }
  }

  std::uint16_t port = FreeListenPort();  // zelkova's
  std::unique_ptr<Process> zel;
};

}  // namespace zelkova::testing
