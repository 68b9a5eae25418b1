#pragma once

// The process log: every line goes to standard error as "YYYY/MM/DD HH:MM:SS message" in local
// time, ended by one line feed (a message's own final line feed is that one). Control bytes inside
// the message are written escaped (\n, \r, \t, other C0 bytes and DEL as \xHH), so one message
// is always one line, whatever outside text it carries. Each line is written with a single
// write(2), so lines from concurrent threads never interleave.

#include <fmt/format.h>

#include <string_view>

namespace zelkova::log {

void Print(std::string_view message);

// Writes the line and ends the process at once with status 1; it is the last line of the log.
// Bytes still buffered for standard output are flushed first, but never waited for: not while
// another thread is writing to standard output, and not longer than a fifth of a second. Nothing
// else runs (no destructors, no atexit handlers).
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The file descriptor lines go to; 2 unless changed. Returns the previous one. For tests that
// capture the log.
int SetOutputFd(int fd);

// Formats one line as written, for a given time (seconds since the epoch, local time zone).
std::string FormatLine(long long unixSeconds, std::string_view message);

}  // namespace zelkova::log
