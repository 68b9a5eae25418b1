#include "http/server/loops.h"

#include <algorithm>
#include <exception>

#include "log/log.h"

namespace zelkova::http::server {
namespace {

// No exception ends a loop: a handler that throws loses only what it was doing (a connection's
// coroutine catches its own), and the loop goes on with everything else.
void run(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log::Printf("http: {}", e.what());
    }
  }
}

}  // namespace

EventLoops::EventLoops(int count) {
  try {
    for (int i = 0; i < std::max(1, count); ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_) loop->thread = std::thread([l = loop.get()] { run(l->context); });
  } catch (...) {
    // A loop or its thread could not be made (a limit on threads or memory): the loops already
    // running end before the error goes on.
    Stop();
    throw;
  }
}

EventLoops::~EventLoops() {
  Stop();
  // The contexts go one by one; a connection's objects all belong to its own loop, so nothing
  // destroyed with one context reaches into another.
  loops_.clear();
}

void EventLoops::Stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace zelkova::http::server
