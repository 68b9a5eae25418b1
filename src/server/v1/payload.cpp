#include "server/v1/payload.h"

#include <fmt/format.h>

#include <optional>

#include "server/util/json.h"

namespace zelkova::server::v1 {
namespace {

namespace json = util::json;

enum PayloadField {
  kTitle,
  kMessage,
  kState,
  kOrgId,
  kGroupLabels,
  kCommonLabels,
  kCommonAnnotations,
  kAlerts,
};
constexpr json::Keys kPayloadKeys{
    "title",        "message",           "state", "orgId", "groupLabels",
    "commonLabels", "commonAnnotations", "alerts"};

enum AlertField {
  kStatus,
  kAnnotations,
  kLabels,
  kDashboardUrl,
  kPanelUrl,
  kFingerprint,
  kValueString,
};
constexpr json::Keys kAlertKeys{"status",   "annotations", "labels",     "dashboardURL",
                                "panelURL", "fingerprint", "valueString"};

void decodeAlert(json::Decoder& d, alert& a) {
  d.Struct(kAlertKeys, [&](int field) {
    switch (field) {
      case kStatus:
        return d.Text(a.Status);
      case kAnnotations:
        return d.StringMap(a.Annotations);
      case kLabels:
        return d.StringMap(a.Labels);
      case kDashboardUrl:
        return d.Text(a.DashboardUrl);
      case kPanelUrl:
        return d.Text(a.PanelUrl);
      case kFingerprint:
        return d.Text(a.Fingerprint);
      case kValueString:
        return d.Text(a.ValueString);
    }
  });
}

constexpr std::string_view kFiring = "firing", kResolved = "resolved";
constexpr std::string_view kAlerting = "alerting", kOk = "ok";
// What a value string's parts are joined with, and what puts each on a line of its own.
constexpr std::string_view kJoin = "], [", kBreak = "],\r\n[";

// One alert straight into its record. The identifier holds the fingerprint until the
// organisation is known, which may come after the alerts.
void decodeRecord(json::Decoder& d, model::AlertData& r) {
  d.Struct(kAlertKeys, [&](int field) {
    switch (field) {
      case kStatus:
        return d.Text(r.State);
      case kAnnotations:
        return d.StringMapValue("summary", r.Message);
      case kLabels:
        return d.StringMapValue("alertname", r.RuleName);
      case kDashboardUrl:
        return d.SkipText();
      case kPanelUrl:
        return d.Text(r.RuleURL);
      case kFingerprint:
        return d.Text(r.Id);
      case kValueString:
        return d.Text(r.RawData);
    }
  });
  r.State = normaliseStatus(r.State);
}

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
  Status err = d.Document(kPayloadKeys, [&](int field) {
    switch (field) {
      case kTitle:
        return d.Text(p.Title);
      case kMessage:
        return d.Text(p.Message);
      case kState:
        return d.Text(p.State);
      case kOrgId:
        return d.Int64(p.OrgID);
      case kGroupLabels:
        return d.StringMap(p.GroupLabels);
      case kCommonLabels:
        return d.StringMap(p.CommonLabels);
      case kCommonAnnotations:
        return d.StringMap(p.CommonAnnotations);
      case kAlerts:
        return d.List(p.Alerts, [&](alert& a) { decodeAlert(d, a); });
    }
  });
  if (err) return *err;
  return p;
}

Result<std::vector<model::AlertData>> getRecordsFromRequestBody(std::string_view body,
                                                                MemoryLease* memory) {
  std::optional<json::MemoryCharge> charge;
  if (memory != nullptr) charge.emplace(*memory);
  int64_t orgID = 0;
  std::vector<model::AlertData> records;
  size_t alerts = 0;  // in every "alerts" of the body, kept or not
  json::Decoder d(body, charge ? &*charge : nullptr);
  Status err = d.Document(kPayloadKeys, [&](int field) {
    switch (field) {
      case kTitle:
      case kMessage:
      case kState:
        return d.SkipText();
      case kOrgId:
        return d.Int64(orgID);
      case kGroupLabels:
      case kCommonLabels:
      case kCommonAnnotations:
        return d.SkipStringMap();
      case kAlerts:
        return d.List(records, [&](model::AlertData& r) {
          ++alerts;
          decodeRecord(d, r);
        });
    }
  });
  if (err) return *err;

  const std::string prefix = fmt::format("unified.{}.", orgID);
  if (charge && !charge->Refused()) {
    // The identifiers and the broken value strings, before they are made.
    uint64_t more = 0;
    for (const model::AlertData& r : records) {
      more += json::MemoryCharge::GrowthBytes(r.Id, prefix.size() + r.Id.size());
      if (r.RawData.find(kJoin) != std::string::npos) {
        // One byte more for every join, and a join takes four.
        more += json::MemoryCharge::TextBytes(r.RawData.size() + r.RawData.size() / kJoin.size());
      }
    }
    charge->Add(more);
  }
  if (charge && charge->Refused()) {
    return charge->Refusal(json::CountOf(alerts, "alert", "alerts"));
  }
  for (model::AlertData& r : records) {
    r.Id.insert(0, prefix);
    if (r.RawData.find(kJoin) != std::string::npos) r.RawData = breakValueString(r.RawData);
  }
  return records;
}

}  // namespace zelkova::server::v1
