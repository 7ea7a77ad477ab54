#include "internal/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "internal/core/files.h"
#include "internal/core/processes.h"
#include "internal/core/text.h"

extern char** environ;

namespace vqx::core {

namespace {

std::vector<char*> cPointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string envValue(const std::vector<std::string>& env, std::string_view key) {
  for (auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      return e.substr(key.size() + 1);
    }
  }
  return {};
}

// A child that shares a terminal with us stays in our process group: in a
// group of its own it would be stopped the moment it read the terminal or
// changed its settings (sudo's password prompt).
bool sharesTerminal(const SpawnOptions& o) {
  auto terminal = [](const Stdio& s, int self) {
    int fd = s.kind == Stdio::Kind::inherit ? self : s.kind == Stdio::Kind::fd ? s.fd : -1;
    return fd >= 0 && ::isatty(fd) == 1;
  };
  return terminal(o.in, 0) || terminal(o.out, 1) || terminal(o.err, 2);
}

// write(2) to the child's input with SIGPIPE blocked on this thread, so a
// child that closed its input gives EPIPE instead of ending this process.
// A SIGPIPE the write raised is taken back before the mask is restored.
ssize_t writeInput(int fd, std::string_view data) {
  sigset_t pipeOnly, saved, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  auto n = ::write(fd, data.data(), data.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    struct timespec now {};
    while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return n;
}

[[noreturn]] void childFail(int errFd, int err) {
  [[maybe_unused]] auto n = ::write(errFd, &err, sizeof err);
  ::_exit(127);
}

// What the child needs, prepared by the parent: the child may allocate
// nothing and change nothing of the parent's memory.
struct ChildSetup {
  const SpawnOptions* o;
  const char* path;
  char* const* argv;
  char* const* envp;
  int fds[3];
  int report;  // the error pipe's write end
  pid_t parent;
};

// The child from its start to its exec; only async-signal-safe calls.
int childMain(void* arg) {
  const auto& s = *static_cast<const ChildSetup*>(arg);
  const SpawnOptions& o = *s.o;
  int report = s.report;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }
  if (o.newSession && ::setsid() < 0) childFail(report, errno);
  if (!o.newSession && o.newProcessGroup && ::setpgid(0, 0) != 0) childFail(report, errno);
  if (o.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, o.parentDeathSignal) != 0) childFail(report, errno);
    // A parent that died before prctl took effect sends no signal: the
    // child would run on unowned, so it ends here instead.
    if (::getppid() != s.parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The error pipe moves out of the way of an inherited descriptor 3.
  const bool inherits = o.inheritedFd >= 0;
  if (inherits) {
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
    if (report < 0) childFail(s.report, errno);
  }
  // Move the sources above 2 (above 3 for the inherited one) first so
  // dup2 cannot clobber one with another.
  int moved[4];
  for (int i = 0; i < 3; i++) {
    moved[i] = ::fcntl(s.fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) childFail(report, errno);
  }
  if (inherits) {
    moved[3] = ::fcntl(o.inheritedFd, F_DUPFD_CLOEXEC, 4);
    if (moved[3] < 0) childFail(report, errno);
  }
  for (int i = 0; i < (inherits ? 4 : 3); i++) {
    if (::dup2(moved[i], i) < 0) childFail(report, errno);
  }
  if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) childFail(report, errno);
  // Close everything above 2 (above 3 when inheriting) except the error
  // pipe (close-on-exec), each side of it in one call where the kernel can.
  const int first = inherits ? 4 : 3;
  if (first < report && ::syscall(SYS_close_range, first, report - 1, 0) != 0) {
    for (int fd = first; fd < report; fd++) ::close(fd);
  }
  if (::syscall(SYS_close_range, report + 1, ~0U, 0) != 0) {
    for (int fd = report + 1; fd < 65536; fd++) ::close(fd);
  }
  ::execve(s.path, s.argv, s.envp);
  childFail(report, errno);
}

}  // namespace

