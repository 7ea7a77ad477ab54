#include "internal/core/cores.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace vqx::core {

namespace {

// Long enough for a few of /proc/stat's 10 ms ticks to pass on each
// processor, short beside the load it sizes.
constexpr long kSampleNanoseconds = 15'000'000;
// A reading older than this says too little about now to start an interval.
constexpr std::int64_t kReadingLife = 250'000'000;

// The processor times read at one moment, and what they answered.
struct Reading {
  bool valid = false;
  std::int64_t at = 0;  // monotonic nanoseconds
  std::vector<CpuTimes> times;
  std::vector<int> cpus;  // the processors it answered for
  unsigned answer = 1;
};

std::int64_t monotonicNanoseconds() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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

// Only the per-processor lines matter; they come right after the total.
std::vector<CpuTimes> readCpuTimes() {
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(64 * 1024, '\0');
  auto n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return {};
  text.resize(static_cast<std::size_t>(n));
  return parseCpuTimes(text);
}

}  // namespace

std::vector<CpuTimes> parseCpuTimes(std::string_view text) {
  std::vector<CpuTimes> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    CpuTimes t;
    const char* p = line.data() + 3;
    const char* last = line.data() + line.size();
    auto r = std::from_chars(p, last, t.cpu);
    if (r.ec != std::errc() || r.ptr == last || *r.ptr != ' ') continue;
    p = r.ptr;
    // user nice system idle iowait irq softirq steal guest guest_nice; the
    // guest times are already part of user and nice.
    std::uint64_t fields[8] = {};
    int count = 0;
    bool bad = false;
    while (p != last && !bad) {
      while (p != last && *p == ' ') ++p;
      if (p == last) break;
      std::uint64_t v = 0;
      r = std::from_chars(p, last, v);
      if (r.ec != std::errc() || (r.ptr != last && *r.ptr != ' ')) bad = true;
      else if (count < 8) fields[count] = v;
      ++count;
      p = r.ptr;
    }
    if (bad || count < 4) continue;
    t.idle = fields[3] + fields[4];
    for (auto f : fields) t.total += f;
    out.push_back(t);
  }
  return out;
}

std::optional<double> idleProcessors(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after,
                                     const std::vector<int>& allowed) {
  std::uint64_t idle = 0, total = 0;
  std::size_t counted = 0;
  for (int cpu : allowed) {
    auto find = [cpu](const std::vector<CpuTimes>& v) {
      return std::find_if(v.begin(), v.end(), [cpu](const CpuTimes& t) { return t.cpu == cpu; });
    };
    auto b = find(before), a = find(after);
    if (b == before.end() || a == after.end() || a->total < b->total || a->idle < b->idle) continue;
    idle += a->idle - b->idle;
    total += a->total - b->total;
    ++counted;
  }
  if (total == 0) return std::nullopt;
  return static_cast<double>(counted) * static_cast<double>(std::min(idle, total)) / static_cast<double>(total);
}

namespace {

// The last reading of the restricted case, shared by the whole process.
std::mutex g_lastMu;
Reading g_last;  // guarded by g_lastMu

}  // namespace

IdleCoreSample::IdleCoreSample() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  long online = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  allowed = std::clamp(allowed, 1L, online);
  allowed_ = static_cast<unsigned>(allowed);
  // The caller is one of the runnable threads.
  long others = std::max(0L, runnableThreads() - 1);
  if (allowed == 1 || others == 0) {
    known_ = allowed_;
    return;
  }
  // What waits to run, taken as spread evenly over every processor.
  const long even = std::max(1L, allowed - others * allowed / online);
  if (allowed == online) {
    known_ = static_cast<unsigned>(even);
    return;
  }
  // Restricted to some processors: the threads waiting may all run on the
  // others, or all on these. How idle these are is measured instead.
  fallback_ = static_cast<unsigned>(even);
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<long>(cpus_.size()) < allowed; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus_.push_back(cpu);
  // The reading an earlier sample ended with starts this one's interval
  // when it is recent enough, so a process that asks again and again (a
  // daemon loading package after package) seldom waits; one taken moments
  // ago answers again for the same processors.
  Reading earlier;
  {
    std::lock_guard g(g_lastMu);
    earlier = g_last;
  }
  const std::int64_t now = monotonicNanoseconds();
  const std::int64_t age = now - earlier.at;
  if (earlier.valid && earlier.cpus == cpus_ && age < kSampleNanoseconds) {
    known_ = earlier.answer;
  } else if (earlier.valid && age >= kSampleNanoseconds && age <= kReadingLife) {
    start_ = std::move(earlier.times);
    startAt_ = earlier.at;
  } else {
    start_ = readCpuTimes();
    startAt_ = now;
  }
}

unsigned IdleCoreSample::count() {
  if (known_) return *known_;
  // The rest of the interval, while this thread sleeps and so keeps off
  // the processors it measures.
  const std::int64_t left = startAt_ + kSampleNanoseconds - monotonicNanoseconds();
  if (left > 0) {
    struct timespec pause{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  Reading reading{true, monotonicNanoseconds(), readCpuTimes(), cpus_, fallback_};
  if (auto idle = idleProcessors(start_, reading.times, cpus_))
    reading.answer = static_cast<unsigned>(std::clamp<long>(std::lround(*idle), 1L, allowed_));
  known_ = reading.answer;
  std::lock_guard g(g_lastMu);
  g_last = std::move(reading);
  return *known_;
}

unsigned idleCores() { return IdleCoreSample().count(); }

}  // namespace vqx::core
