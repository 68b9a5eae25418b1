#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

namespace zelkova::log {
namespace {

std::atomic<int> g_fd{2};
// Serialises writers so that a line split by a short write still stays whole.
std::mutex g_mu;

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
  std::string line = FormatLine(static_cast<long long>(std::time(nullptr)), message);
  std::lock_guard lock(g_mu);
  writeAll(g_fd.load(), line);
}

}  // namespace

std::string FormatLine(long long unixSeconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) { writeLine(message); }

void Fatal(std::string_view message) {
  std::cout.flush();
  std::fflush(stdout);
  writeLine(message);
  ::_exit(1);
}

int SetOutputFd(int fd) { return g_fd.exchange(fd); }

}  // namespace zelkova::log
