#include "app/app.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "app/build_info.h"
#include "log/log.h"
#include "matrix/matrix.h"
#include "server/server.h"

namespace zelkova::app {
namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

server::ContextPtr listenForInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Blocked in every thread, SIGINT is only ever taken by the listener's sigwait. The kernel keeps
  // at most one pending SIGINT: that is the queue of one, and nothing reads it after the first.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A process started with SIGINT ignored (a background job of a script) listens for it all the
  // same.
  std::signal(SIGINT, SIG_DFL);

  auto ctx = server::NewCancelContext();
  std::thread([interrupt, ctx] {
    int sig = 0;
    while (sigwait(&interrupt, &sig) != 0) {
    }
    log::Printf("system call: {}", signalName(sig));
    ctx->Cancel();
  }).detach();
  return ctx;
}

void printAppVersion() {
  std::fputs(kVersion, stdout);
  std::fputs("\n", stdout);
  std::fprintf(stdout, "    build date:  %s\r\n    commit hash: %s\r\n    built by:    %s\r\n",
               kDate, kCommit, kBuiltBy);
  std::fflush(stdout);
}

Status run(server::ContextPtr ctx, cfg::AppSettings settings) {
  log::Print("starting matrix client ...");
  auto writeCloser = settings.UserToken.empty()
                         ? matrix::NewMatrixWriteCloser(settings.UserID, settings.UserPassword,
                                                        settings.HomeserverURL)
                         : matrix::NewMatrixWriteCloserWithToken(
                               settings.UserID, settings.UserToken, settings.HomeserverURL);
  if (!writeCloser) return writeCloser.error();
  auto srv = server::BuildServer(std::move(ctx), std::move(writeCloser).value(), settings);
  return srv.Start();
}

int main(int argc, const char* const* argv) {
  auto ctx = listenForInterrupt();
  // Printing a payload into a pipe whose reader has gone must fail that write, which is ignored,
  // not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  cfg::AppSettings settings = cfg::Parse(argc, argv);
  if (settings.VersionMode) {
    printAppVersion();
    return 0;
  }
  if (auto err = run(ctx, settings)) log::Fatal(err->message());
  log::Print("done");
  return 0;
}

}  // namespace zelkova::app
