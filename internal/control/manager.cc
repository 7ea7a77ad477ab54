#include "internal/control/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/control/manager_parts.h"
#include "internal/control/manager_state.h"
#include "internal/control/owned_processes.h"
#include "internal/control/private_file.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

std::string formatTime(WallClock::time_point t) { return core::formatUTC(WallClock::to_time_t(t)); }

// ---- construction ----

std::unique_ptr<Manager> Manager::create(std::string root, core::Processes& processes) {
  return std::unique_ptr<Manager>(new Manager(std::move(root), processes));
}

Manager::Manager(std::string dataRoot, core::Processes& processes)
    : root(std::move(dataRoot)), processLayer_(processes), journal_(root, options_.stepHook),
      snapshots_(root, options_.snapshotCopy,
                 [this](const workspace::Service& service) -> Status {
                   if (auto checked = credentials(service); !checked) return std::unexpected(checked.error());
                   return {};
                 },
                 options_.snapshotStepHook),
      processes_(processLayer_, options_.stopLimits), supervision_(options_), state_(std::make_unique<State>(root)) {}

Manager::~Manager() { state_->tasks.wait(); }

// ---- operation slot ----

Manager::OperationSlot& Manager::OperationSlot::operator=(OperationSlot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void Manager::OperationSlot::release() {
  if (auto* m = std::exchange(owner_, nullptr)) {
    {
      std::lock_guard lock(m->state_->slotMu);
      m->state_->slotTaken = false;
    }
    m->state_->slotCv.notify_all();
  }
}

Result<Manager::OperationSlot> Manager::operation(const core::Context& ctx) {
  if (ctx.done()) return std::unexpected(ctx.err());
  // Registered before the slot's mutex is taken: the callback takes it too,
  // and runs at once when the context is already done.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(state_->slotMu);
    state_->slotCv.notify_all();
  });
  std::unique_lock lock(state_->slotMu);
  state_->slotCv.wait(lock, [&] { return !state_->slotTaken || ctx.done(); });
  if (ctx.done()) return std::unexpected(ctx.err());
  state_->slotTaken = true;
  return OperationSlot(this);
}

// ---- process table and supervision ----

Result<Stopped> Manager::stopEngine(const std::string& processID) {
  return processes_.stop(processID, [&] { supervision_.forgetRestart(processID); });
}

void Manager::clearRestart(const std::string& serviceID) {
  processes_.settleExited(serviceID, [&] { supervision_.forgetRestart(serviceID); });
}

Result<workspace::Service> registered(const Manager& m, const std::string& nameOrID) {
  auto state = workspace::load(m.root);
  if (!state) return std::unexpected(state.error());
  return workspace::serviceByName(*state, nameOrID);
}

Status Manager::start(const core::Context& ctx, const workspace::Service& service) {
  if (supervision_.recoveryBlocked(service.id)) {
    return core::fail("service recovery needs attention; use vqx service recover");
  }
  return startAs(ctx, service.id, service);
}

// ---- run loop ----

namespace {

// A blocking connect with a time limit, to tell a live server from a socket
// file left behind by a daemon that died.
bool answers(const std::string& path, std::chrono::seconds limit) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  struct timeval tv {};
  tv.tv_sec = limit.count();
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

struct ControlListener {
  core::UniqueFd fd;
  std::string path;
};

Result<std::unique_ptr<ControlListener>> listenOnSocket(const std::string& root) {
  auto listener = std::make_unique<ControlListener>();
  listener->path = core::joinPath(root, kSocketName);
  const auto& path = listener->path;
  if (path.size() > kMaxSocketPath) return core::fail("VQX_HOME is too long for a Unix socket");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return core::fail("control.sock is occupied by another file");
    if (answers(path, std::chrono::seconds(1))) return core::fail("another server already owns the control socket");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::pathError("remove stale", path, errno));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(core::pathError("stat", path, errno));
  }
  listener->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener->fd.valid()) return std::unexpected(core::sysError("create control socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(listener->fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(core::pathError("listen on", path, errno));
  }
  if (::listen(listener->fd.get(), SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(core::pathError("listen on", path, err));
  }
  return listener;
}

}  // namespace

