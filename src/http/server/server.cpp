#include "http/server/server.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "http/server/listener.h"
#include "http/server/loops.h"
#include "http/server/memory_return.h"
#include "http/server/session.h"

namespace zelkova::http::server {

namespace net = boost::asio;

// Declared in the order they depend on each other, so that they go in reverse: the listener
// first, then the loops with every coroutine still waiting on them (whose sessions still reach
// their loop's connections and the shared state), then those.
struct Server::Impl {
  Impl(Routes routes, Options options)
      : shared(std::move(routes), options),
        connections(static_cast<size_t>(options.loops > 0 ? options.loops : DefaultLoops())),
        loops(static_cast<int>(connections.size())),
        listener(loops, [this](int loop, net::ip::tcp::socket socket) {
          Serve(shared, connections[static_cast<size_t>(loop)], std::move(socket));
        }) {}

  // On every loop, on that loop.
  template <class F>
  void forEachLoop(F f) {
    for (int i = 0; i < loops.Size(); ++i) {
      net::post(loops.At(i), [&c = connections[static_cast<size_t>(i)], f] { f(c); });
    }
  }

  Load load() {
    MemoryBudget* bodies = shared.options.budget;
    Load l;
    l.connections = static_cast<std::uint64_t>(std::max(0, shared.Open()));
    l.bytes = shared.heads.InUse() + (bodies ? bodies->InUse() : 0);
    l.peakConnections = static_cast<std::uint64_t>(std::max(0, shared.TakePeakOpen()));
    // The two peaks may have come at different times; their sum is a bound on the peak of both.
    l.peakBytes = shared.heads.TakePeak() + (bodies ? bodies->TakePeak() : 0);
    return l;
  }

  Shared shared;
  std::vector<Connections> connections;  // one per loop, each touched only on its loop
  EventLoops loops;
  Listener listener;  // on the first loop
  MemoryReturn memoryReturn{[this] { return load(); }, std::chrono::seconds(1)};
};

Server::Server(Routes routes, Options options)
    : impl_(std::make_unique<Impl>(std::move(routes), options)) {}

Server::~Server() {
  Impl& s = *impl_;
  s.shared.shuttingDown = true;
  s.listener.Close();
  s.forEachLoop([](Connections& c) { c.CloseAll(); });
  // Without waiting for routes that still wait (on a timer, on a homeserver): what is left on a
  // loop is destroyed with it.
  s.loops.Stop();
}

void Server::OnServeError(std::function<void(const Error&)> handler) {
  impl_->listener.OnServeError(std::move(handler));
}

Status Server::Listen(std::string_view address) { return impl_->listener.Listen(address); }

std::uint16_t Server::Port() const { return impl_->listener.Port(); }

int Server::Loops() const { return impl_->loops.Size(); }

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  s.shared.shuttingDown = true;
  s.listener.Close();
  s.forEachLoop([](Connections& c) { c.CloseIdle(); });
  if (!s.shared.WaitIdle(deadline)) return Error("context deadline exceeded");
  return Status{};
}

int Server::ActiveRequests() const { return impl_->shared.Active(); }

int Server::OpenConnections() const { return impl_->shared.Open(); }

std::uint64_t Server::HeadMemoryInUse() const { return impl_->shared.heads.InUse(); }

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int DefaultLoops() { return std::min(UsableCores(), kMaxDefaultLoops); }

}  // namespace zelkova::http::server
