#pragma once

// The Matrix client behind every writer: the homeserver's base URL, the user's identity and
// token, the transaction counter, and the requests of the client-server API (v3) that the
// service makes.

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client/client.h"
#include "matrix/directory.h"
#include "matrix/event.h"
#include "matrix/matrix.h"

namespace zelkova::matrix {

// Parses the homeserver setting as a URL reference; without a scheme, "https" is added and the
// result parsed again ("matrix.example.org" becomes https://matrix.example.org). A text that does
// not parse fails as Go's net/url words it, with the text and the first fault from the left:
//   parse "127.0.0.1:8008": first path segment in URL cannot contain colon
// and when only the second parse fails, "failed to parse fixed URL '<text>': " comes first.
Result<boost::urls::url> NormalizeHomeserverURL(std::string_view setting);

// Escapes one path segment: letters, digits and -._~$&+:=@ stay, every other byte becomes %XX.
std::string EscapePathSegment(std::string_view segment);

// The scheme, host and port that every request to the homeserver at `base` goes to; the client's
// error for a base that is not absolute http or https ("failed to create request: …").
Result<http::client::Origin> OriginOf(const boost::urls::url& base);

// The requests' targets for one base URL: the base's path without one trailing "/", then
// /_matrix/client/ and the escaped segments, then the base's query (its fragment is never sent).
// The base is taken apart once, not for every request.
class RequestTargets {
 public:
  explicit RequestTargets(const boost::urls::url& base);
  // The path and query, as sent.
  std::string For(std::initializer_list<std::string_view> segments) const;
  // The same appended to `out`.
  void AppendTo(std::string& out, std::initializer_list<std::string_view> segments) const;
  // The decoded path, for error texts: the base's path decoded and the segments as given.
  std::string Path(std::initializer_list<std::string_view> segments) const;

 private:
  std::string head_;     // the path up to and including "/_matrix/client"
  std::string tail_;     // "?" and the query, or empty
  std::string decoded_;  // the decoded path up to and including "/_matrix/client"
};

class Client {
 public:
  // The User-Agent of the transport's options is set here. `aliases` bounds the room directory's
  // answers kept (AliasCache).
  Client(boost::urls::url base, std::string userID, std::string accessToken,
         http::client::Client::Options transport = {}, AliasCache::Options aliases = {});

  // Password login as the configured user; on success takes the token, device ID and user ID from
  // the answer. Call only before the client is shared. Blocks: call it from a thread that is no
  // event loop.
  Status Login(std::string_view password);
  // Blocks like Login.
  Status Logout();
  // Posts one room event with `content` (written as event.h says) and returns its event ID: empty
  // when the answer has none, and when its event_id is no Matrix event ID (model::IsEventID), which
  // is logged. Awaited on the caller's event loop; what the arguments view must stay alive until
  // it completes.
  boost::asio::awaitable<Result<std::string>> SendEvent(std::string_view roomID,
                                                        std::string_view eventType,
                                                        EventContent content);

  // The room ID that a room alias (#name:server) names, from the homeserver's room directory
  // (GET .../v3/directory/room/{alias}); answers are kept for a while in a bounded cache
  // (AliasCache), failures are not. An answer whose room_id is no plausible room ID
  // (IsPlausibleRoomID) is an error. Every error names the alias: the homeserver's refusal as the
  // other requests' ("failed to GET /_matrix/client/v3/directory/room/#a:s: M_NOT_FOUND (HTTP
  // 404): …"), anything else after "failed to GET <that path>: ". Awaited on the caller's event
  // loop; the alias must stay alive until it completes.
  boost::asio::awaitable<Result<std::string>> ResolveAlias(std::string_view alias);

  const std::string& UserID() const { return userID_; }
  const std::string& DeviceID() const { return deviceID_; }
  const std::string& AccessToken() const { return accessToken_; }
  const boost::urls::url& BaseURL() const { return base_; }

 private:
  friend Status CheckToken(Client& client);

  // One request from a thread that is no event loop; the answer's body on a 2xx status, the
  // homeserver's error otherwise.
  Result<std::string> callBlocking(std::string_view method,
                                   std::initializer_list<std::string_view> path,
                                   const std::string& body);
  // What an answer to a request to `path` means: its body on a 2xx status, an error otherwise.
  Result<std::string> outcome(std::string_view method, std::initializer_list<std::string_view> path,
                              Result<http::client::Response> response) const;
  // Appends a transaction ID that no other request of this process carries.
  void appendTransactionID(std::string& out);

  const boost::urls::url base_;
  // Written only by Login and CheckToken, before the client is shared; read-only afterwards.
  std::string userID_;
  std::string deviceID_;
  std::string accessToken_;
  std::atomic<uint32_t> txnCounter_{0};
  // The homeserver's scheme, host and port, taken apart once; its error is every request's.
  const Result<http::client::Origin> origin_;
  const RequestTargets targets_;
  // The header fields of every request; written only by the constructor and Login.
  http::client::Headers headers_;
  http::client::Client transport_;
  AliasCache aliases_;
};

// Asks the homeserver whose token `client` holds (GET .../v3/account/whoami), where a password
// start would log in. A refused token (HTTP 401, or the errcode M_UNKNOWN_TOKEN or M_MISSING_TOKEN)
// is the error, "matrix: the homeserver refused the token: <the request's error>". Another user
// than the configured one is a warning line; either way the client takes the answer's user_id as
// its user ID, as a login does. An unreachable homeserver or any other answer is a warning line
// too, and the start goes on. A configured localpart ("bot") names the user "@bot:<any server>",
// a full user ID only itself. Call only before the client is shared. Blocks like Login.
Status CheckToken(Client& client);

// The client behind a WriteCloser made by this package; nullptr for any other.
const Client* ClientOf(const WriteCloser& closer);

}  // namespace zelkova::matrix
