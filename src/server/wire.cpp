#include "server/wire.h"

#include <fmt/format.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

namespace zelkova::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Whether Beast would write the headers other than in their order and as they are.
bool needsBeast(const Response& response) {
  const auto& headers = response.headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i].first;
    for (const char* own : {"Date", "Content-Length", "Connection", "Transfer-Encoding"}) {
      if (beast::iequals(name, own)) return true;
    }
    for (size_t j = 0; j < i; ++j) {
      if (beast::iequals(name, headers[j].first)) return true;  // Beast keeps repeats together
    }
  }
  return false;
}

}  // namespace

std::string SerializeResponseWithBeast(unsigned version, const Response& response,
                                       std::string_view date, bool keepAlive, bool headOnly) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(response.status);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.set(http::field::date, date);
  res.content_length(response.body.size());
  if (!headOnly) res.body() = response.body;
  res.keep_alive(keepAlive);

  std::string bytes;
  http::serializer<false, http::string_body> serializer(res);
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code& error, const auto& buffers) {
      error = {};
      size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      serializer.consume(n);
    });
  }
  return bytes;
}

std::string SerializeResponse(unsigned version, const Response& response, std::string_view date,
                              bool keepAlive, bool headOnly) {
  if (needsBeast(response) || (version != 10 && version != 11)) {
    return SerializeResponseWithBeast(version, response, date, keepAlive, headOnly);
  }
  const std::string_view reason = http::obsolete_reason(http::int_to_status(response.status));
  std::string bytes;
  size_t size = 64 + reason.size() + date.size() + (headOnly ? 0 : response.body.size());
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  bytes.reserve(size);
  bytes += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(bytes), "{:03d} ", response.status);
  bytes += reason;
  bytes += "\r\n";
  for (const auto& [name, value] : response.headers) {
    bytes += name;
    bytes += ": ";
    bytes += value;
    bytes += "\r\n";
  }
  bytes += "Date: ";
  bytes += date;
  bytes += "\r\nContent-Length: ";
  fmt::format_to(std::back_inserter(bytes), "{}", response.body.size());
  bytes += "\r\n";
  if (version == 11 && !keepAlive) bytes += "Connection: close\r\n";
  if (version == 10 && keepAlive) bytes += "Connection: keep-alive\r\n";
  bytes += "\r\n";
  if (!headOnly) bytes += response.body;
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

}  // namespace zelkova::server
