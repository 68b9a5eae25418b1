#include "log/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace zelkova::log {
namespace {

using Clock = std::chrono::steady_clock;

// What the queues hold at most, counting the bytes their writer is still writing: plenty for
// bursts, and a bound on the memory that a standard error or output that nobody reads can take.
// A line or payload larger than its bound is taken all the same when its queue is empty, so a
// webhook body of 32 MiB is still printed whole; then the queue holds just that one.
constexpr size_t kLineBound = size_t{1} << 20;
constexpr size_t kPayloadBound = size_t{16} << 20;

// How long the end of the process waits for what is still queued (and a fatal exit for its own
// line): plenty for a reader that reads, and short enough that a stalled one cannot hold the exit.
constexpr std::chrono::milliseconds kExitWait{1000};

// Bytes for one descriptor: a line (or the notices before it), or a payload with its line feed.
struct Entry {
  int fd;
  std::string bytes;
};

// One queue and the writer thread that drains it.
struct Queue {
  explicit Queue(size_t bound) : bound(bound) {}
  size_t bound;
  std::vector<Entry> entries;
  size_t pending = 0;    // bytes queued or being written
  uint64_t queued = 0;   // entries ever queued
  uint64_t written = 0;  // entries ever written (or given up on when their descriptor failed)
  uint64_t dropped = 0;  // lines or payloads dropped since the last notice
  bool writerStarted = false;
  bool writerSleeping = false;  // the writer waits on `wake`; the next entry wakes it
  std::condition_variable wake;
  // The writer's own, without the lock: the entries it writes, and their buffers for writev.
  std::vector<Entry> batch;
  std::vector<iovec> iov;
};

struct State {
  std::mutex mu;  // guards everything here; held only to take or hand over a queue's entries
  Queue lines{kLineBound};
  Queue payloads{kPayloadBound};
  int fd = 2;  // where lines go
  std::condition_variable drained;
  int drainWaiters = 0;  // threads that wait on `drained`
  bool closed = false;   // a fatal exit is under way: nothing more is taken
};

// The orderly end (main returns, or exit is called): what is queued is still written, and waited
// for a second at most.
void flushAtExit() { Flush(kExitWait); }

// A forked child has no writer threads, only the forking one: it starts with empty queues (what
// is queued is the parent's to write) and starts writers of its own when it logs. The lock is held
// across the fork, so that the child's copy is not taken in the middle of a change.
void lockForFork();
void unlockAfterFork();
void resetInChild();

// Never destroyed: writer threads may still use it while the process ends.
State& state() {
  static State& s = *[] {
    auto* s = new State;
    ::pthread_atfork(lockForFork, unlockAfterFork, resetInChild);
    std::atexit(flushAtExit);
    return s;
  }();
  return s;
}

void lockForFork() { state().mu.lock(); }
void unlockAfterFork() { state().mu.unlock(); }
void resetInChild() {
  State& s = state();
  const int fd = s.fd;
  // The old state's lock is held and its writers are gone (their condition variables may still
  // count them, so they are left as they are); what it holds is freed, and a new one takes its
  // place.
  for (Queue* q : {&s.lines, &s.payloads}) {
    std::vector<Entry>().swap(q->entries);
    std::vector<Entry>().swap(q->batch);
    std::vector<iovec>().swap(q->iov);
  }
  new (&s) State;
  s.fd = fd;
}

size_t formatStamp(long long unixSeconds, char (&stamp)[32]) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
}

// The stamp of the current second, formatted once per second in each thread: converting to local
// time takes a lock that every logging thread shares.
std::string_view currentStamp() {
  struct Cache {
    long long second = -1;
    char text[32] = {};
    size_t size = 0;
  };
  thread_local Cache cache;
  const long long now = static_cast<long long>(std::time(nullptr));
  if (now != cache.second) {
    cache.size = formatStamp(now, cache.text);
    cache.second = now;
  }
  return std::string_view(cache.text, cache.size);
}

constexpr char kHex[] = "0123456789abcdef";

// Well-formed, but invisible and able to break a line or reorder what a terminal shows: the C1
// controls (NEL among them), the line and paragraph separators, and the bidirectional embeddings,
// overrides and isolates.
bool isEscapedCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void appendByteEscape(std::string& line, unsigned char c) {
  line.append("\\x");
  line.push_back(kHex[c >> 4]);
  line.push_back(kHex[c & 0xf]);
}

