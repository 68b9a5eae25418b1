#include "http/server/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "http/framing.h"
#include "http/server/routing.h"
#include "http/server/text.h"
#include "http/server/wire.h"
#include "log/log.h"

namespace zelkova::http::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer unread input with a reset that could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr auto kNever = Clock::time_point::max();
// Besides its Location, what a redirect's head may take: the status line and the other fields.
constexpr std::size_t kRedirectHeadRoom = 512;

// A stray exception goes to the loop, which logs it and runs on.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

Response plainResponse(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", kTextPlain}};
  r.body = std::move(body);
  return r;
}

// The answer to a request whose framing is refused.
Response refusal(Fault fault) {
  switch (StatusFor(fault)) {
    case 431:
      return plainResponse(431, "431 Request Header Fields Too Large");
    case 501:
      return plainResponse(501, "501 Not Implemented");
    default:
      return plainResponse(400, "400 Bad Request");
  }
}

// A head that does not fit beside the heads being read on other connections: the client may try
// again soon, when they have been answered.
Response overloaded() {
  Response r = plainResponse(503, "503 Service Unavailable");
  r.headers.emplace_back("Retry-After", "5");
  return r;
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

}  // namespace

void Shared::AddActive(int delta) {
  // Only a shutdown waits for the count to reach zero. It sets shuttingDown before it looks at
  // the count under mu_, so either it sees zero itself or this notification finds it waiting.
  if (active_.fetch_add(delta) + delta == 0 && shuttingDown) {
    std::lock_guard lock(mu_);
    idle_.notify_all();
  }
}

bool Shared::WaitIdle(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return active_ == 0; });
}

// One connection: a coroutine that reads each request, routes it, reads its body, awaits its
// route and writes the response, one after another; beside it a watchdog coroutine that cancels
// the socket's operation when the connection's current deadline passes. Both hold the session,
// and both run on the connection's loop, so nothing here needs a lock.
class Session {
 public:
  Session(Shared& shared, Connections& connections, tcp::socket socket)
      : shared_(shared),
        connections_(connections),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        acceptedAt_(Clock::now()),
        headLease_(&shared.heads) {
    shared_.AddOpen(1);
    ErrorCode ec;
    localText_ = EndpointText(socket_.local_endpoint(ec));
    remoteText_ = EndpointText(socket_.remote_endpoint(ec));
    socket_.set_option(tcp::no_delay(true), ec);
    next_ = connections_.first_;
    if (next_) next_->prev_ = this;
    connections_.first_ = this;
  }

