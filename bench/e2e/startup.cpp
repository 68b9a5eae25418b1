// Measures the time from exec to the "ready" log line of zelkova in token mode, then stops it
// with SIGINT. Prints the median and the best of the runs in milliseconds.
//
// Usage: zel_bench_startup <zelkova binary> <homeserver url> <port> [runs]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <zelkova> <homeserver> <port> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 4 ? std::atoi(argv[4]) : 20;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    int err[2];
    if (::pipe(err) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      ::close(err[0]);
      ::close(err[1]);
      std::string port = std::string("--port=") + argv[3];
      std::string hs = std::string("--homeserver=") + argv[2];
      ::execl(argv[1], argv[1], "--user=@bench:localhost", "--token=bench-token", hs.c_str(),
              "--host=127.0.0.1", port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    std::string seen;
    char buf[512];
    bool ready = false;
    while (!ready) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      ready = seen.find(" ready\n") != std::string::npos;
    }
    auto end = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    while (::read(err[0], buf, sizeof buf) > 0) {
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ready) {
      std::fprintf(stderr, "zelkova did not become ready:\n%s", seen.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %.2f\n", ms[ms.size() / 2], ms.front());
  return 0;
}
