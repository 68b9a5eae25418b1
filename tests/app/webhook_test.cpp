// Webhooks through the real binary: delivery with the exact event contents, every answer with
// its headers, what /metrics counts, the bearer check, 404 (and its log line) and 301, and
// payload logging.

#include <regex>

#include "app/app_fixture.h"

namespace zelkova::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLegacy =
    R"({"title":"[Alerting] CPU load","ruleId":7,"ruleName":"CPU load",)"
    R"("ruleUrl":"http://grafana.local/d/abc?orgId=1&viewPanel=3","state":"alerting","orgId":1,)"
    R"("dashboardId":12,"panelId":3,"message":"High CPU",)"
    R"("evalMatches":[{"value":93.456789,"metric":"host1","tags":{"host":"host1"}}],)"
    R"("tags":{"team":"ops","env":"prod"}})";
const std::string kLegacyHtml =
    "💔 <b>ALERT</b><p>Rule: <a href=\"http://grafana.local/d/abc?orgId=1&amp;viewPanel=3\">CPU "
    "load</a> | High CPU</p><ul><li><b>host1</b>: 93.457</li></ul><p>Tags:</p><ul><li><b>env</b>: "
    "prod</li><li><b>team</b>: ops</li></ul>";
const std::string kLegacyText =
    "💔 ALERT Rule: CPU load | High CPU host1: 93.457 Tags: env: prodteam: ops";

const std::string kUnified =
    R"({"receiver":"zelkova","status":"firing","orgId":1,"title":"t","message":"m","state":"alerting",)"
    R"("groupLabels":{},"commonLabels":{},"commonAnnotations":{},"alerts":[)"
    R"({"status":"firing","labels":{"alertname":"High memory","team":"blue"},)"
    R"("annotations":{"summary":"Memory at 93%"},"panelURL":"https://grafana.local/d/x?viewPanel=1",)"
    R"("fingerprint":"0a1b","valueString":"[ var='B' value=93 ], [ var='C' value=1 ]"},)"
    R"({"status":"resolved","labels":{"alertname":"Disk"},"annotations":{},"fingerprint":"ff00"}]})";

std::string forward(const std::string& query = kRoomQuery) { return "/api/v0/forward?" + query; }
std::string unified(const std::string& query = kRoomQuery) { return "/api/v1/unified?" + query; }

std::vector<std::string> names(std::initializer_list<const char*> n) {
  return {n.begin(), n.end()};
}

TEST_F(AppTest, LegacyWebhookOnBothRoutesIsDeliveredWithItsEventContent) {
  Start();
  for (const std::string path : {"/api/v0/forward", "/api/v1/standard"}) {
    SCOPED_TRACE(path);
    auto res = Post(path + "?" + kRoomQuery, kLegacy);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, "OK");
    EXPECT_EQ(res->HeaderNames(), names({"Content-Type", "Content-Length"}));
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Header("Content-Length"), "2");
    EXPECT_TRUE(res->HasHeader("Date"));
  }
  auto sends = hs.Requests(Endpoint::Send);
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& s : sends) {
    EXPECT_EQ(s.room, kRoom);
    EXPECT_EQ(s.eventType, "m.room.message");
    EXPECT_EQ(s.Header("Authorization"), "Bearer fake-access-token");
    EXPECT_EQ(boost::json::parse(s.body), MessageContent(kLegacyText, kLegacyHtml));
  }
  // The log reaches the test through a pipe, so the lines written before the answer may still
  // be on their way.
  ASSERT_TRUE(zel->WaitForLog("alert received (1.12.3.7) - forwarding to room: !room:fake.test"));
  StopAndExpectDone();
}

