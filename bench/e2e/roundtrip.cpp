// An independent check of wrk's latency at one connection: one kept-alive connection, one request
// at a time, each exchange timed from just before its write to the end of its answer with the
// steady clock, in blocking calls (no event loop of its own, no script). The first exchanges warm
// the path up and are not counted. Prints "<p50 µs> <p99 µs> <exchanges counted>".
// Usage: zel_bench_roundtrip <port> <method> <target> <body file> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The length of the answer at the front of the bytes read so far once its head is complete and it
// has a Content-Length (what the stand-in, zelkova and the floor all send); 0 until then.
std::size_t answerLength(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const std::string_view head = bytes.substr(0, end);
  std::size_t at = head.find("Content-Length: ");
  if (at == std::string_view::npos) at = head.find("content-length: ");
  if (at == std::string_view::npos) {
    std::fprintf(stderr, "an answer without Content-Length\n");
    std::exit(1);
  }
  return end + 4 + std::strtoul(head.data() + at + 16, nullptr, 10);
}

// One exchange: the request written whole, then reads until the answer is complete.
void exchange(int fd, const std::string& request, std::string& in) {
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    sent += static_cast<std::size_t>(n);
  }
  in.clear();
  char chunk[4096];
  for (;;) {
    const std::size_t length = answerLength(in);
    if (length != 0 && in.size() >= length) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) die("recv");
    in.append(chunk, static_cast<std::size_t>(n));
  }
  if (in.compare(0, 12, "HTTP/1.1 200") != 0) {
    std::fprintf(stderr, "answered: %.*s\n", 12, in.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <method> <target> <body file> <seconds>\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[4], std::ios::binary);
  if (!file) die(argv[4]);
  const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string request = std::string(argv[2]) + " " + argv[3] +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("connect");
  }

  std::string in;
  for (int i = 0; i < kWarmUp; ++i) exchange(fd, request, in);
  std::vector<double> micros;
  const auto end = Clock::now() + std::chrono::duration<double>(std::atof(argv[5]));
  for (Clock::time_point start = Clock::now(); start < end; start = Clock::now()) {
    exchange(fd, request, in);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  std::printf("%.1f %.1f %zu\n", at(0.5), at(0.99), micros.size());
}
