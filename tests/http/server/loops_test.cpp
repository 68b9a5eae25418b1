// The server on its event loops: routes awaited there without a cap, one thread per loop and
// nothing more, as many loops as cores the process may run on, exceptions that end only their own
// connection, routes destroyed with the loops, and the write deadline for a write the client does
// not take in.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/server/gate.h"
#include "http/server/listener.h"
#include "http/server/loops.h"
#include "http/server/server.h"
#include "support/log_capture.h"
#include "support/sanitizers.h"
#include "support/test_http.h"

namespace zelkova::http::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::MatchesRegex;
using zelkova::testing::TestConnection;

constexpr const char* kGet = "GET /r HTTP/1.1\r\nHost: t\r\n\r\n";

// Waits on the route's own loop.
net::awaitable<void> sleepFor(Clock::duration d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

Response ok(std::string body = "OK") {
  Response r;
  r.headers = {{"Content-Type", kTextPlain}};
  r.body = std::move(body);
  return r;
}

Routes oneRoute(Route route) {
  Routes routes;
  routes.emplace("/r", std::move(route));
  return routes;
}

Route awaitedRoute(std::function<net::awaitable<void>(ResponseWriter&)> body) {
  Route route;
  route.readBody = [](const Request&) { return true; };
  route.handle = [body = std::move(body)](ResponseWriter& w, const Request&) { return body(w); };
  return route;
}

int threadCount() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Nothing caps the routes in progress: each waits on its loop, and all of them wait at once.
TEST(HttpServerLoopsTest, ThreeHundredWaitingRoutesAreAnsweredTogether) {
  Server server(oneRoute(awaitedRoute([](ResponseWriter& w) -> net::awaitable<void> {
    co_await sleepFor(1s);
    (void)co_await w.Write(ok());
  })));
  ASSERT_EQ(server.Listen("127.0.0.1:0"), Status{});
  const auto start = Clock::now();
  std::vector<std::unique_ptr<TestConnection>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<TestConnection>(server.Port()));
    ASSERT_TRUE(conns.back()->Send(kGet));
  }
  int answered = 0;
  for (auto& c : conns) {
    auto res = c->Read(10s);
    if (res && res->status == 200 && res->body == "OK") ++answered;
  }
  const auto took = Clock::now() - start;
  EXPECT_EQ(answered, 300);
  EXPECT_LT(took, testing::kSanitized ? 4s : 2s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A server adds one thread per loop and the one that returns memory after a burst, and no more
// while it serves; they go with it.
TEST(HttpServerLoopsTest, EachLoopIsOneThreadAndNothingElseIs) {
  for (int loops : {1, 3, 0}) {
    SCOPED_TRACE(loops);
    const int before = threadCount();
    {
      Server server(oneRoute(awaitedRoute([](ResponseWriter& w) -> net::awaitable<void> {
                      co_await sleepFor(10ms);
                      (void)co_await w.Write(ok());
                    })),
                    Options{.loops = loops});
      const int expected = loops > 0 ? loops : DefaultLoops();
      EXPECT_EQ(server.Loops(), expected);
      EXPECT_EQ(threadCount(), before + expected + 1);
      ASSERT_EQ(server.Listen("localhost:0"), Status{});
      std::vector<std::unique_ptr<TestConnection>> conns;
      for (int i = 0; i < 2 * expected; ++i) {
        conns.push_back(std::make_unique<TestConnection>(server.Port()));
        ASSERT_TRUE(conns.back()->Send(kGet));
      }
      for (auto& c : conns) ASSERT_TRUE(c->Read(5s));
      EXPECT_EQ(threadCount(), before + expected + 1);
    }
    EXPECT_EQ(threadCount(), before);
  }
}

// Restricted to fewer cores (as taskset or a container's cpuset does), a server starts as many
// loops as it may run on, not one per core of the machine.
TEST(HttpServerLoopsTest, TheLoopsFollowTheCoresThisProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  // In a thread of its own, so that the test's own thread keeps every core.
  std::thread([&] {
    for (size_t n = 1; n <= std::min<size_t>(cpus.size(), 3); ++n) {
      SCOPED_TRACE(n);
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(UsableCores(), static_cast<int>(n));
      Server server(Routes{});
      EXPECT_EQ(server.Loops(), static_cast<int>(n));
    }
  }).join();
}

// What throws ends its own connection: the other connections on the same loop, and the next
// one, are served.
TEST(HttpServerLoopsTest, AThrowingRouteClosesOnlyItsConnection) {
  struct Case {
    std::string name;
    Route route;
    std::string logged;  // after "http: ", the peer's address and port replaced by ADDR
  };
  auto boom = [] { throw std::runtime_error("boom"); };
  Route immediate;
  immediate.immediate = [boom](const Request&) -> Response {
    boom();
    return {};
  };
  Route readBody;
  readBody.readBody = [boom](const Request&) -> bool {
    boom();
    return true;
  };
  Route handle = awaitedRoute([boom](ResponseWriter&) -> net::awaitable<void> {
    co_await sleepFor(1ms);
    boom();
  });
  Route handleUnread;  // the body is not read, and the route runs with the head alone
  handleUnread.readBody = [](const Request&) { return false; };
  handleUnread.handle = [boom](ResponseWriter&, const Request&) -> net::awaitable<void> {
    boom();
    co_return;
  };
  const std::vector<Case> cases = {
      {"immediate", immediate, "connection from ADDR closed: boom"},
      {"readBody", readBody, "connection from ADDR closed: boom"},
      {"handle", handle, "request from ADDR failed: boom"},
      {"handle without a body", handleUnread, "request from ADDR failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes routes = oneRoute(c.route);
    routes.emplace("/fine", awaitedRoute([](ResponseWriter& w) -> net::awaitable<void> {
                     (void)co_await w.Write(ok("fine"));
                   }));
    testing::LogCapture log;  // outlives the server, whose loop writes to it
    Server server(std::move(routes), Options{.loops = 1});
    ASSERT_EQ(server.Listen("127.0.0.1:0"), Status{});
    TestConnection other(server.Port());  // kept alive across the failure, on the same loop
    ASSERT_TRUE(other.Send("GET /fine HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(other.Read(5s));

    TestConnection failing(server.Port());
    ASSERT_TRUE(failing.Send("POST /r HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_TRUE(failing.WaitClosed(5s));
    EXPECT_EQ(failing.Pending(), "");

    ASSERT_TRUE(other.Send("GET /fine HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto again = other.Read(5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "fine");
    auto next = testing::Fetch(server.Port(), "GET", "/fine", {}, {}, 5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fine");
    std::string pattern = "http: " + c.logged;
    pattern.replace(pattern.find("ADDR"), 4, "127\\.0\\.0\\.1:[0-9]+");
    EXPECT_THAT(log.Lines(), Contains(MatchesRegex(pattern)));
  }
}

// An exception thrown by a handler outside any connection leaves the loop through its run, which
// logs it and runs on.
TEST(HttpServerLoopsTest, AStrayExceptionIsLoggedAndTheLoopRunsOn) {
  testing::LogCapture log;  // outlives the server, whose loop writes to it
  Server server(oneRoute(awaitedRoute([](ResponseWriter& w) -> net::awaitable<void> {
                  net::post(co_await net::this_coro::executor,
                            [] { throw std::runtime_error("stray"); });
                  (void)co_await w.Write(ok());
                })),
                Options{.loops = 1});
  ASSERT_EQ(server.Listen("127.0.0.1:0"), Status{});
  for (int i = 0; i < 3; ++i) {
    auto res = testing::Fetch(server.Port(), "GET", "/r", {}, {}, 5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "OK");
  }
  std::vector<std::string> lines;
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    lines = log.Lines();
    if (lines.size() >= 3) break;
    std::this_thread::sleep_for(1ms);  // the last one is thrown after its answer went out
  }
  EXPECT_EQ(lines, std::vector<std::string>(3, "http: stray"));
}

// What fails while a connection's session starts (memory, say) costs that connection alone: it
// closes, and the listener goes on accepting.
TEST(HttpServerLoopsTest, AConnectionThatCannotBeServedCostsOnlyItself) {
  testing::LogCapture log;
  EventLoops loops(1);
  std::atomic<int> calls{0};
  Listener listener(loops, [&](int, net::ip::tcp::socket socket) {
    if (calls++ == 0) throw std::bad_alloc();
    boost::system::error_code ec;
    net::write(socket, net::buffer(std::string_view("served")), ec);
  });
  ASSERT_EQ(listener.Listen("127.0.0.1:0"), Status{});
  TestConnection first(listener.Port());
  EXPECT_TRUE(first.WaitClosed(5s));
  EXPECT_EQ(first.Pending(), "");
  TestConnection second(listener.Port());
  EXPECT_TRUE(second.WaitClosed(5s));
  EXPECT_EQ(second.Pending(), "served");
  listener.Close();
  loops.Stop();
  EXPECT_THAT(log.Lines(), Contains("http: a connection could not be served: std::bad_alloc"));
}

// Routes still waiting when the server goes (here on an hour's timer) are not waited for: they
// are destroyed where they wait, with everything their frames hold.
TEST(HttpServerLoopsTest, RoutesStillWaitingAreDestroyedWithTheServer) {
  struct Guard {
    std::atomic<int>* destroyed;
    ~Guard() { ++*destroyed; }
  };
  std::atomic<int> destroyed{0};
  testing::Gate arrivals;
  auto server = std::make_unique<Server>(
      oneRoute(awaitedRoute([&](ResponseWriter& w) -> net::awaitable<void> {
        Guard guard{&destroyed};
        auto body = std::make_unique<std::string>(1000, 'x');  // a leak would show under ASan
        arrivals.Arrive();
        co_await sleepFor(1h);
        (void)co_await w.Write(ok(*body));
      })),
      Options{.loops = 3});
  ASSERT_EQ(server->Listen("127.0.0.1:0"), Status{});
  constexpr int kWaiting = 12;
  std::vector<std::unique_ptr<TestConnection>> conns;
  for (int i = 0; i < kWaiting; ++i) {
    conns.push_back(std::make_unique<TestConnection>(server->Port()));
    ASSERT_TRUE(conns.back()->Send(kGet));
  }
  ASSERT_TRUE(arrivals.WaitArrivals(kWaiting));
  EXPECT_EQ(server->ActiveRequests(), kWaiting);
  const auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(destroyed, kWaiting);
  for (auto& c : conns) {
    EXPECT_TRUE(c->WaitClosed(5s));
    EXPECT_EQ(c->Pending(), "");
  }
}

// A write that the client does not take in (it never reads) is cut at the write deadline, and
// Write says so.
TEST(HttpServerLoopsTest, AWriteTheClientDoesNotReadIsCutAtTheWriteDeadline) {
  std::promise<Status> written;
  // Far more than the socket buffers on both sides take, made before the deadline starts.
  Response large = ok(std::string(64u << 20, 'x'));
  Options o;
  o.writeTimeout = 500ms;
  Server server(oneRoute(awaitedRoute([&](ResponseWriter& w) -> net::awaitable<void> {
                  written.set_value(co_await w.Write(std::move(large)));
                })),
                o);
  ASSERT_EQ(server.Listen("127.0.0.1:0"), Status{});
  TestConnection conn(server.Port());
  ASSERT_TRUE(conn.Send(kGet));
  auto status = written.get_future();
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  Status st = status.get();
  ASSERT_TRUE(st);
  EXPECT_THAT(
      st->message(),
      MatchesRegex("write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout"));
  EXPECT_EQ(server.ActiveRequests(), 0);
}

// A route that writes twice gets the error of the second write; the first answer stands.
TEST(HttpServerLoopsTest, ASecondWriteIsRefused) {
  std::promise<Status> second;
  Server server(oneRoute(awaitedRoute([&](ResponseWriter& w) -> net::awaitable<void> {
    (void)co_await w.Write(ok("first"));
    second.set_value(co_await w.Write(ok("second")));
  })));
  ASSERT_EQ(server.Listen("127.0.0.1:0"), Status{});
  auto res = testing::Fetch(server.Port(), "GET", "/r", {}, {}, 5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "first");
  auto status = second.get_future();
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(status.get(), Status(Error("http: superfluous response write")));
}

}  // namespace
}  // namespace zelkova::http::server
