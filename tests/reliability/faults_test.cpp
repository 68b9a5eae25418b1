// A misbehaving homeserver against the real process: every webhook gets its answer and its log
// line, the counters add up, nothing is retried, and afterwards the process holds as many threads
// and descriptors as before.

#include <regex>

#include "reliability/reliability_fixture.h"

namespace zelkova::testing::reliability {
namespace {

using Cut = Answer::Cut;

// The path of a send as the Matrix writer's errors name it, up to the transaction ID.
const std::string kSendPath = "/_matrix/client/v3/rooms/!room:fake.test/send/m.room.message/";

struct Fault {
  std::string name;
  // Nothing listens on the homeserver's port any more; otherwise the fake answers each send with
  // `answer`.
  bool down = false;
  Answer answer;
  int webhooks = 3;
  // The webhook's answer; 0 when the connection closes without one.
  unsigned status = 500;
  // The error line, with {txn} for the transaction ID of the send, {port} for the homeserver's
  // port and {ms} for a number of milliseconds; empty when no error is logged.
  std::string error;
  // Whether the webhook counts as a successful forward rather than a failed one.
  bool success = false;
};

std::ostream& operator<<(std::ostream& out, const Fault& f) { return out << f.name; }

Answer answer(int status, std::string body, std::chrono::milliseconds delay = 0ms,
              Cut cut = Cut::None) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.delay = delay;
  a.cut = cut;
  return a;
}

// A homeserver that answers every send of the webhooks with `answer`, and the error line.
Fault answering(std::string name, Answer answer, std::string error) {
  Fault f;
  f.name = std::move(name);
  f.answer = std::move(answer);
  f.error = std::move(error);
  return f;
}

std::vector<Fault> faults() {
  std::vector<Fault> all;
  Fault down;
  down.name = "HomeserverDown";
  down.down = true;
  down.error = "request error: failed to connect to 127.0.0.1 port {port}: Connection refused";
  all.push_back(down);
  all.push_back(answering(
      "InternalErrorWithErrcode", ErrorAnswer(500, "M_UNKNOWN", "Internal server error"),
      "failed to PUT " + kSendPath + "{txn}: M_UNKNOWN (HTTP 500): Internal server error"));
  all.push_back(
      answering("InternalErrorFromAProxy",
                answer(500, "<html><body><h1>500 Internal Server Error</h1></body></html>"),
                "failed to PUT " + kSendPath + "{txn}: HTTP 500"));
  all.push_back(answering(
      "RateLimited",
      answer(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests",)"
                  R"("retry_after_ms":2000})"),
      "failed to PUT " + kSendPath + "{txn}: M_LIMIT_EXCEEDED (HTTP 429): Too Many Requests"));
  // Half of the 27 bytes of the body arrive.
  all.push_back(answering(
      "ConnectionCutMidAnswer", answer(200, R"({"event_id":"$cut-in-half"})", 0ms, Cut::MidBody),
      "failed to read response body: the connection closed with 14 bytes of the body unread"));
  all.push_back(answering("NotJson", answer(200, "<html>OK</html>"),
                          "failed to unmarshal response body: syntax error"));
  // The send is answered after the webhook's 10-second write deadline: the answer cannot be
  // delivered any more, the forward counts by its own result, and the log says the answer was
  // dropped.
  Fault slow = answering("SlowerThanTheWriteDeadline", answer(200, R"({"event_id":"$late"})", 11s),
                         "answer to /api/v0/forward dropped: the forward took {s} s, past the 10 s "
                         "write deadline; it succeeded");
  slow.webhooks = 1;
  slow.status = 0;
  slow.success = true;
  all.push_back(slow);
  return all;
}

std::string regexEscape(std::string_view text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The expected error line as a pattern: the placeholders filled in, {ms} any number, {s} any
// number with one decimal.
std::regex errorPattern(const std::string& error, const std::string& txn, std::uint16_t hsPort) {
  std::string pattern;
  size_t pos = 0;
  while (pos < error.size()) {
    size_t open = error.find('{', pos);
    if (open == std::string::npos) open = error.size();
    pattern += regexEscape(std::string_view(error).substr(pos, open - pos));
    if (open == error.size()) break;
    size_t close = error.find('}', open);
    std::string name = error.substr(open + 1, close - open - 1);
    if (name == "txn") pattern += regexEscape(txn);
    if (name == "port") pattern += std::to_string(hsPort);
    if (name == "ms") pattern += "[0-9]+";
    if (name == "s") pattern += "[0-9]+\\.[0-9]";
    pos = close + 1;
  }
  return std::regex(pattern);
}

class FaultTest : public ReliabilityTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTest, WebhookGetsItsAnswerLogLineAndCountsAndNothingLeaks) {
  const Fault& fault = GetParam();
  auto hs = std::make_unique<FakeHomeserver>();
  const std::uint16_t hsPort = hs->Port();
  ASSERT_NO_FATAL_FAILURE(StartZelkova(hs->URL()));
  ASSERT_NO_FATAL_FAILURE(WarmUp(*hs));
  if (fault.down) {
    // Stops listening and closes the kept connections. Each webhook then finds one of them
    // closed, drops it and is refused a new one; the baseline is taken once none is left.
    EXPECT_EQ(hs->Requests(Endpoint::Send).size(), 2u);
    hs.reset();
    for (int i = 0; i < 4; ++i) {
      auto res = PostWebhook(LegacyAlert(3, "w3"));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 500u);
      if (!Settled().HoldsHomeserverConnections()) break;
    }
  }
  const Holdings before = Settled();
  const Counters countedBefore = Scrape();
  const std::string body = LegacyAlert(7, "CPU load");

