#include "server/v0/payload.h"

#include <fmt/format.h>

#include <optional>

#include "server/util/json.h"

namespace zelkova::server::v0 {
namespace {

namespace json = util::json;

enum PayloadField {
  kTitle,
  kMessage,
  kState,
  kRuleName,
  kRuleUrl,
  kRuleId,
  kOrgId,
  kDashboardId,
  kPanelId,
  kEvalMatches,
  kTags,
};
constexpr json::Keys kPayloadKeys{"title",   "message",     "state", "ruleName",
                                  "ruleUrl", "ruleId",      "orgId", "dashboardId",
                                  "panelId", "evalMatches", "tags"};

// The identifier at its longest: four 64-bit numbers with their signs, and three dots.
constexpr size_t kLongestId = 4 * 20 + 3;

enum EvalMatchField { kValue, kMetric, kMatchTags };
constexpr json::Keys kEvalMatchKeys{"value", "metric", "tags"};

void decodeEvalMatch(json::Decoder& d, model::EvalMatch& m) {
  d.Struct(kEvalMatchKeys, [&](int field) {
    switch (field) {
      case kValue:
        return d.Float64(m.Value);
      case kMetric:
        return d.Text(m.Metric);
      case kMatchTags:
        return d.StringMap(m.Tags);
    }
  });
}

}  // namespace

std::string alertPayload::FullRuleID() const {
  return fmt::format("{}.{}.{}.{}", OrgID, DashboardID, PanelID, RuleID);
}

model::AlertData alertPayload::ToForwarderData() const& {
  return alertPayload(*this).ToForwarderData();
}

model::AlertData alertPayload::ToForwarderData() && {
  model::AlertData a;
  a.Id = FullRuleID();
  a.State = std::move(State);
  a.RuleURL = std::move(RuleURL);
  a.RuleName = std::move(RuleName);
  a.Message = std::move(Message);
  a.Tags = std::move(Tags);
  a.EvalMatches = std::move(EvalMatches);
  return a;
}

Result<alertPayload> getAlertPayloadFromRequestBody(std::string_view body, MemoryLease* memory) {
  std::optional<json::MemoryCharge> charge;
  if (memory != nullptr) {
    charge.emplace(*memory);
    // The one record the payload becomes, up front: its own size and its longest identifier.
    charge->Add(sizeof(model::AlertData) + json::MemoryCharge::TextBytes(kLongestId));
  }
  alertPayload p;
  size_t matches = 0;
  json::Decoder d(body, charge ? &*charge : nullptr);
  Status err = d.Document(kPayloadKeys, [&](int field) {
    switch (field) {
      case kTitle:
        return d.Text(p.Title);
      case kMessage:
        return d.Text(p.Message);
      case kState:
        return d.Text(p.State);
      case kRuleName:
        return d.Text(p.RuleName);
      case kRuleUrl:
        return d.Text(p.RuleURL);
      case kRuleId:
        return d.Int64(p.RuleID);
      case kOrgId:
        return d.Int64(p.OrgID);
      case kDashboardId:
        return d.Int64(p.DashboardID);
      case kPanelId:
        return d.Int64(p.PanelID);
      case kEvalMatches:
        return d.List(p.EvalMatches, [&](model::EvalMatch& m) {
          ++matches;
          decodeEvalMatch(d, m);
        });
      case kTags:
        return d.StringMap(p.Tags);
    }
  });
  if (err) return *err;
  if (charge && charge->Refused()) {
    return charge->Refusal(fmt::format(
        "1 alert with {} and {}", json::CountOf(matches, "evaluated match", "evaluated matches"),
        json::CountOf(d.MapEntries(), "tag", "tags")));
  }
  return p;
}

}  // namespace zelkova::server::v0
