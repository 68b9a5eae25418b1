// The HTTP client, on an event loop, against a homeserver that writes scripted bytes: the answer
// shapes that HTTP/1.1 allows and that a plain fake homeserver never sends, and the ways a
// kept-alive connection ends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.h"
#include "http/client/read_request.h"
#include "support/event_loop.h"
#include "support/test_http.h"

namespace zelkova::http::client {
namespace {

using namespace std::chrono_literals;
using testing::EventLoop;

const Client::Options kOptions{.userAgent = "zelkova/" ZELKOVA_VERSION};
const std::string kTarget = "/_matrix/client/v3/rooms/r/send/t/1";

// One scripted reaction to a request: the bytes written back, then whether the connection closes.
struct Reply {
  std::string bytes;
  bool close = false;
};

Reply ok(std::string body = R"({"event_id":"$e"})") {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// Accepts connections on loopback and answers each request it reads (head and Content-Length
// body) with the next reply of its script; with the script used up, it answers ok().
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Reply> script) : script_(script.begin(), script.end()) {
    fd_ = testing::ListenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      connections.swap(connections_);  // the acceptor has ended: no connection is added any more
    }
    // Joined without the lock, which the connections take as they end.
    for (auto& t : connections) t.join();
  }

  std::string Port() const { return std::to_string(port_); }
  // Where the client sends: loopback at the server's port.
  Origin At() const { return Origin::Parse("http://127.0.0.1:" + Port()).value(); }
  int Connections() const { return accepted_; }
  // Blocks until the server has closed `n` connections; false when the timeout passes first.
  bool WaitForClosed(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return closedChanged_.wait_for(lock, timeout, [&] { return closed_ >= n; });
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in, request;
    for (;;) {
      if (!test::ReadRequest(c, in, request)) return finish(c);
      Reply reply = ok();
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        }
      }
      if (!reply.bytes.empty()) (void)!::write(c, reply.bytes.data(), reply.bytes.size());
      if (reply.close) return finish(c);
    }
  }

  void finish(int c) {
    ::shutdown(c, SHUT_RDWR);
    std::lock_guard lock(mu_);
    ++closed_;
    closedChanged_.notify_all();
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::deque<Reply> script_;  // guarded by mu_
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  int closed_ = 0;  // guarded by mu_
  std::condition_variable closedChanged_;
};

struct AnswerCase {
  const char* name;
  const char* bytes;
  bool close;       // after writing the bytes
  unsigned status;  // 0: an error is expected
  const char* bodyOrError;
};

class AnswerShapeTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerShapeTest, IsReadAsHttpSaysItShouldBe) {
  const AnswerCase& c = GetParam();
  ScriptedServer server({Reply{c.bytes, c.close}});
  EventLoop loop;
  Client client(kOptions);
  auto answer = loop.Run(
      client.Do("PUT", server.At(), kTarget, {{"Content-Type", "application/json"}}, "{}"));
  if (c.status == 0) {
    ASSERT_FALSE(answer.ok()) << answer->Body;
    EXPECT_EQ(answer.error().message(), c.bodyOrError);
  } else {
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->Status, c.status);
    EXPECT_EQ(answer->Body, c.bodyOrError);
  }
  // Whatever the first answer was, the next request is answered, on the same connection when the
  // first one could be kept, on a new one otherwise.
  auto next = loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{}"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->Body, R"({"event_id":"$e"})");
}

