// The HTTP client under the Matrix writer against a homeserver that writes scripted bytes: the
// answer shapes that HTTP/1.1 allows and that a plain fake homeserver never sends, and the ways a
// kept-alive connection ends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "matrix/transport.h"

namespace zelkova::matrix {
namespace {

using namespace std::chrono_literals;

// One scripted reaction to a request: the bytes written back, then whether the connection closes.
struct Reply {
  // Left empty, nothing is written at all; with close set as well, the client sees its connection
  // end with no answer.
  std::string bytes;
  bool close = false;
};

// Content-Length is taken from the body, so the client knows where the answer ends while the
// connection stays open. The default body is also what tests compare with once the script has run
// out.
Reply ok(std::string body = R"({"event_id":"$e"})") {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// Accepts connections on loopback and answers each request it reads (head and Content-Length
// body) with the next reply of its script; with the script used up, it answers ok().
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Reply> script) : script_(script.begin(), script.end()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // sin_port stays zero, so bind picks a free port and getsockname below reads back which one it
    // was.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket already listens and port_ is set, and members declared after
    // acceptor_, such as mu_, are initialised before the constructor's body runs.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes a blocked accept fail, which ends acceptLoop. Closing the descriptor only
    // after the join keeps accept from running on a number that has been reused.
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    // A read blocked in serve returns once its socket is shut down, so a connection that the
    // client still keeps does not hold up its thread.
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : connections_) t.join();
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/_matrix/client/v3/rooms/r/send/t/1";
  }
  // Counted at accept, before the connection's thread starts, so a caller that has received an
  // answer finds its connection included.
  int Connections() const { return accepted_; }
  // Returns a copy taken under the lock, in the order the requests were read over all connections.
  // Each entry is the raw head and body.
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
    // Lives across requests on the connection: one read may bring bytes of the next request, and
    // only the served part is erased below.
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        // The client closed or the read failed; a request that is incomplete at this point is not
        // recorded and uses up no reply.
        if (n <= 0) return finish(c);
        in.append(buf, n);
      }
      size_t length = 0;
      // Only a match inside the head counts, so the same text in a body is ignored. The match is
      // case-sensitive, stoul stops at the line's end, and without the header the length is zero.
      if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(in.substr(at + 16));
      // The blank line takes 4 bytes: with the head ending at 100 and a length of 7, the request
      // is complete at 111 bytes.
      while (in.size() < end + 4 + length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return finish(c);
        in.append(buf, n);
      }
      Reply reply = ok();
      {
        // The script is shared by all connections, so recording a request and taking its reply
        // happen under one lock. Both precede the write, so a client holding an answer finds its
        // request in Requests().
        std::lock_guard lock(mu_);
        requests_.push_back(in.substr(0, end + 4 + length));
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        }
      }
      in.erase(0, end + 4 + length);
      if (!reply.bytes.empty()) (void)!::write(c, reply.bytes.data(), reply.bytes.size());
      if (reply.close) return finish(c);
    }
  }

  // Ends the connection for the client but leaves the descriptor open. Its number stays in open_
  // and the destructor shuts it down again, which after a close here could hit another socket.
  void finish(int c) { ::shutdown(c, SHUT_RDWR); }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::deque<Reply> script_;  // guarded by mu_
  // Guarded by mu_ too, as are open_ and connections_.
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

struct AnswerCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* bytes;
  bool close;   // after writing the bytes
  long status;  // 0: an error is expected
  // Compared in full: the body when status is set, otherwise the error's message.
  const char* bodyOrError;
};

class AnswerShapeTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerShapeTest, IsReadAsHttpSaysItShouldBe) {
  const AnswerCase& c = GetParam();
  // The script holds one reply, so the second request below gets ok() on whichever connection it
  // arrives.
  ScriptedServer server({Reply{c.bytes, c.close}});
  Transport transport;
  auto answer = transport.Do("PUT", server.URL(), {"Content-Type: application/json"}, "{}");
  if (c.status == 0) {
    // The streamed text is evaluated only when the assertion fails, which is when there is a body
    // to read.
    ASSERT_FALSE(answer.ok()) << answer->Body;
    EXPECT_EQ(answer.error().message(), c.bodyOrError);
  } else {
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->Status, c.status);
    EXPECT_EQ(answer->Body, c.bodyOrError);
  }
  // Whatever the first answer was, the next request is answered, on the same connection when the
  // first one could be kept, on a new one otherwise.
  auto next = transport.Do("PUT", server.URL(), {}, "{}");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->Body, R"({"event_id":"$e"})");
}

