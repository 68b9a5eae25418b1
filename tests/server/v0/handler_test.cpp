#include "server/v0/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/budget.h"

#include "server/util/intake_support.h"
#include "server/v0/payload.h"
#include "support/log_capture.h"

// Cases spell out only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelkova::server::v0 {
namespace {

using model::AlertData;
using model::EvalMatch;
using testing::MakeRequest;
using testing::ReadPayloadFixture;

constexpr char kTarget[] = "/api/v1/standard?roomId=%21ops%3Aexample.org";

Result<util::ParsedRequest> parse(const std::string& body, const std::string& target = kTarget) {
  return Handler{}.ParseRequest(MakeRequest(target, body), false);
}

TEST(LegacyHandlerTest, TranslatesGrafanasAlertingBody) {
  auto got = parse(ReadPayloadFixture("legacy-alerting.json"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->roomIDs, std::vector<std::string>{"!ops:example.org"});
  AlertData want{
      .Id = "1.12.3.7",
      .State = "alerting",
      .RuleURL =
          "https://grafana.example.org/d/aB3dE/storage?fullscreen&edit&tab=alert&panelId=3&orgId=1",
      .RuleName = "Disk usage alert",
      .Message = "Disk almost full on the database hosts",
      .RawData = "",
      .Tags = {{"severity", "page"}, {"team", "storage"}},
      .EvalMatches = {{97.25, "disk_used_percent", {{"host", "db-2"}, {"mount", "/var"}}},
                      {91, "disk_used_percent", {}}},
  };
  EXPECT_EQ(got->alerts, std::vector<AlertData>{want});
}

TEST(LegacyHandlerTest, TranslatesGrafanasTestNotification) {
  auto got = parse(ReadPayloadFixture("legacy-test-notification.json"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->alerts.size(), 1u);
  const AlertData& a = got->alerts[0];
  EXPECT_EQ(a.Id, "0.1.1.5577006791947779410");
  EXPECT_EQ(a.RuleName, "Test notification");
  EXPECT_EQ(a.EvalMatches,
            (std::vector<EvalMatch>{{100, "High value", {}}, {200, "Higher Value", {}}}));
  EXPECT_TRUE(a.Tags.empty());
}

TEST(LegacyHandlerTest, ResolutionCarriesTheSameIdentifierAsTheAlert) {
  auto firing = parse(ReadPayloadFixture("legacy-alerting.json"));
  auto resolved = parse(ReadPayloadFixture("legacy-ok.json"));
  ASSERT_TRUE(firing.ok() && resolved.ok());
  EXPECT_EQ(resolved->alerts.at(0).State, "ok");
  EXPECT_EQ(resolved->alerts.at(0).Id, firing->alerts.at(0).Id);
  // Only the four numbers make the identifier.
  auto other =
      parse(R"({"orgId":1,"dashboardId":12,"panelId":3,"ruleId":7,"ruleName":"x","title":"y"})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->alerts.at(0).Id, "1.12.3.7");
}

TEST(LegacyHandlerTest, DecodesBodiesByTheRules) {
  struct Case {
    std::string body;
    std::optional<AlertData> want;  // empty: the body is refused
    std::string error = "";
  };
  const Case cases[] = {
      {"{}", AlertData{.Id = "0.0.0.0"}},
      {"null", AlertData{.Id = "0.0.0.0"}},
      {R"({"orgId":-1,"dashboardId":0,"panelId":-30,"ruleId":9223372036854775807})",
       AlertData{.Id = "-1.0.-30.9223372036854775807"}},
      {R"({"state":"ok","RuleUrl":"u","RULENAME":"n","Message":"m","receiver":"r","values":{"a":[1]}})",
       AlertData{.Id = "0.0.0.0", .State = "ok", .RuleURL = "u", .RuleName = "n", .Message = "m"}},
      {R"({"state":"paused","orgId":null,"tags":null,"evalMatches":null})",
       AlertData{.Id = "0.0.0.0", .State = "paused"}},
      {R"({"EvalMatches":[{"VALUE":-2.5,"Metric":"m","TAGS":{"k":null}},null]})",
       AlertData{.Id = "0.0.0.0", .EvalMatches = {{-2.5, "m", {{"k", ""}}}, {}}}},
      {R"({"ruleId":4.5})", std::nullopt,
       "json: wrong type for ruleId at byte offset 10: expected an integer in the signed 64-bit "
       "range, got 4.5"},
      {R"({"orgId":"1"})", std::nullopt,
       "json: wrong type for orgId at byte offset 9: expected an integer in the signed 64-bit "
       "range, got a string"},
      {R"({"PanelId":1e3})", std::nullopt,
       "json: wrong type for panelId at byte offset 11: expected an integer in the signed 64-bit "
       "range, got 1e3"},
      {R"({"evalMatches":[{"value":1},{"value":1e400}]})", std::nullopt,
       "json: wrong type for evalMatches[1].value at byte offset 37: expected a number in the "
       "64-bit floating-point range, got 1e400"},
      {R"({"evalMatches":[{"tags":{"host":1}}]})", std::nullopt,
       "json: wrong type for evalMatches[0].tags[\"host\"] at byte offset 32: expected a string, "
       "got 1"},
      {R"({"evalMatches":{}})", std::nullopt,
       "json: wrong type for evalMatches at byte offset 15: expected an array, got an object"},
      {R"({"tags":["a"]})", std::nullopt,
       "json: wrong type for tags at byte offset 8: expected an object with string values, got an "
       "array"},
      {R"({"message":["a"],"state":"ok"})", std::nullopt,
       "json: wrong type for message at byte offset 11: expected a string, got an array"},
      {"", std::nullopt, "json: syntax error at byte offset 0: unexpected end of input"},
      {"[{}]", std::nullopt,
       "json: wrong type for the top-level value at byte offset 0: expected an object, got an "
       "array"},
      {R"({"state":"ok"}{})", std::nullopt,
       "json: syntax error at byte offset 14: unexpected '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.body);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
      EXPECT_EQ(got->alerts, std::vector<AlertData>{*c.want}) << c.body;
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().message(), c.error) << c.body;
    }
  }
}

TEST(LegacyHandlerTest, StepsRunInOrderBodyLogRoomsDecode) {
  // The room check comes before decoding, and the body is logged before either.
  {
    testing::LogCapture log;
    testing::StdoutCapture out;
    auto got = Handler{}.ParseRequest(MakeRequest("/api/v0/forward?roomid=x", "not json"), true);
    std::string printed = out.Stop();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "url param 'roomId' is missing");
    EXPECT_EQ(printed, "not json\n");
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"POST request received at URL: /api/v0/forward?roomid=x"});
  }
  {
    testing::LogCapture log;
    testing::StdoutCapture out;
    auto got = Handler{}.ParseRequest(MakeRequest(kTarget, ""), true);
    EXPECT_EQ(out.Stop(), "\n");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "json: syntax error at byte offset 0: unexpected end of input");
  }
  {
    // A failed body read ends the request first, with its own text; nothing is printed.
    util::Request r = MakeRequest("/api/v0/forward", "");
    r.body = Error("http: request body too large");
    testing::LogCapture log;
    testing::StdoutCapture out;
    auto got = Handler{}.ParseRequest(r, true);
    EXPECT_EQ(out.Stop(), "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "http: request body too large");
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    // Without payload logging nothing reaches standard output.
    testing::StdoutCapture out;
    auto got = Handler{}.ParseRequest(MakeRequest(kTarget + std::string("&roomId=b"), "{}"), false);
    EXPECT_EQ(out.Stop(), "");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->roomIDs, (std::vector<std::string>{"!ops:example.org", "b"}));
  }
}

