#pragma once

// The process's own statistics from /proc (process_* families, as Prometheus clients name them),
// and run-time figures: threads and the C library allocator's heap.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zelkova::exposition {

// The fields of /proc/<pid>/stat that the collectors read.
struct ProcStat {
  std::uint64_t utimeTicks = 0;
  std::uint64_t stimeTicks = 0;
  std::int64_t numThreads = 0;
  std::uint64_t startTimeTicks = 0;  // after boot
  std::uint64_t vsizeBytes = 0;
  std::int64_t rssPages = 0;
};

// Parses the text of /proc/<pid>/stat; the command name may hold blanks and parentheses.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds. A figure that cannot be read is
// left out of the scrape.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// process_threads and, from mallinfo2, the allocator's heap: glibc_malloc_heap_bytes,
// glibc_malloc_mmap_bytes, glibc_malloc_in_use_bytes, glibc_malloc_free_bytes. The allocator
// figures are left out when a sanitizer has replaced malloc.
class RuntimeCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// False in sanitizer builds, where glibc's allocator is not the one in use.
bool HasAllocatorFigures();

}  // namespace zelkova::exposition
