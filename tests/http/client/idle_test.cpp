// Kept connections that stay idle: each closes once it has not been lent out again for the idle
// timeout, and not while a request uses it; one used again in time stays; a request after the
// close opens a new connection; a pool that goes with its client takes its timer along.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.h"
#include "http/client/holding_peer.h"
#include "support/event_loop.h"

namespace zelkova::http::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EventLoop;
using Seen = test::HoldingPeer::Seen;

asio::awaitable<Result<Response>> put(Client& client, const test::HoldingPeer& peer,
                                      std::string body) {
  const Origin origin = Origin::Parse(peer.Address()).value();
  const Headers headers;
  co_return co_await client.Do("PUT", origin, "/send", headers, body);
}

Client::Options idleFor(std::chrono::milliseconds timeout) {
  Client::Options options;
  options.idleTimeout = timeout;
  return options;
}

// The connection count the peer has seen closed reaches `n`; when it does.
Clock::time_point closedWhen(test::HoldingPeer& peer, int n) {
  EXPECT_TRUE(peer.WaitFor([n](const Seen& s) { return s.closed >= n; }, 20s)) << peer.Now().closed;
  return Clock::now();
}

TEST(ClientIdleTest, AKeptConnectionClosesOnceIdleForTheTimeoutAndTheNextRequestOpensOne) {
  EXPECT_EQ(Client::Options{}.idleTimeout, 90s);
  constexpr auto kIdle = 200ms;
  test::HoldingPeer peer;
  EventLoop loop;
  Client client(idleFor(kIdle));

  // Lent out for longer than the timeout, a connection is not idle.
  peer.Hold();
  auto answer = loop.Start(put(client, peer, "first"));
  ASSERT_TRUE(peer.WaitFor([](const Seen& s) { return s.bodies.size() == 1; }));
  std::this_thread::sleep_for(3 * kIdle);
  EXPECT_EQ(peer.Now().closed, 0);
  const auto released = Clock::now();
  peer.ReleaseAll();
  auto first = answer.get();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Body, "first");

  // Given back, it closes once it has been idle for the timeout.
  EXPECT_GE(closedWhen(peer, 1) - released, kIdle);
  EXPECT_EQ(peer.Now().accepted, 1);
  EXPECT_EQ(peer.Now().closed, 1);

  auto second = loop.Run(put(client, peer, "second"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Body, "second");
  EXPECT_EQ(peer.Now().accepted, 2);
  EXPECT_EQ(client.ConnectionsOpened(), 2u);
}

TEST(ClientIdleTest, AConnectionUsedAgainWithinTheTimeoutIsKept) {
  constexpr auto kIdle = 1000ms;
  test::HoldingPeer peer;
  EventLoop loop;
  Client client(idleFor(kIdle));
  // Five times a quarter of the timeout: together longer than the timeout, each gap well within.
  auto last = Clock::now();
  for (int i = 0; i < 6; ++i) {
    if (i > 0) std::this_thread::sleep_for(kIdle / 4);
    last = Clock::now();
    auto answer = loop.Run(put(client, peer, std::to_string(i)));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
  }
  EXPECT_EQ(peer.Now().closed, 0);
  EXPECT_EQ(peer.Now().accepted, 1);
  EXPECT_EQ(client.ConnectionsOpened(), 1u);
  // The timeout counts from the last time it came back.
  EXPECT_GE(closedWhen(peer, 1) - last, kIdle);
  EXPECT_EQ(peer.Now().accepted, 1);
}

TEST(ClientIdleTest, EachKeptConnectionClosesWhenItsOwnTimeoutPasses) {
  constexpr auto kIdle = 400ms;
  test::HoldingPeer peer;
  EventLoop loop;
  Client client(idleFor(kIdle));
  peer.Hold();
  std::vector<std::future<Result<Response>>> answers;
  for (const char* body : {"a", "b"}) answers.push_back(loop.Start(put(client, peer, body)));
  ASSERT_TRUE(peer.WaitFor([](const Seen& s) { return s.bodies.size() == 2; }));
  ASSERT_EQ(peer.Now().accepted, 2);

  // One comes back (the peer answers the request it read first), and the other a while later.
  const std::size_t firstAnswered = peer.Now().bodies[0] == "a" ? 0 : 1;
  const auto firstBack = Clock::now();
  peer.Release(1);
  auto done = answers[firstAnswered].get();
  ASSERT_TRUE(done.ok()) << done.error().message();
  std::this_thread::sleep_for(kIdle / 2);
  const auto secondBack = Clock::now();
  peer.Release(1);
  done = answers[1 - firstAnswered].get();
  ASSERT_TRUE(done.ok()) << done.error().message();

  EXPECT_GE(closedWhen(peer, 1) - firstBack, kIdle);
  EXPECT_EQ(peer.Now().closed, 1);  // the other has a while to go
  EXPECT_GE(closedWhen(peer, 2) - secondBack, kIdle);
  EXPECT_EQ(client.ConnectionsOpened(), 2u);
}

TEST(ClientIdleTest, APoolThatGoesWithItsClientTakesItsTimerAlong) {
  constexpr auto kIdle = 200ms;
  test::HoldingPeer peer;
  EventLoop loop;
  auto gone = std::make_unique<Client>(idleFor(kIdle));
  ASSERT_TRUE(loop.Run(put(*gone, peer, "gone")).ok());
  gone.reset();

  // The next client's request drops the pool of the one that went, its timer waiting; the
  // timeout passes, and the loop and the next client's pool go on.
  Client next(idleFor(kIdle));
  ASSERT_TRUE(loop.Run(put(next, peer, "next")).ok());
  closedWhen(peer, 1);
  closedWhen(peer, 2);
  auto again = loop.Run(put(next, peer, "again"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Body, "again");
  EXPECT_EQ(peer.Now().accepted, 3);
}

}  // namespace
}  // namespace zelkova::http::client