Result<std::string> lookPath(const std::string& name, const std::string& pathVar) {
  if (name.empty()) return fail("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  for (auto& dir : split(pathVar, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail("exec: " + quote(name) + ": executable file not found in $PATH");
}

Result<pid_t> spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return fail("exec: no command");
  auto env = o.env ? *o.env : processEnvironment();
  auto path = lookPath(o.argv[0], o.env ? envValue(env, "PATH") : std::string(::getenv("PATH") ? ::getenv("PATH") : ""));
  if (!path) return std::unexpected(path.error());
  auto argv = cPointers(o.argv);
  auto envp = cPointers(env);

  UniqueFd devNull;
  auto needNull = [](const Stdio& s) { return s.kind == Stdio::Kind::null; };
  if (needNull(o.in) || needNull(o.out) || needNull(o.err)) {
    auto f = openFile("/dev/null", O_RDWR);
    if (!f) return std::unexpected(f.error());
    devNull = std::move(*f);
  }
  auto source = [&](const Stdio& s, int self) {
    switch (s.kind) {
      case Stdio::Kind::null: return devNull.get();
      case Stdio::Kind::inherit: return self;
      case Stdio::Kind::fd: return s.fd;
    }
    return -1;
  };
  int fds[3] = {source(o.in, 0), source(o.out, 1), source(o.err, 2)};

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));

  // The child shares our memory until it has executed (a vfork): nothing of
  // this process is copied, however large it is or however many threads
  // it runs, so starting a child costs the same from a busy server as from
  // a small tool. The child runs on a stack set aside for it and writes
  // nothing else of ours; we are suspended until it has executed or failed to.
  ChildSetup setup{&o, path->c_str(), argv.data(), envp.data(), {fds[0], fds[1], fds[2]}, errPipe[1], ::getpid()};
  // That stack is a block of our own frame, which nothing of ours touches
  // while we are suspended. A mapping of its own would have to be unmapped
  // after every start, and in a process with threads that unmapping
  // interrupts each core it ran on.
  alignas(64) char stack[16 * 1024];
  // Every signal stays blocked from before the start until the child has
  // reset its dispositions: a signal arriving in between would otherwise run
  // this process's handler in the child, which writes into our own pipes.
  sigset_t all, callerMask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
  pid_t pid = ::clone(childMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  int cloneErr = errno;
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames, poisoned in the shadow we share, never returned.
  __asan_unpoison_memory_region(stack, sizeof stack);
#endif
  if (pid < 0) {
    ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(sysError("fork", cloneErr));
  }
  ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == sizeof childErr) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(Error{"exec " + o.argv[0] + ": " + errnoText(childErr), childErr});
  }
  return pid;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

Error execReplace(const std::vector<std::string>& argvText, const std::vector<std::string>& env) {
  if (argvText.empty()) return Error{"exec: no command", 0};
  auto path = lookPath(argvText[0], envValue(env, "PATH"));
  if (!path) return path.error();
  auto argv = cPointers(argvText);
  auto envp = cPointers(env);
  ::execve(path->c_str(), argv.data(), envp.data());
  // Building the message allocates, which may change errno.
  const int err = errno;
  return Error{"exec " + *path + ": " + errnoText(err), err};
}

std::string exitText(const ExitStatus& status) {
  if (status.signal != 0) {
    const char* name = ::sigdescr_np(status.signal);
    return "signal: " + (name != nullptr ? toLower(name) : "signal " + std::to_string(status.signal));
  }
  return "exit status " + std::to_string(status.code);
}

Result<UniqueFd> openPidfd(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return std::unexpected(sysError("open process handle", errno));
  return fd;
}

Status signalPidfd(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) {
    return std::unexpected(sysError("signal process", errno));
  }
  return {};
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

Result<ExitStatus> waitChild(pid_t pid) {
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(sysError("wait", errno));
  }
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

Result<Child> spawnChild(const SpawnOptions& options) {
  auto pid = spawn(options);
  if (!pid) return std::unexpected(pid.error());
  // Nobody reaps the child before its owner has it, so the pid still names
  // it here.
  auto pidfd = openPidfd(*pid);
  if (!pidfd) {
    ::kill(*pid, SIGKILL);
    (void)waitChild(*pid);
    return std::unexpected(pidfd.error());
  }
  return Child{*pid, std::move(*pidfd)};
}