// A request as the HTTP layer hands it over under a budget: its lease holds the body.
util::Request budgeted(MemoryBudget& budget, std::string body) {
  util::Request r = MakeRequest(kTarget, std::move(body));
  r.memory = std::make_shared<MemoryLease>(&budget);
  EXPECT_TRUE(r.memory->Grow(r.body->size()));
  return r;
}

std::string repeated(std::string_view head, std::string_view item, size_t n, char close) {
  std::string body(head);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ",";
    body += fmt::format(fmt::runtime(item), i);
  }
  return body + close + "}";
}

TEST(LegacyHandlerTest, UnderABudgetDecodesTheSameOrRefusesByKind) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 20;
  struct Case {
    std::string name;
    std::string body;
    std::uint64_t othersHold;
    std::optional<ErrorKind> kind;  // empty: decoded as without a budget
    std::string text = "";          // a pattern
  };
  const Case cases[] = {
      {"Grafana's body", ReadPayloadFixture("legacy-alerting.json"), 0, std::nullopt},
      {"beside others", ReadPayloadFixture("legacy-test-notification.json"), kLimit / 2,
       std::nullopt},
      {"a bad body stays a bad body", R"({"ruleId":4.5})", 0, std::nullopt},
      {"many matches", repeated(R"({"evalMatches":[)", "{{}}", 10000, ']'), 0, ErrorKind::TooLarge,
       "webhook holds 1 alert with 10,000 evaluated matches and 0 tags, which would take "
       "[0-9.]+ MiB decoded beside its body of [0-9.]+ KiB, over the limit of 1 MiB"},
      {"many tags", repeated(R"({"tags":{)", R"("t{}":"")", 20000, '}'), 0, ErrorKind::TooLarge,
       "webhook holds 1 alert with 0 evaluated matches and 20,000 tags, which would take "
       "[0-9.]+ MiB decoded beside its body of [0-9.]+ KiB, over the limit of 1 MiB"},
      {"many matches, not now",
       repeated(R"({"evalMatches":[)", R"({{"tags":{{"a":"b"}}}})", 1000, ']'), kLimit - 50000,
       ErrorKind::Overloaded,
       "webhook holds 1 alert with 1,000 evaluated matches and 1,000 tags, which would take "
       "[0-9.]+ KiB decoded beside its body of [0-9.]+ KiB; that does not fit in the limit of 1 "
       "MiB beside what other requests hold now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(kLimit);
    MemoryLease others(&budget);
    ASSERT_TRUE(others.Grow(c.othersHold));
    {
      util::Request request = budgeted(budget, c.body);
      auto got = Handler{}.ParseRequest(request, false);
      if (!c.kind) {
        auto want = parse(c.body);
        ASSERT_EQ(got.ok(), want.ok());
        if (want.ok()) {
          EXPECT_EQ(got->alerts, want->alerts);
        } else {
          EXPECT_EQ(got.error(), want.error());
        }
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_THAT(got.error().message(), ::testing::MatchesRegex(c.text));
        EXPECT_EQ(got.error().kind(), *c.kind);
      }
    }
    EXPECT_EQ(budget.InUse(), c.othersHold);  // the request gave back all it held
  }
}

}  // namespace
}  // namespace zelkova::server::v0
