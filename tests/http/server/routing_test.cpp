#include "http/server/routing.h"

#include <gtest/gtest.h>

namespace zelkova::http::server {
namespace {

TEST(RoutingTest, CleanPathCanonicalises) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/a/b/./", "/a/b/"},
      {"a/b", "/a/b"},
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(RoutingTest, ParseRequestTargetSplitsAndDecodes) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string path, query;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/unified?roomId=%21a%3Ab", true, "/api/v1/unified", "roomId=%21a%3Ab"},
      {"GET", "/a%2Fb+c?", true, "/a/b+c", ""},
      {"GET", "/a?b?c", true, "/a", "b?c"},
      {"GET", "https://h:1/x%41?q", true, "/xA", "q"},
      {"GET", "http://h", true, "", ""},
      {"GET", "/bad%4", false, "", ""},
      {"GET", "/bad%g0", false, "", ""},
      {"GET", "mailto:x", false, "", ""},
      {"GET", "relative", false, "", ""},
      {"CONNECT", "host:443", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ParseRequestTarget(c.method, c.target);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->rawQuery, c.query);
  }
}

TEST(RoutingTest, EscapePathKeepsPathCharacters) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b!?#%\"\xc3\xa9"), "/a%20b%21%3F%23%25%22%C3%A9");
}

}  // namespace
}  // namespace zelkova::http::server