Status PidfdProcesses::signal(int pidfd, int sig) {
  auto sent = signalPidfd(pidfd, sig);
  if (!sent && sent.error().is(ESRCH)) return {};
  return sent;
}

Status PidfdProcesses::signalGroup(const Child& child, int sig) {
  if (::kill(-child.pid, sig) != 0) return std::unexpected(sysError("signal process group", errno));
  return {};
}

Result<ExitStatus> PidfdProcesses::wait(const Context& ctx, int pidfd) {
  // The pidfd turns readable once the child has exited; only then is it
  // reaped, so an ended context leaves it untouched.
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    if (ctx.done()) return std::unexpected(ctx.err());
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("wait", errno));
    }
    if (fds[0].revents != 0) break;
  }
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(sysError("wait", errno));
  }
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

namespace {

// The layer of the plain run: children start on the calling thread with
// their options as given, so one that shares our terminal can stay in our
// group, and a parent-death signal is bound to the calling thread as spawn
// says.
class CallingThread final : public PidfdProcesses {
 public:
  Result<Child> start(SpawnOptions options) override { return spawnChild(options); }
};

// Milliseconds until t for poll, at least 0, and 1 more so that the
// deadline has passed once poll returns.
int millisecondsUntil(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// The pipes between run and the child, made before it starts: the
// child's ends go into its options, ours stay here.
struct RunPipes {
  UniqueFd outR, outW, errR, errW, inR, inW;
};

Result<RunPipes> makeRunPipes(SpawnOptions& options, const RunOptions& limits) {
  RunPipes p;
  auto pipe = [](UniqueFd& r, UniqueFd& w) -> Status {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
    r.reset(fds[0]);
    w.reset(fds[1]);
    return {};
  };
  if (auto st = pipe(p.outR, p.outW); !st) return std::unexpected(st.error());
  if (limits.stderrMode == RunOptions::Stderr::capture) {
    if (auto st = pipe(p.errR, p.errW); !st) return std::unexpected(st.error());
  }
  if (limits.input) {
    if (auto st = pipe(p.inR, p.inW); !st) return std::unexpected(st.error());
    options.in = Stdio::from(p.inR.get());
  }
  options.out = Stdio::from(p.outW.get());
  if (limits.stderrMode == RunOptions::Stderr::capture) options.err = Stdio::from(p.errW.get());
  if (limits.stderrMode == RunOptions::Stderr::merge) options.err = Stdio::from(p.outW.get());
  return p;
}

// Writes the child's input as fast as it reads it, never blocking: a child
// that stops reading holds up neither the output nor the limits.
class InputWriter {
 public:
  InputWriter(UniqueFd fd, std::string_view data, std::string program)
      : fd_(std::move(fd)), pending_(data), program_(std::move(program)) {
    if (fd_.valid()) ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    if (pending_.empty()) fd_.reset();
  }
  bool open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // Writes what the pipe takes now. A child that closed its input ends the
  // writing with the error kept for RunResult::inputError.
  void write(Error& error) {
    auto n = writeInput(fd_.get(), pending_);
    if (n > 0) pending_.remove_prefix(static_cast<std::size_t>(n));
    const int e = errno;
    if (n < 0 && e != EAGAIN && e != EINTR) {
      error = Error{"write standard input of " + program_ + ": " + errnoText(e), e};
      fd_.reset();
    }
    if (pending_.empty()) fd_.reset();
  }

 private:
  UniqueFd fd_;
  std::string_view pending_;
  std::string program_;
};

// Reads one of the child's streams into its buffer up to the cap; what
// comes after the cap is read and dropped, so the child never blocks on a
// full pipe.
class OutputDrainer {
 public:
  OutputDrainer(UniqueFd fd, std::string& buffer, std::size_t cap, bool& truncated)
      : fd_(std::move(fd)), buffer_(buffer), cap_(cap), truncated_(truncated) {}
  bool open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // One read; the end of the stream closes it.
  void read() {
    char chunk[65536];
    auto n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      fd_.reset();
      return;
    }
    auto room = buffer_.size() < cap_ ? cap_ - buffer_.size() : 0;
    auto take = std::min(room, static_cast<std::size_t>(n));
    buffer_.append(chunk, take);
    if (take < static_cast<std::size_t>(n)) truncated_ = true;
  }

 private:
  UniqueFd fd_;
  std::string& buffer_;
  std::size_t cap_;
  bool& truncated_;
};

// Timeout and cancellation end the child the same way whether its streams
// are still open or it is being waited for: SIGTERM once, to its group when
// it leads one, then after the grace period SIGKILL to the child, its group
// and everything descended from it.
class LimitEnforcer {
 public:
  LimitEnforcer(Processes& processes, const Child& child, bool group, const RunOptions& limits, RunResult& result)
      : processes_(processes), child_(child), group_(group), limits_(limits), result_(result) {}

