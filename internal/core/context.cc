#include "internal/core/context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/core/threads.h"

namespace vqx::core {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadlineExceeded = false;
  // Why a context ended that could not wait for its deadline (no thread
  // could be started to fire it); empty otherwise. Its children inherit it.
  Error failure;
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
  void cancel(bool byDeadline, Error why = {});
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread fires every deadline. An entry is removed as soon as its
// context ends, so contexts that finish early leave nothing behind; the
// thread ends after a second without entries and is started again when one
// comes. The thread is woken only for a deadline earlier than the moment it
// sleeps until, and sleeps at most a second at a time instead of being woken
// when entries go: a server that gives every request a limit, most of which
// end long before it, then wakes it about once a second rather than twice a
// request.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  // The entry's key, or the refusal when no thread could be started to fire
  // it: the caller then ends the context at once rather than let it wait
  // forever.
  Result<std::uint64_t> add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::uint64_t key;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!running_) {
        // A thread that found nothing to do has returned or is returning.
        if (thread_.joinable()) thread_.join();
        wakeAt_ = Clock::time_point::min();
        if (auto started = startThread(thread_, [this] { loop(); }); !started) return std::unexpected(started.error());
        running_ = true;
      }
      key = next_++;
      queue_.emplace(Entry{at, key}, std::move(s));
      times_.emplace(key, at);
      lastAdded_ = Clock::now();
      if (at < wakeAt_) {
        wakeAt_ = at;
        wake = true;
      }
    }
    if (wake) cv_.notify_all();
    return key;
  }

  void remove(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = times_.find(key);
    if (it == times_.end()) return;
    queue_.erase(Entry{it->second, key});
    times_.erase(it);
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
      auto now = Clock::now();
      if (queue_.empty() && now - lastAdded_ >= kIdle) {
        running_ = false;
        return;
      }
      auto it = queue_.begin();
      if (queue_.empty() || now < it->first.first) {
        wakeAt_ = now + kIdle;
        if (!queue_.empty()) wakeAt_ = std::min(wakeAt_, it->first.first);
        cv_.wait_until(lock, wakeAt_);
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
  // When the thread wakes next by itself; an entry due earlier wakes it.
  Clock::time_point wakeAt_ = Clock::time_point::min();
  Clock::time_point lastAdded_{};
  std::thread thread_;
};

}  // namespace

