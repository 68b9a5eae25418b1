#include "http/client/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "base/text.h"
#include "http/client/connection.h"
#include "http/client/deadline.h"
#include "http/client/request.h"
#include "http/client/url_host.h"
#include "http/framing.h"

namespace zelkova::http::client {

namespace asio = boost::asio;
namespace urls = boost::urls;
using boost::system::error_code;

namespace {

// A proxy's answer to CONNECT is a head alone; one that does not end within this is no proxy's.
constexpr std::size_t kConnectAnswerLimit = 16 * 1024;
// What of a refusing proxy's reason phrase goes into the error text.
constexpr std::size_t kReasonLimit = 100;

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A decimal port from 1 to 65535.
bool validPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned long value = 0;
  for (char d : digits) {
    if (!IsAsciiDigit(d)) return false;
    value = value * 10 + static_cast<unsigned long>(d - '0');
  }
  return value >= 1 && value <= 65535;
}

// An address as the 16 bytes of IPv6, IPv4 mapped; nullopt for anything else.
std::optional<std::array<std::uint8_t, 16>> addressBytes(std::string_view text) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  }
  auto v6 = address.to_v6();
  if (v6.scope_id() != 0) return std::nullopt;
  return v6.to_bytes();
}

bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xFF : (0xFF00u >> bits) & 0xFF;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// A host name as NO_PROXY compares it: lower case, without a trailing ".".
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return AsciiLower(name);
}

// "host:port" with an IPv6 address in brackets.
std::string authority(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// What of a reason phrase may go into an error text: printable ASCII, cut at a length.
std::string printable(std::string_view reason) {
  std::string out;
  for (char c : reason.substr(0, kReasonLimit)) {
    out += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return out;
}

}  // namespace

std::string Proxy::Name() const { return authority(host, port); }

Result<Proxy> ParseProxyURL(std::string_view text) {
  std::string written(TrimBlanks(text));
  // "host:3128" would parse with "host" as its scheme: only a "://" names one.
  if (written.find("://") == std::string::npos) written = "http://" + written;
  auto url = urls::parse_uri(written);
  if (!url) return Error(fmt::format("not a proxy URL: {}", url.error().message()));
  const std::string scheme = AsciiLower(url->scheme());
  if (scheme == "https") {
    return Error("https:// proxies are not supported, only http:// ones");
  }
  if (scheme.starts_with("socks")) {
    return Error(fmt::format("{}:// proxies are not supported, only http:// ones", scheme));
  }
  if (scheme != "http") return Error("only http:// proxies are supported");
  Proxy proxy;
  std::optional<detail::UrlHost> host = detail::HostOf(*url);
  if (!host) return Error("no usable host in the proxy URL");
  proxy.host = std::move(host->host);
  proxy.hostIsAddress = host->isAddress;
  if (proxy.host.empty()) return Error("no host in the proxy URL");
  proxy.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "1080";
  if (!validPort(proxy.port)) return Error("invalid port in the proxy URL");
  proxy.port = std::to_string(std::stoul(proxy.port));  // "03128" is 3128
  if (url->has_userinfo() && !(url->user().empty() && url->password().empty())) {
    proxy.authorization = "Basic " + base64(url->user() + ":" + url->password());
  }
  return proxy;
}

NoProxy::NoProxy(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    Entry entry;
    if (item == "*") {
      entries_.push_back(entry);
      continue;
    }
    // The port: after "]" for a bracketed IPv6 address, after the only ":" otherwise; an entry
    // with more than one ":" and no brackets is an IPv6 address without a port.
    std::string bare;
    if (item.front() == '[') {
      const std::size_t close = item.find(']');
      if (close == std::string_view::npos) continue;
      bare = item.substr(1, close - 1);
      std::string_view rest = item.substr(close + 1);
      if (rest.starts_with(":")) {
        entry.port = rest.substr(1);
      } else if (rest.starts_with("/")) {
        bare += rest;
      } else if (!rest.empty()) {
        continue;
      }
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      const std::size_t colon = item.find(':');
      entry.port = item.substr(colon + 1);
      bare = item.substr(0, colon);
    } else {
      bare = item;
    }
    item = bare;
    if (!entry.port.empty() && !validPort(entry.port)) continue;
    if (!entry.port.empty()) entry.port = std::to_string(std::stoul(entry.port));

    const std::size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
      const std::string bracketless(item.substr(0, slash));
      auto bytes = addressBytes(bracketless);
      std::string_view bits = item.substr(slash + 1);
      if (!bytes || bits.empty() || bits.size() > 3 ||
          !std::all_of(bits.begin(), bits.end(), IsAsciiDigit)) {
        continue;
      }
      unsigned prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
      const bool v4 = bracketless.find(':') == std::string::npos;
      if (prefix > (v4 ? 32u : 128u)) continue;
      entry.kind = Entry::Kind::Network;
      entry.bytes = *bytes;
      entry.prefix = v4 ? prefix + 96 : prefix;
    } else if (auto bytes = addressBytes(item)) {
      entry.kind = Entry::Kind::Network;
      entry.bytes = *bytes;
    } else {
      if (item.starts_with("*.")) item.remove_prefix(1);
      if (item.starts_with(".")) item.remove_prefix(1);
      std::string name = canonicalName(item);
      if (name.empty() || name.find_first_of("*/[]") != std::string::npos) continue;
      entry.kind = Entry::Kind::Name;
      entry.name = std::move(name);
    }
    entries_.push_back(std::move(entry));
  }
}