  ~Session() {
    setActive(false);
    shared_.AddOpen(-1);
    if (prev_) prev_->next_ = next_;
    if (next_) next_->prev_ = prev_;
    if (connections_.first_ == this) connections_.first_ = next_;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static net::awaitable<void> Start(Shared& shared, Connections& connections, tcp::socket socket) {
    auto self = std::make_shared<Session>(shared, connections, std::move(socket));
    net::co_spawn(self->socket_.get_executor(), self->watch(self), rethrow);
    co_await self->run(self);
  }

  void CloseIfIdle() {
    if (phase_ == Phase::Idle || phase_ == Phase::Lingering) close();
  }

  void Close() { close(); }

  Session* Next() const { return next_; }

 private:
  enum class Phase { Idle, Reading, Working, Writing, Lingering, Closed };

  // The route's view of the connection: one response per request.
  class Writer : public ResponseWriter {
   public:
    explicit Writer(Session& session) : session_(session) {}
    net::awaitable<Status> Write(Response response) override {
      if (written_) co_return Error("http: superfluous response write");
      written_ = true;
      co_return co_await session_.writeFromRoute(std::move(response));
    }
    bool written() const { return written_; }

   private:
    Session& session_;
    bool written_ = false;
  };

  // The connection from accept to close. Whatever is thrown on the way ends this connection
  // alone; a route's own exception ends only its request (see runRoute).
  net::awaitable<void> run(std::shared_ptr<Session>) {
    try {
      while (co_await nextRequest()) {
      }
    } catch (const std::exception& e) {
      log::Printf("http: connection from {} closed: {}", remoteText_, e.what());
    }
    close();
  }

  // Sets the deadline of what the connection does now. When the watchdog's wait already ends
  // before it, the watchdog finds the new deadline when it wakes; only an earlier one needs it
  // woken now.
  void arm(Clock::time_point deadline) {
    if (deadline == deadline_) return;
    deadline_ = deadline;
    timedOut_ = false;
    if (deadline < timerAt_) timer_.cancel();
  }

  // Waits for the current deadline, and when it has passed cancels what is in progress on the
  // socket (timedOut_ tells the reader or writer why). Woken early or before a deadline that
  // moved later, it waits again; it ends when the connection closes.
  net::awaitable<void> watch(std::shared_ptr<Session>) {
    while (!closed()) {
      timerAt_ = deadline_;
      timer_.expires_at(deadline_);
      co_await timer_.async_wait(kNoThrow);
      if (closed()) break;
      if (deadline_ != kNever && Clock::now() >= deadline_) {
        deadline_ = kNever;
        timedOut_ = true;
        ErrorCode ignored;
        socket_.cancel(ignored);
      }
    }
  }

  bool closed() const { return phase_ == Phase::Closed; }

  void setActive(bool active) {
    if (active == counted_) return;
    counted_ = active;
    shared_.AddActive(active ? 1 : -1);
  }

  void setPhase(Phase phase) {
    phase_ = phase;
    setActive(phase == Phase::Reading || phase == Phase::Working || phase == Phase::Writing);
  }

  // Waits for the first bytes of the next request (on a new connection within the request
  // deadline counted from the accept, on a kept-alive one within the idle timeout) and serves
  // it. False when the connection is to close.
  net::awaitable<bool> nextRequest() {
    if (closed() || shared_.shuttingDown) co_return false;
    setPhase(Phase::Idle);
    Clock::time_point start = Clock::now();
    if (buffer_.size() == 0) {  // otherwise the next request was pipelined behind the last
      const Options& o = shared_.options;
      const bool first = !servedOne_;
      arm(first ? acceptedAt_ + std::min(o.headerTimeout, o.requestTimeout)
                : Clock::now() + o.idleTimeout);
      // Waiting for a request costs no buffer: thousands of idle connections hold only their
      // sessions, and a buffer that held a large head is given back here.
      buffer_.shrink_to_fit();
      auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
      if (closed() || waited) co_return false;  // the client stayed silent too long
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
      if (closed() || ec) co_return false;  // the client left
      buffer_.commit(n);
      if (shared_.shuttingDown) co_return false;
      start = first ? acceptedAt_ : Clock::now();
    }
    co_return co_await serveRequest(start);
  }

  net::awaitable<bool> serveRequest(Clock::time_point start) {
    const Options& o = shared_.options;
    setPhase(Phase::Reading);
    closeAfter_ = false;
    requestDeadline_ = start + o.requestTimeout;
    Limits limits;
    limits.head = o.headerLimit;
    limits.fields = o.headerFields;
    limits.body = o.bodyLimit;
    reader_.emplace(limits);
    buffer_.max_size(std::max(reader_->BufferLimit(), buffer_.size()) + kReadChunk);
    route_ = nullptr;
    headDeadline_ = std::min(start + o.headerTimeout, requestDeadline_);
    arm(headDeadline_);
    for (;;) {
      put();
      if (!chargeHead()) co_return co_await refuseOverloaded();
      if (reader_->HeadDone()) co_return co_await onHead();
      if (reader_->fault() != Fault::None) co_return co_await refuse();
      // A client that leaves or stays silent during the head gets no answer.
      if (auto ec = co_await readMore(); closed() || ec) co_return false;
    }
  }

  // Hands what is buffered to the reader.
  void put() {
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(reader_->Put(bytes));
  }

  // The reader refuses a piece before it outgrows the buffer, so the buffer always has room.
  net::awaitable<ErrorCode> readMore() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      close();
      co_return net::error::no_buffer_space;
    }
    auto [ec, n] =
        co_await socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)), kNoThrow);
    if (!ec) buffer_.commit(n);
    co_return ec;
  }

  // What the head holds so far (the read buffer and the parsed fields), charged to the budget of
  // the heads being read; false when it does not fit.
  bool chargeHead() {
    const std::uint64_t held = buffer_.capacity() + reader_->HeadMemory();
    return held <= headLease_.Held() || headLease_.Grow(held - headLease_.Held());
  }

  // A head that cannot be read as one request is answered and the connection closed.
  net::awaitable<bool> refuse() {
    if (reader_->fault() == Fault::HeadTooLarge) {
      if (reader_->head().fields.size() >= shared_.options.headerFields) {
        log::Printf("http: request headers from {} are over the limit of {} fields", remoteText_,
                    shared_.options.headerFields);
      } else {
        log::Printf("http: request headers from {} are over the limit of {} bytes", remoteText_,
                    shared_.options.headerLimit);
      }
    }
    co_return co_await refuseHead(refusal(reader_->fault()));
  }

  net::awaitable<bool> refuseOverloaded() {
    log::Printf("http: request headers from {} refused: the heads being read hold {} of {} bytes",
                remoteText_, shared_.heads.InUse(), shared_.heads.Limit());
    co_return co_await refuseHead(overloaded());
  }

  net::awaitable<bool> refuseHead(Response response) {
    writeDeadline_ = Clock::now() + shared_.options.writeTimeout;
    closeAfter_ = true;
    keepAlive_ = false;
    version_ = 11;
    head_ = {};
    co_return co_await writeImmediate(std::move(response));
  }

  net::awaitable<bool> onHead() {
    const bool expectContinue = takeHead();
    RouteResult route = DecideRoute(head_.method, head_.target, [this](std::string_view path) {
      return shared_.routes.find(path) != shared_.routes.end();
    });
    if (route.decision != RouteDecision::Match) co_return co_await answerUnrouted(route);
    const auto found = shared_.routes.find(route.path);
    routePath_ = found->first;
    const Route& r = found->second;
    if (r.immediate) co_return co_await writeImmediate(r.immediate(head_));
    // A refused head (a bearer that does not match) is answered at once; the body stays unread.
    if (!r.readBody(head_)) co_return co_await dispatch(r);
    route_ = &r;
    co_return co_await receiveBody(expectContinue);
  }

  // The reader's head becomes the request the route sees, and decides how the response is
  // written. True when the client waits for "100 Continue" before it sends the body.
  bool takeHead() {
    servedOne_ = true;
    writeDeadline_ = Clock::now() + shared_.options.writeTimeout;
    Head& req = reader_->head();
    version_ = req.version;
    keepAlive_ = req.keepAlive;
    auto expect = req.Field("Expect");
    const bool expectContinue =
        version_ >= 11 && expect && EqualsIgnoringAsciiCase(*expect, "100-continue");
    headMemory_ = reader_->HeadMemory();
    head_ = Request{};
    head_.method = req.method;
    head_.target = req.target;
    head_.headers = std::move(req.fields);  // the reader is done with them
    headOnly_ = req.method == "HEAD";
    return expectContinue;
  }

  // A request for no route: a malformed target, a path that has a canonical spelling, or none.
  net::awaitable<bool> answerUnrouted(const RouteResult& route) {
    switch (route.decision) {
      case RouteDecision::BadRequest:
        closeAfter_ = true;
        co_return co_await writeImmediate(plainResponse(400, "400 Bad Request"));
      case RouteDecision::Redirect:
        // The cleaned path may grow as it is escaped: a Location that would not fit in a head of
        // our own limit is refused instead.
        if (route.location.size() + kRedirectHeadRoom > shared_.options.headerLimit) {
          co_return co_await writeImmediate(plainResponse(414, "414 URI Too Long"));
        }
        co_return co_await writeImmediate(redirect(head_.method, route.location));
      case RouteDecision::NotFound:
      case RouteDecision::Match:  // not for this answer
        break;
    }
    co_return co_await writeImmediate(notFound());
  }

  // The body of a request whose route reads it: refused at once by its length or by the budget,
  // else read, after "100 Continue" where the client waits for it.
  net::awaitable<bool> receiveBody(bool expectContinue) {
    if (reader_->fault() == Fault::BodyTooLarge) {  // by its length
      head_.body = bodyTooLarge();
      co_return co_await dispatchUnread();
    }
    if (reader_->Done()) co_return co_await dispatch(*route_);
    // A declared length costs its client nothing: the body is charged as its bytes arrive.
    if (MemoryBudget* budget = shared_.options.budget)
      lease_ = std::make_shared<MemoryLease>(budget);
    arm(requestDeadline_);
    if (expectContinue && !co_await sendContinue()) co_return false;
    co_return co_await readBody();
  }

  // False when the connection is closed.
  net::awaitable<bool> sendContinue() {
    auto [ec, n] = co_await net::async_write(
        socket_, net::buffer(kContinue, std::strlen(kContinue)), kNoThrow);
    if (closed()) co_return false;
    if (ec) {
      close();
      co_return false;
    }
    co_return true;
  }

  net::awaitable<bool> readBody() {
    for (;;) {
      if (!reserveBody()) co_return co_await dispatchUnread();
      put();
      if (reader_->Done()) {
        head_.body = std::move(reader_->body());
        head_.memory = std::move(lease_);
        co_return co_await dispatch(*route_);
      }
      if (reader_->fault() != Fault::None) co_return co_await onBodyFault();
      auto ec = co_await readMore();
      if (closed()) co_return false;
      if (ec) {
        head_.body = Error(readError(ec));
        co_return co_await dispatchUnread();
      }
    }
  }

  // Framing that breaks within the body is answered by the server itself; a body over the size
  // limit goes to the route, which answers it as its own failure.
  net::awaitable<bool> onBodyFault() {
    const Fault fault = reader_->fault();
    if (fault == Fault::BodyTooLarge) {
      head_.body = bodyTooLarge();
      co_return co_await dispatchUnread();
    }
    log::Printf("http: request body from {} refused: {}", remoteText_, reader_->FaultText());
    lease_.reset();
    closeAfter_ = true;
    co_return co_await writeImmediate(refusal(fault));
  }

  // The route gets the request with the error in place of its body; what is left of the body
  // stays unread, so the connection closes after the answer.
  net::awaitable<bool> dispatchUnread() {
    closeAfter_ = true;
    lease_.reset();
    co_return co_await dispatch(*route_);
  }

  // Awaits the route on this loop; it answers through writeFromRoute.
  net::awaitable<bool> dispatch(const Route& route) {
    // Input that stays unread leaves the connection unusable for another request.
    if (!reader_->Done()) closeAfter_ = true;
    setPhase(Phase::Working);
    routeStart_ = Clock::now();
    // Nothing is read while the route runs, which may be minutes: the read buffer goes, unless it
    // holds the start of a further request, and the head keeps only its fields charged.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    headLease_.ShrinkTo(headMemory_ + buffer_.capacity());
    // Passing while the route runs, the deadline cancels nothing (nothing is in progress on the
    // socket); a response that comes later is not sent (writeFromRoute).
    arm(writeDeadline_);
    const bool wrote = co_await runRoute(route);
    if (closed()) co_return false;
    if (!wrote) {
      close();
      co_return false;
    }
    co_return co_await finishRequest();
  }

  // The request, its body and its lease last as long as the route runs, not beyond.
  net::awaitable<bool> runRoute(const Route& route) {
    Writer writer(*this);
    Request request = std::move(head_);
    try {
      co_await route.handle(writer, request);
    } catch (const std::exception& e) {
      // The request ends without an answer where none was written; the connection closes.
      log::Printf("http: request from {} failed: {}", remoteText_, e.what());
    }
    co_return writer.written();
  }

  net::awaitable<Status> writeFromRoute(Response response) {
    if (closed()) {
      co_return Error(fmt::format("write tcp {}->{}: use of closed network connection", localText_,
                                  remoteText_));
    }
    if (Clock::now() >= writeDeadline_) {
      // The answer came too late to be delivered; the route's own outcome stands, and the log says
      // so, since the client will take it for a failure and send the request again.
      logDropped(response.status);
      close();
      co_return Status{};
    }
    setPhase(Phase::Writing);
    if (auto ec = co_await write(response)) {
      Status status = Error(writeError(ec));
      close();
      co_return status;
    }
    setPhase(Phase::Working);
    co_return Status{};
  }

  net::awaitable<bool> writeImmediate(Response response) {
    setPhase(Phase::Writing);
    if (auto ec = co_await write(response)) {
      close();
      co_return false;
    }
    co_return co_await finishRequest();
  }

  // Writes the response under the write deadline: the status line, the route's headers in their
  // order, Date, Content-Length and, where the connection ends, "Connection: close", then the
  // body. Decides whether the connection stays open.
  net::awaitable<ErrorCode> write(const Response& response) {
    if (!reader_ || !reader_->Done()) closeAfter_ = true;
    keepAlive_ = keepAlive_ && !closeAfter_ && !shared_.shuttingDown;
    const std::string head = SerializeResponseHead(version_, response, HttpDate(), keepAlive_);
    const std::array<net::const_buffer, 2> bytes = {
        net::buffer(head), headOnly_ ? net::const_buffer() : net::buffer(response.body)};
    arm(writeDeadline_);
    auto [ec, n] = co_await net::async_write(socket_, bytes, kNoThrow);
    if (!ec && closed()) ec = net::error::operation_aborted;
    co_return ec;
  }

  net::awaitable<bool> finishRequest() {
    reader_.reset();
    lease_.reset();
    headLease_.Release();
    headOnly_ = false;
    route_ = nullptr;
    if (!keepAlive_ || closeAfter_ || shared_.shuttingDown) {
      co_await linger();
      co_return false;
    }
    co_return true;
  }

  // Stops sending, then reads and drops what the client still sends until it closes its side,
  // for a short while at most.
  net::awaitable<void> linger() {
    setPhase(Phase::Lingering);
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    arm(Clock::now() + kLingerTime);
    for (;;) {
      buffer_.consume(buffer_.size());
      auto [error, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
      if (closed() || error) co_return;
    }
  }

  void close() {
    if (closed()) return;
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();  // the watchdog ends
    setPhase(Phase::Closed);
    lease_.reset();
    headLease_.Release();
  }

  void logDropped(unsigned status) const {
    using Seconds = std::chrono::duration<double>;
    const double took = std::chrono::duration_cast<Seconds>(Clock::now() - routeStart_).count();
    const double deadline =
        std::chrono::duration_cast<Seconds>(shared_.options.writeTimeout).count();
    log::Printf(
        "answer to {} dropped: the forward took {:.1f} s, past the {:g} s write deadline; it {}",
        routePath_, took, deadline, status < 400 ? "succeeded" : "failed");
  }

  std::string readError(const ErrorCode& ec) const {
    if (timedOut_) return fmt::format("read tcp {}->{}: i/o timeout", localText_, remoteText_);
    if (ec == net::error::eof) return "unexpected EOF";
    return fmt::format("read tcp {}->{}: {}", localText_, remoteText_, LowerFirst(ec.message()));
  }

  std::string writeError(const ErrorCode& ec) const {
    if (timedOut_) return fmt::format("write tcp {}->{}: i/o timeout", localText_, remoteText_);
    return fmt::format("write tcp {}->{}: {}", localText_, remoteText_, LowerFirst(ec.message()));
  }

  Error bodyTooLarge() const {
    return Error(fmt::format("{} (limit {} bytes)", kBodyTooLarge, shared_.options.bodyLimit),
                 ErrorKind::TooLarge);
  }

  // The body grows by at most what is buffered for it. Room for that is charged and reserved before
  // the reader takes it, so that the budget holds what a client has sent, never what it
  // announces, and the body's growth never overshoots it; room grows by doubling, up to the
  // declared length.
  bool reserveBody() {
    std::string& body = reader_->body();
    const std::optional<std::uint64_t> length = reader_->head().contentLength;
    std::uint64_t incoming = buffer_.size();
    if (length) incoming = std::min<std::uint64_t>(incoming, *length - body.size());
    const std::uint64_t need = body.size() + incoming;
    if (need <= body.capacity()) return true;
    std::uint64_t room = std::max<std::uint64_t>(need, 2 * body.capacity());
    room = std::min(room, std::max(need, length.value_or(shared_.options.bodyLimit)));
    if (lease_ && !holdBody(room)) return false;
    body.reserve(static_cast<std::size_t>(room));
    return true;
  }

  // Bodies in progress share one budget; a body that does not fit beside the others is refused at
  // once rather than waited for, so that the client can try again later.
  bool holdBody(std::uint64_t bytes) {
    if (bytes <= lease_->Held()) return true;
    if (lease_->Grow(bytes - lease_->Held())) return true;
    MemoryBudget& budget = *shared_.options.budget;
    head_.body = Error(fmt::format("http: request body does not fit beside the bodies in progress "
                                   "({} of {} bytes in use)",
                                   budget.InUse(), budget.Limit()),
                       ErrorKind::Overloaded);
    return false;
  }

  Shared& shared_;
  Connections& connections_;
  Session* prev_ = nullptr;  // in connections_
  Session* next_ = nullptr;
  tcp::socket socket_;

  // The one timer of the connection, waited on by the watchdog alone.
  net::steady_timer timer_;
  Clock::time_point deadline_ = kNever;  // of what is in progress; kNever once it has passed
  Clock::time_point timerAt_ = kNever;   // when the watchdog's wait ends
  bool timedOut_ = false;                // the deadline cancelled what was in progress

  std::string localText_;
  std::string remoteText_;
  Phase phase_ = Phase::Idle;
  bool counted_ = false;  // whether this connection is in the server's count of active requests
  bool servedOne_ = false;
  Clock::time_point acceptedAt_;
  Clock::time_point headDeadline_;
  Clock::time_point requestDeadline_;
  Clock::time_point writeDeadline_;
  Clock::time_point routeStart_;

  // Bounded: the reader refuses any piece of a request that would not fit.
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  std::shared_ptr<MemoryLease> lease_;  // the body's share of the in-flight budget
  MemoryLease headLease_;               // the head's share of the budget of heads being read
  std::size_t headMemory_ = 0;          // what the head's fields hold, once it is read
  Request head_;
  const Route* route_ = nullptr;
  std::string_view routePath_;  // the route's own key
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool headOnly_ = false;
};

void Connections::CloseIdle() {
  // Closing never ends a session at once (its coroutines return later), so the list holds.
  for (Session* s = first_; s; s = s->Next()) s->CloseIfIdle();
}

void Connections::CloseAll() {
  for (Session* s = first_; s; s = s->Next()) s->Close();
}

void Serve(Shared& shared, Connections& connections, tcp::socket socket) {
  auto loop = socket.get_executor();
  net::co_spawn(loop, Session::Start(shared, connections, std::move(socket)), rethrow);
}

}  // namespace zelkova::http::server
