#include "matrix/client.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <utility>

#include "matrix/json_text.h"

namespace zelkova::matrix {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Writes a URL reference out with the scheme in front, the way a URL with a scheme but no host
// is written: "//" comes before a non-empty path, so a bare host name ends up as the host.
std::string withScheme(urls::url_view ref, std::string_view scheme) {
  std::string out(scheme);
  out += ':';
  if (ref.has_authority() || !ref.encoded_path().empty()) out += "//";
  if (ref.has_authority()) out += ref.encoded_authority();
  std::string_view path = ref.encoded_path();
  if (!path.empty() && path.front() != '/' && !ref.encoded_host().empty()) out += '/';
  out += path;
  if (ref.has_query()) {
    out += '?';
    out += ref.encoded_query();
  }
  if (ref.has_fragment()) {
    out += '#';
    out += ref.encoded_fragment();
  }
  return out;
}

// An RFC 3986 URI reference. Boost.URL also takes "//a@b@c", reading "@c" as the path, although
// a path after an authority must begin with "/"; such a text is refused here as the leftover it is.
urls::result<urls::url_view> parseReference(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (parsed && parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return urls::grammar::error::leftover;
  }
  return parsed;
}

Error unmarshalError(std::string_view cause) {
  return Error(fmt::format("failed to unmarshal response body: {}", cause));
}

// A 2xx answer must be a JSON object.
Result<json::object> decodeAnswer(const std::string& body) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return unmarshalError(ec.message());
  if (!value.is_object())
    return unmarshalError(json::make_error_code(json::error::not_object).message());
  return std::move(value.as_object());
}

// A string member of an answer; missing or null leaves it empty.
Result<std::string> stringMember(const json::object& answer, std::string_view key) {
  const json::value* value = answer.if_contains(key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) {
    return unmarshalError(
        fmt::format("{}: {}", key, json::make_error_code(json::error::not_string).message()));
  }
  return std::string(value->as_string());
}

// The homeserver's refusal: with its "errcode" and "error" when the answer carries them.
Error statusError(std::string_view method, const std::string& path, long status,
                  const std::string& body) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  const json::object* answer = ec ? nullptr : value.if_object();
  const json::value* errcode = answer ? answer->if_contains("errcode") : nullptr;
  if (errcode != nullptr && errcode->is_string()) {
    const json::value* error = answer->if_contains("error");
    std::string_view message = error != nullptr && error->is_string()
                                   ? std::string_view(error->as_string())
                                   : std::string_view();
    return Error(fmt::format("failed to {} {}: {} (HTTP {}): {}", method, path,
                             std::string_view(errcode->as_string()), status, message));
  }
  return Error(fmt::format("failed to {} {}: HTTP {}", method, path, status));
}

}  // namespace

Result<urls::url> NormalizeHomeserverURL(std::string_view setting) {
  auto parsed = parseReference(setting);
  if (!parsed) return Error(parsed.error().message());
  if (parsed->has_scheme()) return urls::url(*parsed);
  std::string fixed = withScheme(*parsed, "https");
  auto reparsed = parseReference(fixed);
  if (!reparsed) {
    return Error(
        fmt::format("failed to parse fixed URL '{}': {}", fixed, reparsed.error().message()));
  }
  return urls::url(*reparsed);
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

RequestURL BuildRequestURL(const urls::url& base,
                           std::initializer_list<std::string_view> segments) {
  std::string path(base.encoded_path());
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += "/_matrix/client";
  for (std::string_view segment : segments) {
    path += '/';
    path += EscapePathSegment(segment);
  }
  urls::url target = base;
  target.set_encoded_path(path);
  target.remove_fragment();
  return RequestURL{std::string(target.buffer()), percentDecode(path)};
}

RequestURLBuilder::RequestURLBuilder(const urls::url& base) : base_(base) {
  if (!base_.has_authority()) return;
  // After an authority, a path made of "/" and escaped segments is taken as it is, so the URL of
  // the bare prefix shows where the segments go.
  std::string whole = BuildRequestURL(base_, {}).URL;
  std::string tail;
  if (base_.has_query()) {
    tail.push_back('?');
    tail += base_.encoded_query();
  }
  if (whole.size() < tail.size() || whole.compare(whole.size() - tail.size(), tail.size(), tail))
    return;
  head_ = whole.substr(0, whole.size() - tail.size());
  tail_ = std::move(tail);
  direct_ = head_.ends_with("/_matrix/client");
}

std::string RequestURLBuilder::URL(std::initializer_list<std::string_view> segments) const {
  if (!direct_) return BuildRequestURL(base_, segments).URL;
  std::string url = head_;
  for (std::string_view segment : segments) {
    url += '/';
    url += EscapePathSegment(segment);
  }
  url += tail_;
  return url;
}

namespace {

std::vector<std::string> headerLines(const std::string& accessToken) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!accessToken.empty()) headers.push_back("Authorization: Bearer " + accessToken);
  return headers;
}

}  // namespace

Client::Client(urls::url base, std::string userID, std::string accessToken,
               Transport::Options transport)
    : base_(std::move(base)),
      userID_(std::move(userID)),
      accessToken_(std::move(accessToken)),
      urls_(base_),
      headers_(headerLines(accessToken_)),
      transport_(transport) {}

std::string Client::nextTransactionID() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  uint32_t n = txnCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("zelkova_{}_{}", nanos, n);
}

Result<std::string> Client::call(std::string_view method,
                                 std::initializer_list<std::string_view> path,
                                 const std::string& body) {
  auto response = transport_.Do(method, urls_.URL(path), headers_, body);
  if (!response) return response.error();
  if (response->Status < 200 || response->Status > 299) {
    return statusError(method, BuildRequestURL(base_, path).Path, response->Status,
                       response->Body);
  }
  return std::move(response->Body);
}

Status Client::Login(std::string_view password) {
  json::object body{
      {"type", "m.login.password"},
      {"identifier", json::object{{"type", "m.id.user"}, {"user", JsonText(userID_)}}},
      {"password", JsonText(password)},
  };
  auto answer = call("POST", {"v3", "login"}, json::serialize(body));
  if (!answer) return answer.error();
  auto decoded = decodeAnswer(*answer);
  if (!decoded) return decoded.error();
  auto accessToken = stringMember(*decoded, "access_token");
  auto deviceID = stringMember(*decoded, "device_id");
  auto userID = stringMember(*decoded, "user_id");
  for (const auto* member : {&accessToken, &deviceID, &userID}) {
    if (!*member) return member->error();
  }
  accessToken_ = std::move(*accessToken);
  deviceID_ = std::move(*deviceID);
  userID_ = std::move(*userID);
  headers_ = headerLines(accessToken_);
  return {};
}

Status Client::Logout() {
  // The answer's content does not matter: the status says whether the token is gone.
  return call("POST", {"v3", "logout"}, "{}").status();
}

Result<std::string> Client::SendEvent(std::string_view roomID, std::string_view eventType,
                                      const json::object& content) {
  std::string txnID = nextTransactionID();
  auto answer =
      call("PUT", {"v3", "rooms", roomID, "send", eventType, txnID}, json::serialize(content));
  if (!answer) return answer.error();
  auto decoded = decodeAnswer(*answer);
  if (!decoded) return decoded.error();
  return stringMember(*decoded, "event_id");
}

}  // namespace zelkova::matrix
