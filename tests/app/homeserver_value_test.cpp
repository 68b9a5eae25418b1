// The homeserver setting as the whole program takes it: a value that cannot be a URL ends the
// start-up with one fatal line that names the value and says what is wrong with it; a usable one
// starts the service. With a token no request is made, so no homeserver needs to exist.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/zelkova_process.h"

#ifndef ZEL_BINARY
#error "ZEL_BINARY must name the zelkova binary"
#endif

namespace zelkova::testing {
namespace {

using ::testing::ElementsAre;

class HomeserverValueTest : public ZelkovaTest {};

std::vector<std::string> args(const std::string& homeserver, std::uint16_t port) {
  return {"--homeserver=" + homeserver, "--token=t", "--user=@zelkova:fake.test",
          "--host=127.0.0.1", "--port=" + std::to_string(port)};
}

TEST_F(HomeserverValueTest, AnUnparsableValueEndsTheStartUpWithALineThatSaysWhy) {
  struct Row {
    std::string value;
    std::string fatal;
  };
  const Row rows[] = {
      {"127.0.0.1:8008",
       R"(parse "127.0.0.1:8008": first path segment in URL cannot contain colon)"},
      {"https://exa mple.org",
       R"(parse "https://exa mple.org": invalid character " " in host name)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://host:80a", R"(parse "http://host:80a": invalid port ":80a" after host)"},
      // A carriage return, as an environment file written on another system leaves it.
      {"matrix.example.org\r",
       R"(parse "matrix.example.org\r": invalid character "\r" in host name)"},
      {"https://matrix.example.org/\x1b[31m",
       R"(parse "https://matrix.example.org/\x1b[31m": invalid character "\x1b" in path)"},
      // A host and port without a scheme reads as a scheme: refused at start, not at the first
      // alert.
      {"localhost:8008",
       R"(parse "localhost:8008": unsupported scheme "localhost": the homeserver URL starts with )"
       "https:// or http://"},
      {"bot@matrix.example.org@8448",
       "failed to parse fixed URL 'https://bot@matrix.example.org@8448': parse "
       R"("https://bot@matrix.example.org@8448": invalid character "@" in host name)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    Process p(ZEL_BINARY, args(row.value, FreeListenPort()), Env());
    EXPECT_EQ(p.ExitCode(), 1) << p.Stderr();
    EXPECT_THAT(p.LogLines(),
                ElementsAre("starting matrix client ...", "using matrix auth token", row.fatal));
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(HomeserverValueTest, AnEmptyValueIsRefusedByTheSettingsCheckBeforeAnyLogLine) {
  Process p(ZEL_BINARY, args("", FreeListenPort()), Env());
  EXPECT_EQ(p.ExitCode(), 1);
  EXPECT_EQ(p.Stderr(), "");
  std::string out = p.Stdout();
  EXPECT_TRUE(out.ends_with("\nerror: matrix homeserver url must not be blank\n")) << out;
}

TEST_F(HomeserverValueTest, AUsableValueStartsTheService) {
  // A bare host name gets "https"; a base path stays. Neither is asked anything with a token.
  for (const std::string value : {"matrix.example.org", "https://h/base/"}) {
    SCOPED_TRACE(value);
    ASSERT_NO_FATAL_FAILURE(StartListening(ZEL_BINARY, [&] { return args(value, port); }));
    zel->Signal(SIGINT);
    EXPECT_EQ(zel->ExitCode(), 0) << zel->Stderr();
    auto lines = zel->LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "using matrix auth token");
    EXPECT_EQ(lines.back(), "done");
  }
}

}  // namespace
}  // namespace zelkova::testing
