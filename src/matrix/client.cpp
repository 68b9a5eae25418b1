#include "matrix/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "matrix/directory.h"
#include "matrix/event.h"
#include "matrix/json_text.h"
#include "model/event_id.h"

namespace zelkova::matrix {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

// What a path segment keeps: letters, digits and -._~$&+:=@, the path characters less the marks
// ! ' ( ) * and the , and ; that could read as parameters. Every other byte becomes %XX.
constexpr urls::grammar::lut_chars kSegmentKeeps = urls::pchars - "!'()*,;";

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

// A text in double quotes as Go's %q writes it: quotes and backslashes escaped, control bytes as
// \n, \t, ... or \xHH, bytes outside UTF-8 as \xHH, every other character as it is.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = Utf8SequenceLength(text.substr(i));
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && n > 0) {
      out += text.substr(i, n);
      i += n;
      continue;
    } else {
      constexpr std::string_view kNamed = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
      if (size_t k = kNamed.find(static_cast<char>(c)); k != std::string_view::npos) {
        out += '\\';
        out += kLetters[k];
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    ++i;
  }
  out += '"';
  return out;
}

// The character at `pos` in quotes: the whole UTF-8 sequence, or the one byte.
std::string quotedChar(std::string_view text, size_t pos) {
  return quoted(text.substr(pos, std::max<size_t>(Utf8SequenceLength(text.substr(pos)), 1)));
}

bool isUnreserved(unsigned char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool inRegName(unsigned char c) { return isUnreserved(c) || isSubDelim(c); }
bool inUserInfo(unsigned char c) { return inRegName(c) || c == ':'; }
bool inSegment(unsigned char c) { return inRegName(c) || c == ':' || c == '@'; }
bool inPath(unsigned char c) { return inSegment(c) || c == '/'; }
bool inQuery(unsigned char c) { return inPath(c) || c == '?'; }
bool inSchemeTail(unsigned char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

// The first fault in text[from, to), one part of a URL reference whose characters pass `allowed`
// and may be percent escapes; empty when there is none. Part of the value the words use.
std::string partFault(std::string_view text, size_t from, size_t to, bool (*allowed)(unsigned char),
                      std::string_view where) {
  for (size_t i = from; i < to; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= to || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
        return "invalid URL escape " + quoted(text.substr(i, 3));
      }
      i += 2;
    } else if (!allowed(c)) {
      return fmt::format("invalid character {} in {}", quotedChar(text, i), where);
    }
  }
  return {};
}

// An IP literal between "[" and "]": an IPv6 address or "v", hex digits, "." and more.
bool isIPLiteral(std::string_view literal) {
  if (urls::parse_ipv6_address(literal)) return true;
  if (literal.size() < 4 || (literal[0] != 'v' && literal[0] != 'V')) return false;
  size_t dot = literal.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
  for (size_t i = 1; i < dot; ++i) {
    if (HexDigitValue(literal[i]) < 0) return false;
  }
  for (size_t i = dot + 1; i < literal.size(); ++i) {
    if (!inUserInfo(static_cast<unsigned char>(literal[i]))) return false;
  }
  return true;
}

