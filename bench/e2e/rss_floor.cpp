// What any program pays in resident memory before it does its own work: a bare C++ program, and
// the same program linked with libcurl (and so its TLS and protocol libraries), before and after
// curl_global_init. Prints the resident set sizes in KiB: "<bare>" for the bare build, or
// "<loaded> <initialised>" for the libcurl build. The figures are the floor under zelkova's idle
// resident memory.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#ifdef ZEL_WITH_CURL
#include <curl/curl.h>
#endif

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(std::strlen("VmRSS:")));
  }
  return 0;
}

}  // namespace

int main() {
  const long loaded = residentKiB();
#ifdef ZEL_WITH_CURL
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("%ld %ld\n", loaded, residentKiB());
  curl_global_cleanup();
#else
  std::printf("%ld\n", loaded);
#endif
  return 0;
}
