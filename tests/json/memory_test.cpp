// A text the decoder keeps costs one allocation, its own buffer, when it holds nothing to
// unescape: the bytes go from the body straight into it, with or without a memory charge. Every
// allocation of this test binary is counted, so it is a binary of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "json/json.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zelkova::json {
namespace {

constexpr Keys kKeys{"text", "map"};

// The allocations of decoding `body` into a text (key "text") and a map's value under "summary"
// (key "map"), the records made before counting starts.
std::size_t allocationsOf(std::string_view body, bool charged, std::string& text,
                          std::string& summary) {
  MemoryBudget budget(std::size_t{1} << 20);
  MemoryLease lease(&budget);
  std::optional<MemoryCharge> charge;
  if (charged) charge.emplace(lease);
  Decoder d(body, charge ? &*charge : nullptr);
  allocations.store(0);
  counting.store(true);
  const Status err = d.Document(kKeys, [&](int i) {
    if (i == 0) {
      d.Text(text);
    } else {
      d.StringMapValue("summary", summary);
    }
  });
  counting.store(false);
  EXPECT_FALSE(err) << err->message();
  return allocations.load();
}

TEST(DecoderMemoryTest, AKeptTextCostsItsOwnBufferAlone) {
  struct Case {
    const char* name;
    std::string_view body;
    std::size_t allocations;
    std::string_view text;
    std::string_view summary;
  };
  const Case cases[] = {
      {"short texts stay in the strings", R"({"text":"fifteen bytes..","map":{"summary":"short"}})",
       0, "fifteen bytes..", "short"},
      {"a long text", R"({"text":"a text of some forty bytes, past the string"})", 1,
       "a text of some forty bytes, past the string", ""},
      {"valid UTF-8",
       "{\"text\":\"Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln, wo die Sonne scheint\"}",
       1,
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln, wo die Sonne scheint",
       ""},
      {"a map's value",
       R"({"map":{"alertname":"High CPU","summary":"CPU load is above 90% on host1"}})", 1, "",
       "CPU load is above 90% on host1"},
      {"both",
       R"({"text":"http://localhost:3000/d/abc?viewPanel=2",)"
       R"("map":{"summary":"CPU load is above 90% on host1"}})",
       2, "http://localhost:3000/d/abc?viewPanel=2", "CPU load is above 90% on host1"},
  };
  for (const Case& c : cases) {
    for (const bool charged : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (charged ? ", charged" : ""));
      std::string text, summary;
      EXPECT_EQ(allocationsOf(c.body, charged, text, summary), c.allocations);
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(summary, c.summary);
    }
  }
}

}  // namespace
}  // namespace zelkova::json
