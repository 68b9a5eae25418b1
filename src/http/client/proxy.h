#pragma once

// Outbound HTTP proxies, taken from the environment as the operator's other tools take them
// (curl, Go's net/http, Python's requests), and what a request does through one: to an https://
// origin a CONNECT tunnel through the proxy, then TLS with the origin inside it (verified for the
// origin's name, never the proxy's); to an http:// origin the request itself in absolute form to
// the proxy. Credentials in the proxy's URL go to the proxy alone, as Proxy-Authorization: Basic
// on the CONNECT or on the absolute-form request, so no origin ever sees them; logs and errors
// name a proxy as host:port only.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client/request.h"

namespace zelkova::http::client {

// One forward proxy; only http:// (plain TCP to the proxy) is spoken.
struct Proxy {
  std::string host;  // an IPv6 address without brackets
  std::string port;
  bool hostIsAddress = false;
  // "Basic …" when the URL names a user; empty otherwise.
  std::string authorization;

  // "host:port", an IPv6 address in brackets: how logs and error texts name the proxy.
  std::string Name() const;
};

// A proxy URL: http://[user[:password]@]host[:port], the user and password percent-decoded; no
// scheme means http://, and no port 1080 (curl's default for a proxy). https:// and socks proxies
// are refused. The error never repeats the text, which may hold a password.
Result<Proxy> ParseProxyURL(std::string_view text);

// The hosts that go direct: a comma-separated list of host names (each also matching its
// subdomains, with or without a leading "." or "*."), IP addresses, CIDR ranges, and "*" for
// every host; an entry with ":port" (an IPv6 address then in brackets) exempts only that port.
// Names are compared without regard to case and are never resolved: an entry "localhost" does not
// exempt 127.0.0.1. Entries that are none of these are ignored.
class NoProxy {
 public:
  NoProxy() = default;
  explicit NoProxy(std::string_view list);

  // `host` as in the URL (an IPv6 address without brackets), `port` in decimal.
  bool Exempts(std::string_view host, std::string_view port) const;

 private:
  struct Entry {
    enum class Kind { All, Name, Network } kind = Kind::All;
    std::string name;                      // Kind::Name: lower case, no leading or trailing "."
    std::array<std::uint8_t, 16> bytes{};  // Kind::Network: IPv4 as IPv4-mapped IPv6
    unsigned prefix = 128;                 // Kind::Network: leading bits that must match
    std::string port;                      // empty: every port
  };
  std::vector<Entry> entries_;
};

// The proxy settings of the process, read once at start. Which variable names the proxy follows
// curl: for https:// https_proxy, then HTTPS_PROXY; for http:// http_proxy, then HTTP_PROXY (see
// FromEnvironment); then all_proxy, then ALL_PROXY; and no_proxy, then NO_PROXY. A variable that
// is set but empty counts as unset. No host goes direct unless NO_PROXY says so, loopback
// included.
class Proxies {
 public:
  using Getenv = std::function<const char*(const char*)>;

  // No proxy for anything.
  Proxies() = default;
  // The variables as `getenv` gives them.
  static Proxies FromEnvironment(const Getenv& getenv);
  static Proxies FromEnvironment();

  // The proxy that requests to the origin go through; nullptr when they go direct. An error when
  // the variable that names it holds no usable proxy: "invalid proxy in <variable>: <why>".
  Result<const Proxy*> For(bool tls, std::string_view host, std::string_view port) const;

 private:
  struct Choice {
    std::string variable;  // as spelled in the environment; empty: none is set
    std::optional<Result<Proxy>> proxy;
  };
  static Choice choose(const Getenv& getenv, std::initializer_list<const char*> names);

  Choice https_;
  Choice http_;
  NoProxy noProxy_;
};

namespace detail {

struct Connection;
struct Context;

// Where a request's connection goes. Direct, it is the origin's; through a proxy, the pool keeps
// it under a key that names the proxy beside the origin, and its TCP connection goes to the
// proxy.
struct Route {
  const Proxy* proxy = nullptr;  // nullptr: direct
  std::string key;               // through a proxy
  Target proxyHop;               // through a proxy: its host and port, for Resolve

  const std::string& Key(const Target& target) const { return proxy ? key : target.origin; }
  const Target& Hop(const Target& target) const { return proxy ? proxyHop : target; }
};
// "request error: <variable>: …" when the proxy that the origin is to go through is unusable.
Result<Route> RouteOf(const Proxies& proxies, const Target& target);

// Turns a head written for the origin ("METHOD /path HTTP/1.1", …) into the one that goes to the
// proxy for an http:// origin: the target in absolute form, and Proxy-Authorization when the
// proxy has credentials.
void ToProxyForm(std::string& head, std::string_view method, const Target& target,
                 const Proxy& proxy);

// Asks the proxy, over `c` (plain TCP to it), for a tunnel to the https:// origin of `target`.
// Errors: "request error: proxy <host:port> refused CONNECT to <host:port>: <status> <reason>"
// for any status outside 2xx, and others naming the proxy when its answer breaks off, is
// malformed or over its limit, or when the deadline passes.
boost::asio::awaitable<Status> OpenTunnel(Connection& c, const Target& target, const Proxy& proxy,
                                          const Context& cx);

}  // namespace detail

}  // namespace zelkova::http::client