// Why `text` is no RFC 3986 URI reference: the first fault from the left, in the words of Go's
// net/url where it has them ("first path segment in URL cannot contain colon"). Empty when there
// is none.
std::string refusalReason(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  const auto endOf = [&](size_t pos, std::string_view stops) {
    size_t end = text.find_first_of(stops, pos);
    return end == npos ? text.size() : end;
  };
  size_t pos = 0;
  bool hasScheme = false;
  if (size_t mark = endOf(0, ":/?#"); mark < text.size() && text[mark] == ':') {
    std::string_view name = text.substr(0, mark);
    if (name.empty()) return "missing protocol scheme";
    size_t bad = 0;
    while (bad < name.size() && (bad == 0 ? IsAsciiAlpha(name[0]) : inSchemeTail(name[bad]))) ++bad;
    if (bad == name.size()) {
      hasScheme = true;
      pos = mark + 1;
    } else if (text.substr(mark + 1, 2) == "//") {
      // Meant as a scheme, since "//" follows; otherwise the text is a path (below).
      if (bad == 0) return "scheme must begin with a letter";
      return fmt::format("invalid character {} in scheme", quotedChar(text, bad));
    }
  }

  const bool hasAuthority = text.substr(pos, 2) == "//";
  if (hasAuthority) {
    size_t start = pos + 2;
    size_t end = endOf(start, "/?#");
    size_t at = text.find('@', start);
    if (at < end) {
      if (auto fault = partFault(text, start, at, inUserInfo, "user info"); !fault.empty())
        return fault;
      start = at + 1;
    }
    size_t hostEnd = 0;
    if (start < end && text[start] == '[') {
      size_t close = text.find(']', start);
      if (close >= end) return "missing ']' in host";
      if (!isIPLiteral(text.substr(start + 1, close - start - 1))) {
        return fmt::format("invalid IP literal {} in host",
                           quoted(text.substr(start, close + 1 - start)));
      }
      hostEnd = close + 1;
      if (hostEnd < end && text[hostEnd] != ':') {
        return fmt::format("invalid character {} after host", quotedChar(text, hostEnd));
      }
    } else {
      hostEnd = std::min(endOf(start, ":"), end);
      if (auto fault = partFault(text, start, hostEnd, inRegName, "host name"); !fault.empty())
        return fault;
    }
    if (hostEnd < end) {
      std::string_view port = text.substr(hostEnd, end - hostEnd);  // with its colon
      for (char c : port.substr(1)) {
        if (!IsAsciiDigit(c)) return fmt::format("invalid port {} after host", quoted(port));
      }
    }
    pos = end;
  }

  size_t pathEnd = endOf(pos, "?#");
  if (!hasScheme && !hasAuthority && pos < pathEnd && text[pos] != '/') {
    // The first segment of a path without a scheme: it cannot hold a colon, and "https://" in
    // front makes it the host, which is what a setting such as "matrix.example.org" means.
    size_t segmentEnd = std::min(endOf(pos, "/"), pathEnd);
    size_t colon = std::min(endOf(pos, ":"), segmentEnd);
    if (auto fault = partFault(text, pos, colon, inSegment, "host name"); !fault.empty())
      return fault;
    if (colon < segmentEnd) return "first path segment in URL cannot contain colon";
    pos = segmentEnd;
  }
  if (auto fault = partFault(text, pos, pathEnd, inPath, "path"); !fault.empty()) return fault;
  pos = pathEnd;
  if (pos < text.size() && text[pos] == '?') {
    size_t queryEnd = endOf(pos + 1, "#");
    if (auto fault = partFault(text, pos + 1, queryEnd, inQuery, "query"); !fault.empty())
      return fault;
    pos = queryEnd;
  }
  if (pos < text.size()) return partFault(text, pos + 1, text.size(), inQuery, "fragment");
  return {};
}

