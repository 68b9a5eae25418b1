#pragma once

// How a request target finds its route: the target is split into its path (percent-decoded) and
// its query, routes match the decoded path exactly, and a path that cleaning would change is sent
// to its clean form.

#include <optional>
#include <string>
#include <string_view>

namespace zelkova::http::server {

struct RequestTarget {
  std::string path;  // percent-decoded; empty for an authority-form target (CONNECT host:port)
  std::string_view rawQuery;  // as received, without the "?": a view into the target
};

// Decodes "%XX" escapes (and, with plusIsBlank, "+" as a blank, as form data has it); empty when
// an escape is not "%" and two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsBlank);

// Splits an origin-form ("/p?q"), absolute-form ("http://host/p?q") or authority-form (CONNECT
// only) target. Empty when the target is malformed: not one of these forms, or a path with an
// invalid percent escape.
std::optional<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target);

// The canonical form of a path: runs of slashes become one, "." segments go, ".." segments take
// the segment before them along; a trailing slash stays; the result always begins with "/".
std::string CleanPath(std::string_view path);

// Whether CleanPath leaves the path as it is: it begins with "/" and holds no empty, "." or ".."
// segment but for a trailing slash. Most paths are clean, and this tells so without building one.
bool IsCleanPath(std::string_view path);

// A decoded path written back for a Location header: every byte other than letters, digits and
// - _ . ~ $ & + , / : ; = @ is percent-encoded.
std::string EscapePath(std::string_view path);

// Escapes & < > " ' for HTML text.
std::string HtmlEscape(std::string_view text);

enum class RouteDecision { Match, Redirect, NotFound, BadRequest };

struct RouteResult {
  RouteDecision decision = RouteDecision::NotFound;
  std::string path;      // Match: the decoded path that matched
  std::string location;  // Redirect: the cleaned path, escaped, plus "?" and the query if any
};

// Decides what happens to a request, given whether a decoded path names a route.
template <class HasRoute>
RouteResult DecideRoute(std::string_view method, std::string_view target, HasRoute&& hasRoute) {
  RouteResult result;
  if (target == "*") {  // OPTIONS * asks about the server, not a resource
    result.decision = RouteDecision::BadRequest;
    return result;
  }
  auto parsed = ParseRequestTarget(method, target);
  if (!parsed) {
    result.decision = RouteDecision::BadRequest;
    return result;
  }
  if (method != "CONNECT") {
    if (!IsCleanPath(parsed->path)) {
      result.decision = RouteDecision::Redirect;
      result.location = EscapePath(CleanPath(parsed->path));
      if (!parsed->rawQuery.empty()) result.location.append("?").append(parsed->rawQuery);
      return result;
    }
  }
  if (hasRoute(std::string_view(parsed->path))) {
    result.decision = RouteDecision::Match;
    result.path = std::move(parsed->path);
  }
  return result;
}

}  // namespace zelkova::http::server
