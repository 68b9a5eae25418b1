#include "http/server/routing.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <vector>

#include "base/text.h"

namespace zelkova::http::server {
namespace {

namespace urls = boost::urls;

// What a path written back keeps: letters, digits and -_.~$&+,/:;=@, the path characters and "/"
// less the marks ! ' ( ) *. Every other byte becomes %XX.
constexpr urls::grammar::lut_chars kPathKeeps = urls::pchars + '/' - "!'()*";

// The length of a leading "scheme:" (without the colon), or 0 when there is none.
size_t schemeLength(std::string_view target) {
  if (target.empty() || !IsAsciiAlpha(target[0])) return 0;
  for (size_t i = 1; i < target.size(); ++i) {
    char c = target[i];
    if (c == ':') return i;
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsBlank) {
  auto escaped = urls::make_pct_string_view(s);
  if (!escaped) return std::nullopt;
  return escaped->decode(urls::encoding_opts(plusIsBlank));
}

std::optional<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string_view rest = target;
  if (target[0] != '/') {
    if (method == "CONNECT") return RequestTarget{};  // host:port names a tunnel, not a path
    size_t scheme = schemeLength(target);
    if (scheme == 0) return std::nullopt;
    rest = target.substr(scheme + 1);
  }
  std::string_view rawQuery;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (target[0] != '/') {
    if (rest.substr(0, 2) != "//") return std::nullopt;  // opaque: not a resource on this server
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // A "+" in a path stays a "+": only form data reads it as a blank.
  auto path = PercentDecode(rest, false);
  if (!path) return std::nullopt;
  return RequestTarget{std::move(*path), rawQuery};
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Each segment between one slash and the next (or the end) must be other than "", "." and "..";
  // only the segment after a trailing slash may be empty.
  for (std::size_t pos = 1; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != path.size()) return false;
    pos = end + 1;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg.empty() || seg == ".") {
      // nothing: doubled slashes and "." segments vanish
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string clean;
  for (auto seg : segments) {
    clean.push_back('/');
    clean.append(seg);
  }
  if (segments.empty()) return std::string(1, '/');
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

std::string EscapePath(std::string_view path) { return urls::encode(path, kPathKeeps); }

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace zelkova::http::server
