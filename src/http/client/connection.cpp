#include "http/client/connection.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <string_view>

#include "http/client/deadline.h"
#include "http/client/proxy.h"
#include "http/client/request.h"
#include "http/framing.h"
#include "http/write.h"

namespace zelkova::http::client::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Room for the headers of an answer that passed through proxies and load balancers.
constexpr std::size_t kAnswerHeaderLimit = 64 * 1024;
// Interim answers ("100 Continue", "103 Early Hints") read before the real one; a server has no
// reason to send more than one or two, and each costs a pass through the reader.
constexpr int kInterimAnswers = 8;
// The most one read takes from the socket; the reader's buffer limit caps it further.
constexpr std::size_t kReadSize = 16 * 1024;

// What the reader may take of one answer: the body and everything that frames it fit in
// kAnswerLimit; chunk extensions and trailers keep the reader's own bounds.
http::Limits answerLimits() {
  http::Limits limits;
  limits.head = kAnswerHeaderLimit;
  limits.body = kAnswerLimit;
  limits.wire = kAnswerLimit;
  return limits;
}

std::string socketMessage(const Context& cx, const error_code& ec) {
  if (cx.deadline.Expired()) return TimedOut(cx.timeout);
  return ec.message();
}

// Appends what has arrived, at most `most` bytes, to the buffer.
asio::awaitable<error_code> readSome(Connection& c, std::size_t most) {
  auto space = c.buffer.prepare(std::min(most, kReadSize));
  auto [ec, n] = c.tls ? co_await c.tls->async_read_some(space, as_tuple(use_awaitable))
                       : co_await c.plain->async_read_some(space, as_tuple(use_awaitable));
  c.buffer.commit(n);
  co_return ec;
}

// Reads one answer into `reader` until the reader is done or refuses it, or the connection fails;
// returns the connection's error. A close ends a body that runs until the close; over TLS, so
// does a close without close_notify.
asio::awaitable<error_code> readAnswer(Connection& c, http::ResponseReader& reader) {
  for (;;) {
    const auto data = c.buffer.data();
    const std::size_t used =
        reader.Put(std::string_view(static_cast<const char*>(data.data()), data.size()));
    c.buffer.consume(used);
    if (reader.fault() != http::Fault::None || reader.Done()) co_return error_code();
    if (used > 0 && c.buffer.size() != 0) continue;  // the head is done: on to the body
    // The reader uses or refuses its bytes before the buffer holds BufferLimit() of them.
    if (c.buffer.size() >= reader.BufferLimit()) co_return asio::error::no_buffer_space;
    error_code ec = co_await readSome(c, reader.BufferLimit() - c.buffer.size());
    if (ec == asio::error::eof || (ec == ssl::error::stream_truncated && reader.NeedEof())) {
      reader.PutEof();
      co_return reader.Done() ? error_code() : error_code(asio::error::eof);
    }
    if (ec) co_return ec;
  }
}

// Why an answer could not be read, in the texts the client has always given.
std::string readFailure(http::ResponseReader& reader, const Context& cx, const error_code& ec) {
  if (cx.deadline.Expired()) return TimedOut(cx.timeout);
  switch (reader.fault()) {
    case http::Fault::None:
    case http::Fault::Truncated:  // told below, from the close
      break;
    case http::Fault::HeadTooLarge:
      return "header limit exceeded";
    case http::Fault::BodyTooLarge:
      return "body limit exceeded";
    default:
      return reader.FaultText();
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    if (!reader.GotSome()) return "the connection closed before an answer";
    const http::Head& head = reader.head();
    if (ec == asio::error::eof && reader.HeadDone() && !head.chunked && head.contentLength) {
      return fmt::format("the connection closed with {} bytes of the body unread",
                         *head.contentLength - reader.body().size());
    }
    if (ec == asio::error::eof) return "partial message";  // as Beast's parser has put it
  }
  return ec.message();
}

}  // namespace

std::string TimedOut(std::chrono::milliseconds timeout) {
  return fmt::format("timed out after {} ms", timeout.count());
}

void Connection::Close() {
  tls.reset();
  plain.reset();
  buffer = boost::beast::flat_buffer();  // what a large answer made it take goes back
  request = std::string();               // and a large request
  answeredAt = {};
  used = false;
}

void Connection::Abort() {
  error_code ec;
  if (tls) {
    tls->lowest_layer().close(ec);
  } else if (plain) {
    plain->close(ec);
  }
}

