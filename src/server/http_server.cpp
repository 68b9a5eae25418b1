#include "server/http_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/framing.h"
#include "log/log.h"
#include "server/routing.h"
#include "server/wire.h"
#include "server/worker_pool.h"

namespace zelkova::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer unread input with a reset that could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Response plainResponse(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", kTextPlain}};
  r.body = std::move(body);
  return r;
}

// The answer to a request whose framing is refused.
Response refusal(zelkova::http::Fault fault) {
  switch (zelkova::http::StatusFor(fault)) {
    case 431:
      return plainResponse(431, "431 Request Header Fields Too Large");
    case 501:
      return plainResponse(501, "501 Not Implemented");
    default:
      return plainResponse(400, "400 Bad Request");
  }
}

Response notFound() {
  Response r = plainResponse(404, "404 page not found\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response redirect(std::string_view method, const std::string& location) {
  Response r;
  r.status = 301;
  r.headers = {{"Location", location}};
  if (method == "GET" || method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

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
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid port");
  }
  unsigned long port = std::stoul(std::string(portText));
  if (port > 65535) return fail("invalid port");
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace

class Session;

// Each I/O thread runs an event loop of its own, and every connection stays on the loop it was
// accepted onto: its handlers run one after another on that one thread without a strand, and
// work posted within a loop never has to wake another thread.
struct IoLoop {
  IoLoop() : work(net::make_work_guard(ioc)) {}
  net::io_context ioc{1};  // run by exactly one thread
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;
};

// No exception ends a loop: a handler that throws past its session's own guard loses the
// operation it was (its session closes once nothing holds it), and the loop goes on.
void runLoop(IoLoop& loop) {
  for (;;) {
    try {
      loop.ioc.run();
      return;
    } catch (const std::exception& e) {
      log::Printf("http: {}", e.what());
    }
  }
}

std::vector<std::unique_ptr<IoLoop>> makeLoops(int count) {
  std::vector<std::unique_ptr<IoLoop>> loops;
  for (int i = 0; i < std::max(1, count); ++i) loops.push_back(std::make_unique<IoLoop>());
  return loops;
}

struct HttpServer::Impl {
  Impl(Routes r, HttpOptions o)
      : loops(makeLoops(o.ioThreads)),
        routes(std::move(r)),
        options(o),
        acceptor(loops.front()->ioc),
        retryTimer(loops.front()->ioc),
        workers(std::make_unique<WorkerPool>(o.maxWorkers)) {}

  void acceptNext();
  void onAccept(const ErrorCode& ec, tcp::socket socket);
  void setActive(int delta) {
    // Only a shutdown waits for the count to reach zero. It sets shuttingDown before it looks at
    // the count under mu, so either it sees zero itself or this notification finds it waiting.
    if (active.fetch_add(delta) + delta == 0 && shuttingDown) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  std::vector<std::shared_ptr<Session>> liveSessions();

  // Declared first so that they are destroyed last, after everything that runs on them.
  std::vector<std::unique_ptr<IoLoop>> loops;
  const Routes routes;
  const HttpOptions options;
  tcp::acceptor acceptor;        // on the first loop
  net::steady_timer retryTimer;  // on the first loop
  Clock::duration retryDelay{};  // on the first loop
  size_t nextLoop = 0;           // on the first loop: where the next connection goes
  std::function<void(const Error&)> onServeError;
  std::unique_ptr<WorkerPool> workers;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> listening{false};

  std::atomic<int> active{0};  // connections with a request in progress
  std::mutex mu;
  std::condition_variable cv;  // with mu: notified when active drops to zero in a shutdown
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
};

// One client connection. Every member runs on the connection's I/O thread, except the
// worker-side writer, which only posts onto it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    ErrorCode ec;
    auto local = socket_.local_endpoint(ec);
    auto remote = socket_.remote_endpoint(ec);
    localText_ = endpointText(local);
    remoteText_ = endpointText(remote);
    socket_.set_option(tcp::no_delay(true), ec);
  }

  ~Session() {
    setActive(false);
    std::lock_guard lock(server_.mu);
    server_.sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(server_.mu);
      server_.sessions.emplace(this, weak_from_this());
    }
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->acceptedAt_ = Clock::now();
      self->waitForRequest();
    });
  }

  // Shutdown: a connection without a request in progress is closed at once.
  void closeIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Idle || self->phase_ == Phase::Lingering) self->close();
    });
  }

  void closeNow() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Called by a worker thread while the request is in progress. The response goes out from here
  // when the socket takes it at once, which is the common case: no other thread has to wake up
  // before the client has its answer. Otherwise (a full send buffer, a passed deadline, a closed
  // connection) the I/O thread writes what is left under the write deadline, and the worker waits
  // for the outcome.
  Status writeFromWorker(Response response) {
    std::string bytes = render(response);
    {
      std::lock_guard lock(sendMu_);
      if (!socketClosed_ && Clock::now() < writeDeadline_) {
        size_t sent = 0;
        int error = 0;
        while (sent < bytes.size()) {
          ssize_t n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n >= 0) {
            sent += static_cast<size_t>(n);
          } else if (errno != EINTR) {
            error = errno;
            break;
          }
        }
        if (sent == bytes.size()) return Status{};
        if (error != EAGAIN && error != EWOULDBLOCK) {
          Error err(fmt::format(
              "write tcp {}->{}: {}", localText_, remoteText_,
              lowerFirst(ErrorCode(error, boost::system::system_category()).message())));
          closeNow();
          return err;
        }
        bytes.erase(0, sent);
      }
    }
    std::promise<Status> done;
    auto result = done.get_future();
    net::post(socket_.get_executor(), [self = shared_from_this(), &bytes, &done] {
      self->workerWrite(std::move(bytes), [&done](Status status) { done.set_value(status); });
    });
    return result.get();
  }

 private:
  enum class Phase { Idle, Reading, Working, Writing, Lingering, Closed };

  // The worker's view of the connection: one response per request.
  class Writer : public ResponseWriter {
   public:
    explicit Writer(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    Status Write(Response response) override {
      if (written_) return Error("http: superfluous response write");
      written_ = true;
      return session_->writeFromWorker(std::move(response));
    }
    bool written() const { return written_; }

   private:
    std::shared_ptr<Session> session_;
    bool written_ = false;
  };

  void setActive(bool active) {
    if (active == counted_) return;
    counted_ = active;
    server_.setActive(active ? 1 : -1);
  }

  void setPhase(Phase phase) {
    phase_ = phase;
    setActive(phase == Phase::Reading || phase == Phase::Working || phase == Phase::Writing);
  }

  // Arms the one deadline of the connection; when it passes, the pending operation is cancelled
  // and timedOut_ tells the completion why. Arming and disarming only record the deadline: the
  // timer waits until the earliest deadline recorded since its last wait began and, woken before
  // the current one, waits again. A request's several deadlines so cost a timer operation only
  // when one comes earlier than the wait in progress.
  void armTimer(Clock::time_point deadline) {
    deadline_ = deadline;
    timedOut_ = false;
    if (!waiting_ || deadline < timerAt_) waitUntil(deadline);
  }

  void disarmTimer() { deadline_ = Clock::time_point::max(); }

  // Closing stops the wait, so that it no longer keeps the session alive.
  void stopTimer() {
    disarmTimer();
    if (!waiting_) return;
    waiting_ = false;
    ++timerGeneration_;
    timer_.cancel();
  }

  void waitUntil(Clock::time_point at) {
    waiting_ = true;
    timerAt_ = at;
    timer_.expires_at(at);  // cancels the wait in progress, whose completion is then ignored
    timer_.async_wait([self = shared_from_this(), gen = ++timerGeneration_](const ErrorCode& ec) {
      self->onTimer(gen, ec);
    });
  }

  void onTimer(std::uint64_t gen, const ErrorCode& ec) {
    if (gen != timerGeneration_) return;  // a later wait took over
    waiting_ = false;
    if (ec || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return waitUntil(deadline_);
    deadline_ = Clock::time_point::max();
    timedOut_ = true;
    ErrorCode ignored;
    socket_.cancel(ignored);
  }

  std::string readError(const ErrorCode& ec) const {
    if (timedOut_) return fmt::format("read tcp {}->{}: i/o timeout", localText_, remoteText_);
    if (ec == net::error::eof) return "unexpected EOF";
    return fmt::format("read tcp {}->{}: {}", localText_, remoteText_, lowerFirst(ec.message()));
  }

  Error bodyTooLarge() const {
    return Error(fmt::format("{} (limit {} bytes)", kBodyTooLarge, server_.options.bodyLimit),
                 ErrorKind::TooLarge);
  }

  // Bodies in progress share one budget; a body that does not fit beside the others is refused at
  // once rather than waited for, so that the client can try again later.
  bool holdBody(std::uint64_t bytes) {
    if (bytes <= lease_->Held()) return true;
    if (lease_->Grow(bytes - lease_->Held())) return true;
    MemoryBudget& budget = *server_.options.budget;
    head_.body = Error(fmt::format("http: request body does not fit beside the bodies in progress "
                                   "({} of {} bytes in use)",
                                   budget.InUse(), budget.Limit()),
                       ErrorKind::Overloaded);
    return false;
  }

  std::string writeError(const ErrorCode& ec) const {
    if (timedOut_) return fmt::format("write tcp {}->{}: i/o timeout", localText_, remoteText_);
    return fmt::format("write tcp {}->{}: {}", localText_, remoteText_, lowerFirst(ec.message()));
  }

  // Waits for the first bytes of the next request: on a new connection within the request
  // deadline counted from the accept, on a kept-alive one within the idle timeout.
  void waitForRequest() {
    if (phase_ == Phase::Closed) return;
    if (server_.shuttingDown) return close();
    setPhase(Phase::Idle);
    if (buffer_.size() > 0) return beginRequest(Clock::now());  // pipelined
    bool first = !servedOne_;
    Clock::time_point deadline = first ? acceptedAt_ + std::min(server_.options.headerTimeout,
                                                                server_.options.requestTimeout)
                                       : Clock::now() + server_.options.idleTimeout;
    armTimer(deadline);
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this(), first](const ErrorCode& ec, std::size_t n) {
                              self->disarmTimer();
                              if (self->phase_ == Phase::Closed) return;
                              if (ec)
                                return self->close();  // the client left, or stayed silent too long
                              self->buffer_.commit(n);
                              if (self->server_.shuttingDown) return self->close();
                              self->beginRequest(first ? self->acceptedAt_ : Clock::now());
                            });
  }

  void beginRequest(Clock::time_point start) {
    setPhase(Phase::Reading);
    closeAfter_ = false;
    requestDeadline_ = start + server_.options.requestTimeout;
    zelkova::http::Limits limits;
    limits.head = server_.options.headerLimit;
    limits.body = server_.options.bodyLimit;
    reader_.emplace(limits);
    buffer_.max_size(std::max(reader_->BufferLimit(), buffer_.size()) + kReadChunk);
    route_ = nullptr;
    headDeadline_ = std::min(start + server_.options.headerTimeout, requestDeadline_);
    feed();
  }

  // Hands what is buffered to the reader, then reads more until it has the head (onHeader) or
  // the whole request (onBody), or has refused it. Whatever a handler on this connection throws
  // ends this connection alone.
  void feed() {
    try {
      std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(reader_->Put(bytes));
      if (!route_) {
        if (reader_->HeadDone()) return onHeader();
        if (reader_->fault() != zelkova::http::Fault::None) return refuse();
      } else {
        if (reader_->Done()) return onBody();
        if (reader_->fault() != zelkova::http::Fault::None) return onBodyFault();
        if (lease_ && !holdBody(reader_->body().capacity())) return dispatchUnread();
      }
      readSome();
    } catch (const std::exception& e) {
      log::Printf("http: connection from {} closed: {}", remoteText_, e.what());
      close();
    }
  }

  // Under the head's deadline until the head is done, then under the request's.
  void readSome() {
    armTimer(route_ ? requestDeadline_ : headDeadline_);
    // The reader refuses a piece before it outgrows the buffer, so the buffer always has room.
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return close();
    socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                              self->disarmTimer();
                              if (self->phase_ == Phase::Closed) return;
                              if (!ec) {
                                self->buffer_.commit(n);
                                return self->feed();
                              }
                              // A client that leaves or stays silent during the head gets no
                              // answer.
                              if (!self->route_) return self->close();
                              self->head_.body = Error(self->readError(ec));
                              self->dispatchUnread();
                            });
  }

  // A head that cannot be read as one request is answered and the connection closed.
  void refuse() {
    writeDeadline_ = Clock::now() + server_.options.writeTimeout;
    closeAfter_ = true;
    keepAlive_ = false;
    version_ = 11;
    head_ = {};
    if (reader_->fault() == zelkova::http::Fault::HeadTooLarge) {
      log::Printf("http: request headers from {} are over the limit of {} bytes", remoteText_,
                  server_.options.headerLimit);
    }
    writeImmediate(refusal(reader_->fault()));
  }

  void onHeader() {
    disarmTimer();
    servedOne_ = true;
    writeDeadline_ = Clock::now() + server_.options.writeTimeout;
    zelkova::http::Head& req = reader_->head();
    version_ = req.version;
    keepAlive_ = req.keepAlive;
    const std::uint64_t length = req.contentLength.value_or(0);
    auto expect = req.Field("Expect");
    const bool expectContinue = version_ >= 11 && expect && beast::iequals(*expect, "100-continue");
    head_ = util::Request{};
    head_.method = req.method;
    head_.target = req.target;
    head_.headers = std::move(req.fields);  // the reader is done with them
    headOnly_ = req.method == "HEAD";

    RouteResult route = DecideRoute(head_.method, head_.target, [this](std::string_view path) {
      return server_.routes.find(path) != server_.routes.end();
    });
    switch (route.decision) {
      case RouteDecision::BadRequest:
        closeAfter_ = true;
        return writeImmediate(plainResponse(400, "400 Bad Request"));
      case RouteDecision::Redirect:
        return writeImmediate(redirect(head_.method, route.location));
      case RouteDecision::NotFound:
        return writeImmediate(notFound());
      case RouteDecision::Match:
        break;
    }
    const Route& r = server_.routes.find(route.path)->second;
    if (r.immediate) return writeImmediate(r.immediate(head_));

    if (!r.readBody(head_)) return answerRefused(r);
    route_ = &r;
    if (reader_->fault() == zelkova::http::Fault::BodyTooLarge) {  // by its length
      head_.body = bodyTooLarge();
      return dispatchUnread();
    }
    if (reader_->Done()) return dispatch(r);
    if (server_.options.budget) {
      lease_ = std::make_shared<MemoryLease>(server_.options.budget);
      if (!holdBody(length)) return dispatchUnread();
    }
    if (expectContinue) {
      armTimer(requestDeadline_);
      return net::async_write(socket_, net::buffer(kContinue, std::strlen(kContinue)),
                              [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                                if (self->phase_ == Phase::Closed) return;
                                if (ec) {
                                  self->disarmTimer();
                                  return self->close();
                                }
                                self->feed();
                              });
    }
    feed();
  }

  void onBody() {
    disarmTimer();
    head_.body = std::move(reader_->body());
    head_.memory = std::move(lease_);
    dispatch(*route_);
  }

  // Framing that breaks within the body is answered by the HTTP layer itself; a body over the
  // size limit goes to the route, which answers it as a failed webhook.
  void onBodyFault() {
    disarmTimer();
    const zelkova::http::Fault fault = reader_->fault();
    if (fault == zelkova::http::Fault::BodyTooLarge) {
      head_.body = bodyTooLarge();
      return dispatchUnread();
    }
    log::Printf("http: request body from {} refused: {}", remoteText_, reader_->FaultText());
    lease_.reset();
    closeAfter_ = true;
    writeImmediate(refusal(fault));
  }

  // The route gets the request with the error in place of its body; what is left of the body
  // stays unread, so the connection closes after the answer.
  void dispatchUnread() {
    disarmTimer();
    closeAfter_ = true;
    lease_.reset();
    dispatch(*route_);
  }

  // A refused head is answered on the I/O thread, so that refusals go out even while every
  // worker waits on the homeserver.
  void answerRefused(const Route& route) {
    class Capture : public ResponseWriter {
     public:
      Status Write(Response response) override {
        if (captured) return Error("http: superfluous response write");
        captured = std::move(response);
        return Status{};
      }
      std::optional<Response> captured;
    } capture;
    route.handle(capture, head_);
    if (!capture.captured) return close();
    writeImmediate(std::move(*capture.captured));
  }

  // Hands the request to a worker; the response comes back through workerWrite.
  void dispatch(const Route& route) {
    // Input that stays unread leaves the connection unusable for another request.
    if (!reader_->Done()) closeAfter_ = true;
    setPhase(Phase::Working);
    server_.workers->Submit(
        [self = shared_from_this(), &route, request = std::move(head_)]() mutable {
          Writer writer(self);
          try {
            route.handle(writer, request);
          } catch (const std::exception& e) {
            // The request ends without an answer; the connection closes.
            log::Printf("http: request from {} failed: {}", self->remoteText_, e.what());
          }
          net::post(self->socket_.get_executor(),
                    [self, wrote = writer.written()] { self->onJobDone(wrote); });
        });
  }

  void onJobDone(bool wrote) {
    if (phase_ == Phase::Closed) return;
    if (!wrote) return close();
    finishRequest();
  }

  void workerWrite(std::string bytes, std::function<void(Status)> done) {
    if (phase_ == Phase::Closed) {
      return done(Error(fmt::format("write tcp {}->{}: use of closed network connection",
                                    localText_, remoteText_)));
    }
    if (Clock::now() >= writeDeadline_) {
      // The answer came too late to be delivered; the handler's own outcome stands.
      close();
      return done(Status{});
    }
    setPhase(Phase::Writing);
    startWrite(std::move(bytes), [this, done = std::move(done)](const ErrorCode& ec) {
      if (ec) {
        Status status = Error(writeError(ec));
        close();
        return done(status);
      }
      setPhase(Phase::Working);
      done(Status{});
    });
  }

  void writeImmediate(Response response) {
    setPhase(Phase::Writing);
    startWrite(render(response), [this](const ErrorCode& ec) {
      if (ec) return close();
      finishRequest();
    });
  }

  // The bytes of the response: the status line, the handler's headers in their order, Date,
  // Content-Length and, where the connection ends, "Connection: close". Decides whether the
  // connection stays open. Runs on the thread that has the request: the I/O thread, or the
  // worker while the request is in progress.
  std::string render(const Response& response) {
    if (!reader_ || !reader_->Done()) closeAfter_ = true;
    keepAlive_ = keepAlive_ && !closeAfter_ && !server_.shuttingDown;
    return SerializeResponse(version_, response, HttpDate(), keepAlive_, headOnly_);
  }

  void startWrite(std::string bytes, std::function<void(const ErrorCode&)> then) {
    out_ = std::move(bytes);
    armTimer(writeDeadline_);
    net::async_write(
        socket_, net::buffer(out_),
        [self = shared_from_this(), then = std::move(then)](const ErrorCode& ec, std::size_t) {
          self->disarmTimer();
          self->out_.clear();
          if (self->phase_ == Phase::Closed) {
            return then(ec ? ec : net::error::operation_aborted);
          }
          then(ec);
        });
  }

  void finishRequest() {
    reader_.reset();
    lease_.reset();
    headOnly_ = false;
    route_ = nullptr;
    if (!keepAlive_ || closeAfter_ || server_.shuttingDown) return linger();
    waitForRequest();
  }

  // Stops sending, then reads and drops what the client still sends until it closes its side,
  // for a short while at most.
  void linger() {
    setPhase(Phase::Lingering);
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    armTimer(Clock::now() + kLingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                              if (self->phase_ == Phase::Closed) return;
                              if (ec) {
                                self->disarmTimer();
                                return self->close();
                              }
                              self->drain();
                            });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    stopTimer();
    {
      std::lock_guard lock(sendMu_);  // a worker may be sending the response
      socketClosed_ = true;
      ErrorCode ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    setPhase(Phase::Closed);
  }

  HttpServer::Impl& server_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;                      // of the wait in progress
  bool waiting_ = false;                                   // whether a wait is in progress
  Clock::time_point timerAt_;                              // when it ends
  Clock::time_point deadline_ = Clock::time_point::max();  // max when disarmed
  bool timedOut_ = false;
  std::string localText_;
  std::string remoteText_;

  Phase phase_ = Phase::Idle;
  bool counted_ = false;  // whether this connection is in the server's count of active requests
  bool servedOne_ = false;
  Clock::time_point acceptedAt_;
  Clock::time_point headDeadline_;
  Clock::time_point requestDeadline_;
  Clock::time_point writeDeadline_;

  // Bounded: the reader refuses any piece of a request that would not fit.
  beast::flat_buffer buffer_;
  std::optional<zelkova::http::RequestReader> reader_;
  std::shared_ptr<MemoryLease> lease_;  // the body's share of the in-flight budget
  util::Request head_;
  const Route* route_ = nullptr;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool headOnly_ = false;
  std::string out_;  // the bytes being written by the I/O thread

  // Between a worker's send and the I/O thread's close.
  std::mutex sendMu_;
  bool socketClosed_ = false;  // guarded by sendMu_
};

