// The floor of the stack under zelkova: the least a relay built on Asio and Beast, laid out as
// zelkova is (one event loop per usable core, one acceptor dealing connections out to the loops in
// turn), must spend on one webhook. Per inbound request it reads the request, sends one fixed PUT
// to the homeserver on a connection it keeps per inbound connection, reads that answer and answers
// 200. It decodes nothing, renders nothing and logs nothing, so zelkova's figures beside it show
// what zelkova's own work costs beyond the libraries' I/O. Usage: zel_bench_relay_floor <homeserver
// port> <listen port>
#include <sched.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kSendTarget =
    "/_matrix/client/v3/rooms/%21bench:localhost/send/m.room.message/floor";
constexpr std::string_view kSendBody =
    R"({"msgtype":"m.text","body":"floor","format":"org.matrix.custom.html",)"
    R"("formatted_body":"<b>floor</b>"})";

asio::awaitable<void> relay(tcp::socket inbound, tcp::endpoint homeserver) {
  tcp::socket outbound(inbound.get_executor());
  boost::beast::flat_buffer in_buffer;
  boost::beast::flat_buffer out_buffer;
  try {
    co_await outbound.async_connect(homeserver, asio::use_awaitable);
    outbound.set_option(tcp::no_delay(true));
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(inbound, in_buffer, request, asio::use_awaitable);

      http::request<http::string_body> send{http::verb::put, kSendTarget, 11};
      send.set(http::field::host, "127.0.0.1");
      send.set(http::field::content_type, "application/json");
      send.body() = kSendBody;
      send.prepare_payload();
      co_await http::async_write(outbound, send, asio::use_awaitable);
      http::response<http::string_body> sent;
      co_await http::async_read(outbound, out_buffer, sent, asio::use_awaitable);

      http::response<http::string_body> answer{http::status::ok, 11};
      answer.set(http::field::content_type, "application/json");
      answer.body() = "{}";
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      co_await http::async_write(inbound, answer, asio::use_awaitable);
      if (!request.keep_alive()) break;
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
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < cores; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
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
  std::fprintf(stderr, "ready\n");

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&, i] { loops[i]->run(); });
  loops[0]->run();
  for (auto& thread : threads) thread.join();
}
