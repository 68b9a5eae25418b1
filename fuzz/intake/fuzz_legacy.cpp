// The legacy body decoder: never crashes, yields one valid UTF-8 record, and agrees with
// Boost.JSON on what is JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "server/v0/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkova;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto payload = server::v0::getAlertPayloadFromRequestBody(body);
  fuzz::CheckSyntaxAgreesWithBoost(body, payload.status());
  if (!payload.ok()) {
    fuzz::CheckErrorText(payload.error());
    return 0;
  }
  model::AlertData copied = payload->ToForwarderData();
  model::AlertData r = std::move(*payload).ToForwarderData();
  if (!(copied == r)) fuzz::Fail("the two translations differ");
  auto check = [](const std::string& s) {
    if (!fuzz::ValidUtf8(s)) fuzz::Fail("record text is not UTF-8:", s);
  };
  for (const auto* s : {&r.Id, &r.State, &r.RuleURL, &r.RuleName, &r.Message}) check(*s);
  for (const auto& [k, v] : r.Tags) check(k), check(v);
  for (const auto& m : r.EvalMatches) {
    check(m.Metric);
    for (const auto& [k, v] : m.Tags) check(k), check(v);
  }
  if (!r.RawData.empty()) fuzz::Fail("raw data from a legacy body");
  return 0;
}