TEST_F(AppTest, UnifiedWebhookIsDeliveredAlertByAlert) {
  Start();
  auto res = Post(unified(), kUnified);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0],
      MessageContent("💔 ALERT Rule: High memory | Memory at 93% [ var=&#39;B&#39; value=93 ],\r\n"
                     "[ var=&#39;C&#39; value=1 ]",
                     "💔 <b>ALERT</b><p>Rule: <a href=\"https://grafana.local/d/x?viewPanel=1\">"
                     "High memory</a> | Memory at 93%</p><pre><code>[ var=&#39;B&#39; value=93 "
                     "],\r\n[ var=&#39;C&#39; value=1 ]</code></pre>"));
  EXPECT_EQ(events[1], MessageContent("💚 RESOLVED Rule: Disk",
                                      "💚 <b>RESOLVED</b><p>Rule: <a href=\"\">Disk</a></p>"));
  ASSERT_TRUE(zel->WaitForLog("alert received (unified.1.ff00)"));
  auto lines = zel->LogLines();
  EXPECT_THAT(lines,
              Contains("alert received (unified.1.0a1b) - forwarding to room: !room:fake.test"));
  EXPECT_THAT(lines,
              Contains("alert received (unified.1.ff00) - forwarding to room: !room:fake.test"));
  StopAndExpectDone();
}

TEST_F(AppTest, EveryAnswerCountsAsItShould) {
  Start(Auth::Token, {"--auth.scheme=Bearer", "--auth.credentials=s3cret"});
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer s3cret"}};

  std::string before = Scrape();
  EXPECT_EQ(SampleLine(before, "zel_up"), "zel_up 1");
  EXPECT_EQ(SampleLine(before, "zel_forwards{result=\"success\"}"),
            "zel_forwards{result=\"success\"} 0");
  EXPECT_EQ(SampleLine(before, "zel_forwards{result=\"fail\"}"), "zel_forwards{result=\"fail\"} 0");
  EXPECT_THAT(before, Not(HasSubstr("zel_alerts")));

  // Refused: no header, lower-case scheme, two blanks.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Authorization", "bearer s3cret"}}, {{"Authorization", "Bearer  s3cret"}}}) {
    auto res = Post(forward(), kLegacy, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401u);
    EXPECT_EQ(res->body, "");
    // The unread body leaves the connection unusable, so it is closed after the answer.
    EXPECT_EQ(res->HeaderNames(), names({"Content-Length", "Connection"}));
    EXPECT_EQ(res->Header("Content-Length"), "0");
    EXPECT_EQ(res->Header("Connection"), "close");
  }
  // Blanks around the whole value are no reason to refuse.
  auto padded = Post(unified(), kUnified, {{"Authorization", "  Bearer s3cret  "}});
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->status, 200u);

  auto noRoom = Post("/api/v1/unified", kUnified, auth);
  ASSERT_TRUE(noRoom);
  EXPECT_EQ(noRoom->status, 500u);
  EXPECT_EQ(noRoom->body, "");
  EXPECT_EQ(noRoom->HeaderNames(), names({"Content-Length"}));

  auto emptyGet = Fetch(port, "GET", forward(), "", auth);
  ASSERT_TRUE(emptyGet);
  EXPECT_EQ(emptyGet->status, 500u);

  // Two rooms, the second refuses: the first keeps its message.
  Answer first;
  first.body = R"({"event_id":"$first"})";
  hs.QueueAnswer(first);
  hs.QueueAnswer(ErrorAnswer(403, "M_FORBIDDEN", "You are not in this room"));
  auto twoRooms =
      Post(forward(std::string(kRoomQuery) + "&roomId=%21other%3Afake.test"), kLegacy, auth);
  ASSERT_TRUE(twoRooms);
  EXPECT_EQ(twoRooms->status, 500u);
  auto sends = hs.Requests(Endpoint::Send);
  ASSERT_EQ(sends.size(), 4u);  // two from the padded unified webhook, then one per room
  EXPECT_EQ(sends[2].room, kRoom);
  EXPECT_EQ(sends[3].room, "!other:fake.test");

  ASSERT_TRUE(zel->WaitForLog("You are not in this room"));
  auto lines = zel->LogLines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "unauthorised request (credentials do not match)"), 3);
  EXPECT_THAT(lines, Contains("url param 'roomId' is missing"));
  EXPECT_THAT(lines,
              Contains(::testing::MatchesRegex(
                  "failed to PUT /_matrix/client/v3/rooms/!other:fake.test/send/"
                  "m.room.message/[^ ]+: M_FORBIDDEN \\(HTTP 403\\): You are not in this room")));

  std::string after = Scrape();
  EXPECT_EQ(SampleLine(after, "zel_forwards{result=\"success\"}"),
            "zel_forwards{result=\"success\"} 1");
  EXPECT_EQ(SampleLine(after, "zel_forwards{result=\"fail\"}"), "zel_forwards{result=\"fail\"} 3");
  // The unified webhook's two records and the legacy record, once each whatever the rooms.
  EXPECT_EQ(SampleLine(after, "zel_alerts{state=\"alerting\"}"),
            "zel_alerts{state=\"alerting\"} 2");
  EXPECT_EQ(SampleLine(after, "zel_alerts{state=\"ok\"}"), "zel_alerts{state=\"ok\"} 1");
  StopAndExpectDone();
}

