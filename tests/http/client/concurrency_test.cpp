// Many requests at once on the client's loops: the connection limit per loop and origin with its
// queue in order of arrival, the deadline over the wait for a connection, a thousand requests on
// one loop, a pool per loop, and clients that go while their loops go on.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

std::string bodyOf(std::size_t n) { return "{\"n\":" + std::to_string(n) + "}"; }

struct Done {
  Result<Response> answer;
  Clock::duration elapsed;
};

// One request to the peer, with how long it took; its arguments live in the frame.
asio::awaitable<Done> request(Client& client, const test::HoldingPeer& peer, std::string body) {
  const Origin origin = Origin::Parse(peer.Address()).value();
  const Headers headers;
  const auto start = Clock::now();
  auto answer = co_await client.Do("PUT", origin, "/send", headers, body);
  co_return Done{std::move(answer), Clock::now() - start};
}

Client::Options limited(std::size_t connectionLimit, std::chrono::milliseconds timeout) {
  Client::Options options;
  options.connectionLimit = connectionLimit;
  options.timeout = timeout;
  return options;
}

TEST(ClientConcurrencyTest, RequestsBeyondTheLimitWaitAndGoInTheOrderTheyStarted) {
  test::HoldingPeer peer;
  peer.Hold();
  EventLoop loop;
  Client client(limited(2, 30s));
  std::vector<std::future<Done>> started;
  for (std::size_t n = 0; n < 10; ++n) {
    started.push_back(loop.Start(request(client, peer, bodyOf(n))));
  }
  ASSERT_TRUE(peer.WaitFor([](const Seen& s) { return s.bodies.size() == 2; }));
  // One answer at a time: its connection carries the request that has waited longest.
  for (std::size_t n = 2; n < 10; ++n) {
    peer.Release(1);
    ASSERT_TRUE(peer.WaitFor([&](const Seen& s) { return s.bodies.size() == n + 1; }));
  }
  peer.ReleaseAll();
  for (std::size_t n = 0; n < 10; ++n) {
    Done done = started[n].get();
    ASSERT_TRUE(done.answer.ok()) << n << ": " << done.answer.error().message();
    EXPECT_EQ(done.answer->Body, bodyOf(n));
  }
  const Seen seen = peer.Now();
  ASSERT_EQ(seen.bodies.size(), 10u);
  // The first two went out at once, on two connections, in either order.
  EXPECT_EQ(std::set<std::string>(seen.bodies.begin(), seen.bodies.begin() + 2),
            (std::set<std::string>{bodyOf(0), bodyOf(1)}));
  for (std::size_t n = 2; n < 10; ++n) EXPECT_EQ(seen.bodies[n], bodyOf(n));
  EXPECT_EQ(seen.accepted, 2);
  EXPECT_EQ(client.ConnectionsOpened(), 2u);
}

TEST(ClientConcurrencyTest, TheWaitForAConnectionCountsAgainstTheDeadline) {
  test::HoldingPeer peer;
  peer.Hold();
  EventLoop loop;
  Client client(limited(1, 1s));
  auto first = loop.Start(request(client, peer, bodyOf(1)));
  auto second = loop.Start(request(client, peer, bodyOf(2)));
  for (auto* future : {&first, &second}) {
    Done done = future->get();
    ASSERT_FALSE(done.answer.ok());
    EXPECT_EQ(done.answer.error().message(), "request error: timed out after 1000 ms");
    // Had the wait not counted, the second would have had 1 s more from its connection on: the
    // bound lies well between, so that a loaded machine's delays do not cross it.
    EXPECT_GE(done.elapsed, 1s);
    EXPECT_LT(done.elapsed, 1800ms);
  }
}

TEST(ClientConcurrencyTest, AThousandRequestsInFlightOnOneLoop) {
  constexpr std::size_t kRequests = 1000;
  test::HoldingPeer peer;
  peer.Hold();
  EventLoop loop;
  Client client(limited(kConnectionLimit, 60s));
  std::vector<std::future<Done>> started;
  for (std::size_t n = 0; n < kRequests; ++n) {
    started.push_back(loop.Start(request(client, peer, bodyOf(n))));
  }
  ASSERT_TRUE(peer.WaitFor([](const Seen& s) { return s.bodies.size() == kRequests; }));
  EXPECT_EQ(peer.Now().mostOpen, static_cast<int>(kRequests));
  peer.ReleaseAll();
  for (std::size_t n = 0; n < kRequests; ++n) {
    Done done = started[n].get();
    ASSERT_TRUE(done.answer.ok()) << n << ": " << done.answer.error().message();
    EXPECT_EQ(done.answer->Body, bodyOf(n));
  }
  EXPECT_EQ(client.ConnectionsOpened(), kRequests);
  // Of the connections given back, the loop keeps kIdleConnections.
  EXPECT_TRUE(peer.WaitFor([](const Seen& s) {
    return s.closed == static_cast<int>(kRequests - kIdleConnections);
  })) << peer.Now().closed;
}

TEST(ClientConcurrencyTest, EachLoopKeepsItsOwnConnections) {
  test::HoldingPeer peer;
  EventLoop first, second;
  Client client;
  const struct {
    EventLoop* loop;
    std::size_t opened;  // by the client after the request
  } steps[] = {{&first, 1}, {&first, 1}, {&second, 2}, {&second, 2}, {&first, 2}};
  for (const auto& step : steps) {
    Done done = step.loop->Run(request(client, peer, "{}"));
    ASSERT_TRUE(done.answer.ok()) << done.answer.error().message();
    EXPECT_EQ(client.ConnectionsOpened(), step.opened);
  }
  EXPECT_EQ(peer.Now().accepted, 2);
}

TEST(ClientConcurrencyTest, AClientThatWentLeavesItsLoopWorking) {
  test::HoldingPeer peer;
  EventLoop loop;
  auto gone = std::make_unique<Client>();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(loop.Run(request(*gone, peer, "{}")).answer.ok());
  }
  gone.reset();
  EXPECT_EQ(peer.Now().closed, 0);  // kept on the loop until the loop's next request

  // The next request on the loop, of another client, closes what the one that went kept.
  Client next;
  for (int i = 0; i < 2; ++i) {
    Done done = loop.Run(request(next, peer, "{}"));
    ASSERT_TRUE(done.answer.ok()) << done.answer.error().message();
  }
  EXPECT_TRUE(peer.WaitFor([](const Seen& s) { return s.closed == 1; }));
  EXPECT_EQ(next.ConnectionsOpened(), 1u);

  // A client that goes while its requests wait for connections: the loop ends them with itself.
  auto waiting = std::make_unique<EventLoop>();
  auto client = std::make_unique<Client>(limited(1, 30s));
  peer.Hold();
  std::vector<std::future<Done>> started;
  for (int i = 0; i < 3; ++i) {
    started.push_back(waiting->Start(request(*client, peer, "{}")));
  }
  ASSERT_TRUE(peer.WaitFor([](const Seen& s) { return s.bodies.size() == 5; }));
  waiting.reset();
  client.reset();
  for (auto& future : started) EXPECT_THROW(future.get(), std::future_error);
}

}  // namespace
}  // namespace zelkova::http::client
