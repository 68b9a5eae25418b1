// Clients that trickle their request head byte by byte: while hundreds of them are open, normal
// webhooks are served, and every one of them is closed by the 10-second read deadline counted
// from the start of its request.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "reliability/reliability_fixture.h"

namespace zelkova::testing::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTricklers = 500;
// How often each trickler sends its next byte.
constexpr auto kTrickleEvery = 200ms;

struct Trickler {
  int fd = -1;
  Clock::time_point opened;  // taken before connecting, so the server accepted it afterwards
  std::optional<Clock::time_point> closed;
  size_t sent = 0;
};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

TEST_F(ReliabilityTest, TricklingClientsDoNotStopWebhooksAndAreClosedByTheReadDeadline) {
  ASSERT_NO_FATAL_FAILURE(RaiseDescriptorLimit(4 * kTricklers));
  FakeHomeserver hs;
  ASSERT_NO_FATAL_FAILURE(StartZelkova(hs.URL()));
  ASSERT_NO_FATAL_FAILURE(WarmUp(hs));
  const Holdings before = Settled();
  const Counters countedBefore = Scrape();

  // The request line at once, then one byte of a header that never ends, at a time.
  const std::string head =
      "POST /api/v0/forward?" + std::string(kRoomQuery) + " HTTP/1.1\r\nHost: t\r\nX-Trickle: ";
  std::vector<Trickler> tricklers(kTricklers);
  for (auto& t : tricklers) {
    t.opened = Clock::now();
    t.fd = connectTo(port);
    ASSERT_GE(t.fd, 0) << "connect failed: " << std::strerror(errno);
    ASSERT_EQ(::send(t.fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
  }
  const Clock::time_point lastOpened = Clock::now();

  int served = 0, servedWhileAllOpen = 0, open = kTricklers;
  std::vector<std::string> failedWebhooks;
  std::vector<pollfd> polls;
  std::vector<Trickler*> polled;
  while (open > 0 && Clock::now() - lastOpened < 30s) {
    const Clock::time_point round = Clock::now();
    for (auto& t : tricklers) {
      if (t.closed) continue;
      if (::send(t.fd, "a", 1, MSG_NOSIGNAL) == 1) ++t.sent;
    }

    auto res = PostWebhook(LegacyAlert(7, "CPU load"), 5s);
    if (res && res->status == 200) {
      ++served;
      if (open == kTricklers) ++servedWhileAllOpen;
    } else {
      failedWebhooks.push_back(res ? std::to_string(res->status) : "no answer");
    }

    // Until the next round, every closed trickler is noted the moment it is seen.
    for (auto left = kTrickleEvery - (Clock::now() - round); left > 0ms;
         left = kTrickleEvery - (Clock::now() - round)) {
      polls.clear();
      polled.clear();
      for (auto& t : tricklers) {
        if (t.closed) continue;
        polls.push_back({t.fd, POLLIN | POLLRDHUP, 0});
        polled.push_back(&t);
      }
      if (polls.empty()) break;
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (::poll(polls.data(), polls.size(), ms) <= 0) continue;
      const Clock::time_point seen = Clock::now();
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) continue;
        char buf[512];
        ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, 0);
        if (n > 0) continue;  // the server said something: it must still close
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        polled[i]->closed = seen;  // end of stream or reset
        ::close(polled[i]->fd);
        --open;
      }
    }
  }

  EXPECT_EQ(open, 0) << "tricklers still open 30 s after the last connected";
  EXPECT_EQ(failedWebhooks, std::vector<std::string>{}) << "webhooks without their 200";
  EXPECT_GE(servedWhileAllOpen, 10);
  std::chrono::nanoseconds shortest = 1h, longest = 0h;
  for (auto& t : tricklers) {
    if (!t.closed) {
      ::close(t.fd);
      continue;
    }
    auto lived = *t.closed - t.opened;
    shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::nanoseconds>(lived));
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(lived));
    EXPECT_GT(t.sent, 10u);
  }
  EXPECT_GE(shortest, 10s);
  EXPECT_LE(longest, 12s);
  std::printf(
      "%d tricklers closed after %.3f to %.3f s; %d webhooks served meanwhile (%d while "
      "all were open)\n",
      kTricklers, std::chrono::duration<double>(shortest).count(),
      std::chrono::duration<double>(longest).count(), served, servedWhileAllOpen);

  // Nothing that never finished its head is counted; the webhooks all are.
  Counters counted = Scrape();
  EXPECT_EQ(counted.success - countedBefore.success, served);
  EXPECT_EQ(counted.fail - countedBefore.fail, 0);
  ExpectHoldingsAsBefore(before);
  StopAndExpectDone();
}

}  // namespace
}  // namespace zelkova::testing::reliability
