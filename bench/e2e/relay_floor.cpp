// The floor of the stack under zelkova: the least a relay built on Asio and Beast, laid out as
// zelkova is (one event loop per usable core up to eight, one acceptor dealing connections out to
// the loops in turn), must spend on one webhook. Per inbound request it reads the request with
// Beast's parser, sends one fixed PUT to the homeserver on a connection it keeps per inbound
// connection, reads that answer with Beast's parser and answers 200. Both heads it writes are fixed
// bytes, written as they are (no serializer), and every buffer of a connection lives as long as the
// connection, so that a webhook allocates nothing of its own. It decodes nothing, renders nothing
// and logs nothing, so zelkova's figures beside it show what zelkova's own work costs beyond the
// libraries' I/O. SIGINT and SIGTERM stop it with an ordinary exit (the allocation counter reports
// at exit). Usage: zel_bench_relay_floor <homeserver port> <listen port>
#include <sched.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::beast::string_view;
using ErrorCode = boost::system::error_code;

namespace {

// The send to the homeserver, head and body, as Beast's serializer wrote it for the same message.
constexpr std::string_view kSend =
    "PUT /_matrix/client/v3/rooms/%21bench:localhost/send/m.room.message/floor HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 101\r\n"
    "\r\n"
    R"({"msgtype":"m.text","body":"floor","format":"org.matrix.custom.html",)"
    R"("formatted_body":"<b>floor</b>"})";
static_assert(kSend.size() - kSend.find("\r\n\r\n") - 4 == 101, "Content-Length is the body's");

// The answer to a webhook, for a connection that stays open and for one that closes after it.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
constexpr std::string_view kAnswerClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
    "Content-Length: 2\r\n\r\n{}";

// Beast's parser with the least a message needs: the fields are looked at by the parser itself
// (framing, keep-alive) and dropped; the body goes to a string that the connection keeps, whose
// capacity the next request reuses. A parser reads one message; a new one is made in place for the
// next, which allocates nothing.
template <bool isRequest>
struct Reader : http::basic_parser<isRequest> {
  explicit Reader(std::string* b) : body(b) {
    body->clear();
    this->body_limit(1 << 20);
  }

  void on_request_impl(http::verb, string_view, string_view, int, ErrorCode&) override {}
  void on_response_impl(int, string_view, int, ErrorCode&) override {}
  void on_field_impl(http::field, string_view, string_view, ErrorCode&) override {}
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    if (length) body->reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(string_view s, ErrorCode&) override {
    body->append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view s, ErrorCode& ec) override {
    return on_body_impl(s, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::string* body;
};

asio::awaitable<void> relay(tcp::socket inbound, tcp::endpoint homeserver) {
  tcp::socket outbound(inbound.get_executor());
  boost::beast::flat_buffer inBuffer;
  boost::beast::flat_buffer outBuffer;
  std::string requestBody;
  std::string answerBody;
  std::optional<Reader<true>> request;
  std::optional<Reader<false>> sent;
  try {
    co_await outbound.async_connect(homeserver, asio::use_awaitable);
    outbound.set_option(tcp::no_delay(true));
    for (;;) {
      request.emplace(&requestBody);
      co_await http::async_read(inbound, inBuffer, *request, asio::use_awaitable);

      co_await asio::async_write(outbound, asio::buffer(kSend), asio::use_awaitable);
      sent.emplace(&answerBody);
      co_await http::async_read(outbound, outBuffer, *sent, asio::use_awaitable);

      const bool keepAlive = request->keep_alive();
      co_await asio::async_write(inbound, asio::buffer(keepAlive ? kAnswer : kAnswerClose),
                                 asio::use_awaitable);
      if (!keepAlive) break;
    }
  } catch (const std::exception&) {
    // The peer closed or failed: the connection ends, as any server's would.
  }
}

int port(const char* text) {
  int value = 0;
  const std::string_view s(text);
  if (std::from_chars(s.data(), s.data() + s.size(), value).ec != std::errc{} || value <= 0 ||
      value > 65535) {
    std::fprintf(stderr, "not a port: %s\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <homeserver port> <listen port>\n", argv[0]);
    return 2;
  }
  const tcp::endpoint homeserver(asio::ip::address_v4::loopback(), port(argv[1]));
  const tcp::endpoint listen(asio::ip::address_v4::loopback(), port(argv[2]));

  cpu_set_t set;
  CPU_ZERO(&set);
  // As many loops as zelkova starts: one per usable core, up to eight.
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const int count = std::min(cores, 8);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));

  tcp::acceptor acceptor(*loops[0], listen);
  asio::co_spawn(
      *loops[0],
      [&]() -> asio::awaitable<void> {
        for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
          tcp::socket socket = co_await acceptor.async_accept(*loops[next], asio::use_awaitable);
          socket.set_option(tcp::no_delay(true));
          asio::co_spawn(*loops[next], relay(std::move(socket), homeserver), asio::detached);
        }
      },
      asio::detached);
  // A signal stops every loop; the connections' coroutines are dropped with their loops.
  asio::signal_set signals(*loops[0], SIGINT, SIGTERM);
  signals.async_wait([&](const ErrorCode&, int) {
    for (auto& loop : loops) loop->stop();
  });
  std::fprintf(stderr, "ready\n");

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&, i] { loops[i]->run(); });
  loops[0]->run();
  for (auto& thread : threads) thread.join();
}
