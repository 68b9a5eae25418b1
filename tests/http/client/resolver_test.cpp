// Names are resolved on one thread for the whole process, started at the first name; literal
// addresses never reach it. A binary of its own, so that the first name it sees is the test's.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "http/client/client.h"
#include "http/client/holding_peer.h"
#include "support/event_loop.h"

namespace zelkova::http::client {
namespace {

std::size_t threads() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(ClientResolverTest, NamesAreResolvedOnOneThreadForTheProcess) {
  test::HoldingPeer peer;
  testing::EventLoop first, second;
  Client client;
  const std::string port = std::to_string(peer.Port());
  // Taking a name apart resolves nothing: a request does.
  const Origin address = Origin::Parse("http://127.0.0.1:" + port).value();
  const Origin name = Origin::Parse("http://localhost:" + port).value();
  const std::size_t before = threads();
  for (auto* loop : {&first, &second}) {
    auto answer = loop->Run(client.Do("PUT", address, "/a", {}, "{}"));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
  }
  EXPECT_EQ(threads(), before);
  for (auto* loop : {&first, &second}) {
    auto answer = loop->Run(client.Do("PUT", name, "/b", {}, "{}"));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
  }
  EXPECT_EQ(threads(), before + 1);
  EXPECT_EQ(client.ConnectionsOpened(), 4u);
  EXPECT_EQ(peer.Now().accepted, 4);
}

}  // namespace
}  // namespace zelkova::http::client