  void enforce() {
    auto now = Clock::now();
    bool expired = limits_.timeout.count() > 0 && now - start_ >= limits_.timeout;
    if (!termSent_ && (expired || limits_.context.done())) {
      result_.timedOut = expired && !limits_.context.done();
      result_.cancelled = limits_.context.done();
      send(SIGTERM);
      termSent_ = true;
      killAt_ = now + limits_.grace;
    }
    if (killAt_ && now >= *killAt_) {
      kill();
      killAt_.reset();
      killSent_ = true;
    }
  }

  // Ends the child at once, whatever the limits (a failed poll), with every
  // process it started: one that moved to a session of its own would
  // otherwise outlive the kill and hold whatever the child held.
  void kill() {
    (void)processes_.killTree(child_);
    // The tree is found from the child alone; once the child has exited,
    // what is left of its group is still ours, as the child is not reaped.
    if (group_) (void)processes_.signalGroup(child_, SIGKILL);
  }

  bool killed() const { return killSent_; }
  // The context's descriptor while its end still matters, else -1.
  int contextFd() const { return termSent_ ? -1 : limits_.context.fd(); }

  // The next moment enforce has something to do, when there is one.
  std::optional<Clock::time_point> nextDeadline() const {
    if (killAt_) return killAt_;
    if (!termSent_ && limits_.timeout.count() > 0) return start_ + limits_.timeout;
    return std::nullopt;
  }

  // Milliseconds for poll: at most waitMs (-1 = no bound of its own), and
  // no later than the next deadline.
  int pollTimeout(int waitMs) const {
    auto next = nextDeadline();
    if (!next) return waitMs;
    int v = millisecondsUntil(*next);
    return waitMs < 0 ? v : std::min(waitMs, v);
  }

 private:
  void send(int sig) {
    if (group_) {
      (void)processes_.signalGroup(child_, sig);
    } else {
      (void)processes_.signal(child_.pidfd.get(), sig);
    }
  }

