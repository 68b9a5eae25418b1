#pragma once

// The tail of a request: its response written under the write deadline, the decision whether the
// connection stays open for another request, and the linger of a connection that closes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "http/server/message.h"
#include "http/server/watchdog.h"

namespace zelkova::http::server {

// How the response to one request goes out, settled when its head is read; on the way the
// connection may only lose its keep-alive.
class Reply {
 public:
  using Clock = std::chrono::steady_clock;

  Reply() = default;
  // `deadline` is the write deadline; `headOnly` leaves the body out (a HEAD request).
  Reply(unsigned version, bool keepAlive, bool headOnly, Clock::time_point deadline)
      : version_(version), keepAlive_(keepAlive), headOnly_(headOnly), deadline_(deadline) {}

  // The answer to a head that cannot be read as one request: HTTP/1.1, and the connection closes.
  static Reply Closing(Clock::time_point deadline) { return Reply(11, false, false, deadline); }

  // The connection closes after this response (a refusal, or input that stays unread).
  void CloseAfter() { closeAfter_ = true; }
  Clock::time_point Deadline() const { return deadline_; }

  // Writes the response under the write deadline: the status line, the route's headers in their
  // order, Date, Content-Length and, where the connection ends, "Connection: close", then the
  // body. Decides there whether the connection stays open: not where the request was not read to
  // its end (`readToEnd`) or the server is shutting down. operation_aborted where the socket was
  // closed on the way. The head is written into `head`, the connection's own buffer, which keeps
  // its room for the next response unless it grew past kKeptHeadRoom.
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::ip::tcp::socket& socket,
                                                          Watchdog& watchdog, std::string& head,
                                                          const Response& response, bool readToEnd,
                                                          bool shuttingDown);

  // After the response, whether the connection stays open for another request.
  bool KeepsOpen(bool shuttingDown) const { return keepAlive_ && !closeAfter_ && !shuttingDown; }

 private:
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool closeAfter_ = false;
  Clock::time_point deadline_{};
};

// The room a connection's head buffer keeps between responses: enough for the heads the server
// writes, little beside an idle connection's other memory.
inline constexpr std::size_t kKeptHeadRoom = 1024;

// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer unread input with a reset that could destroy the response in flight.
inline constexpr auto kLingerTime = std::chrono::seconds(1);

// Stops sending, then reads into `buffer` and drops what the client still sends until it closes
// its side or the socket is closed, for kLingerTime at most.
boost::asio::awaitable<void> Linger(boost::asio::ip::tcp::socket& socket, Watchdog& watchdog,
                                    boost::beast::flat_buffer& buffer);

}  // namespace zelkova::http::server
