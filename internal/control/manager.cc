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

#include "internal/control/owned_processes.h"
#include "internal/control/private_file.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

// ---- process entries ----

ManagedProcess::ManagedProcess() : done_(core::Context::background()) {
  auto wc = core::Context::withCancel(core::Context::background());
  done_ = wc.context;
  raiseDone_ = wc.cancel;
}

void ManagedProcess::finish(std::string exitError) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(exitError);
  }
  raiseDone_();
}

std::string ManagedProcess::exitError() const {
  std::lock_guard lock(mu_);
  return err_;
}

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
                 }),
      state_(root) {}

Manager::~Manager() { tasks_.wait(); }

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
      std::lock_guard lock(m->slotMu_);
      m->slotTaken_ = false;
    }
    m->slotCv_.notify_all();
  }
}

Result<Manager::OperationSlot> Manager::operation(const core::Context& ctx) {
  if (ctx.done()) return std::unexpected(ctx.err());
  // Registered before the slot's mutex is taken: the callback takes it too,
  // and runs at once when the context is already done.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(slotMu_);
    slotCv_.notify_all();
  });
  std::unique_lock lock(slotMu_);
  slotCv_.wait(lock, [&] { return !slotTaken_ || ctx.done(); });
  if (ctx.done()) return std::unexpected(ctx.err());
  slotTaken_ = true;
  return OperationSlot(this);
}

// ---- process table ----

bool Manager::running(const std::string& processID) const {
  std::lock_guard lock(mu_);
  auto it = processes_.find(processID);
  return it != processes_.end() && !it->second->exited();
}

void Manager::fileProcess(const std::string& processID, std::shared_ptr<ManagedProcess> process) {
  std::lock_guard lock(mu_);
  processes_[processID] = std::move(process);
}

Status Manager::stopProcess(const std::string& processID) {
  std::shared_ptr<ManagedProcess> process;
  {
    std::lock_guard lock(mu_);
    // A stop also ends automatic restarts of the identifier, whether or not
    // a process is filed under it now.
    restarts_.erase(processID);
    auto it = processes_.find(processID);
    if (it == processes_.end()) return {};
    process = it->second;
    process->stopping = true;
  }
  if (!process->exited()) {
    // A process that has already finished only waits for its reaper; the
    // process layer takes that as no error.
    if (process->pidfd.valid()) {
      if (auto sent = processLayer_.signal(process->pidfd.get(), stopSignal(process->kind)); !sent) {
        return std::unexpected(core::wrap("signal " + process->service.name, sent.error()));
      }
    }
    process->waitExited();
  }
  std::lock_guard lock(mu_);
  auto it = processes_.find(processID);
  if (it != processes_.end() && it->second == process) processes_.erase(it);
  return {};
}

void Manager::drain() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, process] : processes_) ids.push_back(id);
  }
  core::TaskGroup stops;
  for (const auto& id : ids) {
    auto stopOne = [this, id] {
      if (auto st = stopProcess(id); !st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
    };
    // Without a thread of its own this stop runs here; the drain still ends
    // only when every process has exited.
    if (!stops.start(stopOne)) stopOne();
  }
  stops.wait();
}

Result<workspace::Service> Manager::registered(const std::string& nameOrID) const {
  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  return workspace::serviceByName(*state, nameOrID);
}

Status Manager::start(const core::Context& ctx, const workspace::Service& service) {
  if (recoveryBlocked(service.id)) return core::fail("service recovery needs attention; use vqx service recover");
  return startAs(ctx, service.id, service);
}

// ---- recovery and restart tables ----

bool Manager::recoveryBlocked(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  return recoveryErrors_.contains(serviceID);
}

std::optional<std::string> Manager::recoveryError(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto it = recoveryErrors_.find(serviceID);
  if (it == recoveryErrors_.end()) return std::nullopt;
  return it->second;
}

void Manager::schedulePriorShutdown(const std::string& serviceID, WallClock::time_point at) {
  std::lock_guard lock(mu_);
  priorShutdowns_[serviceID] = at;
}

