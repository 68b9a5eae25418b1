// Rendering holds no more memory than one message of the size limit takes, however large the
// record: nothing is rendered whole and cut afterwards. Every allocation of this test binary is
// counted, so it is a binary of its own.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "formatter/formatter.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void counted(void* p) {
  const std::size_t live = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(std::max<std::size_t>(size, 1));
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}

// The pointer came from malloc in the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace zelkova::formatter {
namespace {

// Heap held at most while `render` runs, beyond what was held before.
template <class F>
std::size_t peakDuring(F&& render) {
  const std::size_t before = liveBytes.load();
  peakBytes.store(before);
  render();
  return peakBytes.load() - before;
}

// Two bodies of the limit, a rounded value and a little besides.
constexpr std::size_t kBound = 4 * kMaxBodyBytes;

TEST(RenderingMemoryTest, StaysWithinTheLimitForAnyRecord) {
  struct Case {
    const char* name;
    model::AlertData alert;
    std::int64_t rounding = 3;
  };
  Case matches{"250,000 matches of 1e308", {}};
  matches.alert.EvalMatches.assign(250000, {1e308, "", {}});
  Case decimals{"1,000 matches with 65,536 decimals", {}, 65536};
  decimals.alert.EvalMatches.assign(1000, {1e308, "m", {}});
  Case raw{"32 MiB of raw data in one line", {}};
  raw.alert.RawData.assign(32 << 20, 'x');
  Case lines{"32 MiB of raw data in lines", {}};
  for (int i = 0; i < (1 << 20); ++i) lines.alert.RawData += "line of 32 bytes of raw data ..\n";
  Case message{"32 MiB of message", {}};
  message.alert.Message.assign(32 << 20, '&');
  Case tags{"100,000 tags", {}};
  for (int i = 0; i < 100000; ++i) tags.alert.Tags["tag " + std::to_string(i)] = "value";

  for (Case* c : {&matches, &decimals, &raw, &lines, &message, &tags}) {
    c->alert.State = "alerting";
    model::FormattedMessage got;
    const std::size_t peak = peakDuring([&] { got = GenerateMessage(c->alert, c->rounding); });
    EXPECT_LE(BodySize(got), kMaxBodyBytes) << c->name;
    EXPECT_LE(peak, kBound) << c->name;
  }
}

TEST(RenderingMemoryTest, ReplyStaysWithinTheLimitForAnyQuote) {
  model::AlertData resolved;
  resolved.State = "ok";
  std::string quote = "<pre><code>";
  for (int i = 0; i < (1 << 20); ++i) quote += "line of 32 bytes of raw data ..\n";
  quote += "</code></pre>";
  model::FormattedMessage got;
  const std::size_t peak = peakDuring([&] { got = GenerateReply(quote, resolved); });
  EXPECT_LE(BodySize(got), kMaxBodyBytes);
  EXPECT_LE(peak, kBound);
}

}  // namespace
}  // namespace zelkova::formatter