  for (int i = 0; i < fault.webhooks; ++i) {
    SCOPED_TRACE("webhook " + std::to_string(i + 1));
    const size_t linesBefore = zel->LogLines().size();
    const size_t sendsBefore = hs ? hs->Requests(Endpoint::Send).size() : 0;
    if (hs) hs->QueueAnswer(fault.answer);

    TestConnection conn(port);
    ASSERT_TRUE(conn.Send(WebhookRequest(body)));
    auto res = conn.Read(30s);
    if (fault.status != 0) {
      ASSERT_TRUE(res) << zel->Stderr();
      EXPECT_EQ(res->status, fault.status);
      EXPECT_EQ(res->body, "");
      EXPECT_EQ(res->Header("Content-Length"), "0");
    } else {
      EXPECT_FALSE(res) << "answered " << res->status;
      EXPECT_EQ(conn.Pending(), "");
      EXPECT_TRUE(conn.WaitClosed(1s));
    }

    // Exactly one attempt per webhook: no retry.
    std::string txn;
    if (hs) {
      auto sends = hs->Requests(Endpoint::Send);
      ASSERT_EQ(sends.size(), sendsBefore + 1);
      txn = sends.back().txnId;
    }

    std::vector<std::string> expected = {
        "alert received (1.12.3.7) - forwarding to room: !room:fake.test"};
    if (fault.error.empty()) {
      // Nothing reports the end of the forward but its count.
      WaitForForwards(countedBefore.success + countedBefore.fail + i + 1);
    } else {
      expected.push_back(fault.error);
    }
    ASSERT_TRUE(zel->WaitForLogLines(linesBefore + expected.size())) << zel->Stderr();
    auto lines = zel->LogLines();
    ASSERT_EQ(lines.size(), linesBefore + expected.size()) << zel->Stderr();
    EXPECT_EQ(lines[linesBefore], expected[0]);
    if (expected.size() > 1) {
      EXPECT_TRUE(std::regex_match(lines[linesBefore + 1], errorPattern(fault.error, txn, hsPort)))
          << "logged:   " << lines[linesBefore + 1] << "\nexpected: " << fault.error;
    }
  }

  const Counters counted =
      WaitForForwards(countedBefore.success + countedBefore.fail + fault.webhooks);
  EXPECT_EQ(counted.success - countedBefore.success, fault.success ? fault.webhooks : 0);
  EXPECT_EQ(counted.fail - countedBefore.fail, fault.success ? 0 : fault.webhooks);
  EXPECT_EQ(counted.alerting - countedBefore.alerting, fault.webhooks);

  // One more webhook gets the homeserver's usual answer, and two more at once bring the pool
  // back to the two connections that cuts may have closed (a closed connection frees its place);
  // then the process holds what it held before the faults.
  auto last = PostWebhook(body);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, fault.down ? 500u : 200u);
  if (hs) {
    ASSERT_NO_FATAL_FAILURE(WarmUp(*hs));
  }
  ExpectHoldingsAsBefore(before);
  if (hs) {
    EXPECT_EQ(hs->Requests(Endpoint::Send).size(), 2u + fault.webhooks + 1 + 2);
  }
  StopAndExpectDone();
}

INSTANTIATE_TEST_SUITE_P(Homeserver, FaultTest, ::testing::ValuesIn(faults()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelkova::testing::reliability