void Manager::setRestartState(const std::string& serviceID, RestartState state) {
  std::lock_guard lock(mu_);
  restarts_[serviceID] = std::move(state);
}

void Manager::clearRestart(const std::string& serviceID) {
  std::lock_guard lock(mu_);
  restarts_.erase(serviceID);
  auto it = processes_.find(serviceID);
  if (it != processes_.end() && it->second->exited()) it->second->stopping = true;
}

void Manager::setRunningAutoStart(const std::string& serviceID, bool autoStart) {
  std::lock_guard lock(mu_);
  auto it = processes_.find(serviceID);
  if (it != processes_.end() && !it->second->exited()) it->second->service.autoStart = autoStart;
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

}  // namespace

struct Manager::Listener {
  core::UniqueFd fd;
  std::string path;
};

Result<std::unique_ptr<Manager::Listener>> Manager::listen() {
  auto listener = std::make_unique<Listener>();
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

Status Manager::run(const core::Context& ctx) {
  if (::geteuid() == 0) return core::fail("run VQX as an unprivileged service account, not root");
  if (auto st = workspace::ensure(root); !st) return st;
  auto lockPath = core::joinPath(root, kLockFile);
  auto lockFile = privateFile(lockPath, O_RDWR | O_CREAT);
  if (!lockFile) return std::unexpected(lockFile.error());
  auto lock = core::tryLock(std::move(*lockFile), lockPath);
  if (!lock && lock.error().is(EWOULDBLOCK)) return core::fail("another VQX daemon is running");
  if (!lock) return std::unexpected(lock.error());
  auto listener = listen();
  if (!listener) return std::unexpected(listener.error());

  std::optional<core::SignalContext> signals;
  signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM});
  auto [daemon, cancel] = core::Context::withCancel(ctx);
  auto onSignal = signals->context().onCancel(cancel);
  {
    std::lock_guard guard(mu_);
    cancelDaemon_ = cancel;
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
  if (auto st = tasks_.start([daemon, &giveSignalsBack] {
        daemon.wait();
        giveSignalsBack();
      });
      !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
  }

  Status result = {};
  if (daemon.done()) {
    result = std::unexpected(daemon.err());
  } else {
    if (options_.onReady) options_.onReady(daemon);
    for (auto task : {&Manager::supervise, &Manager::backupPlanLoop, &Manager::autostart}) {
      if (auto st = tasks_.start([this, task, daemon] { (this->*task)(daemon); }); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
      }
    }
    std::fputs(kReadyLine.data(), stderr);
    result = serveConnections(daemon, (*listener)->fd.get(), ::geteuid(), *this);
  }

  // Shutdown. From here a further SIGINT or SIGTERM ends the process at once.
  cancel();
  giveSignalsBack();
  (*listener)->fd.reset();
  tasks_.wait();
  {
    // Every holder of the slot was one of the tasks just waited for, so it
    // is free; the engines stop only once no operation runs beside them.
    auto slot = operation(core::Context::background());
    drain();
  }
  {
    std::lock_guard guard(mu_);
    cancelDaemon_ = nullptr;
  }
  ::unlink((*listener)->path.c_str());
  lock->reset();
  return result;
}

void Manager::autostart(const core::Context& daemon) {
  auto slot = operation(daemon);
  if (!slot) return;
  recoverTransactions(daemon);
  auto state = workspace::load(root);
  if (!state) {
    std::fputs("Autostart could not read the service registrations.\n", stderr);
    return;
  }
  for (const auto& service : state->services) {
    if (daemon.done()) return;
    if (!service.autoStart || recoveryBlocked(service.id)) continue;
    if (!running(service.id)) {
      if (auto idle = waitForIdle(daemon, service); !idle) {
        setRecovery(service.id, idle.error());
        continue;
      }
    }
    if (auto st = start(daemon, service); !st) {
      std::fprintf(stderr, "Autostart: %s %s\n", service.name.c_str(), st.error().message.c_str());
    }
  }
}

// ---- connection server ----

void Manager::stopDaemon() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancelDaemon_;
  }
  if (cancel) cancel();
}

}  // namespace vqx::control
