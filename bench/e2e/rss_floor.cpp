// What any program pays in resident memory before it does its own work: a bare C++ program, and
// the same program linked with OpenSSL, before and after making a TLS client context that trusts
// the system's certificates (what zelkova's first HTTPS connection to a homeserver sets up).
// Prints the resident set sizes in KiB: "<bare>" for the bare build, or "<loaded> <context>" for
// the OpenSSL build. The figures are the floor under zelkova's idle resident memory.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#ifdef ZEL_WITH_TLS
#include <openssl/ssl.h>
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
#ifdef ZEL_WITH_TLS
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context != nullptr) SSL_CTX_set_default_verify_paths(context);
  std::printf("%ld %ld\n", loaded, residentKiB());
  SSL_CTX_free(context);
#else
  std::printf("%ld\n", loaded);
#endif
  return 0;
}
