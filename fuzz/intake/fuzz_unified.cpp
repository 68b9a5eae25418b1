// The unified body decoder: never crashes, yields valid UTF-8 records, and agrees with Boost.JSON
// on what is JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "server/v1/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkova;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto payload = server::v1::getAlertPayloadFromRequestBody(body);
  fuzz::CheckSyntaxAgreesWithBoost(body, payload.status());
  if (!payload.ok()) {
    fuzz::CheckErrorText(payload.error());
    return 0;
  }
  auto copied = payload->ToForwarderData();
  auto records = std::move(*payload).ToForwarderData();
  if (copied != records) fuzz::Fail("the two translations differ");
  for (const auto& r : records) {
    for (const auto* s : {&r.Id, &r.State, &r.RuleURL, &r.RuleName, &r.Message, &r.RawData}) {
      if (!fuzz::ValidUtf8(*s)) fuzz::Fail("record text is not UTF-8:", *s);
    }
    if (!r.Id.starts_with("unified.")) fuzz::Fail("identifier:", r.Id);
    if (!r.Tags.empty() || !r.EvalMatches.empty()) fuzz::Fail("tags or matches carried over");
  }
  return 0;
}
