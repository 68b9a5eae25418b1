#pragma once

// The one deadline of a request, from the start of Client::Do to the answer's last byte. It is
// one steady_timer: while the request does I/O, a wait on the timer closes the socket of the
// connection it guards when the deadline passes, so that whatever operation is under way (or
// comes next) ends at once; while the request waits (for a connection to come back, for the
// resolver's answer) it waits on the timer itself, and whoever it waits for wakes it by
// cancelling that wait.
//
// Everything runs on the request's loop. The expiry handler shares a small state with the
// deadline, so that a handler that runs after the request ended touches nothing of it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace zelkova::http::client::detail {

struct Connection;

class Deadline {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& executor, Clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Expired() const;
  // From now on the deadline closes this connection's socket when it passes (at once when it has
  // passed); nullptr guards nothing.
  void Guard(Connection* connection);

  // Waits until Wake is called or the deadline passes; false when it has passed.
  boost::asio::awaitable<bool> Wait();
  // Ends a Wait under way; does nothing otherwise.
  void Wake();

  // Wakes the request's Wait for as long as the request lasts; afterwards it does nothing. For
  // what answers on the loop after the request may have given up (the resolver).
  class Waker {
   public:
    void operator()() const;

   private:
    friend class Deadline;
    explicit Waker(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Waker MakeWaker() const { return Waker(state_); }

 private:
  struct State {
    bool expired = false;
    bool waiting = false;                        // a Wait is under way on the timer
    Connection* guarded = nullptr;               // closed at expiry
    boost::asio::steady_timer* timer = nullptr;  // the deadline's own, while it lives
  };

  // Starts the wait whose handler closes the guarded connection at expiry.
  void arm();

  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace zelkova::http::client::detail
