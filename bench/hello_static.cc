/*
 * Prints one line through stdio and exits with status 0.
 */
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
