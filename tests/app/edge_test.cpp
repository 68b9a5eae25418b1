// The edge's limits under attack, against the whole program over real sockets. Each row is the
// bytes a peer sends or the way it behaves, the answer it must get, and a bound on the memory the
// process may hold meanwhile; each runs against a zelkova and a homeserver of its own, and after
// each the process still runs and the next ordinary webhook is answered 200.

#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "app/edge_support.h"
#include "support/sanitizers.h"

namespace zelkova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

// A scrape whose head is exactly `size` bytes, the empty line included; it closes after its
// answer.
std::string scrapeOfHead(std::size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: zelkova\r\nConnection: close\r\n";
  const std::string name = "X-Pad: ";
  return start + name + std::string(size - start.size() - name.size() - 4, 'v') + "\r\n\r\n";
}

// A scrape with `fields` header fields in all, Host and Connection among them.
std::string scrapeOfFields(std::size_t fields) {
  return "GET /metrics HTTP/1.1\r\nHost: zelkova\r\nConnection: close\r\n" +
         repeated("a: b\r\n", 6 * (fields - 2)) + "\r\n";
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: zelkova\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A query of `rooms` roomId values (each "!r<i>" or, with `same`, "!r").
std::string roomsQuery(std::size_t rooms, bool same) {
  std::string query;
  for (std::size_t i = 0; i < rooms; ++i) {
    if (i > 0) query += '&';
    query += "roomId=!r";
    if (!same) query += std::to_string(i);
  }
  return query;
}

// An answer as it came on the wire: the head is read without a limit of its own, since a
// redirect's Location may take most of a head.
struct RawAnswer {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// The answer at the start of `in` once it is whole (its head and its Content-Length of body).
std::optional<RawAnswer> parseAnswer(const std::string& in) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.rfind("HTTP/1.", 0) != 0 || end < 12) return std::nullopt;
  RawAnswer a;
  a.status = static_cast<unsigned>(std::stoul(in.substr(9, 3)));
  a.head = in.substr(0, end + 4);
  std::size_t length = 0;
  std::smatch m;
  if (std::regex_search(a.head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) {
    length = std::stoul(m[1]);
  }
  if (in.size() < end + 4 + length) return std::nullopt;
  a.body = in.substr(end + 4, length);
  return a;
}

// What one request on a fresh connection got: the answer, or none, and whether the server closed
// the connection after it (or in its place).
struct Exchange {
  std::optional<RawAnswer> answer;
  bool closed = false;
  Clock::duration took{};
};

Exchange roundTrip(std::uint16_t port, const std::string& bytes,
                   std::chrono::milliseconds timeout = 10s) {
  Exchange ex;
  TestConnection conn(port);
  const auto start = Clock::now();
  std::thread writer([&] { (void)conn.Send(bytes); });
  std::string in;
  // Reads until the answer is whole and then until the close (3 s at most), or until the close
  // or the timeout without one.
  auto deadline = start + timeout;
  for (;;) {
    if (!ex.answer && (ex.answer = parseAnswer(in))) {
      ex.took = Clock::now() - start;
      deadline = std::min(deadline, Clock::now() + 3s);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{conn.fd(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      ex.closed = true;  // an orderly close or a reset
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (!ex.answer) ex.took = Clock::now() - start;
  ::shutdown(conn.fd(), SHUT_RDWR);  // a writer the server stopped reading from ends here
  writer.join();
  return ex;
}

// The end of a log that may be long, for a failure's message.
std::string tail(const std::string& log) {
  return log.size() <= 3000 ? log : "…" + log.substr(log.size() - 3000);
}

std::string describe(const Exchange& ex) {
  if (!ex.answer) return ex.closed ? "closed without an answer" : "no answer in time";
  return std::to_string(ex.answer->status) + " " + ex.answer->body.substr(0, 200);
}

struct Row {
  std::string name;
  // The peer's behaviour, and the checks of what it got.
  std::function<void(Instance&)> run;
  // The most the process may hold at its peak (Release builds), in MiB.
  double boundMiB;
  std::vector<std::string> flags = {};
};

// A row of bytes sent on one connection: the answer must be one of `statuses`, within `within`;
// with `body`, its body is that; with `closes`, the connection closes after it.
Row bytesRow(std::string name, std::string bytes, std::set<unsigned> statuses, double boundMiB,
             std::string body = {}, bool closes = false, std::chrono::milliseconds within = 10s) {
  return {name,
          [=](Instance& z) {
            const Exchange ex = roundTrip(z.port, bytes);
            ASSERT_TRUE(ex.answer) << describe(ex);
            EXPECT_TRUE(statuses.count(ex.answer->status)) << describe(ex);
            if (!body.empty()) {
              EXPECT_TRUE(ex.answer->body == body) << describe(ex);
            }
            if (closes) {
              EXPECT_TRUE(ex.closed) << "the connection stayed open";
            }
            EXPECT_LT(ex.took, within);
          },
          boundMiB};
}

// Runs the row against a fresh zelkova, then checks that it still serves.
void runRow(const Row& row) {
  SCOPED_TRACE(row.name);
  Instance z;
  std::string why;
  ASSERT_TRUE(z.Start(row.flags, why)) << why;
  try {
    row.run(z);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the row threw: " << e.what();
  }
  ASSERT_TRUE(z.Alive()) << "the row ended the process\n" << tail(z.zel->Stderr());
  EXPECT_EQ(z.Ordinary(), 200u) << "the next ordinary webhook\n" << tail(z.zel->Stderr());
  const double peak = peakMiB(z.zel->pid());
  if (!kSanitized) {
    EXPECT_LT(peak, row.boundMiB) << "peak resident memory, MiB";
  }
  ::testing::Test::RecordProperty(row.name, std::to_string(peak));
  std::printf("%s: peak %.1f MiB\n", row.name.c_str(), peak);
}

// The homeserver answers after 12 s: the client's answer, due by the 10 s write deadline, is
// dropped (the connection closes without a status line when the forward ends), the forward runs
// to its end and counts by its own result, and the log says the answer was dropped.
void droppedAnswer(Instance& z) {
  Answer slow;
  slow.body = R"({"event_id":"$slow"})";
  slow.delay = 12s;
  z.hs.SetAnswer(Endpoint::Send, slow);
  TestConnection conn(z.port);
  ASSERT_TRUE(conn.Send(post(kHook, kOrdinary)));
  const auto sent = Clock::now();
  auto res = conn.Read(15s);
  const auto waited = Clock::now() - sent;
  EXPECT_FALSE(res) << "answered " << res->status << " after the write deadline";
  EXPECT_GE(waited, 9500ms) << "closed before the write deadline";
  EXPECT_TRUE(conn.WaitClosed(5s));
  EXPECT_EQ(conn.Pending().find("HTTP/1."), std::string::npos) << conn.Pending();
  ASSERT_TRUE(z.zel->WaitForLog("answer to /api/v1/unified dropped", 5s)) << tail(z.zel->Stderr());
  const std::regex line(
      "answer to /api/v1/unified dropped: the forward took 12\\.[01] s, past the 10 s write "
      "deadline; it succeeded");
  bool found = false;
  for (const auto& l : z.zel->LogLines()) found = found || std::regex_match(l, line);
  EXPECT_TRUE(found) << tail(z.zel->Stderr());
  std::string counted;
  Eventually(
      [&] {
        auto scrape = Fetch(z.port, "GET", "/metrics", {}, {}, 5s);
        counted = scrape ? SampleLine(scrape->body, "zel_forwards{result=\"success\"}") : "";
        return counted == "zel_forwards{result=\"success\"} 1";
      },
      5s);
  EXPECT_EQ(counted, "zel_forwards{result=\"success\"} 1");
  z.hs.ClearAnswer(Endpoint::Send);
}

// Rooms × alerts over 10,000 sends is refused with 413 before any send, and the log names both
// numbers in one line.
void fanOutOverTheLimit(Instance& z) {
  constexpr std::size_t kRooms = 5000, kAlerts = 20;
  const Exchange ex =
      roundTrip(z.port, post("/api/v1/unified?" + roomsQuery(kRooms, true), unifiedBody(kAlerts)));
  ASSERT_TRUE(ex.answer) << describe(ex);
  EXPECT_EQ(ex.answer->status, 413u);
  EXPECT_LT(ex.took, 2s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(z.hs.Requests(Endpoint::Send).size(), 0u);
  // Either way of writing the numbers, with or without thousands separators.
  const std::regex rooms("(^|[^0-9,])5,?000([^0-9,]|$)"), alerts("(^|[^0-9,])20([^0-9,]|$)");
  ASSERT_TRUE(z.zel->WaitForLogLines(1));
  bool found = false;
  Eventually(
      [&] {
        for (const auto& l : z.zel->LogLines()) {
          found = found || (std::regex_search(l, rooms) && std::regex_search(l, alerts));
        }
        return found;
      },
      2s);
  EXPECT_TRUE(found) << tail(z.zel->Stderr());
}

// 100 rooms × 100 alerts make 10,000 sends: the limit itself is still forwarded.
void fanOutAtTheLimit(Instance& z) {
  auto res =
      Fetch(z.port, "POST", "/api/v1/unified?" + roomsQuery(100, false), unifiedBody(100), {}, 60s);
  ASSERT_TRUE(res) << "no answer in 60 s; sends so far: " << z.hs.RequestCount();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(z.hs.Requests(Endpoint::Send).size(), 10000u);
}

// A homeserver that answers a send with an event ID of a million bytes: that ID is taken as none,
// as an answer without one is, so it is never sent again: the resolution is a reply that names no
// event, and no request to the homeserver grows with it.
void hugeEventID(Instance& z) {
  Answer huge;
  huge.body = R"({"event_id":"$)" + std::string(1000000, 'A') + R"("})";
  z.hs.QueueAnswer(huge);
  EXPECT_EQ(z.Ordinary(unifiedBody(1, "firing", "huge")), 200u);
  EXPECT_EQ(z.Ordinary(unifiedBody(1, "resolved", "huge")), 200u);
  auto sends = z.hs.Requests(Endpoint::Send);
  ASSERT_EQ(sends.size(), 2u);
  const boost::json::value reply = boost::json::parse(sends[1].body);
  const auto* relation = reply.as_object().if_contains("m.relates_to");
  ASSERT_TRUE(relation && relation->is_object()) << sends[1].body.substr(0, 400);
  EXPECT_EQ(relation->as_object().at("rel_type"), "m.reference");
  EXPECT_FALSE(relation->as_object().contains("event_id")) << sends[1].body.substr(0, 400);
  ASSERT_TRUE(
      z.zel->WaitForLog("matrix: the homeserver answered an event_id that is not a Matrix "
                        "event ID (1000001 bytes), taken as none: \"$AAAA",
                        5s))
      << tail(z.zel->Stderr());
  for (const auto& r : z.hs.Requests()) {
    EXPECT_LT(r.target.size() + r.body.size(), 64u * 1024)
        << r.method << " " << r.target.substr(0, 200);
  }
}

// Heads that announce bodies which never come hold nothing of the in-flight budget: ordinary
// webhooks beside them are answered 200, never 503.
void announcedBodies(Instance& z, const std::vector<std::uint64_t>& lengths, int webhooks,
                     std::chrono::milliseconds bodyAfter) {
  Crowd held(z.port);
  for (std::uint64_t length : lengths) {
    ASSERT_TRUE(held.Open("POST " + kHook + " HTTP/1.1\r\nHost: zelkova\r\nContent-Length: " +
                          std::to_string(length) + "\r\n\r\n"));
  }
  ASSERT_TRUE(held.PumpUntil(
      [&] {
        for (auto& p : held.peers()) {
          if (!p.out.empty() && !p.closed) return false;
        }
        return true;
      },
      5s));
  held.Pump(200ms);  // the server has read the heads
  std::vector<std::future<unsigned>> answers;
  for (int i = 0; i < webhooks; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      TestConnection conn(z.port);
      if (!conn.Send("POST " + kHook + " HTTP/1.1\r\nHost: zelkova\r\nContent-Length: " +
                     std::to_string(kOrdinary.size()) + "\r\n\r\n")) {
        return 0u;
      }
      std::this_thread::sleep_for(bodyAfter);
      if (!conn.Send(kOrdinary)) return 0u;
      auto res = conn.Read(10s);
      return res ? res->status : 0u;
    }));
  }
  std::vector<unsigned> statuses;
  for (auto& a : answers) {
    while (a.wait_for(10ms) != std::future_status::ready) held.Pump(0ms);
    statuses.push_back(a.get());
  }
  EXPECT_EQ(statuses, std::vector<unsigned>(static_cast<std::size_t>(webhooks), 200u));
  held.Pump(0ms);
  int answeredEarly = 0;
  for (auto& p : held.peers()) answeredEarly += p.got > 0 ? 1 : 0;
  EXPECT_EQ(answeredEarly, 0) << "a held head was answered before its body came";
}

std::vector<std::uint64_t> halving(int n) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(std::uint64_t{1} << std::max(0, 25 - i));
  return out;
}

class EdgeTest : public ::testing::Test {};

TEST_F(EdgeTest, EveryRowIsAnsweredWithinItsBoundAndTheProcessServesOn) {
  const std::string head431 = "431 Request Header Fields Too Large";
  const std::vector<Row> rows = {
      // 1,048,488 bytes in all. Parsed fields, not bytes, were the cost: this head took 17 MiB
      // while it was read.
      bytesRow("262,104 tiny fields",
               "GET /metrics HTTP/1.1\r\nHost: zelkova\r\nConnection: close\r\nX-Pad: vvvv\r\n" +
                   repeated("a:\r\n", 4 * 262104) + "\r\n",
               {431}, 20, head431, true, 2s),
      bytesRow("head of 65,536 bytes", scrapeOfHead(65536), {200}, 24),
      bytesRow("head of 65,537 bytes", scrapeOfHead(65537), {431}, 24, head431, true),
      bytesRow("100 fields", scrapeOfFields(100), {200}, 24),
      bytesRow("101 fields", scrapeOfFields(101), {431}, 24, head431, true),
      bytesRow("Host: a b", "GET /metrics HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, 24),
      // The cleaned path is escaped into the Location: it may outgrow a head.
      bytesRow("//a? and 60,000 quotes",
               "GET //a?" + std::string(60000, '"') + " HTTP/1.1\r\nHost: zelkova\r\n\r\n",
               {301, 414}, 24),
      bytesRow("// and 20,000 quotes, ?x",
               "GET //" + std::string(20000, '"') + "?x HTTP/1.1\r\nHost: zelkova\r\n\r\n",
               {301, 414}, 24),
      // The rooms are in the target, so a target of 75,000 of them is a head over the limit.
      {"75,000 rooms in a 1 MB target",
       [](Instance& z) {
         const Exchange ex =
             roundTrip(z.port, post("/api/v1/unified?" + roomsQuery(75000, true), unifiedBody(20)));
         ASSERT_TRUE(ex.answer) << describe(ex);
         EXPECT_EQ(ex.answer->status, 431u);
         EXPECT_EQ(z.hs.Requests(Endpoint::Send).size(), 0u);
       },
       24},
      {"5,000 rooms × 20 alerts", fanOutOverTheLimit, 24},
      {"100 rooms × 100 alerts", fanOutAtTheLimit, 32},
      {"event ID of a million bytes", hugeEventID, 32, {"--resolveMode=reply"}},
      {"eight heads announcing 32 MiB",
       [](Instance& z) { announcedBodies(z, std::vector<std::uint64_t>(8, 32u << 20), 5, 0ms); },
       32},
      {"40 heads announcing halving lengths",
       [](Instance& z) { announcedBodies(z, halving(40), 10, 50ms); }, 32},
  };
  // The homeserver's 12 s are spent beside the other rows.
  std::thread dropped([] { runRow({"answer past the write deadline", droppedAnswer, 24}); });
  for (const auto& row : rows) runRow(row);
  dropped.join();
}

// 2,000 connections each send a head just under the 64 KiB limit, the first 60 KiB at once and
// then a byte every 2.5 s, never ending it. The heads being read share one budget, so the process
// stays small, the heads past it are refused (503) or closed, and ordinary webhooks meanwhile get
// an answer. Once they close, the memory goes back.
TEST_F(EdgeTest, TwoThousandSlowMaximalHeadsKeepTheProcessSmall) {
  constexpr int kConnections = 2000;
  ASSERT_TRUE(raiseOpenFiles(kConnections + 200)) << "the hard limit of open files is too low";
  Instance z;
  std::string why;
  ASSERT_TRUE(z.Start({}, why)) << why;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(z.Ordinary(), 200u);
  std::this_thread::sleep_for(1s);
  const double before = rssMiB(z.zel->pid());

  // 90 fields, 65,000 bytes without the empty line that would end the head.
  std::string head = "POST " + kHook + " HTTP/1.1\r\nHost: zelkova\r\n";
  for (int f = 0; f < 88; ++f) {
    head += "X-Pad-" + std::to_string(f) + ": " + std::string(700, 'v') + "\r\n";
  }
  head += "X-Last: " + std::string(65000 - head.size() - 8, 'v');
  ASSERT_EQ(head.size(), 65000u);
  constexpr std::size_t kAtOnce = 60 * 1024;

  Crowd crowd(z.port);
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(crowd.Open(head.substr(0, kAtOnce))) << i;
  std::atomic<bool> done{false};
  std::vector<unsigned> ordinary;
  std::thread meanwhile([&] {
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 3 && !done; ++i) {
      ordinary.push_back(z.Ordinary());
      std::this_thread::sleep_for(1s);
    }
  });
  double highest = 0;
  std::size_t next = kAtOnce;
  const auto start = Clock::now();
  auto lastTrickle = start;
  while (Clock::now() - start < 8s) {
    crowd.Pump(100ms);
    highest = std::max(highest, rssMiB(z.zel->pid()));
    if (Clock::now() - lastTrickle >= 2500ms) {
      lastTrickle = Clock::now();
      for (std::size_t i = 0; i < crowd.size(); ++i) {
        if (crowd.peers()[i].out.empty()) crowd.Queue(i, head.substr(next, 1));
      }
      ++next;
    }
  }
  done = true;
  meanwhile.join();
  const double peak = peakMiB(z.zel->pid());

  int refused = 0, closedSilently = 0, open = 0, unsent = 0;
  for (const auto& p : crowd.peers()) {
    if (!p.out.empty()) ++unsent;
    const unsigned status = statusOf(p.in);
    if (status != 0) {
      EXPECT_EQ(status, 503u) << p.in.substr(0, 200);
      EXPECT_NE(p.in.find("\r\nRetry-After: 5\r\n"), std::string::npos) << p.in.substr(0, 200);
      ++refused;
    } else if (p.closed) {
      ++closedSilently;
    } else {
      ++open;
    }
  }
  crowd.CloseAll();
  std::printf(
      "before %.1f MiB, highest %.1f MiB, peak %.1f MiB; %d refused, %d closed, %d open, "
      "%d with bytes unsent\n",
      before, highest, peak, refused, closedSilently, open, unsent);
  RecordProperty("peak MiB", std::to_string(peak));
  if (!kSanitized) {
    EXPECT_LT(peak, 256) << "peak resident memory, MiB";
  }
  ASSERT_EQ(ordinary.size(), 3u);
  for (unsigned s : ordinary) {
    std::printf("an ordinary webhook meanwhile: %u\n", s);
    EXPECT_TRUE(s == 200 || s == 503) << "an ordinary webhook got " << s;
  }

  double now = 0;
  const bool back = Eventually([&] { return (now = rssMiB(z.zel->pid())) <= before + 32; }, 30s);
  std::printf("after the close %.1f MiB\n", now);
  if (!kSanitized) {
    EXPECT_TRUE(back) << "resident memory " << now << " MiB, " << before << " MiB before";
  }
  ASSERT_TRUE(z.Alive()) << tail(z.zel->Stderr());
  EXPECT_EQ(z.Ordinary(), 200u);
}

}  // namespace
}  // namespace zelkova::testing
