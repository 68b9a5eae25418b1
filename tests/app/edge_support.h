#pragma once

// What the whole-program tests of the edge share: one zelkova against a homeserver of its own,
// the resident memory the process holds, the webhooks an ordinary Grafana sends, and many
// non-blocking connections driven by one epoll loop.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_fixture.h"

namespace zelkova::testing {

// A field of /proc/<pid>/status in MiB (VmRSS: held now, VmHWM: the peak so far); -1 when the
// process is gone.
inline double statusMiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return -1;
}
inline double rssMiB(pid_t pid) { return statusMiB(pid, "VmRSS:"); }
inline double peakMiB(pid_t pid) { return statusMiB(pid, "VmHWM:"); }

// Raises this process's soft limit of open files to at least `needed`; false when the hard limit
// is below it.
inline bool raiseOpenFiles(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

inline const std::string kHook = "/api/v1/unified?" + std::string(kRoomQuery);

// A unified webhook of `alerts` alerts, all of one rule, with fingerprints prefix0, prefix1, …
inline std::string unifiedBody(int alerts, std::string_view status = "firing",
                               std::string_view prefix = "f") {
  std::string body = R"({"receiver":"zelkova","status":")" + std::string(status) +
                     R"(","orgId":1,"title":"t","message":"m","state":"alerting","groupLabels":{},)"
                     R"("commonLabels":{},"commonAnnotations":{},"alerts":[)";
  for (int i = 0; i < alerts; ++i) {
    if (i > 0) body += ',';
    body += R"({"status":")" + std::string(status) +
            R"(","labels":{"alertname":"High memory"},"annotations":{"summary":"Memory at 93%"},)"
            R"("fingerprint":")" +
            std::string(prefix) + std::to_string(i) + R"("})";
  }
  return body + "]}";
}

inline const std::string kOrdinary = unifiedBody(1);

// One zelkova on a port of its own, against a homeserver of its own, so that nothing one row
// does reaches the next.
class Instance {
 public:
  // Starts zelkova and waits until it accepts connections; false (with the reason in `why`) when
  // it does not.
  bool Start(const std::vector<std::string>& extra, std::string& why) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::vector<std::string> args = ZelkovaFlags(hs.URL(), port);
      args.insert(args.end(), extra.begin(), extra.end());
      zel = std::make_unique<Process>(
          ZEL_BINARY, args, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
      if (!zel->WaitForLog(" ready\n")) break;
      if (WaitListening(*zel, port)) return true;
      if (!zel->WaitForLog("address already in use")) break;
      (void)zel->WaitExit();
      port = FreeListenPort();
    }
    why = zel ? zel->Stderr() : "not started";
    return false;
  }

  ~Instance() {
    if (zel) {
      zel->Signal(SIGINT);
      (void)zel->WaitExit(std::chrono::seconds(10));
    }
  }

  bool Alive() { return zel && !zel->WaitExit(std::chrono::milliseconds(0)).has_value(); }

  // An ordinary webhook on a fresh connection: its status, or 0 without an answer in 10 s.
  unsigned Ordinary(const std::string& body = kOrdinary, const std::string& target = kHook) {
    try {
      auto res = Fetch(port, "POST", target, body, {}, std::chrono::seconds(10));
      return res ? res->status : 0u;
    } catch (const std::runtime_error&) {
      return 0;
    }
  }

  FakeHomeserver hs;
  std::uint16_t port = FreeListenPort();
  std::unique_ptr<Process> zel;
};

// Many loopback connections to one port, driven from one thread with epoll: each sends the bytes
// queued for it as the socket takes them, and keeps the first bytes of what comes back.
class Crowd {
 public:
  struct Peer {
    int fd = -1;
    std::string out;      // still to be sent
    std::string in;       // received (the first kKeep bytes)
    std::size_t got = 0;  // every byte received
    bool closed = false;  // the server closed its side, or the connection failed
  };
  static constexpr std::size_t kKeep = 64 * 1024;

  explicit Crowd(std::uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Crowd() {
    CloseAll();
    if (epoll_ >= 0) ::close(epoll_);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Opens one more connection (non-blocking) with `bytes` to send; false when no socket could be
  // had.
  bool Open(std::string bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return false;
    }
    peers_.push_back(Peer{fd, std::move(bytes), {}, 0, false});
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = peers_.size() - 1;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return true;
  }

  // Queues more bytes for an open connection.
  void Queue(std::size_t i, std::string_view bytes) {
    Peer& p = peers_[i];
    if (p.closed || p.fd < 0) return;
    p.out.append(bytes);
    flush(p);
  }

  // Sends and receives for up to `time`.
  void Pump(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    epoll_event events[512];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) left = std::chrono::milliseconds(0);
      int n = ::epoll_wait(epoll_, events, 512, static_cast<int>(left.count()));
      for (int k = 0; k < n; ++k) {
        Peer& p = peers_[events[k].data.u64];
        if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(p);
        if (!p.closed && (events[k].events & EPOLLOUT)) flush(p);
      }
      if (left.count() == 0 || std::chrono::steady_clock::now() >= deadline) return;
    }
  }

  // Pumps until `done` holds or the time has passed; true when it held.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Pump(std::chrono::milliseconds(20));
    }
    return true;
  }

  void CloseAll() {
    for (Peer& p : peers_) {
      if (p.fd >= 0) ::close(p.fd);
      p.fd = -1;
      p.closed = true;
    }
  }

  std::vector<Peer>& peers() { return peers_; }
  std::size_t size() const { return peers_.size(); }

 private:
  void flush(Peer& p) {
    while (!p.out.empty()) {
      ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        p.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) return;
      markClosed(p);
      return;
    }
  }

  void receive(Peer& p) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.got += static_cast<std::size_t>(n);
        if (p.in.size() < kKeep) {
          p.in.append(buf, std::min(static_cast<std::size_t>(n), kKeep - p.in.size()));
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      markClosed(p);  // orderly close, reset or refused
      return;
    }
  }

  void markClosed(Peer& p) {
    p.closed = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p.fd, nullptr);
  }

  std::uint16_t port_;
  int epoll_;
  std::vector<Peer> peers_;
};

// Whether the peer has received one whole answer with a Content-Length (its head and that many
// bytes).
inline bool wholeAnswer(const Crowd::Peer& p) {
  const std::size_t end = p.in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::size_t at = p.in.find("Content-Length: ");
  if (at == std::string::npos || at > end) return false;
  const std::size_t length = std::stoul(p.in.substr(at + 16));
  return p.got >= end + 4 + length;
}

// The status of the answer that `in` starts with; 0 when it starts with none.
inline unsigned statusOf(const std::string& in) {
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(in.substr(9, 3)));
}

}  // namespace zelkova::testing
