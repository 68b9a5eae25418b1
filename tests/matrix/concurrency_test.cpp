#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/client/client.h"
#include "matrix/matrix.h"
#include "matrix_test_util.h"
#include "support/fake_homeserver.h"

namespace zelkova::matrix {
namespace {

using zelkova::testing::FakeHomeserver;

FakeHomeserver::Options homeserverOptions() {
  FakeHomeserver::Options o;
  o.accessToken = kLoginToken;
  return o;
}

// Runs `threads` threads that each send `perThread` messages; returns the event IDs.
std::vector<std::string> sendFromThreads(Writer& writer, int threads, int perThread) {
  std::vector<std::vector<std::string>> ids(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        std::string text = std::to_string(t);
        auto sent = Await(writer.Send("!room:server", {text, ""}));
        ids[t].push_back(sent.ok() ? *sent : Redacted(sent.error().message()));
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::string> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  return all;
}

TEST(MatrixConcurrencyTest, ConcurrentSendsGetDistinctTransactionIDs) {
  FakeHomeserver server(homeserverOptions());
  auto closer = NewMatrixWriteCloser("bot", kPassword, server.URL());
  ASSERT_TRUE(closer.ok());
  // Writers handed out separately share the one client and its counter.
  WriterPtr a = (*closer)->GetWriter();
  WriterPtr b = (*closer)->GetWriter();
  std::vector<std::string> ids;
  std::thread other([&] { ids = sendFromThreads(*b, 8, 25); });
  std::vector<std::string> mine = sendFromThreads(*a, 8, 25);
  other.join();
  ids.insert(ids.end(), mine.begin(), mine.end());

  for (const auto& id : ids) ASSERT_EQ(id.rfind("$ev", 0), 0u) << id;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 400u);
  std::set<std::string> txns;
  for (const auto& r : server.Requests(testing::Endpoint::Send)) txns.insert(r.txnId);
  EXPECT_EQ(txns.size(), 400u);
  // No more connections than senders at once.
  EXPECT_LE(server.Connections(), 1 + 16);
}

// Sends `n` messages at once: the homeserver holds every answer until all n have arrived, so each
// call holds its own handle.
void burst(FakeHomeserver& server, Writer& writer, int n) {
  size_t before = server.RequestCount();
  server.PauseAnswers();
  std::vector<std::thread> senders;
  std::vector<std::string> errors(n);
  for (int i = 0; i < n; ++i) {
    senders.emplace_back([&, i] {
      auto sent = Await(writer.Send("!room:server", {"x", ""}));
      if (!sent.ok()) errors[i] = Redacted(sent.error().message());
    });
  }
  EXPECT_TRUE(server.WaitForRequests(before + n));
  server.ResumeAnswers();
  for (auto& s : senders) s.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST(MatrixConcurrencyTest, BusyPoolOpensFreshConnectionsAndKeepsOnlyItsSize) {
  const int keep = static_cast<int>(http::client::kIdleConnections);  // per loop; one loop here
  FakeHomeserver server(homeserverOptions());
  auto closer = NewMatrixWriteCloserWithToken("bot", kLoginToken, server.URL());
  ASSERT_TRUE(closer.ok());
  WriterPtr writer = (*closer)->GetWriter();

  // Four more at once than the pool keeps: every call gets a connection, four of them beyond it.
  burst(server, *writer, keep + 4);
  EXPECT_EQ(server.Connections(), keep + 4);
  // The pool kept its size of connections; four more are opened again.
  burst(server, *writer, keep + 4);
  EXPECT_EQ(server.Connections(), keep + 8);
  // Up to the pool's size at once run on the kept connections.
  burst(server, *writer, keep);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Await(writer->Send("!room:server", {"x", ""})).ok());
  EXPECT_EQ(server.Connections(), keep + 8);
}

TEST(MatrixConcurrencyTest, CloseWhileSendsAreInFlightDoesNotWaitForThem) {
  FakeHomeserver server(homeserverOptions());
  auto closer = NewMatrixWriteCloser("bot", kPassword, server.URL());
  ASSERT_TRUE(closer.ok());
  WriterPtr writer = (*closer)->GetWriter();
  server.PauseAnswers();
  std::string sendError;
  std::thread sender([&] {
    auto sent = Await(writer->Send("!room:server", {"x", ""}));
    sendError = sent.ok() ? "" : Redacted(sent.error().message());
  });
  ASSERT_TRUE(server.WaitForRequests(2));  // login, send
  Status closed;
  std::thread closing([&] { closed = (*closer)->Close(); });
  ASSERT_TRUE(server.WaitForRequests(3));  // the logout is sent while the send waits
  server.ResumeAnswers();
  closing.join();
  sender.join();
  EXPECT_FALSE(closed.has_value());
  EXPECT_EQ(sendError, "");
}

}  // namespace
}  // namespace zelkova::matrix
