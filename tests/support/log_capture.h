#pragma once

// Captures the process log for the lifetime of the object. Lines() drops the
// "YYYY/MM/DD HH:MM:SS " prefix, so tests compare only the messages.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace zelkova::testing {

class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("zelkova-log", 0)) { previous_ = log::SetOutputFd(fd_); }
  ~LogCapture() {
    log::SetOutputFd(previous_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, prefixes included.
  std::string Raw() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // The messages, one per line, without the time stamp.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string raw = Raw();
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t end = raw.find('\n', pos);
      if (end == std::string::npos) end = raw.size();
      std::string line = raw.substr(pos, end - pos);
      lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
      pos = end + 1;
    }
    return lines;
  }

  static constexpr size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "

 private:
  int fd_;
  int previous_;
};

}  // namespace zelkova::testing
