#pragma once

// What a request is before it goes out: the origin it goes to, taken apart once, and its head as
// bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelkova::http::client::detail {

struct Target {
  bool tls = false;
  std::string host;      // for name resolution and certificate checks (IPv6 without brackets)
  std::string hostPort;  // the Host header: as written in the URL
  std::string port;
  std::string origin;  // scheme, host and port: what a kept connection is connected to
  bool hostIsAddress = false;
};

// The scheme, host and port of `url`; "failed to create request: …" for a URL that is not
// absolute http or https with a usable host and port. Its path and query are left out.
Result<Target> ParseTarget(const std::string& url);

// Whether the head of a request can be written: refused when the target does not begin with "/"
// (so that it stays a path when a proxy's absolute form puts the origin before it) or holds a
// blank, when a header name is no token, and when anything would hold a line break.
Status CheckHead(std::string_view method, std::string_view requestTarget,
                 std::string_view userAgent,
                 const std::vector<std::pair<std::string, std::string>>& headers);

// Appends to `out` the request line for `requestTarget` (path and query) and the header fields,
// with the empty line that ends them: Host, then User-Agent when `userAgent` is not empty, then
// `headers` as given, each as "Name: value", then Content-Length. What it writes has passed
// CheckHead.
void WriteHead(std::string& out, std::string_view method, const Target& target,
               std::string_view requestTarget, std::string_view userAgent,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::size_t bodySize);

}  // namespace zelkova::http::client::detail
