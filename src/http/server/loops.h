#pragma once

// A fixed set of event loops, each an io_context run by one thread of its own.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace zelkova::http::server {

class EventLoops {
 public:
  // Starts `count` loops (at least one), each on its own thread; they run until Stop.
  explicit EventLoops(int count);
  // Stops the loops; then each context goes with what is still pending on it: a coroutine that
  // waits there is destroyed where it waits, without being resumed.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  int Size() const { return static_cast<int>(loops_.size()); }
  boost::asio::io_context& At(int index) { return loops_[static_cast<size_t>(index)]->context; }

  // Ends every loop at once, leaving what is pending, and waits for the threads. Idempotent.
  void Stop();

 private:
  struct Loop {
    boost::asio::io_context context{1};  // run by exactly one thread
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace zelkova::http::server