bool Connection::Reusable(std::chrono::steady_clock::time_point now) {
  if (!Open()) return false;
  if (buffer.size() != 0) return false;
  tcp::socket& socket = tls ? tls->next_layer() : *plain;
  if (!socket.is_open()) return false;
  // The look at the socket costs a system call per request. A connection that answered a moment
  // ago is most likely still open, and when the server has closed it after all, the request
  // finds out safely: its write or its read then fails before any byte of an answer arrived,
  // and Exchange has it sent once more on a new connection, as when a close crosses the look
  // itself. (A Matrix send keeps its transaction ID, so the homeserver would take a second copy
  // as the same event.) Bytes that came with the last answer closed the connection then
  // (Exchange); only a server that sends more unasked within that moment goes unseen.
  if (now - answeredAt < kFreshFor) return true;
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<Status> Connect(Connection& c, const Target& t,
                                const std::vector<tcp::endpoint>& endpoints, const Context& cx,
                                const Proxy* proxy) {
  c.Close();
  std::string failure = "no address";
  for (const auto& endpoint : endpoints) {
    if (cx.deadline.Expired()) {
      failure = TimedOut(cx.timeout);
      break;
    }
    error_code ec;
    c.plain.emplace(cx.executor);
    c.plain->open(endpoint.protocol(), ec);
    if (ec) {
      failure = ec.message();
      c.plain.reset();
      continue;
    }
    auto [connected] = co_await c.plain->async_connect(endpoint, as_tuple(use_awaitable));
    if (connected) {
      failure = socketMessage(cx, connected);
      c.plain.reset();
      if (cx.deadline.Expired()) break;
      continue;
    }
    // Asio registers a connecting socket for writability and keeps it registered: every segment
    // the homeserver acknowledges would then wake the loop with nothing to do, and let the read of
    // the next answer be tried before it can have come. Registered afresh, the socket wakes the
    // loop for input only.
    if (const int fd = c.plain->release(ec); !ec) c.plain->assign(endpoint.protocol(), fd, ec);
    if (ec) {
      failure = ec.message();
      c.plain.reset();
      continue;
    }
    // Requests are written whole, so nothing is gained by holding back small segments.
    c.plain->set_option(tcp::no_delay(true), ec);
    cx.opened.fetch_add(1, std::memory_order_relaxed);
    if (!t.tls) co_return Status{};
    if (proxy != nullptr) {
      if (auto err = co_await OpenTunnel(c, t, *proxy, cx)) {
        c.Close();
        co_return err;
      }
    }

    auto context = cx.tls.Get();
    if (!context) {
      c.Close();
      co_return context.error();
    }
    c.tls = std::make_unique<TlsStream>(std::move(*c.plain), **context);
    c.plain.reset();
    if (auto err = NameServer(*c.tls, t.host, t.hostIsAddress)) {
      c.Close();
      co_return err;
    }
    auto [shaken] =
        co_await c.tls->async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    if (shaken) {
      std::string message =
          cx.deadline.Expired() ? TimedOut(cx.timeout) : HandshakeMessage(*c.tls, shaken);
      c.Close();
      co_return Error(fmt::format("request error: TLS handshake with {}: {}", t.host, message));
    }
    co_return Status{};
  }
  if (proxy != nullptr) {
    co_return Error(fmt::format("request error: failed to connect to proxy {} port {}: {}",
                                proxy->host, proxy->port, failure));
  }
  co_return Error(
      fmt::format("request error: failed to connect to {} port {}: {}", t.host, t.port, failure));
}

asio::awaitable<Outcome> Exchange(Connection& c, const std::string& body, const Context& cx) {
  const bool reused = c.used;
  c.used = true;
  error_code ec;
  if (c.tls) {
    // TLS writes one record per buffer: head and body go out together as one.
    c.request += body;
    std::tie(ec, std::ignore) =
        co_await asio::async_write(*c.tls, asio::buffer(c.request), as_tuple(use_awaitable));
  } else {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(c.request), asio::buffer(body)};
    ec = co_await WriteWhole(*c.plain, buffers);
  }
  if (ec) {
    const bool retry = reused && !cx.deadline.Expired();
    std::string message = socketMessage(cx, ec);
    c.Close();
    co_return Outcome{Error("request error: " + message), retry};
  }

  bool answered = false;  // some byte of an answer came, interim ones included
  for (int interim = 0;; ++interim) {
    http::ResponseReader reader(answerLimits());
    ec = co_await readAnswer(c, reader);
    answered = answered || reader.GotSome();
    if (!reader.Done()) {
      const bool retry = reused && !cx.deadline.Expired() && !answered && c.buffer.size() == 0;
      std::string message = readFailure(reader, cx, ec);
      const bool headDone = reader.HeadDone();
      c.Close();
      if (headDone) co_return Outcome{Error("failed to read response body: " + message), retry};
      co_return Outcome{Error("request error: " + message), retry};
    }
    const http::Head& answer = reader.head();
    // An interim answer ("100 Continue", "103 Early Hints") comes before the real one.
    if (answer.status >= 100 && answer.status < 200 && answer.status != 101) {
      if (interim < kInterimAnswers) continue;
      c.Close();
      co_return Outcome{Error("request error: too many interim answers")};
    }
    // A connection that says it closes, or that carries bytes beyond the answer, is not reused.
    if (!answer.keepAlive || c.buffer.size() != 0 || answer.status == 101) {
      c.Close();
    } else {
      c.answeredAt = std::chrono::steady_clock::now();
    }
    co_return Outcome{Response{answer.status, std::move(reader.body())}};
  }
}

}  // namespace zelkova::http::client::detail
