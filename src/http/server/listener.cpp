#include "http/server/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "base/text.h"
#include "http/server/text.h"
#include "log/log.h"

namespace zelkova::http::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// A passing shortage, after which accepting is tried again.
bool isTemporaryAcceptError(const ErrorCode& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec.value() == ENFILE;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "host:port" the way network addresses are written: an IPv6 host needs brackets.
Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("listen tcp: address {}: {}", address, why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != colon) {
      return fail(close + 1 == address.size() ? "missing port in address"
                                              : "too many colons in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  std::string_view portText = address.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), IsAsciiDigit)) {
    return fail("invalid port");
  }
  unsigned long port = std::stoul(std::string(portText));
  if (port > 65535) return fail("invalid port");
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

// Where to listen: an empty host means every interface (IPv6 with IPv4 mapped, else IPv4); a
// name is resolved, its first IPv4 address preferred.
Result<std::vector<tcp::endpoint>> candidates(const HostPort& hp) {
  if (hp.host.empty()) {
    return std::vector<tcp::endpoint>{tcp::endpoint(tcp::v6(), hp.port),
                                      tcp::endpoint(tcp::v4(), hp.port)};
  }
  ErrorCode ec;
  auto addr = net::ip::make_address(hp.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, hp.port)};
  net::io_context resolving;  // a blocking lookup needs no loop and starts no thread
  tcp::resolver resolver(resolving);
  auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
  if (ec) {
    std::string why = ec == net::error::host_not_found || ec == net::error::host_not_found_try_again
                          ? "no such host"
                          : LowerFirst(ec.message());
    return Error(fmt::format("listen tcp: lookup {}: {}", hp.host, why));
  }
  std::vector<tcp::endpoint> found;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) found.push_back(entry.endpoint());
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6()) found.push_back(entry.endpoint());
  }
  if (found.size() > 1) found.resize(1);
  return found;
}

}  // namespace

Listener::Listener(EventLoops& loops, Serve serve)
    : loops_(loops), serve_(std::move(serve)), acceptor_(loops.At(0)), retryTimer_(loops.At(0)) {}

void Listener::OnServeError(std::function<void(const Error&)> handler) {
  onServeError_ = std::move(handler);
}

Status Listener::Listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  auto endpoints = candidates(*hp);
  if (!endpoints) return endpoints.error();

  // Nothing runs on the acceptor yet, so the caller's thread may set it up.
  Status status;
  for (const auto& ep : *endpoints) {
    ErrorCode ec;
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      status = Error(fmt::format("listen tcp {}: socket: {}", address, LowerFirst(ec.message())));
      continue;  // an empty host falls back to IPv4 where IPv6 is missing
    }
    if (ep.address().is_v6() && hp->host.empty()) acceptor_.set_option(net::ip::v6_only(false), ec);
    // SO_REUSEADDR only lets a restart bind past connections still in TIME_WAIT; unlike
    // SO_REUSEPORT it never lets a second listener share the port.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) {
      status = Error(fmt::format("listen tcp {}: bind: {}", address, LowerFirst(ec.message())));
      acceptor_.close(ec);
      return status;
    }
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      status = Error(fmt::format("listen tcp {}: listen: {}", address, LowerFirst(ec.message())));
      acceptor_.close(ec);
      return status;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    net::co_spawn(loops_.At(0), accept(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);  // to the loop, which logs it
    });
    return Status{};
  }
  return status;
}

void Listener::Close() {
  closed_ = true;
  net::post(loops_.At(0), [this] {
    ErrorCode ec;
    acceptor_.close(ec);
    retryTimer_.cancel();
  });
}

net::awaitable<void> Listener::accept() {
  Clock::duration retryDelay{};
  int next = 0;
  while (!closed_) {
    const int loop = next;
    next = (next + 1) % loops_.Size();
    auto [ec, socket] = co_await acceptor_.async_accept(loops_.At(loop), kNoThrow);
    if (closed_ || !acceptor_.is_open()) co_return;  // closed by a shutdown
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        ErrorCode ignored;
        Error err(fmt::format("accept tcp {}: {}", EndpointText(acceptor_.local_endpoint(ignored)),
                              LowerFirst(ec.message())));
        if (onServeError_) {
          onServeError_(err);
        } else {
          log::Print(err.message());
        }
        co_return;
      }
      using namespace std::chrono_literals;
      retryDelay = retryDelay == Clock::duration{} ? Clock::duration(5ms)
                                                   : std::min<Clock::duration>(retryDelay * 2, 1s);
      log::Printf("http: Accept error: {}; retrying in {}ms", LowerFirst(ec.message()),
                  std::chrono::duration_cast<std::chrono::milliseconds>(retryDelay).count());
      retryTimer_.expires_after(retryDelay);
      co_await retryTimer_.async_wait(kNoThrow);
      continue;
    }
    retryDelay = {};
    // What fails while a session starts (memory for its coroutine, say) costs that connection
    // alone, which closes: the loop goes on accepting.
    try {
      serve_(loop, tcp::socket(std::move(socket)));
    } catch (const std::exception& e) {
      log::Printf("http: a connection could not be served: {}", e.what());
    }
  }
}

}  // namespace zelkova::http::server
