#include "matrix/transport.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cpu.h"
#include "http/framing.h"

namespace zelkova::matrix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kUserAgent[] = "zelkova/" ZELKOVA_VERSION;
// A homeserver close by often answers within tens of microseconds. For that long a send looks
// for its answer on the processor instead of sleeping: waking a sleeping thread costs both sides
// as much again. It does so only while at most kSpinInFlight sends are in flight: under load,
// when answers queue anyway, the processors go to the work, and at rest nothing spins.
constexpr std::chrono::microseconds kAnswerSpin{50};
constexpr int kSpinInFlight = 2;
// Room for the headers of an answer that passed through proxies and load balancers.
constexpr size_t kAnswerHeaderLimit = 64 * 1024;
// Interim answers ("100 Continue", "103 Early Hints") read before the real one; a homeserver has
// no reason to send more than one or two, and each costs a pass through the reader.
constexpr int kInterimAnswers = 8;
// The most one read takes from the socket; the reader's buffer limit caps it further.
constexpr size_t kReadSize = 16 * 1024;

// What the reader may take of one answer: the body and everything that frames it fit in
// kAnswerLimit; chunk extensions and trailers keep the reader's own bounds.
http::Limits answerLimits() {
  http::Limits limits;
  limits.head = kAnswerHeaderLimit;
  limits.body = kAnswerLimit;
  limits.wire = kAnswerLimit;
  return limits;
}

Error createError(std::string_view cause) {
  return Error(fmt::format("failed to create request: {}", cause));
}

// Where a request goes, taken apart once.
struct Target {
  bool tls = false;
  std::string host;      // for name resolution and certificate checks (IPv6 without brackets)
  std::string hostPort;  // the Host header: as written in the URL
  std::string port;
  std::string origin;  // scheme, host and port: what a pooled connection is connected to
  std::string path;    // path and query
  bool hostIsAddress = false;
};

bool holdsLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

Result<Target> parseTarget(const std::string& text) {
  auto url = urls::parse_absolute_uri(text);
  if (!url) return createError(url.error().message());
  Target t;
  if (url->scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (url->scheme_id() != urls::scheme::http) {
    return createError("Unsupported URL scheme");
  }
  switch (url->host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.hostIsAddress = true;
      t.host = url->host_address();
      break;
    case urls::host_type::name:
      t.host = url->host_address();
      break;
    default:
      return createError("no usable host in the URL");
  }
  if (t.host.empty()) return createError("no host in the URL");
  if (holdsLineBreak(t.host)) return createError("the host holds a line break");
  uint16_t port = t.tls ? 443 : 80;
  if (url->has_port() && !url->port().empty()) {
    // Boost.URL takes any digits as a port and wraps what is beyond 65535; here it is refused.
    std::string_view digits = url->port();
    unsigned long value = 0;
    for (char d : digits) {
      value = value * 10 + static_cast<unsigned long>(d - '0');
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535) return createError(fmt::format("invalid port {}", digits));
    port = static_cast<uint16_t>(value);
  }
  t.port = std::to_string(port);
  t.hostPort = url->encoded_host_and_port();
  if (url->has_port() && url->port().empty()) t.hostPort.pop_back();  // "host:" names no port
  t.origin = fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port);
  t.path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) {
    t.path += '?';
    t.path += url->encoded_query();
  }
  return t;
}

