#pragma once

// Reads one request (its head and a Content-Length body) from a blocking socket, for the scripted
// peers of the client tests.

#include <unistd.h>

#include <cstddef>
#include <string>

namespace zelkova::http::client::test {

// Takes the next request from `in` and what `fd` delivers into `request`, leaving the bytes after
// it in `in`; false when the connection ends first.
inline bool ReadRequest(int fd, std::string& in, std::string& request) {
  char buf[4096];
  auto more = [&] {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  std::size_t length = 0;
  if (std::size_t at = in.find("Content-Length: "); at != std::string::npos && at < end) {
    length = std::stoul(in.substr(at + 16));
  }
  while (in.size() < end + 4 + length) {
    if (!more()) return false;
  }
  request = in.substr(0, end + 4 + length);
  in.erase(0, end + 4 + length);
  return true;
}

}  // namespace zelkova::http::client::test
