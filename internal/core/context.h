// Cancellation contexts: a tree of cancellable scopes with optional deadlines.
// A context is a cheap shared handle; copies observe the same cancellation.
// Thread-safe: any thread may cancel, wait or register callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/core/error.h"

namespace vqx::core {

class Context;
using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
// How many deadlines of live contexts the timer still waits for.
std::size_t pendingDeadlines();
}  // namespace detail

// Unregisters a cancellation callback when destroyed. Once destruction
// returns, the callback is not running and will never run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration();
  void release();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// The kind of err() of a context whose deadline passed, and of its
// children's: a time limit ran out (rather than a cancellation, or a limit
// no thread could be started to keep).
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context background();

  // A child that is cancelled by the returned function, by its deadline, or
  // when the parent is cancelled.
  struct WithCancel;
  static WithCancel withCancel(const Context& parent);
  static WithCancel withTimeout(const Context& parent, Clock::duration timeout);
  static WithCancel withDeadline(const Context& parent, Clock::time_point deadline);

  bool done() const;
  // "context canceled" or "context deadline exceeded"; for a deadline that no
  // thread could be started to keep, that refusal (inherited by children);
  // empty message while live.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context is done or the duration passes; true when done.
  bool waitFor(Clock::duration d) const;
  void wait() const;

  // Runs fn once on cancellation, on the cancelling thread (at once when
  // already done). fn must not block for long and must not cancel this context.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  // An eventfd that becomes readable when the context is done, for poll loops.
  // Owned by the context; valid as long as any copy of it lives.
  int fd() const;

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

struct Context::WithCancel {
  Context context;
  CancelFunc cancel;
};

// Cancels a context on the first of the given signals while it lives. Later
// signals of the set are swallowed until then. Scopes may overlap and end in
// any order, and any number of them may live at once: each live scope whose
// set holds a signal is cancelled by it, one handler per signal stays
// installed while any scope holding the signal lives, and the handling the
// signal had before the first of them is restored when the last one ends.
// Every scope of the process is served by one watcher made with the first
// scope that could make it; a scope made while the process cannot (no
// descriptor or thread left) installs no handler, so its signals act as they
// did before it (by default, they end the process) and it is never
// cancelled by one.
namespace detail {
struct SignalScope;
}

class SignalContext {
 public:
  SignalContext(std::initializer_list<int> signals);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }
  // The signal that cancelled the context, or 0.
  int received() const;

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::vector<int> signals_;
  std::shared_ptr<detail::SignalScope> scope_;
};

}  // namespace vqx::core
