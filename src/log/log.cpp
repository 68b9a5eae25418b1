#include "log/log.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace zelkova::log {
namespace {

std::atomic<int> g_fd{2};
// Serialises writers so that a line split by a short write still stays whole.
std::mutex g_mu;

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

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control bytes are written as escapes, so that text from outside (a room, an alert's
// fingerprint, a homeserver's error) can neither start a line of its own nor drive a terminal.
void appendEscaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isControl(c)) continue;
    line.append(text.substr(plain, i - plain));
    plain = i + 1;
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
        line.append("\\x");
        line.push_back(kHex[c >> 4]);
        line.push_back(kHex[c & 0xf]);
    }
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

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void writeLine(std::string_view message) {
  std::string line = assembleLine(currentStamp(), message);
  std::lock_guard lock(g_mu);
  writeAll(g_fd.load(), line);
}

// How long a fatal exit waits for bytes still buffered for standard output: plenty for a reader
// that reads, and short enough that the exit still comes at once when nobody does.
constexpr std::chrono::milliseconds kStdoutGrace{200};

// _exit skips the flush that exit() would do, so a fatal exit flushes standard output itself, but
// never waits on it: a standard output that nobody reads must not keep a failing process alive.
// std::cout is synchronised with stdio (the default, which nothing turns off), so stdout's buffer
// is the only one.
void flushStandardOutput() {
  // A thread that holds stdout's lock is in the middle of its own write and flush (a payload
  // print), possibly blocked on a pipe that nobody reads; its bytes are its own to flush.
  if (::ftrylockfile(stdout) != 0) return;
  const bool pending = ::__fpending(stdout) > 0;
  ::funlockfile(stdout);
  if (!pending) return;
  // The bytes go out from a helper thread, which may block for good; the exit does not wait for
  // it longer than the grace.
  struct Flush {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto flush = std::make_shared<Flush>();
  try {
    std::thread([flush] {
      if (::ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        ::funlockfile(stdout);
      }
      std::lock_guard lock(flush->mu);
      flush->done = true;
      flush->cv.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to spare: the bytes are lost rather than the exit
  }
  std::unique_lock lock(flush->mu);
  flush->cv.wait_for(lock, kStdoutGrace, [&] { return flush->done; });
}

}  // namespace

std::string FormatLine(long long unixSeconds, std::string_view message) {
  char stamp[32];
  size_t n = formatStamp(unixSeconds, stamp);
  return assembleLine(std::string_view(stamp, n), message);
}

void Print(std::string_view message) { writeLine(message); }

void Fatal(std::string_view message) {
  std::string line = assembleLine(currentStamp(), message);
  // The lock is kept until the process is gone: no other thread's line can follow the fatal one.
  g_mu.lock();
  flushStandardOutput();
  writeAll(g_fd.load(), line);
  ::_exit(1);
}

int SetOutputFd(int fd) { return g_fd.exchange(fd); }

}  // namespace zelkova::log