// Control characters and bytes that are not UTF-8 are written as escapes, so that text from outside
// (a room, an alert's fingerprint, a homeserver's error) can neither start a line of its own nor
// drive a terminal, and the log stays well-formed UTF-8.
void appendEscaped(std::string& line, std::string_view text) {
  size_t plain = 0;  // the first byte not yet appended
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    size_t n = 1;
    char32_t cp = c;
    if (c >= 0x80) {
      n = Utf8SequenceLength(text.substr(i));
      if (n > 0) {
        cp = Utf8CodePoint(text.substr(i), n);
        if (!isEscapedCodePoint(cp)) {
          i += n;
          continue;
        }
      }
    }
    line.append(text.substr(plain, i - plain));
    if (n == 0) {
      // Not part of any well-formed sequence: this byte alone is escaped, and the next one is
      // looked at afresh.
      appendByteEscape(line, c);
      n = 1;
    } else if (cp >= 0x80) {
      line.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) line.push_back(kHex[(cp >> shift) & 0xf]);
    } else {
      switch (c) {
        case '\n':
          line.append("\\n");
          break;
        case '\r':
          line.append("\\r");
          break;
        case '\t':
          line.append("\\t");
          break;
        default:
          appendByteEscape(line, c);
      }
    }
    i += n;
    plain = i;
  }
  line.append(text.substr(plain));
}

std::string assembleLine(std::string_view stamp, std::string_view message) {
  // One line feed at the end of the message is the end of the line ("server error: %+s\n"), not a
  // part of it; the line feed is always added once.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line.append(stamp);
  appendEscaped(line, message);
  line.push_back('\n');
  return line;
}

// The lines that tell of what was dropped since the last ones, for the next line to follow; empty
// when nothing was.
std::string dropNotices(const State& s, std::string_view stamp) {
  std::string notices;
  const auto add = [&](uint64_t dropped, const char* one, const char* many, const char* stream) {
    if (dropped == 0) return;
    notices.append(stamp);
    notices.append(fmt::format("log: {} dropped: {} is not being read\n",
                               CountOf(dropped, one, many), stream));
  };
  add(s.lines.dropped, "line", "lines", "standard error");
  add(s.payloads.dropped, "payload", "payloads", "standard output");
  return notices;
}

bool fits(const Queue& q, size_t size) { return q.pending == 0 || q.pending + size <= q.bound; }

// Writes the buffers whole, with as few calls as it can; false when the descriptor fails. A
// descriptor that another holder made non-blocking is waited for.
bool writeAll(int fd, std::vector<iovec>& iov) {
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return false;  // nowhere left to report a failing log
    }
    if (n == 0) return false;
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Writes a batch in order, every run of entries for one descriptor at once. Returns its bytes.
size_t writeBatch(const std::vector<Entry>& batch, std::vector<iovec>& iov) {
  size_t total = 0;
  for (size_t i = 0; i < batch.size();) {
    const int fd = batch[i].fd;
    iov.clear();
    for (; i < batch.size() && batch[i].fd == fd; ++i) {
      total += batch[i].bytes.size();
      if (batch[i].bytes.empty()) continue;
      iov.push_back({const_cast<char*>(batch[i].bytes.data()), batch[i].bytes.size()});
    }
    (void)writeAll(fd, iov);  // a failing descriptor loses its run, the next one still gets its own
  }
  return total;
}

// The writer: sleeps until entries are queued, takes them all at once and writes them.
void drain(Queue& q) {
  State& s = state();
  std::unique_lock lock(s.mu);
  for (;;) {
    while (q.entries.empty()) {
      q.writerSleeping = true;
      q.wake.wait(lock);
    }
    q.writerSleeping = false;
    q.batch.swap(q.entries);  // hands back the previous batch's capacity
    lock.unlock();
    const size_t bytes = writeBatch(q.batch, q.iov);
    const size_t count = q.batch.size();
    q.batch.clear();
    lock.lock();
    q.pending -= bytes;
    q.written += count;
    if (s.drainWaiters > 0) s.drained.notify_all();
  }
}

// Starts the writer with every signal blocked, whichever thread logs first: signals are for the
// threads that wait for them (SIGINT for the listener's sigwait), never for a writer. False when
// no thread could be started; the entries stay queued for the next try.
bool startWriter(Queue& q) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = ::pthread_create(
                           &thread, &attr,
                           [](void* queue) -> void* {
                             drain(*static_cast<Queue*>(queue));
                             return nullptr;
                           },
                           &q) == 0;
  ::pthread_attr_destroy(&attr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    std::lock_guard lock(state().mu);
    q.writerStarted = false;
  }
  return started;
}

