/*
 * Builds the replies the server gives without running a route, and limits how often requests for
 * no route are logged. Unrouted turns the router's decision into a reply, using PlainResponse
 * except for redirects, which set their own type and body. It logs nothing itself: Note is a
 * separate call, and its mutex guards the only state kept here.
 */
#include "http/server/answers.h"

#include <utility>

#include "log/log.h"

namespace zelkova::http::server {

namespace {

// Besides its Location, what a redirect's head may take: the status line and the other fields.
constexpr std::size_t kRedirectHeadRoom = 512;

Response notFound() {
  Response r = PlainResponse(404, "404 page not found\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response redirect(std::string_view method, const std::string& location) {
  Response r;
  r.status = 301;
  r.headers = {{"Location", location}};
  // Other methods get the Location with an empty body. The link is escaped because it lands inside
  // a quoted attribute.
  if (method == "GET" || method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

}  // namespace

Response PlainResponse(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", kTextPlain}};
  r.body = std::move(body);
  return r;
}

Response Refusal(Fault fault) {
  switch (StatusFor(fault)) {
    case 431:
      return PlainResponse(431, "431 Request Header Fields Too Large");
    case 501:
      return PlainResponse(501, "501 Not Implemented");
    default:
      return PlainResponse(400, "400 Bad Request");
  }
}

Response Overloaded() {
  Response r = PlainResponse(503, "503 Service Unavailable");
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

void NotFoundLog::Note(std::string_view method, std::string_view target,
                       std::chrono::steady_clock::time_point now) {
  constexpr std::size_t kShownPath = 200;
  std::uint64_t leftOut = 0;
  {
    std::lock_guard lock(mu_);
    // With a limit of 5, seven requests in one window log five lines and leave out two; the first
    // request a second or more after the window opened takes that 2 and zeroes the count under the
    // same lock, so one thread alone reports it.
    if (inWindow_ == 0 || now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      inWindow_ = 0;
      leftOut = std::exchange(leftOut_, 0);
    }
    if (inWindow_ == perSecond_) {
      ++leftOut_;
      return;
    }
    ++inWindow_;
  }
  // Written after the lock is released, so other loops do not wait on the log.
  if (leftOut > 0) log::Printf("http: requests for no route left out of the log: {}", leftOut);
  const std::string_view path = target.substr(0, target.find('?'));
  log::Printf("http: no route for {} {}, answered 404", method, path.substr(0, kShownPath));
}

Response Unrouted(const RouteResult& route, std::string_view method, std::size_t headerLimit) {
  switch (route.decision) {
    case RouteDecision::BadRequest:
      return PlainResponse(400, "400 Bad Request");
    case RouteDecision::Redirect:
      // The cleaned path may grow as it is escaped: a Location that would not fit in a head of
      // our own limit is refused instead.
      if (route.location.size() + kRedirectHeadRoom > headerLimit) {
        // With a limit of 8192, a Location of 7680 bytes still passes and one of 7681 ends here.
        return PlainResponse(414, "414 URI Too Long");
      }
      return redirect(method, route.location);
    case RouteDecision::NotFound:
    case RouteDecision::Match:  // not for this answer
      break;
  }
  return notFound();
}

}  // namespace zelkova::http::server
