#include "http/server/wire.h"

#include <fmt/format.h>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "base/text.h"

namespace zelkova::http::server {

namespace bhttp = boost::beast::http;

namespace {

// Beast kept a field's name and value with 16-bit lengths, two bytes of which went to ": " and
// CRLF; longer ones were refused with these exceptions, which the server still throws.
constexpr std::size_t kLongestField = UINT16_MAX - 2;

// A value without its leading and trailing blanks (spaces and tabs).
std::string_view trimBlanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// The fields the server writes itself, in place of any of the route's own.
enum class Own { None, Date, ContentLength, TransferEncoding, Connection };

Own ownField(std::string_view name) {
  if (EqualsIgnoringAsciiCase(name, "Date")) return Own::Date;
  if (EqualsIgnoringAsciiCase(name, "Content-Length")) return Own::ContentLength;
  if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) return Own::TransferEncoding;
  if (EqualsIgnoringAsciiCase(name, "Connection")) return Own::Connection;
  return Own::None;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(trimBlanks(value));
  out.append("\r\n");
}

// The tokens of a list ("a, b,c") joined by ", ", less those `drop` takes, as Beast rewrote a
// Connection value; parsed by Beast's own token list, so that odd input reads as it did.
template <class Drop>
std::string joinTokens(std::string_view value, Drop drop) {
  std::string joined;
  for (auto token : bhttp::token_list(value)) {
    if (drop(std::string_view(token.data(), token.size()))) continue;
    if (!joined.empty()) joined.append(", ");
    joined.append(token.data(), token.size());
  }
  return joined;
}

// What is left of a route's Transfer-Encoding once a final "chunked" goes: the body is sent as
// it is, with its length.
std::string withoutFinalChunked(std::string_view value) {
  const bhttp::token_list tokens(value);
  std::size_t count = 0;
  for (auto it = tokens.begin(); it != tokens.end(); ++it) ++count;
  std::string joined;
  std::size_t i = 0;
  for (auto token : tokens) {
    const std::string_view t(token.data(), token.size());
    ++i;
    if (i == count && EqualsIgnoringAsciiCase(t, "chunked")) break;
    if (!joined.empty()) joined.append(", ");
    joined.append(t);
  }
  return joined;
}

// The Connection value that says whether the connection stays open, from the route's own value
// (usually none): HTTP/1.1 says only "close", HTTP/1.0 only "keep-alive".
std::string connectionValue(std::string_view value, unsigned version, bool keepAlive) {
  const auto is = [](std::string_view a) {
    return [a](std::string_view t) { return EqualsIgnoringAsciiCase(t, a); };
  };
  const auto isCloseOrKeepAlive = [](std::string_view t) {
    return EqualsIgnoringAsciiCase(t, "close") || EqualsIgnoringAsciiCase(t, "keep-alive");
  };
  const bool says = version < 11 ? keepAlive : !keepAlive;
  const char* word = version < 11 ? "keep-alive" : "close";
  std::string joined = says ? joinTokens(value, is(version < 11 ? "close" : "keep-alive"))
                            : joinTokens(value, isCloseOrKeepAlive);
  if (!says) return joined;
  if (joined.empty()) return word;
  if (!bhttp::token_list(value).exists(word)) joined.append(", ").append(word);
  return joined;
}

}  // namespace

void AppendResponseHead(std::string& out, unsigned version, const Response& response,
                        std::string_view date, bool keepAlive) {
  const unsigned code = response.status;
  if (code > 999) throw std::invalid_argument("invalid status-code");
  bool plain = true;  // no repeated name and none of the server's own fields
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    const auto& [name, value] = response.headers[i];
    if (name.size() > kLongestField) throw std::length_error("field name too large");
    if (value.size() > kLongestField) throw std::length_error("field value too large");
    if (!plain) continue;
    if (ownField(name) != Own::None) plain = false;
    for (std::size_t j = 0; j < i && plain; ++j) {
      if (EqualsIgnoringAsciiCase(response.headers[j].first, name)) plain = false;
    }
  }

  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size());
  out.append("\r\n");

  std::string_view transferEncoding;
  std::string_view connection;
  bool sawTransferEncoding = false;
  if (plain) {
    for (const auto& [name, value] : response.headers) appendField(out, name, value);
  } else {
    // A repeated name goes after the last field of that name, so each name's fields stay
    // together where its first one was; the server's own fields are written below.
    const auto& headers = response.headers;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const std::string& name = headers[i].first;
      bool seen = false;
      for (std::size_t j = 0; j < i && !seen; ++j) {
        seen = EqualsIgnoringAsciiCase(headers[j].first, name);
      }
      if (seen) continue;
      switch (ownField(name)) {
        case Own::TransferEncoding:
          sawTransferEncoding = true;
          transferEncoding = trimBlanks(headers[i].second);
          continue;
        case Own::Connection:
          connection = trimBlanks(headers[i].second);
          continue;
        case Own::Date:
        case Own::ContentLength:
          continue;
        case Own::None:
          break;
      }
      for (std::size_t j = i; j < headers.size(); ++j) {
        if (j == i || EqualsIgnoringAsciiCase(headers[j].first, name)) {
          appendField(out, headers[j].first, headers[j].second);
        }
      }
    }
  }

  appendField(out, "Date", date);
  out.append("Content-Length: ");
  const fmt::format_int length(response.body.size());
  out.append(length.data(), length.size());
  out.append("\r\n");
  if (sawTransferEncoding) {
    const std::string rest = withoutFinalChunked(transferEncoding);
    if (!rest.empty()) appendField(out, "Transfer-Encoding", rest);
  }
  if (plain) {
    // The common case, without a Connection of the route's own.
    if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
    if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
  } else {
    const std::string value = connectionValue(connection, version, keepAlive);
    if (!value.empty()) appendField(out, "Connection", value);
  }
  out.append("\r\n");
}

std::string SerializeResponseHead(unsigned version, const Response& response, std::string_view date,
                                  bool keepAlive) {
  std::string bytes;
  AppendResponseHead(bytes, version, response, date, keepAlive);
  return bytes;
}

std::string FormatHttpDate(long long unixSeconds) {
  std::time_t now = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view HttpDate() {
  struct Cache {
    long long second = -1;
    std::string text;
  };
  thread_local Cache cache;
  const long long now = static_cast<long long>(std::time(nullptr));
  if (now != cache.second) {
    cache.text = FormatHttpDate(now);
    cache.second = now;
  }
  return cache.text;
}

}  // namespace zelkova::http::server