// A connected, non-blocking socket whose reads and writes give up at a deadline; the stream under
// the answer reader and under TLS. The deadline is looked at before every attempt, so bytes that
// keep arriving never carry a request past it.
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;

  explicit DeadlineSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  tcp::socket& socket() { return socket_; }

  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    timedOut_ = false;
  }
  // The next read is the first of an answer: it spins for it a while when no more than
  // kSpinInFlight sends are in flight (counted in `inFlight`), and otherwise waits for data
  // before it tries, since right after a request went out the answer is not there yet.
  void AnswerNext(const std::atomic<int>* inFlight) {
    answerNext_ = true;
    inFlight_ = inFlight;
  }
  bool TimedOut() const { return timedOut_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    if (answerNext_) {
      answerNext_ = false;
      size_t n = 0;
      if (spin(buffers, n, ec)) return n;
      if (!wait(POLLIN, ec)) return 0;
    }
    return whenReady(POLLIN, ec, [&] { return socket_.read_some(buffers, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    return whenReady(POLLOUT, ec, [&] { return socket_.write_some(buffers, ec); });
  }
  // The throwing forms that Beast's stream concepts ask for.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return orThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return orThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

  // Tries to read for up to kAnswerSpin (within the deadline); true when the read got data, an
  // end or an error.
  template <class Buffers>
  bool spin(const Buffers& buffers, size_t& n, error_code& ec) {
    if (inFlight_ == nullptr || inFlight_->load(std::memory_order_relaxed) > kSpinInFlight)
      return false;
    const Clock::time_point until = std::min(Clock::now() + kAnswerSpin, deadline_);
    bool done = false;
    do {
      n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block) {
        done = true;
        break;
      }
      for (int i = 0; i < 20; ++i) CpuRelax();
    } while (Clock::now() < until);
    return done;
  }

  // Makes the non-blocking `attempt` (which sets `ec`) until it does not find the socket busy,
  // waiting for `events` in between.
  template <class Attempt>
  size_t whenReady(short events, error_code& ec, Attempt attempt) {
    for (;;) {
      if (Clock::now() >= deadline_) {
        timeOut(ec);
        return 0;
      }
      size_t n = attempt();
      if (ec != asio::error::would_block) return n;
      if (!wait(events, ec)) return 0;
    }
  }

  template <class Operation>
  static size_t orThrow(Operation operation) {
    error_code ec;
    size_t n = operation(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  bool wait(short events, error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{socket_.native_handle(), events, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (ready > 0) {
        ec = {};
        return true;
      }
      if (ready < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
    timeOut(ec);
    return false;
  }

  void timeOut(error_code& ec) {
    timedOut_ = true;
    ec = asio::error::timed_out;
  }

 private:
  tcp::socket socket_;
  Clock::time_point deadline_{};
  bool timedOut_ = false;
  bool answerNext_ = false;
  const std::atomic<int>* inFlight_ = nullptr;
};

using TlsStream = ssl::stream<DeadlineSocket>;

// One kept-alive connection to an origin.
struct Connection {
  std::string origin;
  std::optional<DeadlineSocket> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  bool used = false;  // has carried an exchange, so the peer may have closed it since

  DeadlineSocket& socket() { return tls ? tls->next_layer() : *plain; }
  bool open() { return tls != nullptr || plain.has_value(); }
  void close() {
    tls.reset();
    plain.reset();
    buffer = beast::flat_buffer();  // what a large answer made it take goes back
    used = false;
  }

  // Appends what has arrived, at most `most` bytes, to the buffer.
  void readSome(size_t most, error_code& ec) {
    auto space = buffer.prepare(std::min(most, kReadSize));
    size_t n = tls ? tls->read_some(space, ec) : plain->read_some(space, ec);
    buffer.commit(n);
  }

  // A kept connection on which the peer has sent anything (most often its close) is not used
  // again: between two exchanges nothing may arrive.
  bool idleAndOpen() {
    if (!open()) return false;
    if (buffer.size() != 0) return false;
    char byte;
    ssize_t n = ::recv(socket().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

std::string socketMessage(const DeadlineSocket& socket, const error_code& ec,
                          std::chrono::milliseconds timeout) {
  if (socket.TimedOut()) return fmt::format("timed out after {} ms", timeout.count());
  return ec.message();
}

// OpenSSL's verdict on the certificate, when that is what failed.
std::string tlsMessage(TlsStream& stream, const error_code& ec) {
  std::string message = ec.message();
  long verdict = SSL_get_verify_result(stream.native_handle());
  if (verdict != X509_V_OK) {
    message += " (";
    message += X509_verify_cert_error_string(verdict);
    message += ')';
  }
  return message;
}

// What went wrong in one exchange, and whether the request may go again on a new connection:
// only when a reused connection turned out closed before any byte of an answer came back.
struct Failure {
  Error error;
  bool retry = false;
};

}  // namespace

struct Transport::Impl {
  explicit Impl(Options options) : options(options) {}

  Connection borrow() {
    std::lock_guard lock(mu);
    if (idle.empty()) return Connection{};
    Connection c = std::move(idle.back());
    idle.pop_back();
    return c;
  }

  // A connection that closed keeps its place: the next call that borrows it connects again.
  void giveBack(Connection c) {
    std::unique_lock lock(mu);
    if (idle.size() < options.idleConnections) {
      idle.push_back(std::move(c));
      return;
    }
    lock.unlock();
    c.close();  // outside the lock
  }

  Result<ssl::context*> tlsContext() {
    std::call_once(tlsOnce, [&] {
      error_code ec;
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      ctx->set_verify_mode(ssl::verify_peer, ec);
      if (!ec) ctx->set_default_verify_paths(ec);
      if (ec) {
        tlsError = ec.message();
        return;
      }
      tls = std::move(ctx);
    });
    if (!tls) return Error(fmt::format("request error: TLS set-up: {}", tlsError));
    return tls.get();
  }

  // Transport::Do, with the connection it borrows in `c`.
  Result<HttpResponse> send(Connection& c, std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers, const std::string& body);
  Status connect(Connection& c, const Target& t, Clock::time_point deadline);
  Result<HttpResponse> exchange(Connection& c, const std::string& head, const std::string& body,
                                Clock::time_point deadline, bool& retry);

  const Options options;
  asio::io_context io{1};  // owns the sockets; never run, every call blocks on its own socket
  std::atomic<size_t> opened{0};
  std::atomic<int> inFlight{0};  // calls of Do under way

  std::once_flag tlsOnce;
  std::unique_ptr<ssl::context> tls;
  std::string tlsError;

  // Declared last, so that the kept connections close before their TLS context and sockets' owner.
  std::mutex mu;
  std::vector<Connection> idle;  // guarded by mu; the back is lent first
};

Status Transport::Impl::connect(Connection& c, const Target& t, Clock::time_point deadline) {
  c.close();
  error_code ec;
  tcp::resolver resolver(io);
  auto flags = t.hostIsAddress ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                               : tcp::resolver::numeric_service;
  // Name resolution blocks in the system's resolver, bounded by its own timeouts.
  auto endpoints = resolver.resolve(t.host, t.port, flags, ec);
  if (ec)
    return Error(fmt::format("request error: could not resolve host {}: {}", t.host, ec.message()));

  std::string failure = "no address";
  for (const auto& entry : endpoints) {
    tcp::socket socket(io);
    socket.open(entry.endpoint().protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      failure = ec.message();
      continue;
    }
    DeadlineSocket s(std::move(socket));
    s.SetDeadline(deadline);
    auto endpoint = entry.endpoint();
    int fd = s.socket().native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
      if (errno != EINPROGRESS) {
        failure = error_code(errno, boost::system::system_category()).message();
        continue;
      }
      if (!s.wait(POLLOUT, ec)) {
        failure = socketMessage(s, ec, options.timeout);
        if (s.TimedOut()) break;
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        failure = error_code(soError, boost::system::system_category()).message();
        continue;
      }
    }
    // Requests are written whole, so nothing is gained by holding back small segments.
    s.socket().set_option(tcp::no_delay(true), ec);
    opened.fetch_add(1, std::memory_order_relaxed);
    if (!t.tls) {
      c.plain.emplace(std::move(s));
      c.origin = t.origin;
      return {};
    }
    auto ctx = tlsContext();
    if (!ctx) return ctx.error();
    auto stream = std::make_unique<TlsStream>(std::move(s), **ctx);
    SSL* handle = stream->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = t.hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0) == 1 &&
                                       SSL_set_tlsext_host_name(handle, t.host.c_str()) == 1;
    if (!named) return Error(fmt::format("request error: TLS set-up for host {}", t.host));
    stream->handshake(ssl::stream_base::client, ec);
    if (ec) {
      std::string message = stream->next_layer().TimedOut()
                                ? socketMessage(stream->next_layer(), ec, options.timeout)
                                : tlsMessage(*stream, ec);
      return Error(fmt::format("request error: TLS handshake with {}: {}", t.host, message));
    }
    c.tls = std::move(stream);
    c.origin = t.origin;
    return {};
  }
  return Error(
      fmt::format("request error: failed to connect to {} port {}: {}", t.host, t.port, failure));
}

namespace {

template <class Stream>
size_t writeAll(Stream& stream, const std::string& head, const std::string& body, error_code& ec) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  return asio::write(stream, buffers, ec);
}

// Reads one answer into `reader` until the reader is done or refuses it, or the connection fails;
// returns the connection's error. A close ends a body that runs until the close; over TLS, so
// does a close without close_notify.
error_code readAnswer(Connection& c, http::ResponseReader& reader) {
  for (;;) {
    const auto data = c.buffer.data();
    const size_t used =
        reader.Put(std::string_view(static_cast<const char*>(data.data()), data.size()));
    c.buffer.consume(used);
    if (reader.fault() != http::Fault::None || reader.Done()) return {};
    if (used > 0 && c.buffer.size() != 0) continue;  // the head is done: on to the body
    // The reader uses or refuses its bytes before the buffer holds BufferLimit() of them.
    if (c.buffer.size() >= reader.BufferLimit()) return asio::error::no_buffer_space;
    error_code ec;
    c.readSome(reader.BufferLimit() - c.buffer.size(), ec);
    if (ec == asio::error::eof || (ec == ssl::error::stream_truncated && reader.NeedEof())) {
      reader.PutEof();
      return reader.Done() ? error_code() : asio::error::eof;
    }
    if (ec) return ec;
  }
}

// Why an answer could not be read, in the texts the transport has always given.
std::string readFailure(http::ResponseReader& reader, const DeadlineSocket& socket,
                        const error_code& ec, std::chrono::milliseconds timeout) {
  if (socket.TimedOut()) return socketMessage(socket, ec, timeout);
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

Result<HttpResponse> Transport::Impl::exchange(Connection& c, const std::string& head,
                                               const std::string& body, Clock::time_point deadline,
                                               bool& retry) {
  retry = false;
  const bool reused = c.used;
  c.used = true;
  DeadlineSocket& socket = c.socket();
  socket.SetDeadline(deadline);
  error_code ec;
  if (c.tls) {
    // TLS writes one record per buffer: head and body go out together as one.
    writeAll(*c.tls, head + body, std::string(), ec);
  } else {
    writeAll(*c.plain, head, body, ec);
  }
  if (ec) {
    retry = reused && !socket.TimedOut();
    std::string message = socketMessage(socket, ec, options.timeout);
    c.close();
    return Error("request error: " + message);
  }

  socket.AnswerNext(&inFlight);
  bool answered = false;  // some byte of an answer came, interim ones included
  for (int interim = 0;; ++interim) {
    http::ResponseReader reader(answerLimits());
    ec = readAnswer(c, reader);
    answered = answered || reader.GotSome();
    if (!reader.Done()) {
      retry = reused && !socket.TimedOut() && !answered && c.buffer.size() == 0;
      std::string message = readFailure(reader, socket, ec, options.timeout);
      const bool headDone = reader.HeadDone();
      c.close();
      if (headDone) return Error("failed to read response body: " + message);
      return Error("request error: " + message);
    }
    const http::Head& answer = reader.head();
    // An interim answer ("100 Continue", "103 Early Hints") comes before the real one.
    if (answer.status >= 100 && answer.status < 200 && answer.status != 101) {
      if (interim < kInterimAnswers) continue;
      c.close();
      return Error("request error: too many interim answers");
    }
    // A connection that says it closes, or that carries bytes beyond the answer, is not reused.
    if (!answer.keepAlive || c.buffer.size() != 0 || answer.status == 101) c.close();
    return HttpResponse{static_cast<long>(answer.status), std::move(reader.body())};
  }
}

Transport::Transport() : Transport(Options{}) {}

Transport::Transport(Options options) : impl_(std::make_unique<Impl>(options)) {}

Transport::~Transport() = default;

size_t Transport::ConnectionsOpened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

Result<HttpResponse> Transport::Do(std::string_view method, const std::string& url,
                                   const std::vector<std::string>& headers,
                                   const std::string& body) {
  // Nothing a homeserver sends may end the process: what throws fails this one send, and the
  // connection it used closes.
  Connection c;
  try {
    return impl_->send(c, method, url, headers, body);
  } catch (const std::exception& e) {
    c.close();
    return Error(std::string("request error: ") + e.what());
  }
}

Result<HttpResponse> Transport::Impl::send(Connection& c, std::string_view method,
                                           const std::string& url,
                                           const std::vector<std::string>& headers,
                                           const std::string& body) {
  auto target = parseTarget(url);
  if (!target) return target.error();
  if (holdsLineBreak(method)) return createError("the method holds a line break");

  std::string head;
  head.reserve(256 + target->path.size());
  head.append(method).append(" ").append(target->path).append(" HTTP/1.1\r\nHost: ");
  head.append(target->hostPort).append("\r\nUser-Agent: ").append(kUserAgent).append("\r\n");
  for (const auto& line : headers) {
    // A token with a line break would start a header of its own.
    if (holdsLineBreak(line)) return createError("a header holds a line break");
    head.append(line).append("\r\n");
  }
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");

  const Clock::time_point deadline = Clock::now() + options.timeout;
  inFlight.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    std::atomic<int>& count;
    ~Done() { count.fetch_sub(1, std::memory_order_relaxed); }
  } done{inFlight};
  c = borrow();
  if (c.origin != target->origin || !c.idleAndOpen()) c.close();
  for (int attempt = 0;; ++attempt) {
    if (!c.open()) {
      if (auto err = connect(c, *target, deadline)) return *err;
    }
    bool retry = false;
    Result<HttpResponse> result = exchange(c, head, body, deadline, retry);
    // A kept connection that the homeserver closed just as the request went out carried nothing:
    // the request goes once more on a new connection. A send keeps its transaction ID, so the
    // homeserver would take a second copy as the same event.
    if (!result && retry && attempt == 0) continue;
    giveBack(std::move(c));
    return result;
  }
}

}  // namespace zelkova::matrix
