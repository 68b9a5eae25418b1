#include "http/server/wire.h"

#include <fmt/format.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

namespace zelkova::http::server {

namespace beast = boost::beast;
namespace bhttp = beast::http;

std::string SerializeResponseHead(unsigned version, const Response& response, std::string_view date,
                                  bool keepAlive) {
  // The body never passes through Beast: the head it writes does not depend on the body type, and
  // the caller sends the body from where it already is.
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(response.status);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.set(bhttp::field::date, date);
  res.content_length(response.body.size());
  res.keep_alive(keepAlive);

  std::string bytes;
  bhttp::serializer<false, bhttp::empty_body> serializer(res);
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