std::vector<AnswerCase> answerCases() {
  return {
      AnswerCase{"Chunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "6\r\n{\"a\":1\r\n1\r\n}\r\n0\r\n\r\n",
                 false, 200, R"({"a":1})"},
      AnswerCase{"BodyUntilTheClose", "HTTP/1.1 200 OK\r\n\r\n{\"a\":2}", true, 200, R"({"a":2})"},
      AnswerCase{"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, 200, "{}"},
      AnswerCase{"ConnectionClose",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", false, 200,
                 "{}"},
      AnswerCase{"InterimAnswersFirst",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}",
                 false, 404, "{}"},
      AnswerCase{"NoBodyStatus", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      AnswerCase{"ClosedBeforeAnswer", "", true, 0,
                 "request error: the connection closed before an answer"},
      AnswerCase{"NotHttp", "hello\r\n\r\n", true, 0, "request error: bad version"},
      AnswerCase{"CutInTheHead", "HTTP/1.1 200 OK\r\nContent-Le", true, 0,
                 "request error: partial message"},
      AnswerCase{"CutInAChunkedBody",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"a\"", true, 0,
                 "failed to read response body: partial message"},
      AnswerCase{"BodyBeyondTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", true,
                 0, "failed to read response body: body limit exceeded"}};
}

INSTANTIATE_TEST_SUITE_P(Client, AnswerShapeTest, ::testing::ValuesIn(answerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTest, KeptConnectionClosedByTheHomeserverIsNotUsedAgain) {
  // The homeserver answers and then closes, without saying so in the answer.
  ScriptedServer server({{ok().bytes, true}});
  EventLoop loop;
  Client client(kOptions);
  ASSERT_TRUE(loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{}")).ok());
  ASSERT_TRUE(server.WaitForClosed(1));  // its close is on the way
  auto next = loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{}"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ClientTest, KeptConnectionThatClosesAsTheRequestGoesOutIsTriedOnceMoreOnANewOne) {
  // The second request is read and the connection closed without an answer: the race of a
  // homeserver closing an idle connection as the request arrives. The third succeeds.
  ScriptedServer server({ok(), {"", true}});
  EventLoop loop;
  Client client(kOptions);
  ASSERT_TRUE(loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{\"n\":1}")).ok());
  auto retried = loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{\"n\":2}"));
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], requests[2]);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(ClientTest, NewConnectionThatClosesIsNotTriedAgain) {
  ScriptedServer server({{"", true}, {"", true}});
  EventLoop loop;
  Client client(kOptions);
  auto answer = loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{}"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "request error: the connection closed before an answer");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientTest, RequestHeadIsExactlyWhatTheCallerGave) {
  ScriptedServer server({});
  EventLoop loop;
  Client client(kOptions);
  ASSERT_TRUE(loop.Run(client.Do("PUT", server.At(), kTarget + "?via=x",
                                 {{"Content-Type", "application/json"}, {"A", "b"}}, "{\"k\":1}"))
                  .ok());
  EXPECT_EQ(server.Requests().at(0),
            "PUT /_matrix/client/v3/rooms/r/send/t/1?via=x HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                server.Port() +
                "\r\nUser-Agent: zelkova/" ZELKOVA_VERSION
                "\r\nContent-Type: application/json\r\nA: b\r\nContent-Length: 7\r\n\r\n{\"k\":1}");
}

TEST(ClientTest, OriginsThatCannotBeTakenApart) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "failed to create request: Unsupported URL scheme"},
      {"http:///x", "failed to create request: no host in the URL"},
      {"http://127.0.0.1:99999/x", "failed to create request: invalid port 99999"},
      {"/relative", "failed to create request: mismatch"},
  };
  for (const auto& c : cases) {
    auto origin = Origin::Parse(c.url);
    ASSERT_FALSE(origin.ok()) << c.url;
    EXPECT_EQ(origin.error().message(), c.error) << c.url;
  }
}

