#include "internal/core/cores.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vqx::core {

namespace {

// The fourth field of /proc/loadavg: "runnable/total" threads this moment.
long runnableThreads() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  auto n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  double a, b, c;
  long running = 0, total = 0;
  if (std::sscanf(buf, "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &total) != 5) return 0;
  return running;
}

}  // namespace

unsigned idleCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  long online = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  allowed = std::clamp(allowed, 1L, online);
  // The caller is one of the runnable threads; the others take their share
  // of the processors this process may use.
  long others = std::max(0L, runnableThreads() - 1);
  long busy = others * allowed / online;
  return static_cast<unsigned>(std::max(1L, allowed - busy));
}

}  // namespace vqx::core