bool NoProxy::Exempts(std::string_view host, std::string_view port) const {
  if (entries_.empty()) return false;
  const auto address = addressBytes(host);
  const std::string name = address ? std::string() : canonicalName(host);
  for (const Entry& e : entries_) {
    if (!e.port.empty() && e.port != port) continue;
    switch (e.kind) {
      case Entry::Kind::All:
        return true;
      case Entry::Kind::Network:
        if (address && samePrefix(*address, e.bytes, e.prefix)) return true;
        break;
      case Entry::Kind::Name:
        if (address) break;
        if (name == e.name) return true;
        if (name.size() > e.name.size() && name.ends_with(e.name) &&
            name[name.size() - e.name.size() - 1] == '.') {
          return true;
        }
        break;
    }
  }
  return false;
}

Proxies::Choice Proxies::choose(const Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return Choice{name, ParseProxyURL(value)};
  }
  return {};
}

Proxies Proxies::FromEnvironment(const Getenv& getenv) {
  Proxies p;
  // Lower case first, as curl reads them. curl leaves HTTP_PROXY unread, since a CGI program
  // finds a request's "Proxy:" header there; zelkova is a service, never run as CGI, and the
  // operator's other tools on such a host (Go's net/http, Python's requests) do read HTTP_PROXY,
  // so it is read here too, after http_proxy.
  p.https_ = choose(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  p.http_ = choose(getenv, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    p.noProxy_ = NoProxy(value);
    break;
  }
  return p;
}

Proxies Proxies::FromEnvironment() {
  return FromEnvironment([](const char* name) { return std::getenv(name); });
}

Result<const Proxy*> Proxies::For(bool tls, std::string_view host, std::string_view port) const {
  const Choice& choice = tls ? https_ : http_;
  if (!choice.proxy || noProxy_.Exempts(host, port)) return nullptr;
  if (!*choice.proxy) {
    return Error(
        fmt::format("invalid proxy in {}: {}", choice.variable, choice.proxy->error().message()));
  }
  return &choice.proxy->value();
}

namespace detail {

Result<Route> RouteOf(const Proxies& proxies, const Target& target) {
  auto proxy = proxies.For(target.tls, target.host, target.port);
  if (!proxy) return Error("request error: " + proxy.error().message());
  Route route;
  if (*proxy == nullptr) return route;
  const Proxy& p = **proxy;
  route.proxy = &p;
  route.key = fmt::format("{} via {}", target.origin, p.Name());
  route.proxyHop.host = p.host;
  route.proxyHop.port = p.port;
  route.proxyHop.hostIsAddress = p.hostIsAddress;
  return route;
}

void ToProxyForm(std::string& head, std::string_view method, const Target& target,
                 const Proxy& proxy) {
  // The head begins "METHOD /path": the scheme and authority go before the path, and ends with
  // the empty line, before which the proxy's credentials go.
  head.insert(method.size() + 1, "http://" + target.hostPort);
  if (!proxy.authorization.empty()) {
    head.insert(head.size() - 2, "Proxy-Authorization: " + proxy.authorization + "\r\n");
  }
}

asio::awaitable<Status> OpenTunnel(Connection& c, const Target& target, const Proxy& proxy,
                                   const Context& cx) {
  const std::string to = authority(target.host, target.port);
  const auto failure = [&](std::string_view why) {
    return Error(fmt::format("request error: proxy {} {} CONNECT to {}", proxy.Name(), why, to));
  };
  // What the socket or the deadline says.
  const auto broken = [&](const error_code& ec) {
    return Error(fmt::format("request error: CONNECT to {} through proxy {}: {}", to, proxy.Name(),
                             cx.deadline.Expired() ? TimedOut(cx.timeout) : ec.message()));
  };
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", to);
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  request += "\r\n";
  auto [written, n] = co_await asio::async_write(*c.plain, asio::buffer(request),
                                                 asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (written) co_return broken(written);

  http::Limits limits;
  limits.head = kConnectAnswerLimit;
  http::ResponseReader reader(limits);
  for (;;) {
    const auto data = c.buffer.data();
    c.buffer.consume(
        reader.Put(std::string_view(static_cast<const char*>(data.data()), data.size())));
    if (reader.fault() == http::Fault::HeadTooLarge) {
      co_return failure("sent too large an answer to");
    }
    if (reader.fault() != http::Fault::None) {
      co_return failure("sent a malformed answer (" + reader.FaultText() + ") to");
    }
    if (reader.HeadDone()) break;
    if (c.buffer.size() >= reader.BufferLimit()) co_return failure("sent too large an answer to");
    auto space =
        c.buffer.prepare(std::min<std::size_t>(4096, reader.BufferLimit() - c.buffer.size()));
    auto [ec, got] = co_await c.plain->async_read_some(space, asio::as_tuple(asio::use_awaitable));
    c.buffer.commit(got);
    if (ec == asio::error::eof && !cx.deadline.Expired()) {
      co_return failure("closed the connection before answering");
    }
    if (ec) co_return broken(ec);
  }
  const http::Head& head = reader.head();
  if (head.status < 200 || head.status > 299) {
    std::string status = std::to_string(head.status);
    if (!head.reason.empty()) status += " " + printable(head.reason);
    co_return Error(failure("refused").message() + ": " + status);
  }
  // Nothing may come from the origin before the client's first TLS record: bytes here are the
  // proxy's, and TLS would take them for the server's.
  if (c.buffer.size() != 0) co_return failure("sent bytes after its answer to");
  co_return Status{};
}

}  // namespace detail

}  // namespace zelkova::http::client
