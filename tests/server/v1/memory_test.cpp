// The unified handler decodes straight into the records, which it charges to the request's
// memory lease: the same records and errors as the payload and its translation, for every body;
// a body that would take more than the budget allows is refused by kind, with its count of alerts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/budget.h"
#include "server/util/intake_support.h"
#include "server/v1/handler.h"
#include "server/v1/payload.h"

namespace zelkova::server::v1 {
namespace {

using testing::MakeRequest;
using ::testing::MatchesRegex;
using testing::ReadPayloadFixture;

constexpr char kTarget[] = "/api/v1/unified?roomId=a";

// The payload and its translation, the way the spelled-out steps give the records.
Result<std::vector<model::AlertData>> viaPayload(std::string_view body) {
  Result<alertPayload> payload = getAlertPayloadFromRequestBody(body);
  if (!payload) return payload.error();
  return std::move(*payload).ToForwarderData();
}

void expectSame(std::string_view body, const Result<std::vector<model::AlertData>>& want,
                const Result<std::vector<model::AlertData>>& got) {
  ASSERT_EQ(got.ok(), want.ok()) << body << "\n"
                                 << (got.ok() ? want.error() : got.error()).message();
  if (want.ok()) {
    EXPECT_EQ(*got, *want) << body;
  } else {
    EXPECT_EQ(got.error(), want.error()) << body;
  }
}

std::string emptyAlerts(size_t n) {
  std::string body = R"({"alerts":[)";
  for (size_t i = 0; i < n; ++i) body += i == 0 ? "{}" : ",{}";
  return body + "]}";
}

// A request as the HTTP layer hands it over under a budget: its lease holds the body.
util::Request budgeted(MemoryBudget& budget, std::string body) {
  util::Request r = MakeRequest(kTarget, std::move(body));
  r.memory = std::make_shared<MemoryLease>(&budget);
  EXPECT_TRUE(r.memory->Grow(r.body->size()));
  return r;
}

TEST(UnifiedRecordsTest, GivesWhatThePayloadAndItsTranslationGive) {
  const std::string bodies[] = {
      "{}",
      "null",
      " \n{} ",
      R"({"alerts":[]})",
      R"({"alerts":null})",
      R"({"alerts":[null,{}]})",
      // The organisation may come after the alerts; the last "alerts" and the last key win.
      R"({"alerts":[{"fingerprint":"a"}],"orgId":7})",
      R"({"alerts":[{"fingerprint":"a"}],"alerts":[{"fingerprint":"b"},{}],"orgId":1,"orgId":-2})",
      R"({"orgId":-9223372036854775808,"alerts":[{"fingerprint":"0123456789abcdef0123"}]})",
      R"({"alerts":[{"status":"firing","status":"resolved"},{"status":"firing"},{"status":"x"}]})",
      // Labels and annotations: only the exact names, the last of duplicates, null as empty,
      // escaped keys as they decode, a later map replacing an earlier one.
      R"({"alerts":[{"labels":{"alertname":"a","alertname":"b","team":"t"},)"
      R"("annotations":{"summary":null,"Summary":"s"}}]})",
      R"({"alerts":[{"labels":{"alert\u006eame":"esc"},"annotations":{"summary":"x"},)"
      R"("annotations":{},"labels":null}]})",
      R"({"alerts":[{"labels":{"alertname":"first"},"labels":{"team":"t"}}]})",
      "{\"alerts\":[{\"labels\":{\"alertname\":\"bad \xff byte\",\"\xfe\":\"k\"},"
      "\"annotations\":{\"summary\":\"\\ud800 lone\"}}]}",
      // Value strings broken into lines; texts with escapes and long texts.
      R"({"alerts":[{"valueString":"[ a ], [ b ], [ c ]"},{"valueString":"[ a ],[ b ]"}]})",
      R"({"alerts":[{"panelURL":"https://grafana.example.org/d/x?orgId=1\u0026viewPanel=2",)"
      R"("dashboardURL":"d","valueString":"a \"quoted\" text that is longer than a short one"}]})",
      // What no record uses is still checked.
      R"({"title":"t","message":null,"state":"alerting","groupLabels":{"a":"b"},)"
      R"("commonLabels":null,"commonAnnotations":{"c":null},"extra":[1,{"x":[]}]})",
      R"({"title":1})",
      R"({"message":{}})",
      R"({"state":[]})",
      R"({"groupLabels":[]})",
      R"({"commonLabels":{"a":1}})",
      R"({"commonAnnotations":{"a":{}}})",
      R"({"alerts":[{"dashboardURL":7}]})",
      R"({"alerts":[{"labels":{"alertname":1}}]})",
      R"({"alerts":[{"labels":{"team":1}}]})",
      R"({"alerts":[{"annotations":"x"}]})",
      R"({"alerts":[{},"x"]})",
      R"({"alerts":{}})",
      R"({"orgId":1.5})",
      R"({"alerts":[{"status":1}],"commonLabels":{"a":1}})",
      R"({"alerts":[{"status":1}],"title":)",
      R"({"alerts":[{"fingerprint":"\x"}]})",
      "",
      "[]",
  };
  for (const std::string& body : bodies) {
    expectSame(body, viaPayload(body), getRecordsFromRequestBody(body, nullptr));
  }
}