std::vector<std::shared_ptr<Session>> HttpServer::Impl::liveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mu);
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

void HttpServer::Impl::acceptNext() {
  net::io_context& loop = loops[nextLoop]->ioc;
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor.async_accept(
      loop, [this](const ErrorCode& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const ErrorCode& ec, tcp::socket socket) {
  if (shuttingDown || !acceptor.is_open()) return;  // the shutdown closed the listener
  if (ec) {
    if (!isTemporaryAcceptError(ec)) {
      Error err(fmt::format("accept tcp {}: {}", endpointText(acceptor.local_endpoint()),
                            lowerFirst(ec.message())));
      if (onServeError) return onServeError(err);
      log::Print(err.message());
      return;
    }
    using namespace std::chrono_literals;
    retryDelay = retryDelay == Clock::duration{} ? Clock::duration(5ms)
                                                 : std::min<Clock::duration>(retryDelay * 2, 1s);
    log::Printf("http: Accept error: {}; retrying in {}ms", lowerFirst(ec.message()),
                std::chrono::duration_cast<std::chrono::milliseconds>(retryDelay).count());
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const ErrorCode& timerError) {
      if (!timerError && !shuttingDown) acceptNext();
    });
    return;
  }
  retryDelay = {};
  std::make_shared<Session>(*this, std::move(socket))->start();
  acceptNext();
}

