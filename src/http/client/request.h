#pragma once

// What a request is before it goes out: where it goes, taken apart once, and its head as bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelkova::http::client::detail {

struct Target {
  bool tls = false;
  std::string host;      // for name resolution and certificate checks (IPv6 without brackets)
  std::string hostPort;  // the Host header: as written in the URL
  std::string port;
  std::string origin;  // scheme, host and port: what a kept connection is connected to
  std::string path;    // path and query
  bool hostIsAddress = false;
};

// "failed to create request: …" for a URL that is not absolute http or https with a usable host
// and port.
Result<Target> ParseTarget(const std::string& url);

// The request line for `requestTarget` (path and query) and the header fields, with the empty
// line that ends them: Host, then User-Agent when `userAgent` is not empty, then `headers` as
// given, then Content-Length. Refused when any of them would hold a line break.
Result<std::string> WriteHead(std::string_view method, const Target& target,
                              std::string_view requestTarget, std::string_view userAgent,
                              const std::vector<std::string>& headers, std::size_t bodySize);

}  // namespace zelkova::http::client::detail
