#pragma once

// Reliability tests of the built zelkova binary: it runs as a child process against the fake
// homeserver and is spoken to over loopback (see support/zelkova_process.h). Helpers count its
// threads and descriptors, read its counters from /metrics and follow its log.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/exposition.h"
#include "support/fake_homeserver.h"
#include "support/test_http.h"
#include "support/zelkova_process.h"

#ifndef ZEL_BINARY
#error "ZEL_BINARY must name the zelkova binary"
#endif

namespace zelkova::testing::reliability {

using namespace std::chrono_literals;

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

class ReliabilityTest : public ZelkovaTest {
 protected:
  // Starts zelkova in token mode against the homeserver URL and waits until it accepts
  // connections. A port that someone else took in the meantime is replaced by a fresh one. It runs
  // on one core, so with one event loop: every connection and every kept Matrix connection lives
  // on that loop, and what the process holds can be counted exactly.
  void StartZelkova(const std::string& homeserverURL) {
    homeserverPort =
        static_cast<std::uint16_t>(std::stoul(homeserverURL.substr(homeserverURL.rfind(':') + 1)));
    StartListening(
        ZEL_BINARY, [&] { return ZelkovaFlags(homeserverURL, port); }, /*oneCore=*/true);
  }

  // Two webhooks held at the homeserver at the same time: the loop then has the two pooled Matrix
  // connections that one webhook after another needs, so that what follows one at a time finds a
  // pooled connection.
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

  std::optional<HttpResponse> PostWebhook(const std::string& body,
                                          std::chrono::milliseconds timeout = 30s) {
    return Fetch(port, "POST", "/api/v0/forward?" + std::string(kRoomQuery), body,
                 {{"Content-Type", "application/json"}}, timeout);
  }

  Counters Scrape() {
    Counters c;
    auto res = Fetch(port, "GET", "/metrics", {}, {}, 5s);
    if (!res || res->status != 200) return c;
    const auto value = [&](std::string_view series) {
      return static_cast<long long>(SampleValue(res->body, series));
    };
    c.success = value("zel_forwards{result=\"success\"}");
    c.fail = value("zel_forwards{result=\"fail\"}");
    c.alerting = std::max(0LL, value("zel_alerts{state=\"alerting\"}"));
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

  std::uint16_t homeserverPort = 0;  // set by StartZelkova from the homeserver URL
};

}  // namespace zelkova::testing::reliability
