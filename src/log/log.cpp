#include "log/log.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>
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

// How long a writer waits, once it has something to write, before it takes what is queued, when
// lines come steadily (see steady): the lines of many webhooks then go out in one call, and a
// writer that sleeps is woken once for them all. No line waits longer than this and its own write.
constexpr std::chrono::milliseconds kGather{1};

// How many times in a row a writer must find lines within a moment of its last write before it
// waits for more: a few lines that come together after a quiet spell (a server starting, a webhook
// now and then) are written at once, as soon as they are logged.
constexpr int kSteady = 32;

// What an entry asks of its writer.
enum class Kind : uint8_t {
  Bytes,  // write them
  SetFd,  // write the lines after this one to `fd`
  Last,   // write them, the fatal line, and nothing after them
};

// One entry of a queue, its bytes right behind it in the same allocation: a line (or the notices
// before it and the line), or a payload with its line feed.
struct Node {
  Node* next = nullptr;  // queued: the entry queued before it; taken: the one after it
  size_t size = 0;       // of the bytes
  int fd = -1;           // for SetFd
  Kind kind = Kind::Bytes;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

Node* newNode(Kind kind, size_t size) {
  auto* node = new (::operator new(sizeof(Node) + size)) Node;
  node->kind = kind;
  node->size = size;
  return node;
}

void freeNodes(Node* node) {
  while (node != nullptr) {
    Node* next = node->next;
    node->~Node();
    ::operator delete(node);
    node = next;
  }
}

// One queue and the writer thread that drains it. The threads that log share no lock: an entry is
// pushed onto `newest` with one compare-and-swap, and the writer takes all of them at once with
// one exchange and reverses them, so it writes them in the order they were pushed (a thread's own
// lines in the order it logged them).
struct Queue {
  Queue(size_t bound, int fd) : bound(bound), fd(fd) {}
  const size_t bound;

  // What the logging threads change, on a cache line of their own.
  alignas(64) std::atomic<Node*> newest{nullptr};
  std::atomic<size_t> pending{0};     // bytes queued or being written
  std::atomic<uint64_t> queued{0};    // entries ever queued
  std::atomic<uint64_t> dropped{0};   // lines or payloads dropped since the last notice
  std::atomic<uint32_t> sleeping{0};  // the writer sleeps, or is about to: the next entry wakes it
  std::atomic<bool> writerStarted{false};

  // What the writer changes.
  alignas(64) std::atomic<uint64_t> written{0};  // entries ever written (or given up on when their
                                                 // descriptor failed, or after the fatal line)
  std::atomic<bool> ended{false};  // the fatal line is written; what follows it is discarded
  int fd;                          // where the entries being taken go
  std::vector<iovec> iov;          // the buffers for writev
  Clock::time_point lastWrite;     // when the last batch was written
  int quickTakes = 0;  // batches in a row found within a moment of the last one's write, to kSteady
};

struct State {
  Queue lines{kLineBound, 2};
  Queue payloads{kPayloadBound, 1};
  std::atomic<bool> closed{false};  // a fatal exit is under way: nothing more is taken
  // The threads that wait for the writers (Flush, SetOutputFd, a fatal exit) wait on `drained`,
  // which a writer signals after a write only when one of them waits.
  std::atomic<int> drainWaiters{0};
  std::mutex mu;  // for `drained`, and guards `fd`
  std::condition_variable drained;
  int fd = 2;  // where lines queued from now on go
};

// The orderly end (main returns, or exit is called): what is queued is still written, and waited
// for a second at most.
void flushAtExit() { Flush(kExitWait); }

// A forked child has no writer threads, only the forking one: it starts with empty queues (what
// is queued is the parent's to write) and starts writers of its own when it logs. The lock is held
// across the fork, so that the child's copy of the descriptor is not taken in the middle of a
// change.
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
  // The old state's lock is held and its writers are gone (their condition variable may still
  // count them, so it is left as it is); what is queued is freed, and a new state takes its place.
  // What a writer held when the process forked (the entries it had taken, its buffers) may have
  // been in the middle of a change by it; the child leaves that alone.
  for (Queue* q : {&s.lines, &s.payloads}) freeNodes(q->newest.load());
  new (&s) State;
  s.fd = fd;
  s.lines.fd = fd;
}