// The URL parser's error for a text it refuses: `parse "<text>": <reason>`.
Error parseError(std::string_view text, const urls::error_code& ec) {
  std::string reason = refusalReason(text);
  // The grammar above is the one the parser follows, so a reason is always found; should the two
  // ever differ, the parser's own word still says something.
  if (reason.empty()) reason = "invalid URL (" + ec.message() + ")";
  return Error(fmt::format("parse {}: {}", quoted(text), reason));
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

// How much of an identifier that is refused (an event, room or user ID) an error or the log shows.
constexpr size_t kQuotedIDBytes = 64;

// The event ID of a send's answer, empty when it has none. A string that is no Matrix event ID
// counts as none, since every later event that named it (a reply, a reaction) would be refused.
Result<std::string> eventIDOf(const json::object& answer) {
  auto eventID = stringMember(answer, "event_id");
  if (!eventID || model::IsEventID(*eventID)) return eventID;
  const json::value* given = answer.if_contains("event_id");
  if (given == nullptr || given->is_null()) return eventID;  // none given
  log::Printf(
      "matrix: the homeserver answered an event_id that is not a Matrix event ID ({} bytes), taken "
      "as none: {}",
      eventID->size(), quoted(std::string_view(*eventID).substr(0, kQuotedIDBytes)));
  return std::string();
}

// The event ID of a send's answer, as decodeAnswer and eventIDOf read it. The answer's JSON is
// held in memory on the stack: an answer of some hundred bytes, as a send's is, takes no
// allocation but the event ID's own.
Result<std::string> sentEventID(const std::string& body) {
  alignas(std::max_align_t) unsigned char storage[1024];
  json::monotonic_resource resource(storage, sizeof storage);
  json::error_code ec;
  json::value value = json::parse(body, ec, &resource);
  if (ec) return unmarshalError(ec.message());
  if (!value.is_object())
    return unmarshalError(json::make_error_code(json::error::not_object).message());
  return eventIDOf(value.as_object());
}

// The texts of one send: its transaction ID, its target and its body. An event loop runs many
// sends at once, each with texts of its own; a send takes a set that an earlier one on the same
// thread gave back, so that once a loop has warmed up its sends allocate nothing for their texts.
// A set is taken and given back on the thread that runs the send.
class SendTexts {
 public:
  struct Texts {
    std::string txnID, target, body;
  };

  SendTexts() {
    if (Spares* spares = sparesHere(); spares != nullptr && !spares->texts.empty()) {
      texts_ = std::move(spares->texts.back());
      spares->texts.pop_back();
    } else {
      texts_ = std::make_unique<Texts>();
    }
  }
  ~SendTexts() {
    Spares* spares = sparesHere();
    // A set that a very large event made large is let go rather than kept.
    if (spares == nullptr || spares->texts.size() >= kKept ||
        texts_->body.capacity() > kKeptBytes) {
      return;
    }
    texts_->txnID.clear();
    texts_->target.clear();
    texts_->body.clear();
    spares->texts.push_back(std::move(texts_));
  }
  SendTexts(const SendTexts&) = delete;
  SendTexts& operator=(const SendTexts&) = delete;

  Texts* operator->() const { return texts_.get(); }

 private:
  // As many as a loop has connections kept (http::client::kIdleConnections), so that a loop's
  // steady sending reuses its sets.
  static constexpr size_t kKept = 64;
  static constexpr size_t kKeptBytes = 64 * 1024;

  struct Spares {
    std::vector<std::unique_ptr<Texts>> texts;
    ~Spares() { gone = true; }
    // Set when the thread's spares have ended, for a send destroyed after them (its loop torn
    // down at the thread's exit): its texts are let go. Trivially destructible, so it outlasts
    // the spares.
    static inline thread_local bool gone = false;
  };
  static Spares* sparesHere() {
    thread_local Spares spares;
    return Spares::gone ? nullptr : &spares;
  }

  std::unique_ptr<Texts> texts_;
};

// The homeserver's refusal: with its "errcode" and "error" when the answer carries them.
Error statusError(std::string_view method, const std::string& path, unsigned status,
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
  if (!parsed) return parseError(setting, parsed.error());
  if (parsed->has_scheme()) {
    // "localhost:8008" reads as the scheme "localhost": said at start, not at the first send.
    const std::string_view scheme = parsed->scheme();
    if (!EqualsIgnoringAsciiCase(scheme, "https") && !EqualsIgnoringAsciiCase(scheme, "http")) {
      return Error(fmt::format(
          "parse {}: unsupported scheme {}: the homeserver URL starts with https:// or http://",
          quoted(setting), quoted(scheme)));
    }
    return urls::url(*parsed);
  }
  std::string fixed = withScheme(*parsed, "https");
  auto reparsed = parseReference(fixed);
  if (!reparsed) {
    return Error(fmt::format("failed to parse fixed URL '{}': {}", fixed,
                             parseError(fixed, reparsed.error()).message()));
  }
  return urls::url(*reparsed);
}

std::string EscapePathSegment(std::string_view segment) {
  return urls::encode(segment, kSegmentKeeps);
}

RequestTargets::RequestTargets(const urls::url& base) {
  // A URL holds only valid escapes and a segment is escaped whole, so the decoded path is the
  // base's decoded path and the segments as they were given: no escape is ever left to keep.
  const urls::pct_string_view basePath = base.encoded_path();
  const bool trailingSlash = !basePath.empty() && basePath.back() == '/';
  std::string path(basePath.substr(0, basePath.size() - (trailingSlash ? 1 : 0)));
  decoded_ = basePath.decode();
  if (trailingSlash) decoded_.pop_back();
  path += "/_matrix/client";
  decoded_ += "/_matrix/client";
  // The path as Boost.URL writes it into the base (a path that would start with "//" gets a
  // leading "/." there); the escaped segments after it change nothing before them.
  urls::url prefix = base;
  prefix.set_encoded_path(path);
  head_ = prefix.encoded_path();
  if (prefix.has_query()) {
    tail_.push_back('?');
    tail_ += prefix.encoded_query();
  }
}

std::string RequestTargets::For(std::initializer_list<std::string_view> segments) const {
  std::string target;
  AppendTo(target, segments);
  return target;
}

void RequestTargets::AppendTo(std::string& out,
                              std::initializer_list<std::string_view> segments) const {
  out += head_;
  for (std::string_view segment : segments) {
    out += '/';
    urls::encode(segment, kSegmentKeeps, {}, urls::string_token::append_to(out));
  }
  out += tail_;
}

std::string RequestTargets::Path(std::initializer_list<std::string_view> segments) const {
  std::string path = decoded_;
  for (std::string_view segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

Result<http::client::Origin> OriginOf(const urls::url& base) {
  urls::url origin = base;
  origin.remove_fragment();  // never sent, and no part of an absolute URL
  return http::client::Origin::Parse(std::string(origin.buffer()));
}

namespace {

http::client::Headers headerFields(const std::string& accessToken) {
  http::client::Headers headers{{"Content-Type", "application/json"}};
  if (!accessToken.empty()) headers.emplace_back("Authorization", "Bearer " + accessToken);
  return headers;
}

http::client::Client::Options withUserAgent(http::client::Client::Options options) {
  options.userAgent = "zelkova/" ZELKOVA_VERSION;
  return options;
}

}  // namespace

Client::Client(urls::url base, std::string userID, std::string accessToken,
               http::client::Client::Options transport, AliasCache::Options aliases)
    : base_(std::move(base)),
      userID_(std::move(userID)),
      accessToken_(std::move(accessToken)),
      origin_(OriginOf(base_)),
      targets_(base_),
      headers_(headerFields(accessToken_)),
      transport_(withUserAgent(std::move(transport))),
      aliases_(std::move(aliases)) {}

void Client::appendTransactionID(std::string& out) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  uint32_t n = txnCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
  fmt::format_to(std::back_inserter(out), "zelkova_{}_{}", nanos, n);
}

Result<std::string> Client::outcome(std::string_view method,
                                    std::initializer_list<std::string_view> path,
                                    Result<http::client::Response> response) const {
  if (!response) return response.error();
  if (response->Status < 200 || response->Status > 299) {
    return statusError(method, targets_.Path(path), response->Status, response->Body);
  }
  return std::move(response->Body);
}

Result<std::string> Client::callBlocking(std::string_view method,
                                         std::initializer_list<std::string_view> path,
                                         const std::string& body) {
  if (!origin_) return origin_.error();
  return outcome(method, path,
                 transport_.DoBlocking(method, *origin_, targets_.For(path), headers_, body));
}

Status Client::Login(std::string_view password) {
  json::object body{
      {"type", "m.login.password"},
      {"identifier", json::object{{"type", "m.id.user"}, {"user", JsonText(userID_)}}},
      {"password", JsonText(password)},
  };
  auto answer = callBlocking("POST", {"v3", "login"}, json::serialize(body));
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
  headers_ = headerFields(accessToken_);
  return {};
}

Status Client::Logout() {
  // The answer's content does not matter: the status says whether the token is gone.
  return callBlocking("POST", {"v3", "logout"}, "{}").status();
}

boost::asio::awaitable<Result<std::string>> Client::SendEvent(std::string_view roomID,
                                                              std::string_view eventType,
                                                              EventContent content) {
  if (!origin_) co_return origin_.error();
  SendTexts texts;
  appendTransactionID(texts->txnID);
  const std::initializer_list<std::string_view> path = {"v3",   "rooms",   roomID,
                                                        "send", eventType, texts->txnID};
  targets_.AppendTo(texts->target, path);
  WriteEventContent(texts->body, content);
  auto response = co_await transport_.Do("PUT", *origin_, texts->target, headers_, texts->body);
  auto answer = outcome("PUT", path, std::move(response));
  if (!answer) co_return answer.error();
  co_return sentEventID(*answer);
}

boost::asio::awaitable<Result<std::string>> Client::ResolveAlias(std::string_view alias) {
  if (auto cached = aliases_.Find(alias)) co_return std::move(*cached);
  // The request failed, or its answer says nothing usable: the error names the alias by the path.
  const auto failed = [&](std::string_view cause) {
    return Error(fmt::format("failed to GET {}: {}",
                             targets_.Path({"v3", "directory", "room", alias}), cause));
  };
  if (!origin_) co_return failed(origin_.error().message());
  const std::string target = targets_.For({"v3", "directory", "room", alias});
  auto response = co_await transport_.Do("GET", *origin_, target, headers_, std::string());
  if (!response) co_return failed(response.error().message());
  auto answer = outcome("GET", {"v3", "directory", "room", alias}, std::move(response));
  if (!answer) co_return answer.error();  // the homeserver's refusal, with the alias in its path
  auto decoded = decodeAnswer(*answer);
  if (!decoded) co_return failed(decoded.error().message());
  auto roomID = stringMember(*decoded, "room_id");
  if (!roomID) co_return failed(roomID.error().message());
  if (roomID->empty()) co_return failed("the answer has no room_id");
  if (!IsPlausibleRoomID(*roomID)) {
    co_return failed(fmt::format("the answer's room_id is no Matrix room ID ({} bytes): {}",
                                 roomID->size(),
                                 quoted(std::string_view(*roomID).substr(0, kQuotedIDBytes))));
  }
  aliases_.Put(alias, *roomID);
  co_return std::move(*roomID);
}

namespace {

// The errcode of an answer's body, empty when it carries none.
std::string errcodeOf(const std::string& body) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  const json::object* answer = ec ? nullptr : value.if_object();
  const json::value* errcode = answer ? answer->if_contains("errcode") : nullptr;
  return errcode != nullptr && errcode->is_string() ? std::string(errcode->as_string())
                                                    : std::string();
}

// Whether the user ID the homeserver answered is the one configured: a full user ID names only
// itself, a localpart ("bot") the user of that name on any server, as the login takes it.
bool namesConfiguredUser(std::string_view configured, std::string_view answered) {
  if (configured == answered) return true;
  if (configured.empty() || configured.starts_with('@')) return false;
  if (!answered.starts_with('@')) return false;
  const size_t colon = answered.find(':');
  return colon != std::string_view::npos && answered.substr(1, colon - 1) == configured;
}

void cannotCheck(std::string_view cause) {
  log::Printf("matrix: the token could not be checked, going on: {}", cause);
}

}  // namespace

Status CheckToken(Client& client) {
  if (!client.origin_) {
    cannotCheck(client.origin_.error().message());
    return {};
  }
  const std::initializer_list<std::string_view> path = {"v3", "account", "whoami"};
  auto response = client.transport_.DoBlocking("GET", *client.origin_, client.targets_.For(path),
                                               client.headers_, std::string());
  if (!response) {
    cannotCheck(response.error().message());
    return {};
  }
  const std::string errcode = errcodeOf(response->Body);
  if (response->Status == 401 || errcode == "M_UNKNOWN_TOKEN" || errcode == "M_MISSING_TOKEN") {
    const Error refusal =
        statusError("GET", client.targets_.Path(path), response->Status, response->Body);
    return Error(fmt::format("matrix: the homeserver refused the token: {}", refusal.message()));
  }
  auto answer = client.outcome("GET", path, std::move(response));
  if (!answer) {
    cannotCheck(answer.error().message());
    return {};
  }
  auto decoded = decodeAnswer(*answer);
  if (!decoded) {
    cannotCheck(decoded.error().message());
    return {};
  }
  auto userID = stringMember(*decoded, "user_id");
  if (!userID) {
    cannotCheck(userID.error().message());
    return {};
  }
  if (userID->empty()) {
    cannotCheck("the answer has no user_id");
    return {};
  }
  if (!userID->starts_with('@')) {
    cannotCheck(fmt::format("the answer's user_id is no Matrix user ID: {}",
                            quoted(std::string_view(*userID).substr(0, kQuotedIDBytes))));
    return {};
  }
  if (!namesConfiguredUser(client.userID_, *userID)) {
    log::Printf("matrix: the token is for {}, not for the configured user {}", *userID,
                client.userID_);
  }
  client.userID_ = std::move(*userID);
  return {};
}

}  // namespace zelkova::matrix
