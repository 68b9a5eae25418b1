#pragma once

// A peer for many connections at once, all served on one thread by an Asio loop: it reads each
// request (its head and a Content-Length body), records its body, and answers 200 with the same
// body, so that every answer names its request. While it holds, answers wait until the test
// releases them, oldest first. Every change wakes WaitFor, so tests wait for states, not times.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelkova::http::client::test {

class HoldingPeer {
 public:
  // What the peer has seen so far.
  struct Seen {
    std::vector<std::string> bodies;  // of the requests, in the order they arrived
    int accepted = 0;                 // connections
    int closed = 0;
    int mostOpen = 0;  // the most connections that were open at once
  };

  HoldingPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingPeer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto* s : sessions_) s->socket.close(ec);
      for (auto& s : held_) s->wake.cancel();
      held_.clear();
    });
    work_.reset();
    thread_.join();
  }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Scheme, host and port: what the client's Origin is made of.
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  // From now on answers wait for Release.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Sends the `n` oldest answers that wait.
  void Release(std::size_t n) {
    boost::asio::post(io_, [this, n] {
      for (std::size_t i = 0; i < n && !held_.empty(); ++i) {
        held_.front()->wake.cancel();
        held_.pop_front();
      }
    });
  }
  // Sends every answer that waits, and answers at once from now on.
  void ReleaseAll() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    Release(SIZE_MAX);
  }

  Seen Now() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks until `done(seen)` holds; false when the timeout passes first.
  template <class Predicate>
  bool WaitFor(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(std::as_const(seen_)); });
  }

 private:
  struct Session {
    explicit Session(boost::asio::io_context& io) : socket(io), wake(io) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer wake;
  };

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto session = std::make_shared<Session>(io_);
      auto [ec] = co_await acceptor_.async_accept(
          session->socket, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        ++seen_.accepted;
        seen_.mostOpen = std::max(seen_.mostOpen, seen_.accepted - seen_.closed);
      }
      changed_.notify_all();
      boost::asio::co_spawn(io_, serve(session), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    sessions_.insert(s.get());
    std::string in;
    for (;;) {
      auto [ec, end] = co_await boost::asio::async_read_until(
          s->socket, boost::asio::dynamic_buffer(in), "\r\n\r\n", as_tuple(use_awaitable));
      if (ec) break;
      std::size_t length = 0;
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(in.substr(at + 16));
      if (in.size() < end + length) {
        auto [bodyEc, n] = co_await boost::asio::async_read(
            s->socket, boost::asio::dynamic_buffer(in),
            boost::asio::transfer_exactly(end + length - in.size()), as_tuple(use_awaitable));
        if (bodyEc) break;
      }
      std::string body = in.substr(end, length);
      in.erase(0, end + length);
      bool hold;
      {
        std::lock_guard lock(mu_);
        seen_.bodies.push_back(body);
        hold = holding_;
      }
      changed_.notify_all();
      if (hold) {
        s->wake.expires_at(boost::asio::steady_timer::time_point::max());
        held_.push_back(s);
        co_await s->wake.async_wait(as_tuple(use_awaitable));
        if (!s->socket.is_open()) break;
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [writeEc, written] = co_await boost::asio::async_write(
          s->socket, boost::asio::buffer(answer), as_tuple(use_awaitable));
      if (writeEc) break;
    }
    sessions_.erase(s.get());
    {
      std::lock_guard lock(mu_);
      ++seen_.closed;
    }
    changed_.notify_all();
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::set<Session*> sessions_;                // on the peer's thread
  std::deque<std::shared_ptr<Session>> held_;  // on the peer's thread; oldest first

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;  // guarded by mu_
  Seen seen_;             // guarded by mu_

  std::thread thread_;
};

}  // namespace zelkova::http::client::test