TEST(ClientTest, RequestsThatCannotBeWritten) {
  EventLoop loop;
  Client client(kOptions);
  const Origin origin = Origin::Parse("http://127.0.0.1:1/").value();
  const std::string kBlank =
      "failed to create request: the request target holds a blank or a line break";
  const std::string kNoPath =
      "failed to create request: the request target does not begin with \"/\"";
  const std::string kLineBreak = "failed to create request: a header holds a line break";
  const std::string kNoToken = "failed to create request: a header name is not a token";
  // The target goes onto the request line as it is given, so one that would end the line or add a
  // word to it is refused, and so is one that is no path: a proxy's absolute form puts the origin
  // right before it, where "@other.test/x" would name another host.
  const struct {
    std::string target;
    Headers headers;
    std::string error;
  } cases[] = {
      {"/a b", {}, kBlank},
      {"/a\tb", {}, kBlank},
      {"/a\r\nX: y", {}, kBlank},
      {"/a\n", {}, kBlank},
      {std::string("/a\0", 3), {}, kBlank},
      {"", {}, kNoPath},
      {"a/b", {}, kNoPath},
      {"@other.test/x", {}, kNoPath},
      {"http://other.test/x", {}, kNoPath},
      {"/x", {{"A", "b\nC: d"}}, kLineBreak},
      {"/x", {{"A", "b\r"}}, kLineBreak},
      {"/x", {{"A\r\nC", "d"}}, kLineBreak},
      {"/x", {{"", "b"}}, kNoToken},
      {"/x", {{"A: b", "c"}}, kNoToken},
      {"/x", {{"A:", "b"}}, kNoToken},
      {"/x", {{"A b", "c"}}, kNoToken},
      {"/x", {{"Content-Type", "application/json"}, {"\xC3\xA9", "c"}}, kNoToken},
  };
  for (const auto& c : cases) {
    auto answer = loop.Run(client.Do("PUT", origin, c.target, c.headers, "{}"));
    ASSERT_FALSE(answer.ok()) << c.target;
    EXPECT_EQ(answer.error().message(), c.error) << c.target;
    answer = client.DoBlocking("PUT", origin, c.target, c.headers, "{}");
    ASSERT_FALSE(answer.ok()) << c.target;
    EXPECT_EQ(answer.error().message(), c.error) << c.target;
  }
  EXPECT_EQ(client.ConnectionsOpened(), 0u);
}

TEST(ClientTest, UserAgentIsLeftOutWhenNoneIsSet) {
  ScriptedServer server({});
  EventLoop loop;
  Client client;
  ASSERT_TRUE(loop.Run(client.Do("PUT", server.At(), kTarget, {}, "{}")).ok());
  EXPECT_EQ(server.Requests().at(0),
            "PUT /_matrix/client/v3/rooms/r/send/t/1 HTTP/1.1\r\nHost: 127.0.0.1:" + server.Port() +
                "\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(ClientTest, PortWithoutListenerFailsToConnect) {
  // A port that was just listened on and is not any more.
  auto gone = std::make_unique<ScriptedServer>(std::vector<Reply>{});
  const Origin origin = gone->At();
  const std::string port = gone->Port();
  gone.reset();
  EventLoop loop;
  Client client;
  auto answer = loop.Run(client.Do("PUT", origin, kTarget, {}, "{}"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "request error: failed to connect to 127.0.0.1 port " + port + ": Connection refused");
}

// From a thread that is no event loop: the same answers and errors, and no connection is kept.
TEST(ClientTest, BlockingRequestsAreAnsweredAndKeepNoConnection) {
  ScriptedServer server({Reply{"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"}});
  Client client(kOptions);
  auto first = client.DoBlocking("PUT", server.At(), kTarget, {}, "{}");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Status, 201);
  EXPECT_EQ(first->Body, "{}");
  auto second = client.DoBlocking("PUT", server.At(), kTarget, {}, "{}");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Body, R"({"event_id":"$e"})");
  EXPECT_EQ(client.ConnectionsOpened(), 2u);
  EXPECT_EQ(server.Connections(), 2);
  auto refused = client.DoBlocking("PUT", server.At(), "x", {}, "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "failed to create request: the request target does not begin with \"/\"");
  EXPECT_EQ(server.Connections(), 2);
}

}  // namespace
}  // namespace zelkova::http::client
