// A stand-in for a released vqx executable, for self-update tests: it prints
// a fixed marker and the path it runs from, so a test can tell that the file
// at a path was replaced by it.
#include <unistd.h>

#include <cstdio>

int main() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  std::printf("vqx release stand-in %s\n", path);
  return 0;
}
