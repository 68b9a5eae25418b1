#include "http/client/request.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "base/text.h"
#include "http/client/url_host.h"

namespace zelkova::http::client::detail {

namespace urls = boost::urls;

namespace {

Error createError(std::string_view cause) {
  return Error(fmt::format("failed to create request: {}", cause));
}

bool holdsLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// A blank (space or tab) would end the request target as a word of the request line.
bool holdsBlankOrLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view(" \t\0\r\n", 5)) != std::string_view::npos;
}

// A field name: one or more of the token characters of HTTP.
bool isToken(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c) && !IsAsciiAlpha(c) && kMarks.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

Result<Target> ParseTarget(const std::string& text) {
  auto url = urls::parse_absolute_uri(text);
  if (!url) return createError(url.error().message());
  Target t;
  if (url->scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (url->scheme_id() != urls::scheme::http) {
    return createError("Unsupported URL scheme");
  }
  std::optional<UrlHost> host = HostOf(*url);
  if (!host) return createError("no usable host in the URL");
  t.host = std::move(host->host);
  t.hostIsAddress = host->isAddress;
  if (t.host.empty()) return createError("no host in the URL");
  if (holdsLineBreak(t.host)) return createError("the host holds a line break");
  std::uint16_t port = t.tls ? 443 : 80;
  if (url->has_port() && !url->port().empty()) {
    // Boost.URL takes any digits as a port and wraps what is beyond 65535; here it is refused.
    std::string_view digits = url->port();
    unsigned long value = 0;
    for (char d : digits) {
      value = value * 10 + static_cast<unsigned long>(d - '0');
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535) return createError(fmt::format("invalid port {}", digits));
    port = static_cast<std::uint16_t>(value);
  }
  t.port = std::to_string(port);
  t.hostPort = url->encoded_host_and_port();
  if (url->has_port() && url->port().empty()) t.hostPort.pop_back();  // "host:" names no port
  t.origin = fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port);
  return t;
}

Status CheckHead(std::string_view method, std::string_view requestTarget,
                 std::string_view userAgent,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  if (holdsLineBreak(method)) return createError("the method holds a line break");
  if (holdsBlankOrLineBreak(requestTarget)) {
    return createError("the request target holds a blank or a line break");
  }
  if (!requestTarget.starts_with('/')) {
    return createError("the request target does not begin with \"/\"");
  }
  if (holdsLineBreak(userAgent)) return createError("a header holds a line break");
  for (const auto& [name, value] : headers) {
    // A name that is no token would end early or hide the field; a line break in the value would
    // start a field of its own.
    if (holdsLineBreak(name) || holdsLineBreak(value)) {
      return createError("a header holds a line break");
    }
    if (!isToken(name)) return createError("a header name is not a token");
  }
  return {};
}

void WriteHead(std::string& out, std::string_view method, const Target& target,
               std::string_view requestTarget, std::string_view userAgent,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::size_t bodySize) {
  out.append(method).append(" ").append(requestTarget).append(" HTTP/1.1\r\nHost: ");
  out.append(target.hostPort).append("\r\n");
  if (!userAgent.empty()) out.append("User-Agent: ").append(userAgent).append("\r\n");
  for (const auto& [name, value] : headers)
    out.append(name).append(": ").append(value).append("\r\n");
  char digits[24];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), bodySize);
  out.append("Content-Length: ").append(digits, end).append("\r\n\r\n");
}

}  // namespace zelkova::http::client::detail
