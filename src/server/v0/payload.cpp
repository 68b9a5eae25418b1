#include "server/v0/payload.h"

#include <fmt/format.h>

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

Result<alertPayload> getAlertPayloadFromRequestBody(std::string_view body) {
  alertPayload p;
  json::Decoder d(body);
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
        return d.List(p.EvalMatches, [&](model::EvalMatch& m) { decodeEvalMatch(d, m); });
      case kTags:
        return d.StringMap(p.Tags);
    }
  });
  if (err) return *err;
  return p;
}

}  // namespace zelkova::server::v0
