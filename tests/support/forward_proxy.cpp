#include "support/forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelkova::testing {

namespace {

using namespace std::chrono_literals;

// The first tinyproxy on PATH; empty when there is none.
std::string findTinyproxy() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const std::string& d : {dir, dir.substr(0, dir.rfind('/')) + "/sbin"}) {
      std::string candidate = d + "/tinyproxy";
      if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port that the kernel just gave out and took back.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ForwardProxy::ForwardProxy() : ForwardProxy(Options{}) {}

ForwardProxy::ForwardProxy(Options options) : options_(std::move(options)) {
  const std::string binary = findTinyproxy();
  if (binary.empty()) {
    throw std::runtime_error(
        "tinyproxy is not installed: the proxy tests need it (scripts/install-deps test)");
  }
  char dir[] = "/tmp/zelkova-proxy-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  dir_ = dir;
  // Another process may take the port between its release and tinyproxy's bind: then tinyproxy
  // ends, and a fresh port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(freePort())) return;
  }
  const std::string output = readFile(dir_ / "output") + readFile(dir_ / "tinyproxy.log");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  throw std::runtime_error("tinyproxy did not start: " + output);
}

ForwardProxy::~ForwardProxy() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ForwardProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

bool ForwardProxy::start(std::uint16_t port) {
  const auto config = dir_ / "tinyproxy.conf";
  {
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Allow 127.0.0.1\n"
        // Long enough that a kept tunnel is never cut inside a test.
        << "Timeout 600\n"
        << "MaxClients 200\n"
        << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
        << "LogLevel Connect\n";
    if (!options_.user.empty()) {
      out << "BasicAuth " << options_.user << " " << options_.password << "\n";
    }
    for (std::uint16_t p : options_.connectPorts) out << "ConnectPort " << p << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + config.string());
  }
  const std::string binary = findTinyproxy();
  const std::string output = (dir_ / "output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // -d: in the foreground, so that the test holds its process.
  std::string configArg = config.string();
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("-d"),
                  const_cast<char*>("-c"), configArg.data(), nullptr};
  int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  stop();
  return false;
}

void ForwardProxy::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  pid_ = -1;
}

std::vector<std::string> ForwardProxy::Requests() const {
  // "CONNECT   Dec 20 15:11:27.650 [14061]: Request (file descriptor 5): CONNECT a:443 HTTP/1.1"
  static constexpr std::string_view kMark = "]: Request (file descriptor ";
  std::vector<std::string> requests;
  std::stringstream log(readFile(dir_ / "tinyproxy.log"));
  std::string line;
  while (std::getline(log, line)) {
    const std::size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    const std::size_t colon = line.find("): ", at + kMark.size());
    if (colon != std::string::npos) requests.push_back(line.substr(colon + 3));
  }
  return requests;
}

}  // namespace zelkova::testing
