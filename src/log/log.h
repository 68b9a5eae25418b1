#pragma once

// The process log: every line goes to standard error as "YYYY/MM/DD HH:MM:SS message" in local
// time, ended by one line feed (a message's own final line feed is that one). Text that could break
// the line or drive a terminal is written escaped, so one message is always one line, whatever
// outside text it carries: C0 controls and DEL as \n, \r, \t or \xHH; C1 controls (U+0080 to
// U+009F), the line and paragraph separators U+2028 and U+2029 and the bidirectional controls
// (U+202A to U+202E, U+2066 to U+2069) as \u and four hex digits; every byte that is not part of
// well-formed UTF-8 as \xHH. Other UTF-8 stays as it is.
//
// No thread that logs ever waits for standard error: the line is formatted on the caller's thread
// and queued, and one writer thread writes the queue out, in order and each line whole. When
// standard error does not keep up and the queue is full, lines are dropped and counted, and the
// next line that is queued follows one that says how many were lost. Payload bodies go the same way
// to standard output, through a queue and a writer of their own.
//
// When main returns, what is queued is still written, but the exit waits a second at most for it.

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <string>
#include <string_view>

namespace zelkova::log {

void Print(std::string_view message);

// Writes the line and ends the process with status 1; it is the last line of the log: lines that
// other threads log from then on are discarded. What is queued before it (lines and payloads) is
// written first; the exit waits for that and the fatal line a second in all, and comes then
// whether standard error and standard output took them or not. Nothing else runs (no destructors,
// no atexit handlers).
[[noreturn]] void Fatal(std::string_view message);

// The message is formatted into a buffer on the caller's stack (a heap one only when it is longer
// than the buffer), since the line that Print makes of it is a copy anyway.
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  Print(std::string_view(message.data(), message.size()));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  Fatal(std::string_view(message.data(), message.size()));
}

// Queues a copy of the body, followed by one line feed, for standard output, byte for byte (an
// empty body gives just the line feed). Bodies are written in order and each one whole.
void Payload(std::string_view body);

// Waits until the lines and payloads queued before the call are written, at most `timeout`; true
// when they are. For tests that read what was logged.
bool Flush(std::chrono::milliseconds timeout);

// The file descriptor lines go to; 2 unless changed. Returns the previous one, once the lines
// queued for it are written (so that it may be closed then; this waits for as long as that takes).
// Lines queued afterwards go to `fd`. For tests that capture the log.
int SetOutputFd(int fd);

// Formats one line as written, for a given time (seconds since the epoch, local time zone).
std::string FormatLine(long long unixSeconds, std::string_view message);

}  // namespace zelkova::log