Status Manager::run(const core::Context& ctx) {
  if (::geteuid() == 0) return core::fail("run VQX as an unprivileged service account, not root");
  if (auto st = workspace::ensure(root); !st) return st;
  auto lockPath = core::joinPath(root, kLockFile);
  auto lockFile = privateFile(lockPath, O_RDWR | O_CREAT);
  if (!lockFile) return std::unexpected(lockFile.error());
  auto lock = core::tryLock(std::move(*lockFile), lockPath);
  if (!lock && lock.error().is(EWOULDBLOCK)) return core::fail("another VQX daemon is running");
  if (!lock) return std::unexpected(lock.error());
  auto listener = listenOnSocket(root);
  if (!listener) return std::unexpected(listener.error());

  std::optional<core::SignalContext> signals;
  signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM});
  auto [daemon, cancel] = core::Context::withCancel(ctx);
  auto onSignal = signals->context().onCancel(cancel);
  {
    std::lock_guard guard(state_->mu);
    state_->cancelDaemon = cancel;
    state_->daemonContext = daemon;
  }

  // The signals are given back as soon as the daemon begins to stop, not
  // only once every connection's operation has returned: a second SIGINT or
  // SIGTERM must end a daemon that waits for an operation that runs on.
  std::once_flag signalsGiven;
  auto giveSignalsBack = [&] {
    std::call_once(signalsGiven, [&] {
      onSignal.release();
      signals.reset();
    });
  };
  // Every task of the daemon runs, or its start fails naming the one that
  // could not: a daemon that says it is ready does all of its work.
  auto notStarted = [](std::string_view task, const Error& why) -> Status {
    return std::unexpected(Error{fmt::format("VQX could not start {}: {}", task, why.message), why.code});
  };
  Status result = {};
  if (auto st = state_->tasks.start([daemon, &giveSignalsBack] {
        daemon.wait();
        giveSignalsBack();
      });
      !st) {
    result = notStarted("its stop watcher", st.error());
  } else if (daemon.done()) {
    result = std::unexpected(daemon.err());
  } else {
    recoverBackupPlans(*this);
    if (options_.onReady) options_.onReady(daemon);
    // The start-time recovery and the autostart come first: the slot is
    // theirs before the socket serves anything, so a request that needs it
    // (an add, a start) waits for them instead of racing their thread to
    // it. They run on a task of their own with the slot held, or on this
    // thread when no other can be started: then the daemon is ready only
    // once they are done.
    if (auto slot = operation(daemon); slot) {
      auto held = std::make_shared<OperationSlot>(std::move(*slot));
      auto startTask = [this, daemon, held] { autostartServices(*this, daemon, std::move(*held)); };
      if (auto st = state_->tasks.start(startTask); !st) {
        std::fprintf(stderr, "Autostart runs before VQX is ready: %s\n", st.error().message.c_str());
        startTask();
      }
    }
    using Loop = void (*)(Manager&, const core::Context&);
    const std::pair<std::string_view, Loop> loops[] = {{"supervision", &superviseLoop},
                                                       {"the backup plan loop", &runBackupPlans}};
    for (const auto& loop : loops) {
      if (auto st = state_->tasks.start([this, task = loop.second, daemon] { task(*this, daemon); }); !st) {
        result = notStarted(loop.first, st.error());
        break;
      }
    }
    if (result) {
      std::fputs(kReadyLine.data(), stderr);
      result = serveConnections(daemon, (*listener)->fd.get(), ::geteuid(), *this);
    }
  }

  // Shutdown. From here a further SIGINT or SIGTERM ends the process at once.
  cancel();
  giveSignalsBack();
  (*listener)->fd.reset();
  state_->tasks.wait();
  {
    // Every holder of the slot was one of the tasks just waited for, so it
    // is free; the engines stop only once no operation runs beside them.
    auto slot = operation(core::Context::background());
    processes_.drain();
  }
  {
    std::lock_guard guard(state_->mu);
    state_->cancelDaemon = nullptr;
    state_->daemonContext = core::Context::background();
  }
  ::unlink((*listener)->path.c_str());
  lock->reset();
  return result;
}

void autostartServices(Manager& m, const core::Context& daemon, [[maybe_unused]] Manager::OperationSlot slot) {
  // The slot is held until this returns, on every way out.
  m.options().startTaskHook();
  endEarlierOwnedProcesses(m, daemon);
  recoverTransactions(m, daemon);
  auto state = workspace::load(m.root);
  if (!state) {
    std::fputs("Autostart could not read the service registrations.\n", stderr);
    return;
  }
  // Snapshots a killed daemon was copying: no snapshot runs yet.
  for (const auto& service : state->services) {
    if (auto st = m.snapshots().removeIncomplete(service.id); !st)
      std::fprintf(stderr, "Incomplete backups of %s could not be removed: %s\n", service.name.c_str(),
                   st.error().message.c_str());
  }
  for (const auto& service : state->services) {
    if (daemon.done()) return;
    if (!service.autoStart || m.supervision().recoveryBlocked(service.id)) continue;
    if (!m.processes().running(service.id)) {
      if (auto idle = m.waitForIdle(daemon, service); !idle) {
        m.supervision().setRecovery(service.id, idle.error());
        continue;
      }
    }
    if (auto st = m.start(daemon, service); !st) {
      std::fprintf(stderr, "Autostart: %s %s\n", service.name.c_str(), st.error().message.c_str());
    }
  }
}

// ---- connection server ----

core::Context Manager::daemonContext() const {
  std::lock_guard lock(state_->mu);
  return state_->daemonContext;
}

void Manager::stopDaemon() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(state_->mu);
    cancel = state_->cancelDaemon;
  }
  if (cancel) cancel();
}

}  // namespace vqx::control
