#include "exposition/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "exposition/desc.h"

// Under a sanitizer that replaces malloc, glibc's mallinfo2 would set up glibc's own arenas
// behind the sanitizer's back (and abort at thread exit); the allocator figures are left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_MALLINFO 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZEL_MALLINFO 0
#endif
#endif
#ifndef ZEL_MALLINFO
#define ZEL_MALLINFO 1
#endif

namespace zelkova::exposition {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Reads a small /proc file whole; /proc files report no size, so read until the end.
std::optional<std::string> readProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// The boot time in seconds since the epoch, from the "btime" line of /proc/stat.
std::optional<std::uint64_t> bootTime() {
  std::optional<std::string> text = readProcFile("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("btime ")) {
      std::uint64_t value = 0;
      if (parseNumber(line.substr(6), value)) return value;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    int fd = 0;
    std::string_view name(entry->d_name);
    if (!parseNumber(name, fd) || fd == own) continue;  // ".", ".." and the listing itself
    ++count;
  }
  ::closedir(dir);
  return count;
}

void addGauge(std::vector<MetricFamily>& out, const Desc& desc, double value) {
  auto& family = out.emplace_back(NewFamily(desc, MetricType::Gauge));
  family.metric.push_back(NewConstMetric(desc, MetricType::Gauge, value));
}

const Desc cpuSeconds{
    "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}};
const Desc residentMemory{"process_resident_memory_bytes", "Resident memory size in bytes.", {}};
const Desc virtualMemory{"process_virtual_memory_bytes", "Virtual memory size in bytes.", {}};
const Desc openFdsDesc{"process_open_fds", "Number of open file descriptors.", {}};
const Desc maxFdsDesc{"process_max_fds", "Maximum number of open file descriptors.", {}};
const Desc startTime{
    "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {}};
const Desc threadsDesc{"process_threads", "Number of OS threads in the process.", {}};
#if ZEL_MALLINFO
const Desc heapBytes{"glibc_malloc_heap_bytes",
                     "Bytes the allocator holds from the system outside mmapped chunks.",
                     {}};
const Desc mmapBytes{"glibc_malloc_mmap_bytes", "Bytes in chunks the allocator mmapped.", {}};
const Desc inUseBytes{
    "glibc_malloc_in_use_bytes", "Bytes in allocated chunks, mmapped ones included.", {}};
const Desc freeBytes{"glibc_malloc_free_bytes", "Bytes in free chunks the allocator keeps.", {}};
#endif

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the name ends at the last parenthesis.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;  // fields[0] is field 3 of proc(5), the state
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  auto field = [&](int number) { return fields[static_cast<std::size_t>(number - 3)]; };
  if (fields.size() < 22) return std::nullopt;
  ProcStat stat;
  if (!parseNumber(field(14), stat.utimeTicks) || !parseNumber(field(15), stat.stimeTicks) ||
      !parseNumber(field(20), stat.numThreads) || !parseNumber(field(22), stat.startTimeTicks) ||
      !parseNumber(field(23), stat.vsizeBytes) || !parseNumber(field(24), stat.rssPages)) {
    return std::nullopt;
  }
  return stat;
}

std::vector<MetricFamily> ProcessCollector::Collect() const {
  static const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const std::optional<std::uint64_t> boot = bootTime();

  std::vector<MetricFamily> out;
  if (std::optional<std::string> text = readProcFile("/proc/self/stat")) {
    if (std::optional<ProcStat> stat = ParseProcStat(*text)) {
      auto& cpu = out.emplace_back(NewFamily(cpuSeconds, MetricType::Counter));
      cpu.metric.push_back(NewConstMetric(
          cpuSeconds, MetricType::Counter,
          static_cast<double>(stat->utimeTicks + stat->stimeTicks) / ticksPerSecond));
      addGauge(out, residentMemory,
               static_cast<double>(stat->rssPages) * static_cast<double>(::getpagesize()));
      addGauge(out, virtualMemory, static_cast<double>(stat->vsizeBytes));
      if (boot) {
        addGauge(out, startTime,
                 static_cast<double>(*boot) +
                     static_cast<double>(stat->startTimeTicks) / ticksPerSecond);
      }
    }
  }
  if (std::optional<std::int64_t> fds = openFds()) {
    addGauge(out, openFdsDesc, static_cast<double>(*fds));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    addGauge(out, maxFdsDesc, static_cast<double>(limit.rlim_cur));
  }
  return out;
}

bool HasAllocatorFigures() { return ZEL_MALLINFO != 0; }

std::vector<MetricFamily> RuntimeCollector::Collect() const {
  std::vector<MetricFamily> out;
  if (std::optional<std::string> text = readProcFile("/proc/self/stat")) {
    if (std::optional<ProcStat> stat = ParseProcStat(*text)) {
      addGauge(out, threadsDesc, static_cast<double>(stat->numThreads));
    }
  }
#if ZEL_MALLINFO
  // Walks the allocator's arenas and free lists under their locks: microseconds for a heap of
  // this size (see the scrape benchmark).
  const struct mallinfo2 info = ::mallinfo2();
  addGauge(out, heapBytes, static_cast<double>(info.arena));
  addGauge(out, mmapBytes, static_cast<double>(info.hblkhd));
  addGauge(out, inUseBytes, static_cast<double>(info.uordblks + info.hblkhd));
  addGauge(out, freeBytes, static_cast<double>(info.fordblks));
#endif
  return out;
}

}  // namespace zelkova::exposition