// The writer sleeps on its queue's `sleeping` word with the futex system call itself: a thread
// that logs then wakes it with one call, only when it sleeps, and neither takes a lock for it.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void sleepWhile(std::atomic<uint32_t>& word, uint32_t value) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
                  nullptr, 0);
}

void wakeOne(std::atomic<uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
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

// Where a line is assembled: a std::string, or the bytes of its entry, measured first with a
// Counter so that the entry is allocated once at its size.
struct Counter {
  size_t size = 0;
  void append(std::string_view text) { size += text.size(); }
  void push_back(char) { ++size; }
};

struct Cursor {
  char* at;
  void append(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void push_back(char c) { *at++ = c; }
};

constexpr char kHex[] = "0123456789abcdef";

// Well-formed, but invisible and able to break a line or reorder what a terminal shows: the C1
// controls (NEL among them), the line and paragraph separators, and the bidirectional embeddings,
// overrides and isolates.
bool isEscapedCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

template <class Out>
void appendByteEscape(Out& line, unsigned char c) {
  line.append("\\x");
  line.push_back(kHex[c >> 4]);
  line.push_back(kHex[c & 0xf]);
}

// Control characters and bytes that are not UTF-8 are written as escapes, so that text from outside
// (a room, an alert's fingerprint, a homeserver's error) can neither start a line of its own nor
// drive a terminal, and the log stays well-formed UTF-8.
template <class Out>
void appendEscaped(Out& line, std::string_view text) {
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

// One line feed at the end of the message is the end of the line ("server error: %+s\n"), not a
// part of it; the line feed is always added once.
std::string_view withoutFinalLineFeed(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

template <class Out>
void appendLine(Out& line, std::string_view stamp, std::string_view message) {
  line.append(stamp);
  appendEscaped(line, withoutFinalLineFeed(message));
  line.push_back('\n');
}

// What was dropped since the last notices, taken from the counts (and given back when the line
// that was to carry the notices is dropped too).
struct Dropped {
  uint64_t lines = 0, payloads = 0;
};

Dropped takeDropped(State& s) {
  Dropped d;
  if (s.lines.dropped.load(std::memory_order_relaxed) > 0) d.lines = s.lines.dropped.exchange(0);
  if (s.payloads.dropped.load(std::memory_order_relaxed) > 0) {
    d.payloads = s.payloads.dropped.exchange(0);
  }
  return d;
}

void giveBack(State& s, Dropped d) {
  if (d.lines > 0) s.lines.dropped.fetch_add(d.lines);
  if (d.payloads > 0) s.payloads.dropped.fetch_add(d.payloads);
}

// The lines that tell of what was dropped, for the next line to follow; empty when nothing was.
std::string dropNotices(Dropped d, std::string_view stamp) {
  std::string notices;
  const auto add = [&](uint64_t dropped, const char* one, const char* many, const char* stream) {
    if (dropped == 0) return;
    notices.append(stamp);
    notices.append(fmt::format("log: {} dropped: {} is not being read\n",
                               CountOf(dropped, one, many), stream));
  };
  add(d.lines, "line", "lines", "standard error");
  add(d.payloads, "payload", "payloads", "standard output");
  return notices;
}

// An entry for the notices and the line, so that no other line comes between them.
Node* lineNode(Kind kind, std::string_view notices, size_t lineSize, std::string_view stamp,
               std::string_view message) {
  Node* node = newNode(kind, notices.size() + lineSize);
  Cursor cursor{node->bytes()};
  cursor.append(notices);
  appendLine(cursor, stamp, message);
  return node;
}

// Counts `size` bytes in when they fit: when the queue is empty, or within its bound.
bool reserve(Queue& q, size_t size) {
  size_t pending = q.pending.load(std::memory_order_relaxed);
  do {
    if (pending != 0 && pending + size > q.bound) return false;
  } while (!q.pending.compare_exchange_weak(pending, pending + size, std::memory_order_relaxed));
  return true;
}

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

// All that is queued, oldest first.
Node* takeAll(Queue& q) {
  Node* newest = q.newest.exchange(nullptr, std::memory_order_acquire);
  Node* oldest = nullptr;
  while (newest != nullptr) {
    Node* next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  return oldest;
}

struct Done {
  size_t bytes = 0;
  uint64_t entries = 0;
};

// Writes taken entries in order, every run of them between changes of descriptor at once.
Done writeBatch(Queue& q, Node* batch) {
  Done done;
  const auto write = [&] {
    // A failing descriptor loses its run; the next one still gets its own.
    if (!q.iov.empty()) (void)writeAll(q.fd, q.iov);
    q.iov.clear();
  };
  for (Node* node = batch; node != nullptr; node = node->next) {
    done.bytes += node->size;
    ++done.entries;
    if (q.ended.load(std::memory_order_relaxed)) continue;
    if (node->kind == Kind::SetFd) {
      write();
      q.fd = node->fd;
      continue;
    }
    if (node->size > 0) q.iov.push_back({node->bytes(), node->size});
    if (node->kind == Kind::Last) {
      write();
      q.ended.store(true);
    }
  }
  write();
  return done;
}

// Returns when something is queued: at once, or after sleeping until a logging thread wakes it.
void awaitEntries(Queue& q) {
  if (q.newest.load(std::memory_order_acquire) != nullptr) return;
  // Whichever comes second, this thread's `sleeping` or a logging thread's entry, sees the other:
  // the entry is seen here, or that thread sees the writer asleep and wakes it.
  q.sleeping.store(1);
  while (q.newest.load() == nullptr) sleepWhile(q.sleeping, 1);
  q.sleeping.store(0, std::memory_order_relaxed);
}

// Whether the writer, which has found entries, waits a moment for more before it takes them: only
// once lines come steadily, when a wait of a moment is not seen and spares many calls. A line that
// comes after a quiet spell is written at once, so that what a server that is not busy logs (an
// outage, a failure) is there by the time its answer is.
bool steady(Queue& q) {
  const bool quick = Clock::now() - q.lastWrite < kGather;
  q.quickTakes = quick ? std::min(q.quickTakes + 1, kSteady) : 0;
  return q.quickTakes == kSteady;
}

// The writer: waits for entries (and, when lines come steadily, a moment for those that follow
// them), then takes them all at once and writes them.
void drain(Queue& q) {
  State& s = state();
  for (;;) {
    awaitEntries(q);
    if (steady(q)) std::this_thread::sleep_for(kGather);
    Node* batch = takeAll(q);
    const Done done = writeBatch(q, batch);
    q.lastWrite = Clock::now();
    freeNodes(batch);
    q.pending.fetch_sub(done.bytes, std::memory_order_relaxed);
    q.written.fetch_add(done.entries);
    // A waiter counts itself in before it looks at `written`, and this looks at the count after
    // changing `written`: one of the two sees the other.
    if (s.drainWaiters.load() > 0) {
      std::lock_guard lock(s.mu);
      s.drained.notify_all();
    }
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
  if (!started) q.writerStarted.store(false);
  return started;
}

// True when the queue has a writer: one already started, or one this call starts.
bool haveWriter(Queue& q) {
  if (q.writerStarted.load(std::memory_order_acquire) || q.writerStarted.exchange(true)) {
    return true;
  }
  return startWriter(q);
}

// Queues an entry whose bytes are counted in `pending`, wakes the writer when it sleeps and starts
// it when there is none. The entry is counted before it is pushed, so that a thread that counts
// the entries queued (Flush) counts every entry pushed before its own ones.
bool enqueue(Queue& q, Node* node) {
  q.queued.fetch_add(1);
  node->next = q.newest.load(std::memory_order_relaxed);
  while (!q.newest.compare_exchange_weak(node->next, node)) {
  }
  if (q.sleeping.load() != 0 && q.sleeping.exchange(0) != 0) wakeOne(q.sleeping);
  return haveWriter(q);
}

// Waits until `written` holds for what the writers have written, at most until `deadline`; the
// caller holds the lock.
template <class Written>
bool awaitWritten(State& s, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                  Written written) {
  ++s.drainWaiters;
  const bool done = s.drained.wait_until(lock, deadline, written);
  --s.drainWaiters;
  return done;
}

}  // namespace

std::string FormatLine(long long unixSeconds, std::string_view message) {
  char stamp[32];
  const std::string_view stampText(stamp, formatStamp(unixSeconds, stamp));
  std::string line;
  line.reserve(stampText.size() + message.size() + 1);
  appendLine(line, stampText, message);
  return line;
}

void Print(std::string_view message) {
  State& s = state();
  if (s.closed.load(std::memory_order_acquire)) return;
  const std::string_view stamp = currentStamp();
  Counter line;
  appendLine(line, stamp, message);
  const Dropped dropped = takeDropped(s);
  std::string notices;
  if (dropped.lines > 0 || dropped.payloads > 0) notices = dropNotices(dropped, stamp);
  if (!reserve(s.lines, notices.size() + line.size)) {
    // The notices wait for the next line that gets through.
    giveBack(s, dropped);
    s.lines.dropped.fetch_add(1);
    return;
  }
  enqueue(s.lines, lineNode(Kind::Bytes, notices, line.size, stamp, message));
}

void Payload(std::string_view body) {
  State& s = state();
  Queue& q = s.payloads;
  if (s.closed.load(std::memory_order_acquire)) return;
  const size_t size = body.size() + 1;
  // A body that would be dropped is not copied first.
  if (!reserve(q, size)) {
    q.dropped.fetch_add(1);
    return;
  }
  Node* node = newNode(Kind::Bytes, size);
  std::memcpy(node->bytes(), body.data(), body.size());
  node->bytes()[body.size()] = '\n';
  enqueue(q, node);
}

void Fatal(std::string_view message) {
  const std::string_view stamp = currentStamp();
  const auto deadline = Clock::now() + kExitWait;
  State& s = state();
  if (s.closed.exchange(true)) {
    // Another thread's fatal exit is under way, and its line is the last.
    for (;;) ::pause();
  }
  // The fatal line is taken whatever the queue holds. A line that another thread queues after it
  // is not written.
  const std::string notices = dropNotices(takeDropped(s), stamp);
  Counter line;
  appendLine(line, stamp, message);
  Node* node = lineNode(Kind::Last, notices, line.size, stamp, message);
  s.lines.pending.fetch_add(node->size, std::memory_order_relaxed);
  const uint64_t payloads = s.payloads.queued.load();
  if (!enqueue(s.lines, node)) {
    // No thread to write the log: this one writes it, and may wait on it.
    Node* batch = takeAll(s.lines);
    writeBatch(s.lines, batch);
    ::_exit(1);
  }
  if (s.payloads.written.load() < payloads) (void)haveWriter(s.payloads);
  std::unique_lock lock(s.mu);
  awaitWritten(s, lock, deadline,
               [&] { return s.lines.ended.load() && s.payloads.written.load() >= payloads; });
  ::_exit(1);
}

bool Flush(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  State& s = state();
  std::unique_lock lock(s.mu);
  const uint64_t lines = s.lines.queued.load(), payloads = s.payloads.queued.load();
  return awaitWritten(s, lock, deadline, [&] {
    return s.lines.written.load() >= lines && s.payloads.written.load() >= payloads;
  });
}

int SetOutputFd(int fd) {
  State& s = state();
  std::unique_lock lock(s.mu);
  const int previous = std::exchange(s.fd, fd);
  // The change goes through the queue, so that the writer writes what was queued before it to the
  // previous descriptor and what follows it to the new one.
  Node* node = newNode(Kind::SetFd, 0);
  node->fd = fd;
  enqueue(s.lines, node);
  const uint64_t lines = s.lines.queued.load();
  ++s.drainWaiters;
  s.drained.wait(lock, [&] { return s.lines.written.load() >= lines; });
  --s.drainWaiters;
  return previous;
}

}  // namespace zelkova::log
