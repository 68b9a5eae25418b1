#include "http/server/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/recycling_allocator.hpp>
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
#include "http/server/answers.h"
#include "http/server/reply.h"
#include "http/server/routing.h"
#include "http/server/text.h"
#include "http/server/watchdog.h"
#include "log/log.h"

namespace zelkova::http::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// The read buffer a connection keeps between requests: the next request is read into it as it
// arrives, and an ordinary one fits.
constexpr std::size_t kIdleBuffer = 4 * 1024;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// A stray exception goes to the loop, which logs it and runs on.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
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

// One connection: a coroutine that serves its requests one after another (run), and beside it
// the watchdog's, which cancels what is in progress on the socket when the connection's current
// deadline passes. Both hold the session, and both run on the connection's loop, so nothing here
// needs a lock.
class Session {
 public:
  Session(Shared& shared, Connections& connections, tcp::socket socket)
      : shared_(shared),
        connections_(connections),
        socket_(std::move(socket)),
        watchdog_(socket_),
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
    net::co_spawn(self->socket_.get_executor(), self->watchdog_.Run(self), rethrow);
    co_await self->run(self);
  }

  void CloseIfIdle() {
    if (phase_ == Phase::Idle || phase_ == Phase::Lingering) close();
  }

  void Close() { close(); }

  Session* Next() const { return next_; }

 private:
  enum class Phase { Idle, Reading, Working, Writing, Lingering, Closed };

  // Where a request goes once the server has read what it reads of it.
  struct Step {
    enum class Kind {
      Close,     // nowhere: the client left or stayed silent, or the connection is closed
      Respond,   // the server answers it with `response`
      Dispatch,  // its route answers it
      ReadBody,  // its route answers it once its body is read
    };
    Kind kind = Kind::Close;
    Response response;
    const Route* route = nullptr;
    bool expectContinue = false;  // ReadBody: the client waits for "100 Continue" to send it

    static Step Respond(Response response) {
      return Step{Kind::Respond, std::move(response), nullptr, false};
    }
    static Step Dispatch(const Route& route) { return Step{Kind::Dispatch, {}, &route, false}; }
  };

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

  // The connection from accept to close, one request after another: wait for it, read its head
  // and, where its route reads one, its body; answer it, the server itself or its route; then
  // wait for the next, or linger and close. Whatever is thrown on the way ends this connection
  // alone; a route's own exception ends only its request (see runRoute).
  net::awaitable<void> run(std::shared_ptr<Session>) {
    try {
      for (;;) {
        const std::optional<Clock::time_point> start = co_await awaitRequest();
        if (!start) break;
        Step step = co_await readHead(*start);
        if (step.kind == Step::Kind::ReadBody) {
          step = co_await readBody(*step.route, step.expectContinue);
        }
        if (!co_await answer(std::move(step))) break;  // the connection is closed
        endRequest();
        if (!reply_.KeepsOpen(shared_.shuttingDown)) {
          co_await linger();
          break;
        }
      }
    } catch (const std::exception& e) {
      log::Printf("http: connection from {} closed: {}", remoteText_, e.what());
    }
    close();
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

  // Waits for the first bytes of the next request: on a new connection within the request
  // deadline counted from the accept, on a kept-alive one within the idle timeout. When the
  // request starts, which its deadlines count from; nullopt when the connection is to close.
  net::awaitable<std::optional<Clock::time_point>> awaitRequest() {
    if (closed() || shared_.shuttingDown) co_return std::nullopt;
    setPhase(Phase::Idle);
    // The next request may have been pipelined behind the last.
    if (buffer_.size() != 0) co_return Clock::now();
    const Options& o = shared_.options;
    const bool first = !servedOne_;
    watchdog_.Arm(first ? acceptedAt_ + std::min(o.headerTimeout, o.requestTimeout)
                        : Clock::now() + o.idleTimeout);
    // The next request is read as it comes into a small buffer, which the connection keeps from
    // one request to the next: thousands of idle connections hold little beside their sessions,
    // and a buffer that grew for a large head or body is given back here. A read, rather than a
    // wait for the socket to become readable, needs no change to the loop's interest in the
    // socket (an epoll_ctl for every request).
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kIdleBuffer), kNoThrow);
    // The client left, or stayed silent too long.
    if (closed() || ec) co_return std::nullopt;
    buffer_.commit(n);
    if (shared_.shuttingDown) co_return std::nullopt;
    co_return first ? acceptedAt_ : Clock::now();
  }

  // Reads the head under the header deadline, and decides where the request goes.
  net::awaitable<Step> readHead(Clock::time_point start) {
    const Options& o = shared_.options;
    setPhase(Phase::Reading);
    requestDeadline_ = start + o.requestTimeout;
    Limits limits;
    limits.head = o.headerLimit;
    limits.fields = o.headerFields;
    limits.body = o.bodyLimit;
    reader_.emplace(limits);
    buffer_.max_size(std::max(reader_->BufferLimit(), buffer_.size()) + kReadChunk);
    watchdog_.Arm(std::min(start + o.headerTimeout, requestDeadline_));
    for (;;) {
      put();
      if (!chargeHead()) co_return refuseOverloaded();
      if (reader_->HeadDone()) co_return decide();
      if (reader_->fault() != Fault::None) co_return refuse();
      // A client that leaves or stays silent during the head gets no answer.
      if (auto ec = co_await readMore(); closed() || ec) co_return Step{};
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
    const std::uint64_t held = bufferCharge() + reader_->HeadMemory();
    return held <= headLease_.Held() || headLease_.Grow(held - headLease_.Held());
  }

  // What the read buffer counts for in the budget of heads while a head is read: at least a whole
  // read chunk, which is what the buffer held before a connection kept a smaller one between
  // requests, so that what the budget admits does not depend on the size of that buffer. The
  // buffer an idle connection keeps empty is not charged.
  std::size_t bufferCharge() const { return std::max(buffer_.capacity(), kReadChunk); }

  // A head that cannot be read as one request is answered and the connection closed.
  Step refuse() {
    if (reader_->fault() == Fault::HeadTooLarge) {
      if (reader_->head().fields.size() >= shared_.options.headerFields) {
        log::Printf("http: request headers from {} are over the limit of {} fields", remoteText_,
                    shared_.options.headerFields);
      } else {
        log::Printf("http: request headers from {} are over the limit of {} bytes", remoteText_,
                    shared_.options.headerLimit);
      }
    }
    return refuseHead(Refusal(reader_->fault()));
  }

  Step refuseOverloaded() {
    log::Printf("http: request headers from {} refused: the heads being read hold {} of {} bytes",
                remoteText_, shared_.heads.InUse(), shared_.heads.Limit());
    return refuseHead(Overloaded());
  }

  Step refuseHead(Response response) {
    reply_ = Reply::Closing(Clock::now() + shared_.options.writeTimeout);
    head_ = {};
    return Step::Respond(std::move(response));
  }

  // The head is read: the server answers a request for no route, an immediate route answers from
  // the head, and a route that reads a body gets it read first. A refused head (a bearer that
  // does not match) goes to its route at once; the body stays unread.
  Step decide() {
    const bool expectContinue = takeHead();
    RouteResult found = DecideRoute(head_.method, head_.target, [this](std::string_view path) {
      return shared_.routes.find(path) != shared_.routes.end();
    });
    if (found.decision != RouteDecision::Match) {
      if (found.decision == RouteDecision::BadRequest) reply_.CloseAfter();
      if (found.decision == RouteDecision::NotFound)
        shared_.notFound.Note(head_.method, head_.target);
      return Step::Respond(Unrouted(found, head_.method, shared_.options.headerLimit));
    }
    const auto entry = shared_.routes.find(found.path);
    routePath_ = entry->first;
    const Route& r = entry->second;
    if (r.immediate) return Step::Respond(r.immediate(head_));
    if (!r.readBody(head_)) return Step::Dispatch(r);
    return Step{Step::Kind::ReadBody, {}, &r, expectContinue};
  }

  // The reader's head becomes the request the route sees, and decides how the response is
  // written. True when the client waits for "100 Continue" before it sends the body.
  bool takeHead() {
    servedOne_ = true;
    Head& req = reader_->head();
    reply_ = Reply(req.version, req.keepAlive, req.method == "HEAD",
                   Clock::now() + shared_.options.writeTimeout);
    auto expect = req.Field("Expect");
    const bool expectContinue =
        req.version >= 11 && expect && EqualsIgnoringAsciiCase(*expect, "100-continue");
    headMemory_ = reader_->HeadMemory();
    head_ = Request{};
    // The reader is done with its head: the route's request takes its strings.
    head_.method = std::move(req.method);
    head_.target = std::move(req.target);
    head_.headers = std::move(req.fields);
    return expectContinue;
  }

  // The body of a request whose route reads it: refused at once by its length or by the budget,
  // else read under the request deadline, after "100 Continue" where the client waits for it.
  net::awaitable<Step> readBody(const Route& route, bool expectContinue) {
    if (reader_->fault() == Fault::BodyTooLarge) {  // by its length
      head_.body = bodyTooLarge();
      co_return unread(route);
    }
    if (reader_->Done()) co_return Step::Dispatch(route);
    // A declared length costs its client nothing: the body is charged as its bytes arrive.
    if (MemoryBudget* budget = shared_.options.budget)
      // One per request: from the loop thread's cache of small blocks, as the reader's memory.
      lease_ = std::allocate_shared<MemoryLease>(net::recycling_allocator<MemoryLease>(), budget);
    watchdog_.Arm(requestDeadline_);
    if (expectContinue && !co_await sendContinue()) co_return Step{};
    for (;;) {
      if (!reserveBody()) co_return unread(route);
      put();
      if (reader_->Done()) {
        head_.body = std::move(reader_->body());
        head_.memory = std::move(lease_);
        co_return Step::Dispatch(route);
      }
      if (reader_->fault() != Fault::None) co_return bodyFault(route);
      auto ec = co_await readMore();
      if (closed()) co_return Step{};
      if (ec) {
        head_.body = Error(readError(ec));
        co_return unread(route);
      }
    }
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

  // Framing that breaks within the body is answered by the server itself; a body over the size
  // limit goes to the route, which answers it as its own failure.
  Step bodyFault(const Route& route) {
    const Fault fault = reader_->fault();
    if (fault == Fault::BodyTooLarge) {
      head_.body = bodyTooLarge();
      return unread(route);
    }
    log::Printf("http: request body from {} refused: {}", remoteText_, reader_->FaultText());
    lease_.reset();
    reply_.CloseAfter();
    return Step::Respond(Refusal(fault));
  }

  // The route gets the request with the error in place of its body; what is left of the body
  // stays unread, so the connection closes after the answer.
  Step unread(const Route& route) {
    reply_.CloseAfter();
    lease_.reset();
    return Step::Dispatch(route);
  }

  // The server's own answer, or its route's. False when the connection closed on the way.
  net::awaitable<bool> answer(Step step) {
    if (step.kind == Step::Kind::Respond) co_return co_await respond(std::move(step.response));
    if (step.kind == Step::Kind::Dispatch) co_return co_await dispatch(*step.route);
    co_return false;
  }

  net::awaitable<bool> respond(Response response) {
    setPhase(Phase::Writing);
    if (auto ec = co_await write(response)) {
      close();
      co_return false;
    }
    co_return true;
  }

  // Awaits the route on this loop; it answers through writeFromRoute.
  net::awaitable<bool> dispatch(const Route& route) {
    // Input that stays unread leaves the connection unusable for another request.
    if (!reader_->Done()) reply_.CloseAfter();
    setPhase(Phase::Working);
    routeStart_ = Clock::now();
    // Nothing is read while the route runs, which may be minutes: the read buffer goes back to
    // what an idle connection keeps, unless it holds the start of a further request, and the head
    // keeps only its fields charged.
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    headLease_.ShrinkTo(headMemory_ + (buffer_.size() == 0 ? 0 : bufferCharge()));
    // Passing while the route runs, the deadline cancels nothing (nothing is in progress on the
    // socket); a response that comes later is not sent (writeFromRoute).
    watchdog_.Arm(reply_.Deadline());
    const bool wrote = co_await runRoute(route);
    if (closed()) co_return false;
    if (!wrote) {
      close();
      co_return false;
    }
    co_return true;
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
    if (Clock::now() >= reply_.Deadline()) {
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

  net::awaitable<ErrorCode> write(const Response& response) {
    const bool readToEnd = reader_ && reader_->Done();
    co_return co_await reply_.Write(socket_, watchdog_, headBytes_, response, readToEnd,
                                    shared_.shuttingDown);
  }

  // What the request held goes with it.
  void endRequest() {
    reader_.reset();
    lease_.reset();
    headLease_.Release();
  }

  net::awaitable<void> linger() {
    setPhase(Phase::Lingering);
    co_await Linger(socket_, watchdog_, buffer_);
  }

  void close() {
    if (closed()) return;
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    watchdog_.Stop();  // and it ends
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
    if (watchdog_.TimedOut()) {
      return fmt::format("read tcp {}->{}: i/o timeout", localText_, remoteText_);
    }
    if (ec == net::error::eof) return "unexpected EOF";
    return fmt::format("read tcp {}->{}: {}", localText_, remoteText_, LowerFirst(ec.message()));
  }

  std::string writeError(const ErrorCode& ec) const {
    if (watchdog_.TimedOut()) {
      return fmt::format("write tcp {}->{}: i/o timeout", localText_, remoteText_);
    }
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
  Watchdog watchdog_;  // of socket_

  std::string localText_;
  std::string remoteText_;
  Phase phase_ = Phase::Idle;
  bool counted_ = false;  // whether this connection is in the server's count of active requests
  bool servedOne_ = false;
  Clock::time_point acceptedAt_;
  Clock::time_point requestDeadline_;
  Clock::time_point routeStart_;

  // Bounded: the reader refuses any piece of a request that would not fit.
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  std::shared_ptr<MemoryLease> lease_;  // the body's share of the in-flight budget
  MemoryLease headLease_;               // the head's share of the budget of heads being read
  std::size_t headMemory_ = 0;          // what the head's fields hold, once it is read
  Request head_;
  std::string_view routePath_;  // the route's own key
  Reply reply_;                 // how the response to the request goes out
  std::string headBytes_;       // the response's head as it goes out, kept for the next one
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
