#pragma once

// A real forward proxy for tests: Debian's tinyproxy (scripts/install-deps test), started by the
// test on 127.0.0.1 with a configuration of its own in a folder of its own, on a port that was
// free, never the system's service. It tunnels CONNECT to any port unless told which ones, and
// takes plain requests in absolute form. Without tinyproxy on PATH the constructor throws, so
// that the test fails and says why instead of passing without a proxy.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelkova::testing {

class ForwardProxy {
 public:
  struct Options {
    // BasicAuth when `user` is not empty: requests without these credentials get 407.
    std::string user;
    std::string password;
    // The only ports CONNECT may reach (tinyproxy answers others with 403); empty: every port.
    std::vector<std::uint16_t> connectPorts;
  };

  ForwardProxy();
  explicit ForwardProxy(Options options);
  // Ends tinyproxy and removes its folder.
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Address() const;

  // The request lines it has taken so far, in order, as its log writes them
  // ("CONNECT 127.0.0.1:8448 HTTP/1.1", "POST http://127.0.0.1:8008/_matrix/… HTTP/1.1").
  std::vector<std::string> Requests() const;

 private:
  // Starts tinyproxy on `port`; false when it ended before it listened there.
  bool start(std::uint16_t port);
  void stop();

  Options options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zelkova::testing
