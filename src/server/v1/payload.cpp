#include "server/v1/payload.h"

#include <fmt/format.h>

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
  if (status == "firing") return "alerting";
  if (status == "resolved") return "ok";
  return std::string(status);
}

std::string breakValueString(std::string_view valueString) {
  constexpr std::string_view kJoin = "], [", kBreak = "],\r\n[";
  std::string out;
  out.reserve(valueString.size());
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

}  // namespace zelkova::server::v1
