#pragma once

// Reliability tests of the built zelkova binary: it runs as a child process against the fake
// homeserver and is spoken to over loopback. The child gets none of the test's descriptors, so
// that what /proc shows of it is its own. Helpers count its threads and descriptors, read its
// counters from /metrics and follow its log.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/test_http.h"
#include "support/fake_homeserver.h"

#ifndef ZEL_BINARY
#error "ZEL_BINARY must name the zelkova binary"
#endif

namespace zelkova::testing::reliability {

using namespace std::chrono_literals;

inline constexpr const char* kRoom = "!room:fake.test";
inline constexpr const char* kRoomQuery = "roomId=%21room%3Afake.test";

// A legacy Grafana webhook; its alert's identifier is "1.12.3.<ruleId>".
inline std::string LegacyAlert(int ruleId, std::string_view ruleName) {
  return R"({"title":"[Alerting] )" + std::string(ruleName) + R"(","ruleId":)" +
         std::to_string(ruleId) + R"(,"ruleName":")" + std::string(ruleName) +
         R"(","state":"alerting","orgId":1,"dashboardId":12,"panelId":3,"message":"High CPU",)"
         R"("evalMatches":[{"value":93.5,"metric":"host1","tags":null}],"tags":{"team":"ops"}})";
}

// The whole request of a legacy webhook to /api/v0/forward, for one kept-alive connection.
inline std::string WebhookRequest(const std::string& body) {
  return "POST /api/v0/forward?" + std::string(kRoomQuery) +
         " HTTP/1.1\r\nHost: zelkova.test\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The zelkova binary as a child process: a clean environment, no inherited descriptors besides
// the three standard ones, standard output and standard error captured.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argStore{ZEL_BINARY};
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
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outReader_ = std::thread([this, fd = out[0]] { pump(fd, stdout_); });
    errReader_ = std::thread([this, fd = err[0]] { pump(fd, stderr_); });
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      (void)WaitExit(30s);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Only while the process has not been waited for, so that no other process gets the signal.
  void Signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  // The wait status once the process has ended within the time; empty otherwise.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 30s) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Exit status after a normal exit, -1 otherwise.
  int ExitCode(std::chrono::milliseconds timeout = 30s) {
    auto st = WaitExit(timeout);
    if (!st || !WIFEXITED(*st)) return -1;
    return WEXITSTATUS(*st);
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // Log lines without their "YYYY/MM/DD HH:MM:SS " prefix (lines without one stay whole).
  std::vector<std::string> LogLines() {
    static const std::regex prefix("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*");
    std::vector<std::string> lines;
    std::string err = Stderr();
    size_t pos = 0;
    while (pos < err.size()) {
      size_t end = err.find('\n', pos);
      if (end == std::string::npos) end = err.size();
      std::string line = err.substr(pos, end - pos);
      lines.push_back(std::regex_match(line, prefix) ? line.substr(20) : line);
      pos = end + 1;
    }
    return lines;
  }

  // Waits until standard error holds the text; false when the time passed or the stream closed.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return stderr_.find(text) != std::string::npos || closed_ == 2;
    }) && stderr_.find(text) != std::string::npos;
  }

  // Waits until standard error holds at least n complete lines.
  bool WaitForLogLines(size_t n, std::chrono::milliseconds timeout = 20s) {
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

// The sockets of the machine by inode, as /proc/net lists them.
struct SocketInfo {
  bool unixDomain = false;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::string state;  // TCP: "LISTEN", "ESTABLISHED", "CLOSE_WAIT", ...
};

inline std::map<std::string, SocketInfo> ReadSockets(pid_t pid) {
  static const std::map<std::string, std::string> kStates = {
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},  {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},    {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0A", "LISTEN"},    {"0B", "CLOSING"}};
  std::map<std::string, SocketInfo> sockets;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  auto port = [](const std::string& address) {
    return static_cast<std::uint16_t>(
        std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(net + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (inode.empty() || inode == "0") continue;
      SocketInfo info;
      info.localPort = port(local);
      info.remotePort = port(remote);
      auto named = kStates.find(state);
      info.state = named != kStates.end() ? named->second : state;
      sockets[inode] = info;
    }
  }
  std::ifstream in(net + "unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
    if (!inode.empty()) sockets[inode].unixDomain = true;
  }
  return sockets;
}

// What the process holds: its threads, and its open descriptors by kind. Sockets are told apart
// as zelkova's listener, connections from clients, connections to the homeserver (with their TCP
// state) and local (unix) sockets; other descriptors go by their target ("pipe",
// "anon_inode:[eventpoll]", "/dev/null", ...). Inode numbers are left out, since a connection
// opened again gets a new one.
struct Holdings {
  size_t threads = 0;
  std::map<std::string, int> descriptors;
  std::string listing;  // every descriptor with its target, for failure messages

  int DescriptorCount() const {
    int n = 0;
    for (const auto& [kind, count] : descriptors) n += count;
    return n;
  }
  int Clients() const {
    auto it = descriptors.find("tcp from a client");
    return it == descriptors.end() ? 0 : it->second;
  }
  bool HoldsHomeserverConnections() const {
    for (const auto& [kind, count] : descriptors) {
      if (kind.starts_with("tcp to the homeserver")) return true;
    }
    return false;
  }
  bool operator==(const Holdings& o) const {
    return threads == o.threads && descriptors == o.descriptors;
  }
};

inline std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// `listenPort` is zelkova's, `homeserverPort` the homeserver's.
inline Holdings ReadHoldings(pid_t pid, std::uint16_t listenPort, std::uint16_t homeserverPort) {
  Holdings h;
  const std::string base = "/proc/" + std::to_string(pid);
  h.threads = DirEntries(base + "/task").size();
  std::vector<std::string> fds = DirEntries(base + "/fd");
  std::sort(fds.begin(), fds.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  const auto sockets = ReadSockets(pid);
  for (const auto& fd : fds) {
    char target[512];
    ssize_t n = ::readlink((base + "/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile
    std::string t(target, static_cast<size_t>(n));
    std::string kind = t;
    if (kind.rfind("pipe:[", 0) == 0) kind = "pipe";
    if (kind.rfind("socket:[", 0) == 0) {
      std::string inode = t.substr(8, t.size() - 9);
      auto it = sockets.find(inode);
      if (it == sockets.end()) {
        kind = "socket (other)";
      } else if (it->second.unixDomain) {
        kind = "unix socket";
      } else if (it->second.state == "LISTEN") {
        kind = "tcp listener on " + std::to_string(it->second.localPort);
      } else if (it->second.localPort == listenPort) {
        kind = "tcp from a client";
      } else if (it->second.remotePort == homeserverPort) {
        kind = "tcp to the homeserver (" + it->second.state + ")";
      } else {
        kind = "tcp to " + std::to_string(it->second.remotePort) + " (" + it->second.state + ")";
      }
      t += " " + kind;
    }
    ++h.descriptors[kind];
    h.listing += "  " + fd + " -> " + t + "\n";
  }
  return h;
}

inline std::string Describe(const Holdings& h) {
  std::ostringstream out;
  out << h.threads << " threads, " << h.DescriptorCount() << " descriptors:\n" << h.listing;
  return out.str();
}

struct Counters {
  long long success = -1;  // zel_forwards{result="success"}
  long long fail = -1;     // zel_forwards{result="fail"}
  long long alerting = 0;  // zel_alerts{state="alerting"}, 0 while the series is absent
};

// The value of one sample line of the exposition, or -1 when it is missing.
inline long long SampleValue(const std::string& exposition, const std::string& series) {
  size_t pos = 0;
  while (pos < exposition.size()) {
    size_t end = exposition.find('\n', pos);
    if (end == std::string::npos) end = exposition.size();
    std::string_view line(exposition.data() + pos, end - pos);
    if (line.size() > series.size() && line.substr(0, series.size()) == series &&
        line[series.size()] == ' ') {
      return std::stoll(std::string(line.substr(series.size() + 1)));
    }
    pos = end + 1;
  }
  return -1;
}

// Polls a condition that the test can only observe from outside (a counter, /proc), with a time
// limit; true once it holds.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Raises the soft limit of open descriptors to at least `wanted` (up to the hard limit). A child
// started afterwards inherits it.
inline void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur >= wanted) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, wanted) << "the hard limit of open descriptors is too low";
}

class ReliabilityTest : public ::testing::Test {
 protected:
  // Starts zelkova in token mode against the homeserver URL and waits until it accepts
  // connections. A port that someone else took in the meantime is replaced by a fresh one.
  void StartZelkova(const std::string& homeserverURL) {
    homeserverPort =
        static_cast<std::uint16_t>(std::stoul(homeserverURL.substr(homeserverURL.rfind(':') + 1)));
    for (int attempt = 0;; ++attempt) {
      port = ListenPort();
      zel = std::make_unique<Child>(
          std::vector<std::string>{"--user=@zelkova:fake.test", "--homeserver=" + homeserverURL,
                                   "--host=127.0.0.1", "--port=" + std::to_string(port),
                                   "--token=fake-access-token"},
          std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
      ASSERT_TRUE(zel->WaitForLog(" ready\n")) << zel->Stderr();
      if (waitListening()) return;
      ASSERT_LT(attempt, 3) << zel->Stderr();
      ASSERT_TRUE(zel->WaitForLog("address already in use")) << zel->Stderr();
      (void)zel->WaitExit();
    }
  }

  // Two webhooks held at the homeserver at the same time: the process then has the two worker
  // threads and the two pooled Matrix connections that one webhook after another needs, so that
  // what follows one at a time finds a free worker and a pooled handle.
  void WarmUp(FakeHomeserver& hs) {
    hs.PauseAnswers();
    size_t before = hs.RequestCount();
    auto first =
        std::async(std::launch::async, [this] { return PostWebhook(LegacyAlert(1, "w1")); });
    auto second =
        std::async(std::launch::async, [this] { return PostWebhook(LegacyAlert(2, "w2")); });
    bool held = hs.WaitForRequests(before + 2);
    hs.ResumeAnswers();
    ASSERT_TRUE(held);
    for (auto* f : {&first, &second}) {
      auto res = f->get();
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200u);
    }
  }

  void StopAndExpectDone() {
    zel->Signal(SIGINT);
    EXPECT_EQ(zel->ExitCode(), 0) << zel->Stderr();
    auto lines = zel->LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done") << zel->Stderr();
  }

  void TearDown() override {
    if (zel) {
      zel->Signal(SIGINT);
      (void)zel->WaitExit(10s);
    }
  }

  std::optional<HttpResponse> PostWebhook(const std::string& body,
                                          std::chrono::milliseconds timeout = 30s) {
    return Fetch(port, "POST", "/api/v0/forward?" + std::string(kRoomQuery), body,
                 {{"Content-Type", "application/json"}}, timeout);
  }

  Counters Scrape() {
    Counters c;
    auto res = Fetch(port, "GET", "/metrics", {}, {}, 5s);
    if (!res || res->status != 200) return c;
    c.success = SampleValue(res->body, "zel_forwards{result=\"success\"}");
    c.fail = SampleValue(res->body, "zel_forwards{result=\"fail\"}");
    c.alerting = std::max(0LL, SampleValue(res->body, "zel_alerts{state=\"alerting\"}"));
    return c;
  }

  // Scrapes until the number of forwards (both results) reaches `forwards`; the last scrape.
  Counters WaitForForwards(long long forwards) {
    Counters c;
    Eventually([&] {
      c = Scrape();
      return c.success + c.fail >= forwards;
    });
    return c;
  }

  // What the process holds once no client connection is open on its side any more: the test
  // closes its connections, and zelkova closes its ends a moment later.
  Holdings Settled() {
    Holdings h;
    Eventually([&] { return (h = ReadHoldings(zel->pid(), port, homeserverPort)).Clients() == 0; },
               5s);
    EXPECT_EQ(h.Clients(), 0) << Describe(h);
    return h;
  }

  // Expects the process to hold what it held at `before` (see Holdings): the same number of
  // threads and of descriptors of each kind. Waits a few seconds for it before comparing.
  void ExpectHoldingsAsBefore(const Holdings& before) {
    Holdings now;
    Eventually([&] { return (now = ReadHoldings(zel->pid(), port, homeserverPort)) == before; },
               5s);
    EXPECT_EQ(now.threads, before.threads)
        << "before: " << Describe(before) << "after: " << Describe(now);
    EXPECT_EQ(now.descriptors, before.descriptors)
        << "before: " << Describe(before) << "after: " << Describe(now);
  }

  std::unique_ptr<Child> zel;
  std::uint16_t port = 0;            // zelkova's
  std::uint16_t homeserverPort = 0;  // set by StartZelkova from the homeserver URL

 private:
  // A port for zelkova to listen on: outside the kernel's range for outgoing connections (whose
  // ports come and go while tests run in parallel), and free right now.
  static std::uint16_t ListenPort() {
    static std::mt19937 rng(
        static_cast<unsigned>(::getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (;;) {
      auto candidate = static_cast<std::uint16_t>(20000 + rng() % 12000);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(candidate);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (free) return candidate;
    }
  }

  // The listener binds in the background after "ready": connect until it answers.
  bool waitListening() {
    return Eventually([&] {
             if (zel->Stderr().find("server error: ") != std::string::npos) return true;
             try {
               TestConnection probe(port);
               return true;
             } catch (const std::runtime_error&) {
               return false;
             }
           }) &&
           zel->Stderr().find("server error: ") == std::string::npos;
  }
};

}  // namespace zelkova::testing::reliability
