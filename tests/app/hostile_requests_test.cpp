// Hostile requests against the whole program over real sockets: each row's bytes, the answer it
// must get (or a close without one), and a bound on what the process may hold meanwhile. No row
// may end the process, and none may make it read a body as a further request.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "app/app_fixture.h"
#include "support/sanitizers.h"

namespace zelkova::testing {
namespace {

using namespace std::chrono_literals;

// The most memory the process has held at once so far (VmHWM), in MiB.
double peakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

const std::string kHook = "/api/v1/unified?" + std::string(kRoomQuery);

std::string webhook(std::string_view fields, std::string_view body = {}) {
  return "POST " + kHook + " HTTP/1.1\r\nHost: zelkova\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}

std::string chunkedWebhook(std::string_view chunks) {
  return webhook("Transfer-Encoding: chunked\r\n", chunks);
}

// Closes after its answer, so that a row sees everything the server sends.
std::string scrape(std::string_view fields) {
  return "GET /metrics HTTP/1.1\r\nHost: zelkova\r\nConnection: close\r\n" + std::string(fields) +
         "\r\n";
}

std::string field(std::string_view name, std::size_t valueSize) {
  return std::string(name) + ": " + std::string(valueSize, 'v') + "\r\n";
}

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

struct Row {
  std::string name;
  std::string bytes;
  // Sent after the bytes, again and again, until the server hangs up (at most 512 MiB).
  std::string endless;
  unsigned status;            // 0: closed without an answer
  bool onlyOneAnswer = true;  // nothing after the answer: no part of the body ran as a request
};

class HostileRequestsTest : public AppTest {
 protected:
  // The answer's status, or 0 when the connection closed without one.
  unsigned send(const Row& row, std::string& rest) {
    TestConnection conn(port);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      if (!conn.Send(row.bytes)) return;
      std::size_t sent = 0;
      while (!row.endless.empty() && !stop && sent < (512u << 20)) {
        if (!conn.Send(row.endless)) return;
        sent += row.endless.size();
      }
    });
    auto res = conn.Read(20s);
    if (res) conn.WaitClosed(5s);
    stop = true;
    ::shutdown(conn.fd(), SHUT_RDWR);
    writer.join();
    rest = conn.Pending();
    return res ? static_cast<unsigned>(res->status) : 0u;
  }

