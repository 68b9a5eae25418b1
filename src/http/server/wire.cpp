#include "http/server/wire.h"

#include <fmt/format.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <ctime>

#include "base/text.h"

namespace zelkova::http::server {

namespace bhttp = boost::beast::http;

namespace {

// Beast keeps a field's name and value with 16-bit lengths, two bytes of which go to ": " and
// CRLF; it refuses longer ones.
constexpr std::size_t kLongestField = UINT16_MAX - 2;

// A value without its leading and trailing blanks (spaces and tabs).
std::string_view trimBlanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// A name the server writes itself, in place of any field of the route's own of that name.
bool serversOwn(std::string_view name) {
  return EqualsIgnoringAsciiCase(name, "Date") || EqualsIgnoringAsciiCase(name, "Content-Length") ||
         EqualsIgnoringAsciiCase(name, "Transfer-Encoding") ||
         EqualsIgnoringAsciiCase(name, "Connection");
}

// Whether the response's head is written here as it is: a status of three digits, fields that
// Beast would have taken as they are (no repeated name, none of the server's own, none too long),
// which is every response the server and its routes make.
bool plainHead(const Response& response) {
  if (response.status > 999) return false;
  const auto& headers = response.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (name.size() > kLongestField || value.size() > kLongestField || serversOwn(name)) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (EqualsIgnoringAsciiCase(headers[j].first, name)) return false;
    }
  }
  return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(trimBlanks(value));
  out.append("\r\n");
}

// Any other head goes through Beast's serializer, which decides how a repeated name, a route's own
// Date, Content-Length, Transfer-Encoding or Connection, and a field or status out of range are
// written (or refused, by its exceptions).
void appendThroughBeast(std::string& out, unsigned version, const Response& response,
                        std::string_view date, bool keepAlive) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(response.status);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.set(bhttp::field::date, date);
  res.content_length(response.body.size());
  res.keep_alive(keepAlive);
  bhttp::serializer<false, bhttp::empty_body> serializer(res);
  boost::beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code& error, const auto& buffers) {
      error = {};
      std::size_t n = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      serializer.consume(n);
    });
  }
}

}  // namespace

void AppendResponseHead(std::string& out, unsigned version, const Response& response,
                        std::string_view date, bool keepAlive) {
  if (!plainHead(response)) {
    appendThroughBeast(out, version, response, date, keepAlive);
    return;
  }
  const unsigned code = response.status;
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
  for (const auto& [name, value] : response.headers) appendField(out, name, value);
  appendField(out, "Date", date);
  out.append("Content-Length: ");
  const fmt::format_int length(response.body.size());
  out.append(length.data(), length.size());
  out.append("\r\n");
  if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
  if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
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
