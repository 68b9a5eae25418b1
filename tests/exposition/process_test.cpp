#include "exposition/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "exposition/text_format.h"

namespace zelkova::exposition {
namespace {

TEST(ProcessTest, ParsesStatWithAnAwkwardCommandName) {
  // A command name may hold blanks and parentheses; fields count from the last ')'.
  const std::string text =
      "4242 (we(i) rd) name) S 1 4242 4242 0 -1 4194560 1234 0 0 0 250 75 0 0 20 0 7 0 "
      "98765 123456789 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  std::optional<ProcStat> stat = ParseProcStat(text);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->utimeTicks, 250u);
  EXPECT_EQ(stat->stimeTicks, 75u);
  EXPECT_EQ(stat->numThreads, 7);
  EXPECT_EQ(stat->startTimeTicks, 98765u);
  EXPECT_EQ(stat->vsizeBytes, 123456789u);
  EXPECT_EQ(stat->rssPages, 2048);
}

TEST(ProcessTest, RejectsTruncatedOrGarbledStat) {
  EXPECT_FALSE(ParseProcStat(""));
  EXPECT_FALSE(ParseProcStat("12 (x) S 1 2 3"));
  EXPECT_FALSE(ParseProcStat("12 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22"));
  EXPECT_FALSE(
      ParseProcStat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 ten 75 0 0 20 0 7 0 98765 123456789 2048 0\n"));
}

bool HasFamily(const std::vector<prometheus::MetricFamily>& fs, const std::string& name) {
  return std::any_of(fs.begin(), fs.end(), [&](const auto& f) { return f.name == name; });
}

double GaugeOf(const std::vector<prometheus::MetricFamily>& fs, const std::string& name) {
  for (const auto& f : fs) {
    if (f.name == name) return f.metric.at(0).gauge.value;
  }
  return -1;
}

TEST(ProcessTest, ReadsThisProcess) {
  const auto families = ProcessCollector().Collect();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(HasFamily(families, name)) << name;
  }
  EXPECT_GT(GaugeOf(families, "process_resident_memory_bytes"), 0);
  EXPECT_GE(GaugeOf(families, "process_virtual_memory_bytes"),
            GaugeOf(families, "process_resident_memory_bytes"));
  EXPECT_GE(GaugeOf(families, "process_open_fds"), 3);  // at least the three standard streams
  EXPECT_GE(GaugeOf(families, "process_max_fds"), GaugeOf(families, "process_open_fds"));
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(GaugeOf(families, "process_start_time_seconds"), now + 1);
  EXPECT_GT(GaugeOf(families, "process_start_time_seconds"), now - 3600);

  const int before = static_cast<int>(GaugeOf(families, "process_open_fds"));
  const int fd = ::dup(1);
  EXPECT_EQ(GaugeOf(ProcessCollector().Collect(), "process_open_fds"), before + 1);
  ::close(fd);
}

TEST(ProcessTest, CountsThreadsAndTheHeap) {
  const auto families = RuntimeCollector().Collect();
  EXPECT_GE(GaugeOf(families, "process_threads"), 1);
  if (!HasAllocatorFigures()) return;
  for (const char* name : {"glibc_malloc_heap_bytes", "glibc_malloc_mmap_bytes",
                           "glibc_malloc_in_use_bytes", "glibc_malloc_free_bytes"}) {
    EXPECT_TRUE(HasFamily(families, name)) << name;
  }
}

}  // namespace
}  // namespace zelkova::exposition