// The error's prefix tells how far reading got: a cut in the head is a "request error", while a
// chunk announcing 6 bytes and bringing 4 fails in the body. The last case declares 1048577 bytes,
// one more than 1024 * 1024, and sends none, so the limit has to be judged by the declared length.
// The 204 has no length and no close, so its status alone must end it.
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

INSTANTIATE_TEST_SUITE_P(Transport, AnswerShapeTest, ::testing::ValuesIn(answerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportTest, KeptConnectionClosedByTheHomeserverIsNotUsedAgain) {
  // The homeserver answers and then closes, without saying so in the answer.
  ScriptedServer server({{ok().bytes, true}});
  Transport transport;
  ASSERT_TRUE(transport.Do("PUT", server.URL(), {}, "{}").ok());
  std::this_thread::sleep_for(50ms);  // its close has arrived
  auto next = transport.Do("PUT", server.URL(), {}, "{}");
  ASSERT_TRUE(next.ok()) << next.error().message();
  // The second request went out on a new connection, and the server read each request once.
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(TransportTest, KeptConnectionThatClosesAsTheRequestGoesOutIsTriedOnceMoreOnANewOne) {
  // The second request is read and the connection closed without an answer: the race of a
  // homeserver closing an idle connection as the request arrives. The third succeeds.
  ScriptedServer server({ok(), {"", true}});
  Transport transport;
  ASSERT_TRUE(transport.Do("PUT", server.URL(), {}, "{\"n\":1}").ok());
  auto retried = transport.Do("PUT", server.URL(), {}, "{\"n\":2}");
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The repeat is the same request byte for byte. Requests one and two share the first connection,
  // and the repeat opens the second.
  EXPECT_EQ(requests[1], requests[2]);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(TransportTest, NewConnectionThatClosesIsNotTriedAgain) {
  // The second reply is there for a retry that must not come: it would be recorded as a second
  // request.
  ScriptedServer server({{"", true}, {"", true}});
  Transport transport;
  auto answer = transport.Do("PUT", server.URL(), {}, "{}");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "request error: the connection closed before an answer");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(TransportTest, RequestHeadIsExactlyWhatTheCallerGave) {
  ScriptedServer server({});
  Transport transport;
  ASSERT_TRUE(transport
                  .Do("PUT", server.URL() + "?via=x", {"Content-Type: application/json", "A: b"},
                      "{\"k\":1}")
                  .ok());
  const std::string port = server.URL().substr(17, server.URL().find('/', 17) - 17);
  // Comparing the whole text also catches an added header or a changed order. The caller's headers
  // sit between User-Agent and Content-Length, which is 7 for {"k":1}.
  EXPECT_EQ(server.Requests().at(0),
            "PUT /_matrix/client/v3/rooms/r/send/t/1?via=x HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\nUser-Agent: zelkova/" ZELKOVA_VERSION
                "\r\nContent-Type: application/json\r\nA: b\r\nContent-Length: 7\r\n\r\n{\"k\":1}");
}

TEST(TransportTest, RequestsThatCannotBeWritten) {
  Transport transport;
  // The last URL is well formed, so its error must come from the header, whose line break would
  // otherwise put "C: d" on a line of its own.
  const struct {
    std::string url;
    std::vector<std::string> headers;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/x", {}, "failed to create request: Unsupported URL scheme"},
      {"http:///x", {}, "failed to create request: no host in the URL"},
      {"http://127.0.0.1:99999/x", {}, "failed to create request: invalid port 99999"},
      {"/relative", {}, "failed to create request: mismatch"},
      {"http://127.0.0.1:1/x",
       {"A: b\nC: d"},
       "failed to create request: a header holds a line break"},
  };
  for (const auto& c : cases) {
    auto answer = transport.Do("PUT", c.url, c.headers, "{}");
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_EQ(answer.error().message(), c.error) << c.url;
  }
  // Each case is refused before a connection is opened, so no server is needed here.
  EXPECT_EQ(transport.ConnectionsOpened(), 0u);
}

}  // namespace
}  // namespace zelkova::matrix
