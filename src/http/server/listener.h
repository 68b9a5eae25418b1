#pragma once

// The listening socket: binds, accepts on the first loop, and deals the connections out to the
// loops in turn, each connection's socket made on the loop that is to serve it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "http/server/loops.h"

namespace zelkova::http::server {

class Listener {
 public:
  // `serve` is called on the first loop with each accepted socket, which belongs to the loop whose
  // index comes with it.
  using Serve = std::function<void(int loop, boost::asio::ip::tcp::socket socket)>;
  Listener(EventLoops& loops, Serve serve);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // See Server::OnServeError. Set before Listen; called on the first loop.
  void OnServeError(std::function<void(const Error&)> handler);

  // Binds and listens on the caller's thread (a name is resolved there, off the loops), then
  // accepts on the first loop until Close.
  Status Listen(std::string_view address);
  std::uint16_t Port() const { return port_; }

  // Stops accepting, quietly, from any thread.
  void Close();

 private:
  boost::asio::awaitable<void> accept();

  EventLoops& loops_;
  Serve serve_;
  std::function<void(const Error&)> onServeError_;
  boost::asio::ip::tcp::acceptor acceptor_;  // on the first loop once accepting
  boost::asio::steady_timer retryTimer_;     // on the first loop
  std::atomic<bool> closed_{false};
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace zelkova::http::server
