// Many webhooks at once over kept-alive connections: every one is answered, each becomes exactly
// one send with its own transaction ID, and the counters equal the number sent.

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <set>

#include "reliability/reliability_fixture.h"

namespace zelkova::testing::reliability {
namespace {

// Drives one running zelkova child process from 64 client threads, each owning one connection and
// waiting for an answer before its next send, so at most 64 webhooks are in flight. The number n
// travels out in the rule name and comes back in the text the fake homeserver recorded, which is
// how a send is matched to its webhook. Results are judged only after the threads are joined: the
// answers, then the recorded sends, then the scraped counters.
constexpr int kWebhooks = 10000;
constexpr int kConnections = 64;

// The rule number in the text body of a sent message ("... Rule: rule-123 | ..."), or -1.
int ruleNumber(const std::string& content) {
  auto value = boost::json::parse(content);
  const auto& text = value.as_object().at("body").as_string();
  std::string_view body(text.data(), text.size());
  constexpr std::string_view marker = "Rule: rule-";
  size_t at = body.find(marker);
  if (at == std::string_view::npos) return -1;
  size_t begin = at + marker.size(), end = begin;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  // A number counts only with at least one digit and a space after it: "rule-123 |" gives 123,
  // while a body that ends in "rule-123" gives -1, since its digits may have been cut.
  if (end == begin || end >= body.size() || body[end] != ' ') return -1;
  return std::stoi(std::string(body.substr(begin, end - begin)));
}

TEST_F(ReliabilityTest, TenThousandWebhooksOverSixtyFourKeptAliveConnections) {
  FakeHomeserver hs;
  ASSERT_NO_FATAL_FAILURE(StartZelkova(hs.URL()));

  // Connection c sends the webhooks c, c + 64, c + 128, ... one after another on one socket.
  std::vector<std::string> problems(kConnections);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  const auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    // c is captured by value because the loop goes on changing it. Each thread writes only
    // problems[c], so the strings need no lock, while the shared total is atomic.
    clients.emplace_back([&, c] {
      try {
        TestConnection conn(port);
        // 10000 is 156 * 64 + 16, so connections 0 to 15 send 157 webhooks and the others 156.
        for (int n = c; n < kWebhooks; n += kConnections) {
          if (!conn.Send(WebhookRequest(LegacyAlert(n, "rule-" + std::to_string(n))))) {
            problems[c] = "webhook " + std::to_string(n) + ": the connection is gone";
            return;
          }
          auto res = conn.Read(60s);
          if (!res || res->status != 200 || res->body != "OK") {
            problems[c] = "webhook " + std::to_string(n) + ": " +
                          (res ? std::to_string(res->status) + " " + res->body : "no answer");
            return;
          }
          ++answered;
        }
      } catch (const std::exception& e) {
        problems[c] = e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(problems[c], "") << "connection " << c;
  EXPECT_EQ(answered.load(), kWebhooks);

  auto sends = hs.Requests(Endpoint::Send);
  EXPECT_EQ(sends.size(), static_cast<size_t>(kWebhooks));
  std::vector<int> received(kWebhooks, 0);
  std::set<std::string> txnIds;
  for (const auto& s : sends) {
    EXPECT_EQ(s.room, kRoom);
    EXPECT_EQ(s.eventType, "m.room.message");
    txnIds.insert(s.txnId);
    int n = ruleNumber(s.body);
    // Must stop the test, not just record a failure, because n indexes received on the next line.
    ASSERT_TRUE(n >= 0 && n < kWebhooks) << s.body;
    ++received[n];
  }
  EXPECT_EQ(txnIds.size(), sends.size()) << "transaction IDs repeat";
  for (int n = 0; n < kWebhooks; ++n) EXPECT_EQ(received[n], 1) << "rule-" << n;

  Counters counted = Scrape();
  // A failed scrape leaves success at -1, so it fails here too.
  EXPECT_EQ(counted.success, kWebhooks);
  EXPECT_EQ(counted.fail, 0);
  EXPECT_EQ(counted.alerting, kWebhooks);

  std::printf(
      "%d webhooks over %d connections in %.2f s: %.0f webhooks/s; zelkova opened %d "
      "connections to the homeserver\n",
      kWebhooks, kConnections, took.count(), kWebhooks / took.count(), hs.Connections());
  StopAndExpectDone();
}

}  // namespace
}  // namespace zelkova::testing::reliability
