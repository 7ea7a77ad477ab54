// A stand-in for a released vqx executable, for self-update tests: it prints
// a fixed marker and the path it runs from, so a test can tell that the file
// at a path was replaced by it. Asked for its version it answers as release
// 0.7.1 does, but only in an environment of PATH alone: anything more is
// named on standard error and fails the run.
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    bool other = false;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PATH=", 5) == 0) continue;
      std::fprintf(stderr, "unexpected environment: %s\n", *e);
      other = true;
    }
    if (other) return 3;
    std::printf("VQX 0.7.1 linux amd64\n");
    return 0;
  }
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  std::printf("vqx release stand-in %s\n", path);
  return 0;
}
