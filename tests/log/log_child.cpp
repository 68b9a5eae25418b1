// A process that logs one scenario and ends, for the log tests that watch a process end: they start
// it with the standard output and standard error they choose (a pipe they read, or one that nobody
// reads) and look at what arrived, how it ended and how long that took.
// Usage: zel_log_child <scenario> [count]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "log/log.h"

namespace {

using namespace std::chrono_literals;
using namespace zelkova;

// A body larger than the payload queue holds at most.
std::string bigBody() { return std::string(32 << 20, 'p'); }

// The threads of this process that do not block SIGINT, this one left out.
int threadsTakingInterrupt() {
  int open = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == std::to_string(::gettid())) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // SigBlk: the blocked signals as hex digits, signal n at bit n - 1.
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (1ULL << (SIGINT - 1))) == 0) ++open;
    }
  }
  return open;
}

// Each returns the process's status, or does not return at all.
const std::map<std::string, std::function<int(int count)>> kScenarios = {
    // Output queued for both streams, then the fatal line; nothing runs after it.
    {"fatal-after-output",
     [](int) -> int {
       std::atexit([] { std::fputs("atexit ran", stderr); });
       log::Payload(std::string(1 << 20, 'p'));
       log::Payload("pending");
       log::Print("shutting down ...");
       log::Fatal("matrix client logout failed: boom\nforged");
     }},
    // Other threads keep logging while one of them ends the process.
    {"fatal-among-others",
     [](int) -> int {
       for (int t = 0; t < 4; ++t) {
         std::thread([] {
           for (;;) log::Print("still running");
         }).detach();
       }
       std::this_thread::sleep_for(20ms);
       log::Fatal("server error: boom\n");
     }},
    // Lines and payloads queued when main returns.
    {"exit-with-output",
     [](int) -> int {
       log::Print("one");
       log::Payload("");
       log::Payload("body");
       log::Print("done");
       return 0;
     }},
    // A payload larger than its queue, taken since the queue is empty.
    {"exit-with-large-payload",
     [](int) -> int {
       log::Payload(bigBody());
       log::Print("done");
       return 0;
     }},
    // One payload waits for standard output while `count` larger than the queue come after it.
    {"payload-drops",
     [](int count) -> int {
       log::Payload("first");
       const std::string big = bigBody();
       for (int i = 0; i < count; ++i) log::Payload(big);
       log::Print("next");
       log::Payload("second");
       log::Print("done");
       return 0;
     }},
    // The writers start while SIGINT is open in the thread that logs first. Then that thread
    // blocks it and counts the other threads that leave it open; a SIGINT sent to the process
    // waits for its sigwait (a writer that took it would end the process).
    {"interrupt",
     [](int) -> int {
       log::Print("started");
       log::Payload("body");
       log::Flush(5s);
       sigset_t interrupt;
       sigemptyset(&interrupt);
       sigaddset(&interrupt, SIGINT);
       pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
       log::Printf("other threads that take SIGINT: {}", threadsTakingInterrupt());
       ::kill(::getpid(), SIGINT);
       std::this_thread::sleep_for(100ms);  // time for a thread that takes it to do so
       int sig = 0;
       while (sigwait(&interrupt, &sig) != 0) {
       }
       log::Printf("signal {} taken by sigwait", sig);
       return 0;
     }},
    // A child forked after the writers started logs through writers of its own.
    {"fork",
     [](int) -> int {
       log::Print("parent");
       log::Payload("parent's body");
       log::Flush(5s);
       const pid_t pid = ::fork();
       if (pid == 0) {
         log::Print("child");
         log::Payload("child's body");
         ::_exit(log::Flush(5s) ? 0 : 1);
       }
       int status = 0;
       ::waitpid(pid, &status, 0);
       log::Printf("child ended with {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
       return 0;
     }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || kScenarios.count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: %s <scenario> [count]\n", argv[0]);
    return 2;
  }
  return kScenarios.at(argv[1])(argc > 2 ? std::atoi(argv[2]) : 0);
}
