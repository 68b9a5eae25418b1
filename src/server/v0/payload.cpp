#include "server/v0/payload.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "json/fields.h"
#include "json/json.h"

namespace zelkova::server::v0 {
namespace {

// The identifier at its longest: four 64-bit numbers with their signs, and three dots.
constexpr size_t kLongestId = 4 * 20 + 3;

using model::EvalMatch;
constexpr json::Fields kEvalMatchFields{
    json::Float64("value", &EvalMatch::Value),
    json::Text("metric", &EvalMatch::Metric),
    json::StringMap("tags", &EvalMatch::Tags),
};

constexpr json::Fields kPayloadFields{
    json::Text("title", &alertPayload::Title),
    json::Text("message", &alertPayload::Message),
    json::Text("state", &alertPayload::State),
    json::Text("ruleName", &alertPayload::RuleName),
    json::Text("ruleUrl", &alertPayload::RuleURL),
    json::Int64("ruleId", &alertPayload::RuleID),
    json::Int64("orgId", &alertPayload::OrgID),
    json::Int64("dashboardId", &alertPayload::DashboardID),
    json::Int64("panelId", &alertPayload::PanelID),
    json::List("evalMatches", &alertPayload::EvalMatches, kEvalMatchFields),
    json::StringMap("tags", &alertPayload::Tags),
};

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
  json::Decoder d(body, charge ? &*charge : nullptr);
  Status err = kPayloadFields.Document(d, p);
  if (err) return *err;
  if (charge && charge->Refused()) {
    // "evalMatches" is the body's only list.
    return charge->Refusal(fmt::format(
        "1 alert with {} and {}", CountOf(d.ListElements(), "evaluated match", "evaluated matches"),
        CountOf(d.MapEntries(), "tag", "tags")));
  }
  return p;
}

}  // namespace zelkova::server::v0
