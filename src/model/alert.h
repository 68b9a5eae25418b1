#pragma once

// The alert record every webhook payload is translated into. Everything downstream of the
// payload handlers (metrics, forwarder, rendering) sees only these records.

#include <map>
#include <string>
#include <vector>

namespace zelkova::model {

// One evaluated series that matched.
struct EvalMatch {
  double Value = 0;
  std::string Metric;
  std::map<std::string, std::string> Tags;  // carried along, never rendered

  bool operator==(const EvalMatch&) const = default;
};

// One alert notification. Every text is valid UTF-8 (the decoders replace invalid bytes).
struct AlertData {
  std::string Id;     // identity across notifications; the forwarder's key
  std::string State;  // "alerting", "ok" (resolved), "no_data" or any other text as given
  std::string RuleURL;
  std::string RuleName;
  std::string Message;
  std::string RawData;  // preformatted values; always empty for legacy payloads
  std::map<std::string, std::string> Tags;
  std::vector<EvalMatch> EvalMatches;  // always empty for unified payloads

  bool operator==(const AlertData&) const = default;
};

// A chat message as its plain-text body and its HTML body.
struct FormattedMessage {
  std::string TextBody;
  std::string HtmlBody;

  bool operator==(const FormattedMessage&) const = default;
};

}  // namespace zelkova::model
