#include "internal/core/processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/core/threads.h"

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
  static Result<Child> start(const SpawnOptions& options) { return spawnChild(options); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

Result<Starter*> starter() {
  // Made on first use; a start the system refused is tried again by the
  // next call rather than failing every start for the process's life.
  static std::mutex mu;
  static Starter* instance = nullptr;  // guarded by mu
  std::lock_guard lock(mu);
  if (instance != nullptr) return instance;
  auto* s = new Starter;
  std::thread serving;
  if (auto started = startThread(serving, [s] { s->serve(); }); !started) {
    delete s;
    return std::unexpected(wrap("process starter", started.error()));
  }
  serving.detach();
  instance = s;
  return instance;
}

class SystemProcesses final : public PidfdProcesses {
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
};

}  // namespace

Processes& systemProcesses() {
  static auto* real = new SystemProcesses;
  return *real;
}

}  // namespace vqx::core
