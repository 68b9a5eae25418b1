// The public Parse in a child process: the real environment, the real standard streams and the
// real exit.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cfg/settings.h"
#include "help_screens.h"
#include "support/memfd.h"

namespace zelkova::cfg {
namespace {

using testing::kHelp80;

constexpr int kReturned = 42;  // the child's status when Parse hands settings back

struct Child {
  std::string out, err;
  int status = -1;
};

Child runChild(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  const int out = ::memfd_create("stdout", 0), err = ::memfd_create("stderr", 0);
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::clearenv();
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    args.insert(args.begin(), "/some/where/zelkova-bin");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const AppSettings settings = Parse(static_cast<int>(args.size()), argv.data());
    std::cout << "returned user=" << settings.UserID << " version=" << settings.VersionMode << "\n";
    std::cout.flush();
    ::_exit(kReturned);
  }
  Child child;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  child.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  child.out = zelkova::testing::MemfdContents(out);
  child.err = zelkova::testing::MemfdContents(err);
  ::close(out);
  ::close(err);
  return child;
}

TEST(ParseExitTest, EndsTheProcessWithTheRightStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {"help", {"--help"}, {{"ZEL_SERVER_PORT", "x"}}, kHelp80, "", 0},
      {"help with COLUMNS not a number", {"-h"}, {{"COLUMNS", "wide"}}, kHelp80, "", 0},
      {"invalid settings",
       {},
       {},
       kHelp80 + "\nerror: matrix username must not be blank\n"
                 "error: must set either password or token (only one, not both)\n",
       "",
       1},
      {"parse error",
       {"--hots"},
       {},
       kHelp80 + "\n",
       "zelkova: error: unknown flag --hots, did you mean \"--host\"?\n",
       1},
      {"malformed variable",
       {"--version"},
       {{"ZEL_SERVER_PORT", "x"}},
       kHelp80 + "\n",
       "zelkova: error: --port: expected a valid 64 bit int but got \"x\" (from envar "
       "ZEL_SERVER_PORT=\"x\")\n",
       1},
      {"valid settings from the environment",
       {"--env"},
       {{"ZEL_MATRIX_USER", "u"}, {"ZEL_MATRIX_TOKEN", "t"}},
       "\nwarn: the env flag has been deprecated and no longer has any function\nreturned user=u "
       "version=0\n",
       "",
       kReturned},
      {"version", {"-v"}, {}, "returned user= version=1\n", "", kReturned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Child child = runChild(c.args, c.env);
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, c.err);
  }
}

}  // namespace
}  // namespace zelkova::cfg