TEST_F(AppTest, UnknownPathsAre404AndUncleanPathsRedirect) {
  Start();
  for (const std::string path : {"/api/v1/unified/", "/nothing", "/api/v2/forward"}) {
    SCOPED_TRACE(path);
    auto res = Fetch(port, "GET", path + "?" + kRoomQuery);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404u);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->HeaderNames(),
              names({"Content-Type", "X-Content-Type-Options", "Content-Length"}));
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    // A Grafana pointed at a wrong path shows up in the log.
    EXPECT_TRUE(zel->WaitForLog("http: no route for GET " + path + ", answered 404\n"))
        << zel->Stderr();
  }
  auto moved = Post("/api//v1/./unified?" + std::string(kRoomQuery), kUnified);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301u);
  EXPECT_EQ(moved->Header("Location"), "/api/v1/unified?" + std::string(kRoomQuery));
  auto decoded = Post("/api/v1/%75nified?" + std::string(kRoomQuery), kUnified);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->status, 200u);
  StopAndExpectDone();
}

TEST_F(AppTest, BodyOverTheLimitIsRefusedWithoutReadingIt) {
  Start();
  TestConnection conn(port);
  // Only the head is sent: the answer must not wait for 40 MB that never come.
  ASSERT_TRUE(
      conn.Send("POST " + unified() + " HTTP/1.1\r\nHost: t\r\nContent-Length: 40000000\r\n\r\n"));
  auto res = conn.Read(std::chrono::seconds(5));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413u);
  EXPECT_EQ(res->Header("Content-Length"), "0");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(zel->WaitForLog("http: request body too large (limit 33554432 bytes)\n"));
  EXPECT_EQ(SampleLine(Scrape(), "zel_forwards{result=\"fail\"}"),
            "zel_forwards{result=\"fail\"} 1");
  StopAndExpectDone();
}

TEST_F(AppTest, PayloadLoggingPrintsBodiesToStandardOutput) {
  Start(Auth::Token, {"--logPayload", "--auth.scheme=bearer", "--auth.credentials=s3cret"});
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer s3cret"}};
  ASSERT_EQ(Post(forward(), kLegacy, auth)->status, 200u);
  ASSERT_EQ(Post("/api/v1/unified", "{}", auth)->status, 500u);
  ASSERT_EQ(Post(forward(), "NOT-TO-BE-SEEN")->status, 401u);
  StopAndExpectDone();
  EXPECT_EQ(zel->Stdout(), kLegacy + "\n{}\n");
  auto lines = zel->LogLines();
  EXPECT_THAT(lines,
              Contains("POST request received at URL: /api/v0/forward?" + std::string(kRoomQuery)));
  auto logged =
      std::find(lines.begin(), lines.end(), "POST request received at URL: /api/v1/unified");
  ASSERT_NE(logged, lines.end());
  ASSERT_NE(logged + 1, lines.end());
  EXPECT_EQ(*(logged + 1), "url param 'roomId' is missing");
}

}  // namespace
}  // namespace zelkova::testing