  void run(const std::vector<Row>& rows, double boundMiB) {
    Start();
    for (const auto& row : rows) {
      std::string rest;
      EXPECT_EQ(send(row, rest), row.status) << row.name;
      if (row.onlyOneAnswer) {
        EXPECT_EQ(rest.find("HTTP/1."), std::string::npos) << row.name;
      }
      ASSERT_FALSE(zel->WaitExit(0ms).has_value()) << row.name << " ended the process\n"
                                                   << zel->Stderr();
      const double peak = peakMiB(zel->pid());
      if (!kSanitized) {
        EXPECT_LT(peak, boundMiB) << row.name;
      }
      RecordProperty(row.name, std::to_string(peak));
    }
    auto res = Fetch(port, "GET", "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
};

// A field of any size within the 64 KiB head is read (Beast's own field container would throw
// past 16 bits of size), and a larger one is refused with 431.
TEST_F(HostileRequestsTest, FieldsOfAnySizeAreServedOrRefusedWithoutEndingTheProcess) {
  std::vector<Row> rows;
  for (std::size_t size : {60000u, 65400u, 65533u, 65536u, 100000u, 1000000u}) {
    const std::string n = std::to_string(size);
    const unsigned status = size <= 65400 ? 200 : 431;
    rows.push_back({"value of " + n, scrape(field("X-Big", size)), "", status});
    rows.push_back({"name of " + n, scrape(field(std::string(size, 'n'), 1)), "", status});
    rows.push_back({"trailer value of " + n,
                    chunkedWebhook("2\r\n{}\r\n0\r\n" + field("X-Big", size) + "\r\n"), "", 431});
    rows.push_back({"trailer name of " + n,
                    chunkedWebhook("2\r\n{}\r\n0\r\n" + field(std::string(size, 'n'), 1) + "\r\n"),
                    "", 431});
  }
  rows.push_back({"head over 1 MiB", scrape(field("X-Big", 1100000)), "", 431});
  // Parsed fields, not bytes, were the cost: this head took 17 MiB while it was read.
  rows.push_back({"262,104 tiny fields", scrape(repeated("a:\r\n", 1048488)), "", 431});
  // Host and Connection are two of them.
  rows.push_back({"101 fields", scrape(repeated("a: b\r\n", 6 * 99)), "", 431});
  rows.push_back({"100 fields", scrape(repeated("a: b\r\n", 6 * 98)), "", 200});
  rows.push_back({"head that never ends", "GET /metrics HTTP/1.1\r\nHost: zelkova\r\n",
                  repeated("X-A: b\r\n", 64 * 1024), 431});
  run(rows, 64);
}

TEST_F(HostileRequestsTest, EndlessFramingIsCutAtItsLimit) {
  run(
      {
          // The first chunk's extension never ends: grew a process to 2 GiB in 4 s before.
          {"endless chunk extension", chunkedWebhook("1;"), repeated("e", 64 * 1024), 400},
          {"chunk extension over 4 KiB", chunkedWebhook("1;" + std::string(5000, 'e') + "\r\n"), "",
           400},
          {"endless trailers", chunkedWebhook("2\r\n{}\r\n0\r\n"), repeated("X-T: t\r\n", 65536),
           431},
          {"trailers over 8 KiB", chunkedWebhook("0\r\n" + field("X-T", 9000) + "\r\n"), "", 431},
          {"malformed chunk size", chunkedWebhook("zz\r\n{}\r\n0\r\n\r\n"), "", 400},
          {"chunk longer than its size", chunkedWebhook("1\r\n{}\r\n0\r\n\r\n"), "", 400},
          {"body over 32 MiB by its length", webhook("Content-Length: 40000000\r\n"), "", 413},
          {"endless chunked body", chunkedWebhook(""),
           repeated("10000\r\n" + std::string(0x10000, 'a') + "\r\n", 1 << 20), 413},
      },
      // The server holds at most one 32 MiB body here, twice over while its string grows.
      112);
}

TEST_F(HostileRequestsTest, FramingThatCouldSmuggleARequestIsRefused) {
  const std::string hidden = scrape("");
  run(
      {
          {"gzip with a request as its body", webhook("Transfer-Encoding: gzip\r\n", hidden), "",
           501},
          {"gzip, chunked", webhook("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + hidden),
           "", 501},
          {"identity", webhook("Transfer-Encoding: identity\r\n", hidden), "", 501},
          {"xchunked", webhook("Transfer-Encoding: xchunked\r\n", hidden), "", 501},
          {"chunked, identity", webhook("Transfer-Encoding: chunked, identity\r\n", hidden), "",
           400},
          {"chunked, gzip", webhook("Transfer-Encoding: chunked, gzip\r\n", hidden), "", 400},
          {"chunked, chunked", webhook("Transfer-Encoding: chunked, chunked\r\n", hidden), "", 400},
          {"chunked with Content-Length",
           webhook("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + hidden), "",
           400},
          {"no Host", "GET /metrics HTTP/1.1\r\n\r\n", "", 400},
          {"two Host fields", "GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", 400},
          {"HTTP/1.0 without Host", "GET /metrics HTTP/1.0\r\n\r\n", "", 200},
          {"folded field", scrape("X-A: one\r\n two\r\n"), "", 400},
          {"folded value over 4 KiB", scrape("X-A: one\r\n " + std::string(5000, 'x') + "\r\n"), "",
           400},
      },
      64);
  EXPECT_EQ(zel->Stderr().find("over the limit of"), std::string::npos)
      << "a folded field was taken for a head over the limit";
  EXPECT_TRUE(hs.Requests(Endpoint::Send).empty());
}

// 20 bodies of 31 MiB at once took 642 MiB before; what bodies hold at once is now bounded, and a
// body that does not fit beside the others is answered 503, for Grafana to retry. Bodies hold the
// budget by the bytes that came, so all of them start, and those that do not fit are cut.
TEST_F(HostileRequestsTest, BodiesInProgressShareOneBudget) {
  Start();
  constexpr int kClients = 20;
  const std::string body(31u << 20, 'x');  // no JSON: each body that is read fails to decode
  const std::string_view half(body.data(), body.size() / 2);
  std::vector<unsigned> statuses(kClients);
  std::vector<std::string> retryAfter(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> halfway{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      TestConnection conn(port);
      std::thread writer([&] {
        // Every client sends half its body before any sends the rest, so that they overlap.
        bool open = conn.Send(webhook("Content-Length: " + std::to_string(body.size()) + "\r\n")) &&
                    conn.Send(half);
        ++halfway;
        while (halfway < kClients) std::this_thread::sleep_for(1ms);
        if (open) (void)conn.Send(std::string_view(body).substr(half.size()));
      });
      auto res = conn.Read(60s);
      ::shutdown(conn.fd(), SHUT_RDWR);
      writer.join();
      statuses[i] = res ? static_cast<unsigned>(res->status) : 0u;
      if (res) retryAfter[i] = res->Header("Retry-After");
    });
  }
  for (auto& c : clients) c.join();
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(statuses[i] == 500 || statuses[i] == 503) << statuses[i];
    if (statuses[i] == 503) {
      ++refused;
      EXPECT_FALSE(retryAfter[i].empty());
    }
  }
  // 256 MiB hold at most 8 such bodies at once, so some are cut while they arrive.
  EXPECT_GE(refused, 1);
  const double peak = peakMiB(zel->pid());
  RecordProperty("peak MiB", std::to_string(peak));
  if (!kSanitized) {
    EXPECT_LT(peak, 400);
  }
  EXPECT_EQ(
      MetricLineOnceItReads("zel_forwards{result=\"fail\"}", "zel_forwards{result=\"fail\"} 20"),
      "zel_forwards{result=\"fail\"} 20")
      << zel->Stderr();
}

TEST_F(HostileRequestsTest, AStrayEmptyLineAfterABodyKeepsTheConnection) {
  Start();
  TestConnection conn(port);
  ASSERT_TRUE(conn.Send(webhook("Content-Length: 2\r\n", "{}") + "\r\n" + scrape("")));
  auto first = conn.Read(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);  // a unified payload without alerts
  auto second = conn.Read(10s);
  ASSERT_TRUE(second) << "the empty line ended the connection";
  EXPECT_EQ(second->status, 200);
}

}  // namespace
}  // namespace zelkova::testing
