// The client, on an event loop, against a homeserver whose answers are built to hurt it: fields
// past the sizes a 16-bit field container keeps, framing and bodies that never end, interim answers
// without end, bytes that trickle in. Each fails that one send with its own error, within a bound
// on the process's resident memory and within the request's deadline, and the next send goes
// through.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.h"
#include "http/client/read_request.h"
#include "support/event_loop.h"
#include "support/test_http.h"

// Sanitizers keep freed memory aside and pad every allocation: bounds grow by 4 under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZEL_TEST_SANITIZED 1
#endif
#endif
#ifndef ZEL_TEST_SANITIZED
#define ZEL_TEST_SANITIZED 0
#endif

namespace zelkova::http::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBoundScale = ZEL_TEST_SANITIZED ? 4 : 1;
// Past this much growth the homeserver stops writing, so that a client without bounds fails the
// row instead of taking the machine's memory.
constexpr size_t kRunaway = 512 * kMiB;

const std::string kTarget = "/_matrix/client/v3/rooms/r/send/t/1";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"event_id\":\"$e\"}";

size_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::chrono::microseconds threadCpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The highest resident size seen while it runs, sampled every millisecond; `onRunaway` is called
// once when the growth passes kRunaway.
class PeakResident {
 public:
  template <class F>
  explicit PeakResident(F onRunaway) : base_(residentBytes()), peak_(base_) {
    sampler_ = std::thread([this, onRunaway] {
      bool ranAway = false;
      while (!stop_) {
        size_t now = residentBytes();
        peak_ = std::max(peak_.load(), now);
        if (!ranAway && now > base_ + kRunaway) {
          ranAway = true;
          onRunaway();
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~PeakResident() { Stop(); }
  size_t Stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
      peak_ = std::max(peak_.load(), residentBytes());
    }
    return peak_ - base_;
  }

 private:
  const size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// One hostile answer: `bytes` first, then `endless` written again and again (with `pause` between
// writes, when set) until the client hangs up.
struct Hostile {
  std::string bytes;
  std::string endless = "";
  std::chrono::milliseconds pause{0};
};

// Answers the first request it reads with the hostile answer and every later one with kOk.
class HostileHomeserver {
 public:
  explicit HostileHomeserver(Hostile answer) : answer_(std::move(answer)) {
    fd_ = testing::ListenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HostileHomeserver() {
    Stop();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (auto& t : connections_) t.join();
    for (int c : open_) ::close(c);
  }

  // Where the client sends: loopback at the server's port.
  Origin At() const { return Origin::Parse("http://127.0.0.1:" + std::to_string(port_)).value(); }
  // Ends every write and read under way; the connections close.
  void Stop() {
    stopping_ = true;
    std::lock_guard lock(mu_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      if (stopping_) ::shutdown(c, SHUT_RDWR);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  bool writeAll(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0 || stopping_) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string in, request;
    for (;;) {
      if (!test::ReadRequest(c, in, request)) return;
      if (requests_++ != 0) {
        if (!writeAll(c, kOk)) return;
        continue;
      }
      if (!writeAll(c, answer_.bytes)) return;
      if (answer_.endless.empty()) continue;
      // Without a pause, pieces go out in blocks, as fast as the client takes them.
      std::string block = answer_.endless;
      while (answer_.pause == 0ms && block.size() < 64 * 1024) block += answer_.endless;
      for (;;) {
        if (!writeAll(c, block)) {
          ::shutdown(c, SHUT_RDWR);
          return;
        }
        if (answer_.pause > 0ms) std::this_thread::sleep_for(answer_.pause);
      }
    }
  }

  const Hostile answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;  // guarded by mu_
  std::vector<std::thread> connections_;
};

struct Row {
  std::string name;
  Hostile answer;
  std::string error = "";  // empty: the answer is read
  size_t memoryBound = 8 * kMiB;
  // Long enough never to matter where a limit ends the answer.
  std::chrono::milliseconds timeout = 10s;
  unsigned status = 200;  // of an answer that is read
  bool kept = true;       // whether the connection of an answer that is read is used again
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string head(std::string_view fields) {
  return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n";
}
std::string chunked(std::string_view chunks) {
  return head("Transfer-Encoding: chunked\r\n") + std::string(chunks);
}
std::string interims(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "HTTP/1.1 100 Continue\r\n\r\n";
  return out;
}

const std::string kHeadError = "request error: header limit exceeded";
const std::string kTrailerError = "failed to read response body: trailer fields over the limit";
const std::string kBodyError = "failed to read response body: body limit exceeded";

std::vector<Row> rows() {
  std::vector<Row> out;
  // A field container with 16-bit sizes throws from 65,534 bytes on; the head limit is 64 KiB.
  out.push_back({"ValueWithinTheHeadLimit",
                 {head("X-Big: " + std::string(65000, 'v') + "\r\nContent-Length: 2\r\n") + "{}"}});
  out.push_back({"TrailerWithinItsLimit",
                 {chunked("2\r\n{}\r\n0\r\nX-T: " + std::string(8000, 't') + "\r\n\r\n")}});
  for (size_t size : {65533u, 65534u, 65535u, 65536u, 200000u}) {
    const std::string n = std::to_string(size);
    const std::string big(size, 'x');
    out.push_back({"HeadValueOf" + n,
                   {head("X-Big: " + big + "\r\nContent-Length: 2\r\n") + "{}"},
                   kHeadError});
    out.push_back(
        {"HeadNameOf" + n, {head(big + ": v\r\nContent-Length: 2\r\n") + "{}"}, kHeadError});
    out.push_back({"TrailerValueOf" + n,
                   {chunked("2\r\n{}\r\n0\r\nX-T: " + big + "\r\n\r\n")},
                   kTrailerError});
    out.push_back(
        {"TrailerNameOf" + n, {chunked("2\r\n{}\r\n0\r\n" + big + ": v\r\n\r\n")}, kTrailerError});
  }
  // What the client always did with answers that are read stays as it was.
  out.push_back({.name = "SwitchingProtocols",
                 .answer = {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nnot http"},
                 .status = 101,
                 .kept = false});
  out.push_back(
      {.name = "BytesBeyondTheAnswer", .answer = {kOk + "HTTP/1.1 200 OK\r\n"}, .kept = false});
  out.push_back({.name = "ConnectionClose",
                 .answer = {head("Connection: close\r\nContent-Length: 2\r\n") + "{}"},
                 .kept = false});
  out.push_back({"EightInterimAnswers", {interims(8) + kOk}});
  out.push_back(
      {"NineInterimAnswers", {interims(9) + kOk}, "request error: too many interim answers"});

  // Endless answers.
  out.push_back({"EndlessChunkExtension",
                 {chunked("1;"), "e"},
                 "failed to read response body: chunk extensions over the limit"});
  out.push_back({"EndlessLastChunkExtension",
                 {chunked("0;"), "e"},
                 "failed to read response body: chunk extensions over the limit"});
  out.push_back({"EndlessTinyChunks", {chunked(""), "1;e\r\na\r\n"}, kBodyError});
  out.push_back({"EndlessChunk", {chunked("FFFFFFFFFFFF\r\n"), "a"}, kBodyError});
  out.push_back({"EndlessBodyUntilTheClose", {head(""), "a"}, kBodyError});
  out.push_back({"EndlessTrailers", {chunked("2\r\n{}\r\n0\r\n"), "X-T: t\r\n"}, kTrailerError});
  out.push_back({"EndlessHeadFields", {"HTTP/1.1 200 OK\r\n", "X-A: a\r\n"}, kHeadError});
  out.push_back({"EndlessEmptyLinesFirst", {"", "\r\n"}, kHeadError});
  out.push_back(
      {"EndlessInterimAnswers", {"", interims(1)}, "request error: too many interim answers"});

  // Bytes that keep arriving, too slowly to end the answer within the deadline.
  out.push_back({"TrickleInTheHead",
                 {"HTTP/1.1 200 OK\r\n", "X-A: a\r\n", 20ms},
                 "request error: timed out after 300 ms",
                 8 * kMiB,
                 300ms});
  out.push_back({"TrickleInTheBody",
                 {head("Content-Length: 100000\r\n"), "a", 20ms},
                 "failed to read response body: timed out after 300 ms",
                 8 * kMiB,
                 300ms});
  out.push_back({"TrickleOfInterimAnswers",
                 {"", interims(1), 100ms},
                 "request error: timed out after 300 ms",
                 8 * kMiB,
                 300ms});
  return out;
}

// A request and the processor time its loop spent on it.
struct Timed {
  Result<Response> answer;
  std::chrono::microseconds cpu;
};

boost::asio::awaitable<Timed> timedRequest(Client& client, const Origin& origin) {
  // A local, not a braced list in the co_await: g++ 12 cannot keep such a list over a suspension.
  const Headers headers{{"Content-Type", "application/json"}};
  const std::string body = "{}";
  const auto cpu = threadCpu();
  auto answer = co_await client.Do("PUT", origin, kTarget, headers, body);
  co_return Timed{std::move(answer), threadCpu() - cpu};
}

class HostileAnswerTest : public ::testing::TestWithParam<Row> {};

TEST_P(HostileAnswerTest, IsReadOrRefusedWithinBoundedMemoryAndTime) {
  const Row& row = GetParam();
  HostileHomeserver server(row.answer);
  testing::EventLoop loop;
  Client::Options options;
  options.timeout = row.timeout;
  Client client(options);

  PeakResident peak([&server] { server.Stop(); });
  const auto start = Clock::now();
  auto [answer, spent] = loop.Run(timedRequest(client, server.At()));
  const auto elapsed = Clock::now() - start;
  const size_t growth = peak.Stop();
  std::printf(
      "[ figures  ] %s: resident +%zu KiB, client %lld ms on the processor, %lld ms\n",
      row.name.c_str(), growth / 1024,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  if (row.error.empty()) {
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->Status, row.status);
  } else {
    ASSERT_FALSE(answer.ok()) << answer->Status;
    EXPECT_EQ(answer.error().message(), row.error);
  }
  EXPECT_LE(growth, row.memoryBound * kBoundScale);
  // The deadline holds however the bytes arrive; the limits end the rest well before it.
  EXPECT_LT(elapsed, row.timeout + 1s);

  // The client goes on: the next send is answered, on a new connection after a failure.
  auto next = loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{}"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->Body, R"({"event_id":"$e"})");
  EXPECT_EQ(client.ConnectionsOpened(), row.error.empty() && row.kept ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Client, HostileAnswerTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelkova::http::client