// Appends an entry; the caller holds the lock. Returns whether the writer is to be woken, and
// whether it is to be started.
std::pair<bool, bool> append(Queue& q, Entry entry) {
  q.pending += entry.bytes.size();
  ++q.queued;
  q.entries.push_back(std::move(entry));
  return {std::exchange(q.writerSleeping, false), !std::exchange(q.writerStarted, true)};
}

// Wakes or starts the writer, without the lock.
void kick(Queue& q, std::pair<bool, bool> what) {
  if (what.first) q.wake.notify_one();
  if (what.second) startWriter(q);
}

void queueLine(std::string line, std::string_view stamp) {
  State& s = state();
  Queue& q = s.lines;
  std::pair<bool, bool> what;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    std::string notices;
    if (q.dropped > 0 || s.payloads.dropped > 0) notices = dropNotices(s, stamp);
    if (!fits(q, notices.size() + line.size())) {
      ++q.dropped;  // the notices wait for the next line that gets through
      return;
    }
    if (!notices.empty()) {
      // The notices and their line go in as one entry, so that no other line comes between.
      notices.append(line);
      line = std::move(notices);
      q.dropped = 0;
      s.payloads.dropped = 0;
    }
    what = append(q, Entry{s.fd, std::move(line)});
  }
  kick(q, what);
}

}  // namespace

std::string FormatLine(long long unixSeconds, std::string_view message) {
  char stamp[32];
  size_t n = formatStamp(unixSeconds, stamp);
  return assembleLine(std::string_view(stamp, n), message);
}

void Print(std::string_view message) {
  const std::string_view stamp = currentStamp();
  queueLine(assembleLine(stamp, message), stamp);
}

void Payload(std::string_view body) {
  State& s = state();
  Queue& q = s.payloads;
  const size_t size = body.size() + 1;
  {
    // A body that would be dropped is not copied first.
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    if (!fits(q, size)) {
      ++q.dropped;
      return;
    }
  }
  std::string bytes;
  bytes.reserve(size);
  bytes.append(body);
  bytes.push_back('\n');
  std::pair<bool, bool> what;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    if (!fits(q, size)) {
      ++q.dropped;
      return;
    }
    what = append(q, Entry{1, std::move(bytes)});
  }
  kick(q, what);
}

void Fatal(std::string_view message) {
  const std::string_view stamp = currentStamp();
  std::string line = assembleLine(stamp, message);
  const auto deadline = Clock::now() + kExitWait;
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.closed) {
    // Another thread's fatal exit is under way, and its line is the last.
    lock.unlock();
    for (;;) ::pause();
  }
  s.closed = true;
  // The fatal line is taken whatever the queue holds.
  std::string notices = dropNotices(s, stamp);
  notices.append(line);
  const auto what = append(s.lines, Entry{s.fd, std::move(notices)});
  const uint64_t lines = s.lines.queued, payloads = s.payloads.queued;
  const bool startPayloads =
      s.payloads.written < payloads && !std::exchange(s.payloads.writerStarted, true);
  lock.unlock();
  if (what.first) s.lines.wake.notify_one();
  if (what.second && !startWriter(s.lines)) {
    // No thread to write the log: this one writes it, and may wait on it.
    lock.lock();
    std::vector<Entry> batch;
    batch.swap(s.lines.entries);
    lock.unlock();
    std::vector<iovec> iov;
    writeBatch(batch, iov);
    ::_exit(1);
  }
  if (startPayloads) startWriter(s.payloads);
  lock.lock();
  ++s.drainWaiters;
  s.drained.wait_until(lock, deadline,
                       [&] { return s.lines.written >= lines && s.payloads.written >= payloads; });
  ::_exit(1);
}

bool Flush(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  State& s = state();
  std::unique_lock lock(s.mu);
  const uint64_t lines = s.lines.queued, payloads = s.payloads.queued;
  ++s.drainWaiters;
  const bool done = s.drained.wait_until(
      lock, deadline, [&] { return s.lines.written >= lines && s.payloads.written >= payloads; });
  --s.drainWaiters;
  return done;
}

int SetOutputFd(int fd) {
  State& s = state();
  std::unique_lock lock(s.mu);
  const int previous = std::exchange(s.fd, fd);
  const uint64_t lines = s.lines.queued;
  ++s.drainWaiters;
  s.drained.wait(lock, [&] { return s.lines.written >= lines; });
  --s.drainWaiters;
  return previous;
}

}  // namespace zelkova::log
