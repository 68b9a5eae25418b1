// with_address_limit <bytes> <program> [arguments...]: runs the program (by path, with this
// environment) with its address space limited to <bytes> (RLIMIT_AS, soft and hard), in this
// process, so that the program keeps the pid its starter knows.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <bytes> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  unsigned long long bytes = std::strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "%s: not a number of bytes: %s\n", argv[0], argv[1]);
    return 2;
  }
  rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  ::execve(argv[2], argv + 2, environ);
  std::perror(argv[2]);
  return 127;
}