  Processes& processes_;
  const Child& child_;
  const bool group_;
  const RunOptions& limits_;
  RunResult& result_;
  const Clock::time_point start_ = Clock::now();
  std::optional<Clock::time_point> killAt_;
  bool termSent_ = false, killSent_ = false;
};

// Starts the child through processes and runs it to completion.
// leadsGroup settles, once the pipes are in the options, whether the child
// will lead a group of its own (it may ask for one in the options).
Result<RunResult> runThrough(Processes& processes, bool (*leadsGroup)(SpawnOptions&, const RunOptions&),
                             SpawnOptions options, const RunOptions& limits) {
  if (limits.context.done()) return std::unexpected(limits.context.err());
  auto pipes = makeRunPipes(options, limits);
  if (!pipes) return std::unexpected(pipes.error());
  const bool group = leadsGroup(options, limits);
  const std::string program = options.argv.empty() ? std::string() : options.argv[0];
  auto child = processes.start(std::move(options));
  if (!child) return std::unexpected(child.error());
  pipes->outW.reset();
  pipes->errW.reset();
  pipes->inR.reset();

  RunResult result;
  LimitEnforcer limit(processes, *child, group, limits, result);
  OutputDrainer out(std::move(pipes->outR), result.out, limits.maxStdout, result.outTruncated);
  OutputDrainer err(std::move(pipes->errR), result.err, limits.maxStderr, result.errTruncated);
  InputWriter in(std::move(pipes->inW), limits.input ? std::string_view(*limits.input) : std::string_view(), program);
  // With a bound on output after the exit, the child's own exit is watched
  // too; the reading ends that long after it.
  const bool watchExit = limits.outputAfterExit.has_value();
  std::optional<Clock::time_point> outputUntil;
  // The loop ends once output and input are done, or with the final kill: a
  // descendant that left the group may hold the output open for as long as
  // it likes.
  for (;;) {
    limit.enforce();
    if (limit.killed() || (!out.open() && !err.open() && !in.open())) break;
    if (outputUntil && Clock::now() >= *outputUntil) {
      result.outputAbandoned = true;
      break;
    }
    struct pollfd p[5];
    int np = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1, idxExit = -1;
    if (out.open()) {
      idxOut = np;
      p[np++] = {out.fd(), POLLIN, 0};
    }
    if (err.open()) {
      idxErr = np;
      p[np++] = {err.fd(), POLLIN, 0};
    }
    if (in.open()) {
      idxIn = np;
      p[np++] = {in.fd(), POLLOUT, 0};
    }
    if (watchExit && !outputUntil) {
      idxExit = np;
      p[np++] = {child->pidfd.get(), POLLIN, 0};
    }
    if (limit.contextFd() >= 0) p[np++] = {limit.contextFd(), POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(np), limit.pollTimeout(outputUntil ? millisecondsUntil(*outputUntil) : -1));
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      limit.kill();
      (void)processes.wait(Context::background(), child->pidfd.get());
      return std::unexpected(sysError("poll", e));
    }
    if (idxExit >= 0 && (p[idxExit].revents & POLLIN)) outputUntil = Clock::now() + *limits.outputAfterExit;
    if (idxOut >= 0 && (p[idxOut].revents & (POLLIN | POLLHUP | POLLERR))) out.read();
    if (idxErr >= 0 && (p[idxErr].revents & (POLLIN | POLLHUP | POLLERR))) err.read();
    if (idxIn >= 0 && (p[idxIn].revents & (POLLOUT | POLLERR | POLLHUP))) in.write(result.inputError);
  }
  in.close();
  // Streams closed; the child may still run (it closed them itself). Keep
  // enforcing the limits while waiting, sleeping on its pidfd so a child
  // that exits at once is reaped at once. No context with a deadline is
  // made here: its timer thread would be one more thing for a later fork.
  for (;;) {
    limit.enforce();
    struct pollfd p[2];
    int np = 0;
    p[np++] = {child->pidfd.get(), POLLIN, 0};
    if (limit.contextFd() >= 0) p[np++] = {limit.contextFd(), POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(np), limit.pollTimeout(-1)) > 0 && p[0].revents != 0) break;
  }
  auto status = processes.wait(Context::background(), child->pidfd.get());
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace

Result<RunResult> run(SpawnOptions options, const RunOptions& limits) {
  static auto* callingThread = new CallingThread;
  auto leadsGroup = [](SpawnOptions& o, const RunOptions& l) {
    // A limited child leads a group of its own, so that the limit ends
    // whatever it started along with it.
    bool limited = l.timeout.count() > 0 || l.context.state() != Context::background().state();
    if (limited && !o.newSession && !sharesTerminal(o)) o.newProcessGroup = true;
    return o.newSession || o.newProcessGroup;
  };
  return runThrough(*callingThread, leadsGroup, std::move(options), limits);
}

Result<RunResult> run(Processes& processes, SpawnOptions options, const RunOptions& limits) {
  return runThrough(
      processes, [](SpawnOptions&, const RunOptions&) { return true; }, std::move(options), limits);
}

}  // namespace vqx::core