namespace detail {

ContextState::~ContextState() {
  if (auto entry = timerEntry.load(); entry != 0) DeadlineTimer::instance().remove(entry);
  if (eventFd >= 0) ::close(eventFd);
}

void ContextState::cancel(bool byDeadline, Error why) {
  std::map<std::uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    deadlineExceeded = byDeadline;
    failure = std::move(why);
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
      Error why;
      if (auto p = parentState.lock()) {
        std::lock_guard lock(p->mu);
        byDeadline = p->deadlineExceeded;
        why = p->failure;
      }
      c->cancel(byDeadline, std::move(why));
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
      auto added = DeadlineTimer::instance().add(deadline, s);
      if (!added) {
        // Ended at once, and saying why: no limit ran out.
        s->cancel(false, added.error());
      } else {
        s->timerEntry = *added;
        // A cancellation that came in meanwhile could not see the entry.
        if (wc.context.done()) {
          if (auto entry = s->timerEntry.exchange(0); entry != 0) DeadlineTimer::instance().remove(entry);
        }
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
  if (!state_->failure.message.empty()) return state_->failure;
  if (state_->deadlineExceeded) return Error{"context deadline exceeded", 0, &kDeadlineExceeded};
  return Error{"context canceled", 0};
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

namespace detail {
struct SignalScope {
  std::uint64_t mask = 0;
  // The registration number: a signal reaches the scopes registered before
  // it was raised, never one made after it.
  std::uint64_t serial = 0;
  CancelFunc cancel;
  std::atomic<int> received{0};
};
}  // namespace detail

namespace {

// The handler only writes the signal's number into one pipe; one watcher
// thread reads it and cancels every live scope whose set holds the signal,
// so nested scopes (a request sent from inside a command that handles
// signals itself) each see it, however many there are.
std::atomic<int> g_signalPipe{-1};
// The serial of the last registered scope, read by the handler.
std::atomic<std::uint64_t> g_signalSerial{0};
// What the handler writes: one write, so the pipe keeps it whole.
struct SignalNote {
  std::uint64_t serial;
  std::int32_t signal;
  std::int32_t unused;
};

// The live scopes, and per signal how many of them hold it and the
// disposition it had before the first of them installed the handler. Scopes
// may end in any order: the handler stays while any scope holding the
// signal lives.
struct SignalUse {
  int scopes = 0;
  struct sigaction previous {};
};
std::mutex g_signalMu;
// Built at the first scope and never destroyed: the process may take a
// signal while it exits.
auto& signalScopes() {
  static auto* scopes = new std::map<const detail::SignalScope*, std::shared_ptr<detail::SignalScope>>;
  return *scopes;
}
auto& signalUses() {
  static auto* uses = new std::map<int, SignalUse>;
  return *uses;
}

std::uint64_t signalBit(int sig) { return sig > 0 && sig < 64 ? (std::uint64_t{1} << sig) : 0; }

extern "C" void onSignal(int sig) {
  int saved = errno;
  int fd = g_signalPipe.load();
  if (fd >= 0) {
    SignalNote note{g_signalSerial.load(), sig, 0};
    [[maybe_unused]] auto n = ::write(fd, &note, sizeof note);
  }
  errno = saved;
}

void deliverSignal(const SignalNote& note) {
  const int sig = note.signal;
  const auto bit = signalBit(sig);
  std::vector<std::shared_ptr<detail::SignalScope>> hit;
  {
    std::lock_guard lock(g_signalMu);
    for (const auto& [key, scope] : signalScopes()) {
      if ((scope->mask & bit) != 0 && scope->serial <= note.serial) hit.push_back(scope);
    }
  }
  // Cancelled outside the lock: a cancellation callback may open or close
  // scopes of its own.
  for (const auto& scope : hit) {
    int expected = 0;
    scope->received.compare_exchange_strong(expected, sig);
    scope->cancel();
  }
}

// Made with the first scope of a process and kept for its life. A child
// forked from a process that had one inherits the pipe but not the thread:
// it makes its own, on a pipe of its own. Called under g_signalMu. False
// when no descriptor or thread was left for it.
pid_t g_signalWatcherPid = 0;
int g_signalPipeRead = -1;

bool startSignalWatcher() {
  if (g_signalWatcherPid == ::getpid()) return true;
  if (g_signalPipeRead >= 0) ::close(g_signalPipeRead);
  g_signalPipeRead = -1;
  if (int inherited = g_signalPipe.exchange(-1); inherited >= 0) ::close(inherited);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // A full pipe drops the note in the handler rather than blocking it; the
  // scopes it would cancel are cancelled by the notes already queued.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int readFd = fds[0];
  std::thread watcher;
  auto started = startThread(watcher, [readFd] {
    for (;;) {
      SignalNote note{};
      auto n = ::read(readFd, &note, sizeof note);
      if (n == static_cast<ssize_t>(sizeof note)) {
        deliverSignal(note);
      } else if (n < 0 && errno != EINTR) {
        return;
      }
    }
  });
  if (!started) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  watcher.detach();
  g_signalPipeRead = readFd;
  g_signalPipe = fds[1];
  g_signalWatcherPid = ::getpid();
  return true;
}

}  // namespace

SignalContext::SignalContext(std::initializer_list<int> signals)
    : ctx_(Context::background()), signals_(signals), scope_(std::make_shared<detail::SignalScope>()) {
  auto wc = Context::withCancel(Context::background());
  ctx_ = wc.context;
  cancel_ = wc.cancel;
  std::sort(signals_.begin(), signals_.end());
  signals_.erase(std::unique(signals_.begin(), signals_.end()), signals_.end());
  for (int sig : signals_) scope_->mask |= signalBit(sig);
  scope_->cancel = cancel_;
  std::lock_guard lock(g_signalMu);
  if (!startSignalWatcher()) {
    // No signal could reach this scope: its signals keep the handling they
    // had (by default they end the process), and it is never cancelled.
    signals_.clear();
    return;
  }
  scope_->serial = g_signalSerial.load() + 1;
  g_signalSerial = scope_->serial;
  signalScopes().emplace(scope_.get(), scope_);
  for (int sig : signals_) {
    auto& use = signalUses()[sig];
    if (use.scopes++ > 0) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, &use.previous);
  }
}

int SignalContext::received() const { return scope_->received.load(); }

SignalContext::~SignalContext() {
  {
    std::lock_guard lock(g_signalMu);
    for (int sig : signals_) {
      auto& use = signalUses()[sig];
      if (--use.scopes == 0) ::sigaction(sig, &use.previous, nullptr);
    }
    signalScopes().erase(scope_.get());
  }
  cancel_();
}

}  // namespace vqx::core
