#include "app/app.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/build_info.h"
#include "formatter/template.h"
#include "http/client/proxy.h"
#include "log/log.h"
#include "matrix/client.h"
#include "matrix/matrix.h"
#include "server/server.h"
#include "store/store.h"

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

// Every webhook in progress holds its connection and, while it sends, one to the homeserver, and
// nothing caps how many are in progress; the usual soft limit of 1024 descriptors would refuse
// connections long before memory or processors run short. The soft limit goes up to the hard one,
// which the operator sets (systemd's LimitNOFILE=, ulimit -Hn).
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// glibc's allocator gives threads that meet in it arenas of their own, up to eight per core, and
// reserves 64 MiB of address space for each: with an event loop per core (up to eight) that is some
// 64 MiB per loop, which costs nothing without a limit on the address space, but under one
// (RLIMIT_AS, as a unit file or a shell may set) turns into failed allocations long before memory
// is short. So under such a limit the arenas may reserve a quarter of it at most (and at least two
// are allowed); without one, glibc's own choice stands, since fewer arenas than loops make the
// loops wait for each other's allocations. MALLOC_ARENA_MAX or GLIBC_TUNABLES, when set, decide
// instead.
void fitAllocatorArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) {
    return;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  constexpr rlim_t kArenaReservation = rlim_t{64} << 20;
  const rlim_t arenas = std::max<rlim_t>(2, limit.rlim_cur / 4 / kArenaReservation);
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::min<rlim_t>(arenas, 1024)));
}

// Buffers of a MiB or more (request bodies, payloads queued for standard output, rendered
// events of many alerts) come from the kernel and go back to it when freed. glibc raises this
// threshold whenever such a buffer is freed, up to 32 MiB, and then keeps the freed buffers in its
// arenas: after a burst of large bodies the process would hold hundreds of MiB with nothing in
// them until the next trim. A fixed threshold keeps them mapped only while they are in use.
void mapLargeBuffers() { (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace

ContextPtr listenForInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Blocked in every thread, SIGINT is only ever taken by the listener's sigwait. The kernel keeps
  // at most one pending SIGINT: that is the queue of one, and nothing reads it after the first.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A process started with SIGINT ignored (a background job of a script) listens for it all the
  // same.
  std::signal(SIGINT, SIG_DFL);

  auto ctx = NewCancelContext();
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

Status run(ContextPtr ctx, cfg::AppSettings settings) {
  // A template that cannot be used stops the start before anything is asked of Matrix.
  std::optional<formatter::Template> messageTemplate;
  if (!settings.Template.empty()) {
    auto loaded = formatter::LoadTemplate(settings.Template);
    if (!loaded) return loaded.error();
    messageTemplate = std::move(loaded).value();
    log::Printf("messages rendered with the template {}", settings.Template);
  }
  log::Print("starting matrix client ...");
  // Read once: the proxy variables of the process's environment, as the operator's other tools
  // take them.
  const auto proxies = http::client::Proxies::FromEnvironment();
  matrix::WriterOptions options;
  options.notices = settings.MsgType == cfg::MsgType::Notice;
  options.checkToken = settings.CheckToken;
  auto writeCloser =
      settings.UserToken.empty()
          ? matrix::NewMatrixWriteCloser(settings.UserID, settings.UserPassword,
                                         settings.HomeserverURL, proxies, options)
          : matrix::NewMatrixWriteCloserWithToken(settings.UserID, settings.UserToken,
                                                  settings.HomeserverURL, proxies, options);
  if (!writeCloser) return writeCloser.error();
  // The memory of sent events outlives the process only where a store is named (and
  // persistAlertMap is on). Its keys begin with the Matrix user ID as the homeserver gave it, so
  // two bots can share one Redis.
  std::unique_ptr<store::Store> sentEvents;
  if (!settings.Store.empty()) {
    const matrix::Client* client = matrix::ClientOf(**writeCloser);
    const std::string userID = client != nullptr ? client->UserID() : settings.UserID;
    auto opened = store::Open(settings.Store, "zelkova:" + userID + ":");
    if (!opened) return opened.error();
    for (const std::string& warning : opened->warnings) log::Print(warning);
    log::Printf("memory of sent events kept in {}", store::Describe(settings.Store));
    sentEvents = std::move(opened->store);
  }
  auto srv = server::BuildServer(std::move(ctx), std::move(writeCloser).value(), settings,
                                 std::move(sentEvents), std::move(messageTemplate));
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
  raiseOpenFileLimit();
  fitAllocatorArenas();
  mapLargeBuffers();
  try {
    if (auto err = run(ctx, settings)) log::Fatal(err->message());
  } catch (const std::exception& e) {
    // Whatever escapes (a thread that cannot start, memory that runs out at start) ends the
    // process with its own fatal line rather than an abort.
    log::Fatal(e.what());
  }
  log::Print("done");
  return 0;
}

}  // namespace zelkova::app
