#include "internal/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/core/files.h"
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
    int fd = s.kind == Stdio::Kind::Inherit ? self : s.kind == Stdio::Kind::Fd ? s.fd : -1;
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
  auto needNull = [](const Stdio& s) { return s.kind == Stdio::Kind::Null; };
  if (needNull(o.in) || needNull(o.out) || needNull(o.err)) {
    auto f = openFile("/dev/null", O_RDWR);
    if (!f) return std::unexpected(f.error());
    devNull = std::move(*f);
  }
  auto source = [&](const Stdio& s, int self) {
    switch (s.kind) {
      case Stdio::Kind::Null: return devNull.get();
      case Stdio::Kind::Inherit: return self;
      case Stdio::Kind::Fd: return s.fd;
    }
    return -1;
  };
  int fds[3] = {source(o.in, 0), source(o.out, 1), source(o.err, 2)};

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));

  const pid_t parent = ::getpid();
  // Every signal stays blocked from before the fork until the child has
  // reset its dispositions: a signal arriving in between would otherwise run
  // this process's handler in the child, which writes into our own pipes.
  sigset_t all, callerMask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(sysError("fork", e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int report = errPipe[1];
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
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The error pipe moves out of the way of an inherited descriptor 3.
    const bool inherits = o.inheritedFd >= 0;
    if (inherits) {
      report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
      if (report < 0) childFail(errPipe[1], errno);
    }
    // Move the sources above 2 (above 3 for the inherited one) first so
    // dup2 cannot clobber one with another.
    int moved[4];
    for (int i = 0; i < 3; i++) {
      moved[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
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
    // pipe (close-on-exec).
    for (int fd = inherits ? 4 : 3; fd < report; fd++) ::close(fd);
    if (::syscall(SYS_close_range, report + 1, ~0U, 0) != 0) {
      for (int fd = report + 1; fd < 65536; fd++) ::close(fd);
    }
    ::execve(path->c_str(), argv.data(), envp.data());
    childFail(report, errno);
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

Result<RunResult> run(SpawnOptions options, const RunOptions& limits) {
  if (limits.context.done()) return std::unexpected(limits.context.err());
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
  UniqueFd outR(outPipe[0]), outW(outPipe[1]);
  UniqueFd errR, errW;
  if (limits.stderrMode == RunOptions::Stderr::Capture) {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
    errR.reset(errPipe[0]);
    errW.reset(errPipe[1]);
  }
  UniqueFd inR, inW;
  if (limits.input) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
    inR.reset(inPipe[0]);
    inW.reset(inPipe[1]);
    options.in = Stdio::from(inR.get());
  }
  options.out = Stdio::from(outW.get());
  if (limits.stderrMode == RunOptions::Stderr::Capture) options.err = Stdio::from(errW.get());
  if (limits.stderrMode == RunOptions::Stderr::Merge) options.err = Stdio::from(outW.get());
  // A limited child leads a group of its own, so that the limit ends
  // whatever it started along with it.
  bool limited = limits.timeout.count() > 0 || limits.context.state() != Context::background().state();
  if (limited && !options.newSession && !sharesTerminal(options)) options.newProcessGroup = true;
  auto pid = spawn(options);
  if (!pid) return std::unexpected(pid.error());
  outW.reset();
  errW.reset();
  inR.reset();
  bool group = options.newSession || options.newProcessGroup;
  auto signalChild = [&](int sig) { ::kill(group ? -*pid : *pid, sig); };

  RunResult result;
  std::string_view pending = limits.input ? std::string_view(*limits.input) : std::string_view();
  if (inW.valid()) ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  if (pending.empty()) inW.reset();

  auto start = Clock::now();
  std::optional<Clock::time_point> killAt;
  bool termSent = false, killSent = false;
  int ctxFd = limits.context.fd();
  // Timeout and cancellation end the child the same way whether its
  // streams are still open or it is being waited for: SIGTERM once, then
  // SIGKILL after the grace period.
  auto enforceLimits = [&] {
    auto now = Clock::now();
    bool expired = limits.timeout.count() > 0 && now - start >= limits.timeout;
    if (!termSent && (expired || limits.context.done())) {
      result.timedOut = expired && !limits.context.done();
      result.cancelled = limits.context.done();
      signalChild(SIGTERM);
      termSent = true;
      killAt = now + limits.grace;
    }
    if (killAt && now >= *killAt) {
      signalChild(SIGKILL);
      killAt.reset();
      killSent = true;
    }
  };
  // Milliseconds for poll: at most waitMs (-1 = no bound of its own), and no
  // later than the next deadline of enforceLimits.
  auto pollTimeout = [&](int waitMs) {
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
      int v = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
      waitMs = waitMs < 0 ? v : std::min(waitMs, v);
    };
    if (!termSent && limits.timeout.count() > 0) until(start + limits.timeout);
    if (killAt) until(*killAt);
    return waitMs;
  };
  // With a bound on output after the exit, the child's own exit is watched
  // too; the reading ends that long after it.
  UniqueFd exitFd;
  if (limits.outputAfterExit) exitFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  std::optional<Clock::time_point> outputUntil;
  // The loop ends once output and input are done, or with the final kill: a
  // descendant that left the group may hold the output open for as long as
  // it likes.
  for (;;) {
    enforceLimits();
    if (killSent || (!outR.valid() && !errR.valid() && !inW.valid())) break;
    if (outputUntil && Clock::now() >= *outputUntil) {
      result.outputAbandoned = true;
      break;
    }
    struct pollfd p[5];
    int np = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1, idxExit = -1;
    if (outR.valid()) { idxOut = np; p[np++] = {outR.get(), POLLIN, 0}; }
    if (errR.valid()) { idxErr = np; p[np++] = {errR.get(), POLLIN, 0}; }
    if (inW.valid()) { idxIn = np; p[np++] = {inW.get(), POLLOUT, 0}; }
    if (exitFd.valid() && !outputUntil) { idxExit = np; p[np++] = {exitFd.get(), POLLIN, 0}; }
    if (!termSent && ctxFd >= 0) p[np++] = {ctxFd, POLLIN, 0};
    int waitMs = -1;
    if (outputUntil) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*outputUntil - Clock::now()).count() + 1;
      waitMs = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    int r = ::poll(p, static_cast<nfds_t>(np), pollTimeout(waitMs));
    if (r < 0) {
      if (errno == EINTR) continue;
      signalChild(SIGKILL);
      (void)waitChild(*pid);
      return std::unexpected(sysError("poll", errno));
    }
    auto drain = [&](UniqueFd& fd, std::string& buf, std::size_t cap, bool& truncated) {
      char chunk[65536];
      auto n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      auto room = buf.size() < cap ? cap - buf.size() : 0;
      auto take = std::min(room, static_cast<std::size_t>(n));
      buf.append(chunk, take);
      if (take < static_cast<std::size_t>(n)) truncated = true;
    };
    if (idxExit >= 0 && (p[idxExit].revents & POLLIN)) outputUntil = Clock::now() + *limits.outputAfterExit;
    if (idxOut >= 0 && (p[idxOut].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(outR, result.out, limits.maxStdout, result.outTruncated);
    if (idxErr >= 0 && (p[idxErr].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(errR, result.err, limits.maxStderr, result.errTruncated);
    if (idxIn >= 0 && (p[idxIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      auto n = writeInput(inW.get(), pending);
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        result.inputError = Error{"write standard input of " + options.argv[0] + ": " + errnoText(errno), errno};
        inW.reset();
      }
      if (pending.empty()) inW.reset();
    }
  }
  inW.reset();
  // Streams closed; the child may still run (it closed them itself). Keep
  // enforcing the limits while waiting, sleeping on a pidfd so a child that
  // exits at once is reaped at once.
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  for (;;) {
    int st = 0;
    auto w = ::waitpid(*pid, &st, WNOHANG);
    if (w == *pid) {
      if (WIFEXITED(st)) result.status.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) result.status.signal = WTERMSIG(st);
      break;
    }
    if (w < 0 && errno != EINTR) return std::unexpected(sysError("wait", errno));
    enforceLimits();
    struct pollfd p[2];
    int np = 0;
    if (pidFd.valid()) p[np++] = {pidFd.get(), POLLIN, 0};
    if (!termSent && ctxFd >= 0) p[np++] = {ctxFd, POLLIN, 0};
    ::poll(p, static_cast<nfds_t>(np), pollTimeout(pidFd.valid() ? -1 : 10));
  }
  return result;
}

}  // namespace vqx::core
