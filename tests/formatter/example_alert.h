#pragma once

// Alert records shared by the formatter tests and benchmarks.

#include <string>

#include "model/alert.h"

namespace zelkova::testing {

// A CPU alert on one host with two tags, rendered with 3 decimals.
inline model::AlertData CpuLoadAlert() {
  model::AlertData alert;
  alert.Id = "42";
  alert.State = "alerting";
  alert.RuleName = "CPU load";
  alert.Message = "High CPU";
  alert.EvalMatches = {{93.456789, "host1", {}}};
  alert.Tags = {{"team", "ops"}, {"env", "prod"}};
  return alert;
}

inline constexpr const char* kCpuLoadHtml =
    "\xF0\x9F\x92\x94 <b>ALERT</b><p>Rule: <a href=\"\">CPU load</a> | High CPU</p>"
    "<ul><li><b>host1</b>: 93.457</li></ul>"
    "<p>Tags:</p><ul><li><b>env</b>: prod</li><li><b>team</b>: ops</li></ul>";
inline constexpr const char* kCpuLoadText =
    "\xF0\x9F\x92\x94 ALERT Rule: CPU load | High CPU host1: 93.457 Tags: env: prodteam: ops";

// A large record: 50 tags and 20 matches, a Grafana-style link and a message.
inline model::AlertData LargeAlert() {
  model::AlertData alert;
  alert.Id = "large";
  alert.State = "alerting";
  alert.RuleURL =
      "https://grafana.example.com/d/abc123/node-overview?orgId=1&viewPanel=4&from=now-1h";
  alert.RuleName = "Disk usage above threshold";
  alert.Message = "Free space on one or more volumes is below 10% for the last 15 minutes";
  for (int i = 0; i < 20; ++i) {
    alert.EvalMatches.push_back({95.0 + i * 0.123456789,
                                 "node" + std::to_string(i) + ".example.com:/var/lib",
                                 {{"instance", "node" + std::to_string(i)}}});
  }
  for (int i = 0; i < 50; ++i) {
    alert.Tags["label_" + std::to_string(i)] = "value for label number " + std::to_string(i);
  }
  return alert;
}

}  // namespace zelkova::testing
