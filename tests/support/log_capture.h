#pragma once

// Captures the process log for the lifetime of the object. Lines() drops the time stamps, so tests
// compare only the messages. The log is written by a thread of its own: what was logged before a
// read is flushed first, and lines logged before the capture begins still go where they were
// headed.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/log_lines.h"
#include "support/memfd.h"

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

  // Everything logged so far, time stamps included.
  std::string Raw() const {
    log::Flush(std::chrono::seconds(10));
    return MemfdContents(fd_);
  }

  // The messages, one per line, without the time stamp.
  std::vector<std::string> Lines() const { return LogMessages(Raw()); }

 private:
  int fd_;
  int previous_;
};

}  // namespace zelkova::testing
