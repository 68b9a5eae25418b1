#pragma once

// The event-loop core seen from outside the process: many webhooks at once to a slow homeserver,
// each on its own connection, while the test reads the process's threads and processor time from
// /proc. The homeserver is named as http://localhost:<port>, so that every send resolves a name.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_fixture.h"
#include "support/sanitizers.h"

#ifndef ZEL_WITH_ADDRESS_LIMIT
#error "ZEL_WITH_ADDRESS_LIMIT must name the wrapper that limits the address space"
#endif

namespace zelkova::testing::loops {

using namespace std::chrono_literals;
using reliability::ReliabilityTest;

// The threads of a process, as /proc/<pid>/status counts them; 0 once it has gone.
inline size_t ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The processor time of a process, all its threads, in milliseconds: utime and stime of
// /proc/<pid>/stat, which counts them in clock ticks.
inline long long ProcessorMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields after it are plain numbers.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // From the state (field 3) on, utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The cores a process may run on (sched_getaffinity): the number of event loops it should run.
inline int UsableCores(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// Reads a process's thread count every 50 ms from construction to Stop; the most it saw.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), sampler_([this] { run(); }) {}
  ~ThreadSampler() { Stop(); }
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;

  size_t Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return max_;
  }

 private:
  void run() {
    while (!stop_) {
      max_ = std::max(max_.load(), ThreadCount(pid_));
      std::this_thread::sleep_for(50ms);
    }
    max_ = std::max(max_.load(), ThreadCount(pid_));
  }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> max_{0};
  std::thread sampler_;
};

// Webhook n of a burst: one alert for a room of its own ("!r<n>:fake.test"), the even ones on the
// unified route and the odd ones on the legacy route, so that both decoders take part.
inline std::string RoomOf(int n) { return "!r" + std::to_string(n) + ":fake.test"; }

inline std::string BurstRequest(int n) {
  const std::string query = "roomId=%21r" + std::to_string(n) + "%3Afake.test";
  std::string target, body;
  if (n % 2 == 0) {
    target = "/api/v1/unified?" + query;
    body = R"({"receiver":"zelkova","status":"firing","orgId":1,"alerts":[{"status":"firing",)"
           R"("labels":{"alertname":"Disk full","instance":"host)" +
           std::to_string(n) + R"("},"annotations":{"summary":"disk is full"},"fingerprint":"f)" +
           std::to_string(n) +
           R"(","panelURL":"http://grafana.test/d/abc?viewPanel=2",)"
           R"("valueString":"[ var='A' value=97 ]"}]})";
  } else {
    target = "/api/v0/forward?" + query;
    body = reliability::LegacyAlert(n, "rule-" + std::to_string(n));
  }
  return "POST " + target +
         " HTTP/1.1\r\nHost: zelkova.test\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What one webhook of a burst got: its status (0 when the connection closed or the wait ended
// without an answer), the body, and when, counted from the moment the first was sent.
struct Outcome {
  unsigned status = 0;
  std::string body;
  std::chrono::milliseconds after{0};
};

// The outcomes by what they were and the second they came in, for a failure message: "64 answered
// 200 at 2 s, 236 no answer at 10 s".
inline std::string Summary(const std::vector<Outcome>& outcomes) {
  std::map<std::pair<unsigned, long long>, int> groups;
  for (const auto& o : outcomes) ++groups[{o.status, (o.after.count() + 500) / 1000}];
  std::string out;
  for (const auto& [key, count] : groups) {
    if (!out.empty()) out += ", ";
    out += std::to_string(count) +
           (key.first == 0 ? std::string(" no answer") : " answered " + std::to_string(key.first)) +
           " at " + std::to_string(key.second) + " s";
  }
  return out;
}

class LoopsTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    // Each webhook of a burst holds a descriptor in the test, two in zelkova (which inherits the
    // limit) and one in the fake homeserver.
    ASSERT_NO_FATAL_FAILURE(reliability::RaiseDescriptorLimit(4096));
  }

  std::string HomeserverByName() const { return "http://localhost:" + std::to_string(hs.Port()); }

  // Starts zelkova as StartZelkova does, but with its address space limited to `bytes` before it
  // runs: the wrapper sets RLIMIT_AS and execs it, so the process keeps the wrapper's pid.
  void StartUnderAddressLimit(std::uint64_t bytes) {
    homeserverPort = hs.Port();
    StartListening(ZEL_WITH_ADDRESS_LIMIT, [&] {
      std::vector<std::string> args = {std::to_string(bytes), ZEL_BINARY};
      for (auto& a : ZelkovaFlags(HomeserverByName(), port)) args.push_back(a);
      return args;
    });
  }

  // Every homeserver send takes `delay` before its answer.
  void SlowSends(std::chrono::milliseconds delay) {
    Answer slow;
    slow.body = R"({"event_id":"$slow"})";
    slow.delay = delay;
    hs.SetAnswer(Endpoint::Send, slow);
  }

  // Sends webhooks 0 to n-1 of a burst at once, each on a connection of its own that is open
  // before the first is sent, and waits up to `patience` for each answer.
  std::vector<Outcome> Burst(int n, std::chrono::milliseconds patience = 15s) {
    std::vector<Outcome> outcomes(static_cast<size_t>(n));
    std::latch connected(n);
    std::atomic<std::chrono::steady_clock::rep> firstSent{0};
    std::vector<std::thread> clients;
    clients.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        Outcome& o = outcomes[static_cast<size_t>(i)];
        std::optional<TestConnection> conn;
        try {
          conn.emplace(port);
        } catch (const std::runtime_error&) {
        }
        connected.arrive_and_wait();
        if (!conn) return;
        auto sent = std::chrono::steady_clock::now().time_since_epoch().count();
        auto none = decltype(sent){0};
        firstSent.compare_exchange_strong(none, sent);
        if (!conn->Send(BurstRequest(i))) return;
        auto res = conn->Read(patience);
        auto at = std::chrono::steady_clock::now().time_since_epoch().count();
        o.after = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::duration(at - firstSent.load()));
        if (res) {
          o.status = res->status;
          o.body = res->body;
        }
      });
    }
    for (auto& t : clients) t.join();
    return outcomes;
  }

  static int Answered200(const std::vector<Outcome>& outcomes) {
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
      return o.status == 200 && o.body == "OK";
    }));
  }

  // The number of successful forwards once it reads `expected`, or after a few seconds as it is.
  long long SuccessesOnceThey(long long expected) {
    long long seen = -1;
    Eventually([&] { return (seen = Scrape().success) == expected; }, 5s);
    return seen;
  }

  // The last lines of zelkova's log, for a failure message that a flood of lines would bury.
  std::string LogTail(size_t lines = 12) {
    std::vector<std::string> all = zel->LogLines();
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
      out += "  " + all[i] + "\n";
    }
    return out;
  }

  FakeHomeserver hs;
};

}  // namespace zelkova::testing::loops
