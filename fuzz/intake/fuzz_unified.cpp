// The unified body decoders: the one the webhook runs (getRecordsFromRequestBody, straight into
// the records) and the one that keeps the whole payload (getAlertPayloadFromRequestBody, then
// ToForwarderData) give the same records or the same error, of the same kind, for every body.
// Neither crashes, the records hold valid UTF-8, and both agree with Boost.JSON on what is JSON.
// The webhook's decoder runs as the server runs it, with the request's memory lease holding the
// body: on an ample budget it gives what it gives without a lease; on a tight one, either that or
// the refusal of a body too large for the limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "fuzz_support.h"
#include "server/v1/payload.h"

namespace {

using namespace zelkova;
using Records = Result<std::vector<model::AlertData>>;

bool same(const Records& a, const Records& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

std::string describe(const Records& r) {
  if (!r.ok()) return "error: " + r.error().message();
  return "records: " + std::to_string(r->size());
}

void checkSame(const char* what, const Records& want, const Records& got) {
  if (!same(want, got)) fuzz::Fail(what, describe(want) + " / " + describe(got));
}

// getRecordsFromRequestBody with a lease on a budget of `limit` that already holds the body.
Records withLease(std::string_view body, std::uint64_t limit) {
  MemoryBudget budget(limit);
  MemoryLease lease(&budget);
  if (!lease.Grow(body.size())) fuzz::Fail("the budget cannot hold the body");
  return server::v1::getRecordsFromRequestBody(body, &lease);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto payload = server::v1::getAlertPayloadFromRequestBody(body);
  fuzz::CheckSyntaxAgreesWithBoost(body, payload.status());
  Records translated = payload.ok() ? Records(payload->ToForwarderData()) : payload.error();
  if (payload.ok()) {
    auto moved = std::move(*payload).ToForwarderData();
    if (*translated != moved) fuzz::Fail("the two translations differ");
  }

  const Records records = server::v1::getRecordsFromRequestBody(body, nullptr);
  checkSame("the two decoders differ:", translated, records);
  checkSame("an ample lease changes the records:", records, withLease(body, uint64_t{1} << 40));

  // A record takes some 500 bytes and a text past 15 bytes its length more: four and sixteen
  // times the body are each ample for some bodies and too little for others.
  for (uint64_t times : {4, 16}) {
    const Records tight = withLease(body, times * size + 64);
    if (same(records, tight)) continue;
    // Only a body that decodes (or holds a wrong type, which the refusal is reported before) may
    // be refused, and alone on its budget it is too large, never overloaded.
    if (tight.ok() || tight.error().kind() != ErrorKind::TooLarge ||
        !tight.error().message().starts_with("webhook holds ") ||
        (!records.ok() && !records.error().message().starts_with("json: wrong type for "))) {
      fuzz::Fail("a tight lease gives something else:",
                 describe(records) + " / " + describe(tight));
    }
  }

  if (!records.ok()) {
    fuzz::CheckErrorText(records.error());
    return 0;
  }
  for (const auto& r : *records) {
    for (const auto* s : {&r.Id, &r.State, &r.RuleURL, &r.RuleName, &r.Message, &r.RawData}) {
      if (!fuzz::ValidUtf8(*s)) fuzz::Fail("record text is not UTF-8:", *s);
    }
    if (!r.Id.starts_with("unified.")) fuzz::Fail("identifier:", r.Id);
    if (!r.Tags.empty() || !r.EvalMatches.empty()) fuzz::Fail("tags or matches carried over");
  }
  return 0;
}
