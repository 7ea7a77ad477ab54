#include "internal/core/context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace vqx::core {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadlineExceeded = false;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // id of the callback being run, 0 if none
  std::thread::id runningThread;
  int eventFd = -1;
  CancelRegistration parentRegistration;
  // The deadline timer's entry for this context, 0 when it has none. The
  // timer may fire before the creating thread has stored it; removing an
  // entry that has fired does nothing.
  std::atomic<std::uint64_t> timerEntry{0};

  ~ContextState();
  void cancel(bool byDeadline);
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread fires every deadline. An entry is removed as soon as its
// context ends, so contexts that finish early leave nothing behind; the
// thread ends after a second without entries and is started again when one
// comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  std::uint64_t add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::uint64_t key;
    {
      std::lock_guard lock(mu_);
      key = next_++;
      queue_.emplace(Entry{at, key}, std::move(s));
      times_.emplace(key, at);
      if (!running_) {
        // A thread that found nothing to do has returned or is returning.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        thread_ = std::thread([this] { loop(); });
      }
    }
    cv_.notify_all();
    return key;
  }

  void remove(std::uint64_t key) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      auto it = times_.find(key);
      if (it == times_.end()) return;
      const Entry entry{it->second, key};
      earliest = queue_.begin()->first == entry;
      queue_.erase(entry);
      times_.erase(it);
    }
    // The thread sleeps until the earliest deadline; without it, it may be
    // idle instead.
    if (earliest) cv_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Entry = std::pair<Clock::time_point, std::uint64_t>;
  static constexpr auto kIdle = std::chrono::seconds(1);

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (!cv_.wait_for(lock, kIdle, [this] { return !queue_.empty(); })) {
          running_ = false;
          return;
        }
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first.first) {
        cv_.wait_until(lock, it->first.first);
        continue;
      }
      auto weak = std::move(it->second);
      times_.erase(it->first.second);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->cancel(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Entry, std::weak_ptr<ContextState>> queue_;
  std::map<std::uint64_t, Clock::time_point> times_;
  std::uint64_t next_ = 1;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace

namespace detail {

ContextState::~ContextState() {
  if (auto entry = timerEntry.load(); entry != 0) DeadlineTimer::instance().remove(entry);
  if (eventFd >= 0) ::close(eventFd);
}

void ContextState::cancel(bool byDeadline) {
  std::map<std::uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    deadlineExceeded = byDeadline;
    cbs.swap(callbacks);
    if (eventFd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
    }
  }
  if (auto entry = timerEntry.exchange(0); entry != 0) DeadlineTimer::instance().remove(entry);
  cv.notify_all();
  for (auto& [id, fn] : cbs) {
    {
      std::lock_guard lock(mu);
      running = id;
      runningThread = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(mu);
      running = 0;
    }
    cv.notify_all();
  }
}

std::size_t pendingDeadlines() { return DeadlineTimer::instance().pending(); }

}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

void CancelRegistration::release() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id_);
  // Wait for a running callback unless we are that callback.
  while (state_->running == id_ && state_->runningThread != std::this_thread::get_id()) {
    state_->cv.wait(lock);
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const Context bg(std::make_shared<ContextState>());
  return bg;
}

Context::WithCancel Context::withCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  std::weak_ptr<ContextState> weak = s;
  s->parentRegistration = parent.onCancel([weak, parentState = std::weak_ptr(parent.state_)] {
    if (auto c = weak.lock()) {
      bool byDeadline = false;
      if (auto p = parentState.lock()) {
        std::lock_guard lock(p->mu);
        byDeadline = p->deadlineExceeded;
      }
      c->cancel(byDeadline);
    }
  });
  Context ctx(s);
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->cancel(false);
          }};
}

Context::WithCancel Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto wc = withCancel(parent);
  auto& s = wc.context.state_;
  bool earlier = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->deadline || deadline < *s->deadline) {
      s->deadline = deadline;
      earlier = true;
    }
  }
  if (earlier) {
    if (deadline <= Clock::now()) {
      s->cancel(true);
    } else {
      s->timerEntry = DeadlineTimer::instance().add(deadline, s);
      // A cancellation that came in meanwhile could not see the entry.
      if (wc.context.done()) {
        if (auto entry = s->timerEntry.exchange(0); entry != 0) DeadlineTimer::instance().remove(entry);
      }
    }
  }
  return wc;
}