// Grafana's own bodies and every one-byte change of them at many places: whatever the decoder
// makes of a change (another value, a wrong type, a syntax error), both ways agree.
TEST(UnifiedRecordsTest, AgreesOnChangedBodiesWithAndWithoutALease) {
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '\\', 'n', '0', '\xC3', ' '};
  MemoryBudget budget(std::uint64_t{1} << 30);
  for (const char* fixture : {"unified-firing.json", "unified-mixed.json"}) {
    const std::string original = ReadPayloadFixture(fixture);
    std::vector<std::string> bodies = {original};
    for (size_t at = 0; at < original.size(); at += 5) {
      for (char c : replacements) {
        std::string changed = original;
        changed[at] = c;
        bodies.push_back(std::move(changed));
      }
      bodies.push_back(std::string(original).erase(at, 1));
    }
    for (const std::string& body : bodies) {
      const auto want = viaPayload(body);
      expectSame(body, want, getRecordsFromRequestBody(body, nullptr));
      MemoryLease lease(&budget);
      expectSame(body, want, getRecordsFromRequestBody(body, &lease));
    }
    EXPECT_EQ(budget.InUse(), 0u);
  }
}

TEST(UnifiedRecordsTest, RecordsAreChargedToTheRequestAndGivenBackWithIt) {
  MemoryBudget budget(std::uint64_t{64} << 20);
  const std::string body = emptyAlerts(10000);
  {
    util::Request request = budgeted(budget, body);
    auto parsed = Handler{}.ParseRequest(request, false);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->alerts.size(), 10000u);
    // The body and at least each record's own size.
    EXPECT_GE(budget.InUse(), body.size() + 10000 * sizeof(model::AlertData));
    EXPECT_EQ(budget.InUse(), request.memory->Held());
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(UnifiedRecordsTest, RefusesByKindWhatDoesNotFit) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 20;
  struct Case {
    std::string name;
    size_t alerts;
    std::uint64_t othersHold;  // taken from the budget by other requests
    bool ok;
    ErrorKind kind;
    std::string text;  // a pattern
  };
  const std::string takes =
      "webhook holds [0-9,]+ alerts?, which would take [0-9.]+ (KiB|MiB) "
      "decoded beside its body of [0-9.]+ (bytes|KiB)";
  const Case cases[] = {
      {"fits", 100, 0, true, {}, ""},
      {"fits beside others", 100, kLimit / 2, true, {}, ""},
      {"never fits", 5000, 0, false, ErrorKind::TooLarge,
       "webhook holds 5,000 alerts, which would take [0-9.]+ MiB decoded beside its body of "
       "14.7 KiB, over the limit of 1 MiB"},
      {"never fits, whatever others hold", 5000, kLimit / 2, false, ErrorKind::TooLarge,
       takes + ", over the limit of 1 MiB"},
      {"not beside others now", 1000, kLimit - (kLimit >> 4), false, ErrorKind::Overloaded,
       "webhook holds 1,000 alerts, which would take [0-9.]+ KiB decoded beside its body of 3 KiB; "
       "that does not fit in the limit of 1 MiB beside what other requests hold now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(kLimit);
    MemoryLease others(&budget);
    ASSERT_TRUE(others.Grow(c.othersHold));
    {
      util::Request request = budgeted(budget, emptyAlerts(c.alerts));
      auto parsed = Handler{}.ParseRequest(request, false);
      ASSERT_EQ(parsed.ok(), c.ok);
      if (c.ok) {
        EXPECT_EQ(parsed->alerts.size(), c.alerts);
      } else {
        EXPECT_EQ(parsed.error().kind(), c.kind);
        EXPECT_THAT(parsed.error().message(), MatchesRegex(c.text));
      }
    }
    EXPECT_EQ(budget.InUse(), c.othersHold);
  }
}

TEST(UnifiedRecordsTest, AnOverloadedBodyFitsOnceOthersAreDone) {
  MemoryBudget budget(std::uint64_t{1} << 20);
  const std::string body = emptyAlerts(1000);
  auto others = std::make_unique<MemoryLease>(&budget);
  ASSERT_TRUE(others->Grow(budget.Limit() - 100000));
  {
    util::Request request = budgeted(budget, body);
    auto parsed = Handler{}.ParseRequest(request, false);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Overloaded);
  }
  others.reset();
  util::Request request = budgeted(budget, body);
  auto parsed = Handler{}.ParseRequest(request, false);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->alerts.size(), 1000u);
}

// Texts count too: one alert whose texts alone pass the limit.
TEST(UnifiedRecordsTest, LongTextsCountAgainstTheBudget) {
  MemoryBudget budget(std::uint64_t{1} << 20);
  for (const std::string& text : {std::string(700000, 'a'), std::string(300000, '\xFF')}) {
    const std::string body = R"({"alerts":[{"annotations":{"summary":")" + text + R"("}}]})";
    util::Request request = budgeted(budget, body);
    auto parsed = Handler{}.ParseRequest(request, false);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::TooLarge);
    EXPECT_THAT(parsed.error().message(), ::testing::StartsWith("webhook holds 1 alert, "));
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

// A refused body is still checked to its end: a syntax error after the refusal is what counts.
TEST(UnifiedRecordsTest, SyntaxErrorsComeBeforeARefusal) {
  MemoryBudget budget(std::uint64_t{1} << 20);
  std::string body = emptyAlerts(5000);
  body.back() = ',';
  util::Request request = budgeted(budget, body);
  auto parsed = Handler{}.ParseRequest(request, false);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), Error("json: syntax error at byte offset " +
                                  std::to_string(body.size()) + ": unexpected end of input"));
}

}  // namespace
}  // namespace zelkova::server::v1