HttpServer::HttpServer(Routes routes, HttpOptions options)
    : impl_(std::make_shared<Impl>(std::move(routes), options)) {
  for (auto& loop : impl_->loops) loop->thread = std::thread([l = loop.get()] { runLoop(*l); });
}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.shuttingDown = true;
  net::post(s.acceptor.get_executor(), [&s] {
    ErrorCode ec;
    s.acceptor.close(ec);
    s.retryTimer.cancel();
  });
  for (auto& session : s.liveSessions()) session->closeNow();
  // Lets running handlers finish (their writes still need the I/O threads); a request that
  // completes its body from now on is dropped instead of reaching a pool that is going away.
  s.workers->Stop();
  for (auto& session : s.liveSessions()) session->closeNow();
  for (auto& loop : s.loops) loop->work.reset();
  for (auto& loop : s.loops) loop->thread.join();
}

Status HttpServer::Listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  Impl& s = *impl_;

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), hp->port), tcp::endpoint(tcp::v4(), hp->port)};
  } else {
    ErrorCode ec;
    auto addr = net::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(addr, hp->port)};
    } else {
      tcp::resolver resolver(s.loops.front()->ioc);
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec) {
        std::string why =
            ec == net::error::host_not_found || ec == net::error::host_not_found_try_again
                ? "no such host"
                : lowerFirst(ec.message());
        return Error(fmt::format("listen tcp: lookup {}: {}", hp->host, why));
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
      }
      if (candidates.size() > 1) candidates.resize(1);
    }
  }

  std::promise<Status> done;
  auto result = done.get_future();
  net::dispatch(s.acceptor.get_executor(), [&] {
    Status status;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto& ep = candidates[i];
      ErrorCode ec;
      s.acceptor.open(ep.protocol(), ec);
      if (ec) {
        status = Error(fmt::format("listen tcp {}: socket: {}", address, lowerFirst(ec.message())));
        continue;  // an empty host falls back to IPv4 where IPv6 is missing
      }
      if (ep.address().is_v6() && hp->host.empty())
        s.acceptor.set_option(net::ip::v6_only(false), ec);
      s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      s.acceptor.bind(ep, ec);
      if (ec) {
        status = Error(fmt::format("listen tcp {}: bind: {}", address, lowerFirst(ec.message())));
        s.acceptor.close(ec);
        break;
      }
      s.acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (ec) {
        status = Error(fmt::format("listen tcp {}: listen: {}", address, lowerFirst(ec.message())));
        s.acceptor.close(ec);
        break;
      }
      status = Status{};
      s.port = s.acceptor.local_endpoint().port();
      s.listening = true;
      if (!s.shuttingDown) s.acceptNext();
      break;
    }
    done.set_value(status);
  });
  return result.get();
}

void HttpServer::OnServeError(std::function<void(const Error&)> handler) {
  impl_->onServeError = std::move(handler);
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

Status HttpServer::Shutdown(Clock::time_point deadline) {
  Impl& s = *impl_;
  s.shuttingDown = true;
  net::post(s.acceptor.get_executor(), [&s] {
    ErrorCode ec;
    s.acceptor.close(ec);
    s.retryTimer.cancel();
  });
  for (auto& session : s.liveSessions()) session->closeIfIdle();
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_until(lock, deadline, [&s] { return s.active == 0; })) {
    return Error("context deadline exceeded");
  }
  return Status{};
}

int HttpServer::ActiveRequests() const { return impl_->active; }

}  // namespace zelkova::server