Context::WithCancel Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return Error{};
  return Error{state_->deadlineExceeded ? "context deadline exceeded" : "context canceled", 0};
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    fn();
    return {};
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

int Context::fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->eventFd < 0) {
    state_->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->done && state_->eventFd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(state_->eventFd, &one, sizeof one);
    }
  }
  return state_->eventFd;
}

// ---- SignalContext ----

namespace {

// Every live SignalContext owns one slot: the handler writes the signal to
// the pipe of each slot whose set contains it, so nested scopes (a request
// sent from inside a command that handles signals itself) each see it.
constexpr int kSignalSlots = 32;
struct SignalSlot {
  std::atomic<int> fd{-1};
  std::atomic<std::uint64_t> mask{0};
};
SignalSlot g_signalSlots[kSignalSlots];

// Per signal: how many live scopes hold it and the disposition it had
// before the first of them installed the handler. Guarded by
// g_signalSlotsMu, as are the slots' owners. Scopes may end in any order:
// the handler stays while any scope holding the signal lives.
struct SignalUse {
  int scopes = 0;
  struct sigaction previous {};
};
std::map<int, SignalUse> g_signalUses;
std::mutex g_signalSlotsMu;

std::uint64_t signalBit(int sig) { return sig > 0 && sig < 64 ? (std::uint64_t{1} << sig) : 0; }

extern "C" void onSignal(int sig) {
  int saved = errno;
  auto bit = signalBit(sig);
  for (auto& slot : g_signalSlots) {
    if ((slot.mask.load() & bit) == 0) continue;
    int fd = slot.fd.load();
    if (fd >= 0) {
      unsigned char b = static_cast<unsigned char>(sig);
      [[maybe_unused]] auto n = ::write(fd, &b, 1);
    }
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(std::initializer_list<int> signals)
    : ctx_(Context::background()), signals_(signals) {
  auto wc = Context::withCancel(Context::background());
  ctx_ = wc.context;
  cancel_ = wc.cancel;
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  std::sort(signals_.begin(), signals_.end());
  signals_.erase(std::unique(signals_.begin(), signals_.end()), signals_.end());
  std::uint64_t mask = 0;
  for (int sig : signals_) mask |= signalBit(sig);
  {
    std::lock_guard lock(g_signalSlotsMu);
    for (int i = 0; i < kSignalSlots; i++) {
      if (g_signalSlots[i].fd.load() < 0) {
        g_signalSlots[i].mask = mask;
        g_signalSlots[i].fd = pipe_[1];
        slot_ = i;
        break;
      }
    }
    for (int sig : signals_) {
      auto& use = g_signalUses[sig];
      if (use.scopes++ > 0) continue;
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, &use.previous);
    }
  }
  int readFd = pipe_[0];
  auto cancel = cancel_;
  auto* received = &received_;
  watcher_ = std::thread([readFd, cancel, received] {
    for (;;) {
      struct pollfd p {readFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char b = 0;
      auto n = ::read(readFd, &b, 1);
      if (n == 1) {
        if (b == 0) return;  // shutdown marker
        int expected = 0;
        received->compare_exchange_strong(expected, b);
        cancel();
      } else if (n == 0) {
        return;
      }
    }
  });
}

int SignalContext::received() const { return received_.load(); }

SignalContext::~SignalContext() {
  {
    std::lock_guard lock(g_signalSlotsMu);
    // The signals were counted exactly when the pipe was made.
    if (pipe_[0] >= 0) {
      for (int sig : signals_) {
        auto& use = g_signalUses[sig];
        if (--use.scopes == 0) ::sigaction(sig, &use.previous, nullptr);
      }
    }
    if (slot_ >= 0) {
      g_signalSlots[slot_].fd = -1;
      g_signalSlots[slot_].mask = 0;
    }
  }
  if (pipe_[1] >= 0) {
    unsigned char zero = 0;
    [[maybe_unused]] auto n = ::write(pipe_[1], &zero, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
  cancel_();
}

}  // namespace vqx::core
