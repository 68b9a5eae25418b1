#include "server/v1/handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/util/intake_support.h"
#include "server/v1/payload.h"
#include "support/log_capture.h"

// Cases spell out only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelkova::server::v1 {
namespace {

using model::AlertData;
using testing::MakeRequest;
using testing::ReadPayloadFixture;

constexpr char kTarget[] = "/api/v1/unified?roomId=%21ops%3Aexample.org";

Result<util::ParsedRequest> parse(const std::string& body, const std::string& target = kTarget) {
  return Handler{}.ParseRequest(MakeRequest(target, body), false);
}

TEST(UnifiedHandlerTest, TranslatesEveryAlertOfGrafanasBody) {
  auto got = parse(ReadPayloadFixture("unified-firing.json"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->roomIDs, std::vector<std::string>{"!ops:example.org"});
  std::vector<AlertData> want{
      {.Id = "unified.1.5f1c0b7e29d4a8c3",
       .State = "alerting",
       .RuleURL = "",
       .RuleName = "High memory usage",
       .Message = "Memory above 90% in zone eu-2",
       .RawData = "[ var='B' labels={zone=eu-2} value=93.51234567890123 ],\r\n"
                  "[ var='C' labels={zone=eu-2} value=1 ]"},
      {.Id = "unified.1.a07e33c1d9f2b645",
       .State = "alerting",
       .RuleURL = "",
       .RuleName = "High CPU usage",
       .Message = "CPU above 80% in zone us-1",
       .RawData =
           "[ var='B' labels={zone=us-1} value=85.2 ],\r\n[ var='C' labels={zone=us-1} value=1 ]"},
  };
  EXPECT_EQ(got->alerts, want);
}

TEST(UnifiedHandlerTest, TranslatesResolvedAndFiringAlertsInBodyOrder) {
  auto got = parse(ReadPayloadFixture("unified-mixed.json"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<AlertData> want{
      {.Id = "unified.3.0d9e8f7a6b5c4d3e",
       .State = "ok",
       .RuleURL = "https://grafana.example.org/d/q7x?orgId=3&viewPanel=4",
       .RuleName = "Queue backlog",
       .Message = "Mail queue is draining again",
       .RawData = "[ var='A' labels={queue=mail} value=12 ]"},
      // dashboardURL alone gives no link; no "summary" gives no message.
      {.Id = "unified.3.1a2b3c4d5e6f7a8b", .State = "alerting", .RuleName = "Queue backlog"},
  };
  EXPECT_EQ(got->alerts, want);
}

TEST(UnifiedHandlerTest, DecodesBodiesByTheRules) {
  struct Case {
    std::string body;
    std::optional<std::vector<AlertData>> want;  // empty: the body is refused
    std::string error = "";
  };
  const Case cases[] = {
      {"{}", std::vector<AlertData>{}},
      {"null", std::vector<AlertData>{}},
      {R"({"alerts":[],"orgId":2})", std::vector<AlertData>{}},
      {R"({"alerts":null})", std::vector<AlertData>{}},
      {R"({"alerts":[null]})", std::vector<AlertData>{{.Id = "unified.0."}}},
      // Status words other than exactly "firing" and "resolved" pass unchanged.
      {R"({"orgId":1,"alerts":[{"status":"FIRING"},{"status":""},{"status":"pending"},{"status":"Resolved"}]})",
       std::vector<AlertData>{{.Id = "unified.1.", .State = "FIRING"},
                              {.Id = "unified.1."},
                              {.Id = "unified.1.", .State = "pending"},
                              {.Id = "unified.1.", .State = "Resolved"}}},
      // Keys match in any case at every level; labels never become tags.
      {R"({"ORGID":-4,"Alerts":[{"STATUS":"resolved","Labels":{"alertname":"a","team":"x"},)"
       R"("ANNOTATIONS":{"summary":"s"},"PanelUrl":"p","FingerPrint":"f","valuestring":"v"}]})",
       std::vector<AlertData>{{.Id = "unified.-4.f",
                               .State = "ok",
                               .RuleURL = "p",
                               .RuleName = "a",
                               .Message = "s",
                               .RawData = "v"}}},
      // Only the exact label and annotation names count.
      {R"({"alerts":[{"labels":{"AlertName":"a"},"annotations":{"Summary":"s"}}]})",
       std::vector<AlertData>{{.Id = "unified.0."}}},
      {R"({"orgId":1.0})", std::nullopt,
       "json: wrong type for orgId at byte offset 9: expected an integer in the signed 64-bit "
       "range, got 1.0"},
      {R"({"alerts":{}})", std::nullopt,
       "json: wrong type for alerts at byte offset 10: expected an array, got an object"},
      {R"({"alerts":[{},"x"]})", std::nullopt,
       "json: wrong type for alerts[1] at byte offset 14: expected an object, got a string"},
      {R"({"alerts":[{"labels":{"alertname":"a","team":["blue"]}}]})", std::nullopt,
       "json: wrong type for alerts[0].labels[\"team\"] at byte offset 45: expected a string, got "
       "an array"},
      {R"({"commonLabels":{"a":1},"alerts":[{"status":"firing"}]})", std::nullopt,
       "json: wrong type for commonLabels[\"a\"] at byte offset 21: expected a string, got 1"},
      {R"({"alerts":[{"fingerprint":7}]})", std::nullopt,
       "json: wrong type for alerts[0].fingerprint at byte offset 26: expected a string, got 7"},
      {" ", std::nullopt, "json: syntax error at byte offset 1: unexpected end of input"},
      {R"("alerts")", std::nullopt,
       "json: wrong type for the top-level value at byte offset 0: expected an object, got a "
       "string"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.body);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
      EXPECT_EQ(got->alerts, *c.want) << c.body;
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().message(), c.error) << c.body;
    }
  }
}

TEST(UnifiedHandlerTest, IdentifierIsOrganisationAndFingerprint) {
  auto got = parse(R"({"orgId":1,"alerts":[{"fingerprint":"0a1b","status":"firing"},)"
                   R"({"fingerprint":"0a1b","status":"resolved"}]})");
  auto other = parse(R"({"orgId":2,"alerts":[{"fingerprint":"0a1b"}]})");
  ASSERT_TRUE(got.ok() && other.ok());
  EXPECT_EQ(got->alerts.at(0).Id, "unified.1.0a1b");
  EXPECT_EQ(got->alerts.at(1).Id, "unified.1.0a1b");
  EXPECT_EQ(other->alerts.at(0).Id, "unified.2.0a1b");

  alertPayload p;
  p.OrgID = -7;
  alert a;
  a.Fingerprint = "x.y";
  EXPECT_EQ(fullRuleID(p, a), "unified.-7.x.y");
  EXPECT_EQ(fullRuleID(alertPayload{}, alert{}), "unified.0.");
}

TEST(UnifiedHandlerTest, NormalisesOnlyTheExactStatusWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"firing", "alerting"},
      {"resolved", "ok"},
      {"Firing", "Firing"},
      {"RESOLVED", "RESOLVED"},
      {"", ""},
      {"firing ", "firing "},
      {"ok", "ok"},
      {"alerting", "alerting"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normaliseStatus(in), want) << in;
}

TEST(UnifiedHandlerTest, PutsEachBracketedValueOnItsOwnLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"[ a ], [ b ], [ c ]", "[ a ],\r\n[ b ],\r\n[ c ]"},
      {"[ a ],[ b ]", "[ a ],[ b ]"},
      {"[ a ],  [ b ]", "[ a ],  [ b ]"},
      {"], [], [", "],\r\n[],\r\n["},
      {"]], [[", "]],\r\n[["},
      {"], ], [", "], ],\r\n["},
      {"[ a ]", "[ a ]"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(breakValueString(in), want) << in;
  // The records built from a payload carry the same text.
  alertPayload p;
  p.Alerts.push_back(alert{.ValueString = "[ a ], [ b ]"});
  EXPECT_EQ(p.ToForwarderData().at(0).RawData, "[ a ],\r\n[ b ]");
  EXPECT_EQ(p.Alerts.at(0).ValueString, "[ a ], [ b ]");  // the const overload leaves it alone
}

TEST(UnifiedHandlerTest, StepsRunInOrderBodyLogRoomsDecode) {
  {
    testing::LogCapture log;
    testing::StdoutCapture out;
    auto got = Handler{}.ParseRequest(MakeRequest("/api/v1/unified?roomId=a;b", "{"), true);
    std::string printed = out.Stop();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "url param 'roomId' is missing");
    EXPECT_EQ(printed, "{\n");
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"POST request received at URL: /api/v1/unified?roomId=a;b"});
  }
  {
    util::Request r = MakeRequest(kTarget, "");
    r.body = Error("unexpected EOF");
    testing::StdoutCapture out;
    auto got = Handler{}.ParseRequest(r, true);
    EXPECT_EQ(out.Stop(), "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "unexpected EOF");
  }
}

TEST(UnifiedHandlerTest, OneHandlerServesConcurrentRequests) {
  const Handler handler;
  const std::string body = ReadPayloadFixture("unified-firing.json");
  auto reference = handler.ParseRequest(MakeRequest(kTarget, body), false);
  ASSERT_TRUE(reference.ok());
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto got = handler.ParseRequest(MakeRequest(kTarget, body), false);
        if (!got.ok() || got->alerts != reference->alerts) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace zelkova::server::v1
