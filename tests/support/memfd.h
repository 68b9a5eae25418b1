#pragma once

// Tests catch what a descriptor receives (the log, standard output, a child's streams) in a
// memfd: a file in memory that never fills up, and that reads back from its start.

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace zelkova::testing {

// Everything written to the file so far, whatever its offset: pread leaves the writers' offset
// where it is, so the capture can go on after a read.
inline std::string MemfdContents(int fd) {
  std::string text;
  char buf[4096];
  off_t off = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace zelkova::testing
