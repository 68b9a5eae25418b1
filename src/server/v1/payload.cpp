#include "server/v1/payload.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "json/fields.h"
#include "json/json.h"

namespace zelkova::server::v1 {
namespace {

constexpr json::Fields kAlertFields{
    json::Text("status", &alert::Status),
    json::StringMap("annotations", &alert::Annotations),
    json::StringMap("labels", &alert::Labels),
    json::Text("dashboardURL", &alert::DashboardUrl),
    json::Text("panelURL", &alert::PanelUrl),
    json::Text("fingerprint", &alert::Fingerprint),
    json::Text("valueString", &alert::ValueString),
};

constexpr json::Fields kPayloadFields{
    json::Text("title", &alertPayload::Title),
    json::Text("message", &alertPayload::Message),
    json::Text("state", &alertPayload::State),
    json::Int64("orgId", &alertPayload::OrgID),
    json::StringMap("groupLabels", &alertPayload::GroupLabels),
    json::StringMap("commonLabels", &alertPayload::CommonLabels),
    json::StringMap("commonAnnotations", &alertPayload::CommonAnnotations),
    json::List("alerts", &alertPayload::Alerts, kAlertFields),
};

constexpr std::string_view kFiring = "firing", kResolved = "resolved";
constexpr std::string_view kAlerting = "alerting", kOk = "ok";
// What a value string's parts are joined with, and what puts each on a line of its own.
constexpr std::string_view kJoin = "], [", kBreak = "],\r\n[";

// The same body decoded straight into the records: each alert into its record, whose identifier
// holds the fingerprint until the organisation is known, which may come after the alerts.
using model::AlertData;
constexpr json::Fields kRecordFields{
    json::Text("status", &AlertData::State),
    json::StringMapValue("annotations", "summary", &AlertData::Message),
    json::StringMapValue("labels", "alertname", &AlertData::RuleName),
    json::SkipText("dashboardURL"),
    json::Text("panelURL", &AlertData::RuleURL),
    json::Text("fingerprint", &AlertData::Id),
    json::Text("valueString", &AlertData::RawData),
};

// What the records are decoded into; the status words are normalised once the body is read.
struct recordsBody {
  int64_t OrgID = 0;
  std::vector<AlertData> Records;
};
constexpr json::Fields kRecordsBodyFields{
    json::SkipText("title"),
    json::SkipText("message"),
    json::SkipText("state"),
    json::Int64("orgId", &recordsBody::OrgID),
    json::SkipStringMap("groupLabels"),
    json::SkipStringMap("commonLabels"),
    json::SkipStringMap("commonAnnotations"),
    json::List("alerts", &recordsBody::Records, kRecordFields),
};

std::string valueOr(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string{} : it->second;
}

model::AlertData toRecord(const alertPayload& payload, alert& a) {
  static const std::string kAlertName = "alertname", kSummary = "summary";
  model::AlertData r;
  r.Id = fullRuleID(payload, a);
  r.State = normaliseStatus(a.Status);
  r.RuleURL = std::move(a.PanelUrl);
  r.RuleName = valueOr(a.Labels, kAlertName);
  r.Message = valueOr(a.Annotations, kSummary);
  r.RawData = breakValueString(a.ValueString);
  return r;
}

}  // namespace

std::string fullRuleID(const alertPayload& payload, const alert& a) {
  return fmt::format("unified.{}.{}", payload.OrgID, a.Fingerprint);
}

std::string normaliseStatus(std::string_view status) {
  if (status == kFiring) return std::string(kAlerting);
  if (status == kResolved) return std::string(kOk);
  return std::string(status);
}

std::string breakValueString(std::string_view valueString) {
  std::string out;
  // Every join of four bytes becomes a break of five.
  out.reserve(valueString.size() + valueString.size() / kJoin.size());
  for (;;) {
    size_t at = valueString.find(kJoin);
    if (at == std::string_view::npos) break;
    out += valueString.substr(0, at);
    out += kBreak;
    valueString.remove_prefix(at + kJoin.size());
  }
  out += valueString;
  return out;
}

std::vector<model::AlertData> alertPayload::ToForwarderData() const& {
  return alertPayload(*this).ToForwarderData();
}

std::vector<model::AlertData> alertPayload::ToForwarderData() && {
  std::vector<model::AlertData> records;
  records.reserve(Alerts.size());
  for (alert& a : Alerts) records.push_back(toRecord(*this, a));
  return records;
}

Result<alertPayload> getAlertPayloadFromRequestBody(std::string_view body) {
  alertPayload p;
  json::Decoder d(body);
  Status err = kPayloadFields.Document(d, p);
  if (err) return *err;
  return p;
}

Result<std::vector<model::AlertData>> getRecordsFromRequestBody(std::string_view body,
                                                                MemoryLease* memory) {
  std::optional<json::MemoryCharge> charge;
  if (memory != nullptr) charge.emplace(*memory);
  recordsBody decoded;
  json::Decoder d(body, charge ? &*charge : nullptr);
  Status err = kRecordsBodyFields.Document(d, decoded);
  if (err) return *err;
  std::vector<AlertData>& records = decoded.Records;

  const std::string prefix = fmt::format("unified.{}.", decoded.OrgID);
  if (charge && !charge->Refused()) {
    // The identifiers and the broken value strings, before they are made.
    uint64_t more = 0;
    for (const AlertData& r : records) {
      more += json::MemoryCharge::GrowthBytes(r.Id, prefix.size() + r.Id.size());
      if (r.RawData.find(kJoin) != std::string::npos) {
        // One byte more for every join, and a join takes four.
        more += json::MemoryCharge::TextBytes(r.RawData.size() + r.RawData.size() / kJoin.size());
      }
    }
    charge->Add(more);
  }
  if (charge && charge->Refused()) {
    // "alerts" is the body's only list; its elements count whether kept or not.
    return charge->Refusal(CountOf(d.ListElements(), "alert", "alerts"));
  }
  // Each record finished: its status, its identifier and its value string.
  for (AlertData& r : records) {
    r.State = normaliseStatus(r.State);
    r.Id.insert(0, prefix);
    if (r.RawData.find(kJoin) != std::string::npos) r.RawData = breakValueString(r.RawData);
  }
  return std::move(records);
}

}  // namespace zelkova::server::v1
