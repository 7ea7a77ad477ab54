#include "internal/core/processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace vqx::core {

namespace {

// The one thread that creates long-lived children. The parent-death signal
// is bound to the thread that forked, so it must never end; it is never
// destroyed either (a static destructor would pull its queue away).
class Starter {
 public:
  struct Request {
    const SpawnOptions* options;
    std::promise<Result<Child>> result;
  };

  void submit(Request& request) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&request);
    }
    cv_.notify_one();
  }

  void serve() {
    // Signals are for the process's other threads; this one only forks.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Request* request;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      request->result.set_value(start(*request->options));
    }
  }

 private:
  static Result<Child> start(const SpawnOptions& options) {
    auto pid = spawn(options);
    if (!pid) return std::unexpected(pid.error());
    // Nobody reaps the child before its owner has it, so the pid still
    // names it here.
    auto pidfd = openPidfd(*pid);
    if (!pidfd) {
      ::kill(*pid, SIGKILL);
      (void)waitChild(*pid);
      return std::unexpected(pidfd.error());
    }
    return Child{*pid, std::move(*pidfd)};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

Result<Starter*> starter() {
  static Result<Starter*> instance = []() -> Result<Starter*> {
    auto* s = new Starter;
    try {
      std::thread([s] { s->serve(); }).detach();
    } catch (const std::system_error& e) {
      delete s;
      return fail(std::string("start the process starter: ") + e.what(), e.code().value());
    }
    return s;
  }();
  return instance;
}

class SystemProcesses final : public Processes {
 public:
  Result<Child> start(SpawnOptions options) override {
    auto s = starter();
    if (!s) return std::unexpected(s.error());
    options.newSession = false;
    options.newProcessGroup = true;
    Starter::Request request{&options, {}};
    auto result = request.result.get_future();
    (*s)->submit(request);
    return result.get();
  }

  Status signal(int pidfd, int sig) override {
    auto sent = signalPidfd(pidfd, sig);
    if (!sent && sent.error().is(ESRCH)) return {};
    return sent;
  }

  Result<ExitStatus> wait(const Context& ctx, int pidfd) override {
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
};

}  // namespace

Processes& systemProcesses() {
  static auto* real = new SystemProcesses;
  return *real;
}

}  // namespace vqx::core
