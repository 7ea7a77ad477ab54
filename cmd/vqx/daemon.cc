#include "cmd/vqx/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "cmd/vqx/output.h"
#include "cmd/vqx/send.h"
#include "cmd/vqx/startup.h"
#include "internal/capture/collector.h"
#include "internal/control/manager.h"
#include "internal/control/protocol.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/task_group.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"
#include "internal/parking/parking.h"
#include "internal/startup/unit_text.h"
#include "internal/web/health_monitor.h"
#include "internal/workspace/daemon_environment.h"
#include "internal/workspace/daemon_log.h"
#include "internal/workspace/workspace.h"

namespace vqx::cli {
namespace {

constexpr std::size_t kPumpChunk = 32768;

// A monitor that cannot start is named in the log; the daemon's own work
// goes on without it.
void startMonitor(core::TaskGroup& monitors, std::string_view name, std::function<void()> fn) {
  if (auto st = monitors.start(std::move(fn)); !st) {
    (void)printMessage("The " + std::string(name) + " could not start: " + st.error().message, stderr);
  }
}

// Called once by the service manager as soon as the control socket listens.
void readyHook(core::TaskGroup& monitors, const std::string& root, const core::Context& daemon) {
  startMonitor(monitors, "capture collector", [daemon, root] { capture::run(daemon, root); });
  startMonitor(monitors, "website health monitor", [daemon, root] { web::runHealthMonitor(daemon, root); });
  auto executable = core::executablePath();
  if (!executable) return;
  auto environment = workspace::daemonEnvironment(core::processEnvironment(), root);
  startMonitor(monitors, "parked-folder monitor", [daemon, root, executable = *executable, environment] {
    parking::monitor(daemon, root, executable, environment);
  });
}

// Everything written into the pipe goes to the log and to the standard
// error the daemon was started with. Neither failure stops the pump: the log
// latches its own, and a failing inherited standard error is ignored.
void pump(int readFd, workspace::DaemonLog& log, int original) {
  std::string chunk(kPumpChunk, '\0');
  for (;;) {
    auto n = ::read(readFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    log.write(piece);
    if (original >= 0) (void)core::writeAll(original, piece);
  }
  ::close(readFd);
}

bool answersStatus(const std::string& root) {
  auto r = control::sendContext(core::Context::background(), root, workspace::id(), "status", std::nullopt);
  return r && r->ok;
}

}  // namespace

Status daemonCommand(const core::Context&, const CommandInput& input) {
  const auto& action = input.word(1);
  const auto& root = input.dataRoot;
  if (action == "run") return runDaemon(root, core::Context::background());
  if (action == "start") return startDaemonTo(root, stdout);
  if (action == "stop") return send(root, "daemon.stop", std::nullopt, input.json);
  if (action == "status") return send(root, "status", std::nullopt, input.json);
  if (action == "unit") return printDaemonUnit(root);
  if (action == "restart") return restartDaemon(root);
  return core::fail("unknown command; run vqx --help");
}

Status runDaemon(const std::string& dataRoot, const core::Context& context) {
  // The manager refuses root too, but only after the log was opened: root
  // would leave log files the account can no longer open.
  if (::geteuid() == 0) return core::fail("run VQX as an unprivileged service account, not root");
  auto opened = workspace::openDaemonLog(dataRoot, workspace::kDaemonLogLimit);
  if (!opened) return std::unexpected(opened.error());
  auto& log = **opened;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    int err = errno;
    (void)log.close();
    return std::unexpected(core::sysError("create the daemon's output pipe", err));
  }
  core::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  // The saved descriptors are close-on-exec, so no child inherits them.
  core::UniqueFd savedOut(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  if (!savedOut.valid()) {
    int err = errno;
    (void)log.close();
    return std::unexpected(core::sysError("save standard output", err));
  }
  core::UniqueFd savedErr(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  if (!savedErr.valid()) {
    int err = errno;
    (void)log.close();
    return std::unexpected(core::sysError("save standard error", err));
  }
  if (::dup3(writeEnd.get(), 1, 0) < 0 || ::dup3(writeEnd.get(), 2, 0) < 0) {
    int err = errno;
    ::dup3(savedOut.get(), 1, 0);
    ::dup3(savedErr.get(), 2, 0);
    (void)log.close();
    return std::unexpected(core::sysError("redirect the daemon's output", err));
  }
  // A closed terminal or pipe on the inherited standard error must not end
  // the daemon; its write failures are ignored.
  std::signal(SIGPIPE, SIG_IGN);

  std::thread pumpThread;
  if (auto started = core::startThread(pumpThread, pump, readEnd.get(), std::ref(log), savedErr.get()); !started) {
    ::dup3(savedOut.get(), 1, 0);
    ::dup3(savedErr.get(), 2, 0);
    (void)log.close();
    return started;
  }
  readEnd.release();  // the pump's now

  Status result;
  {
    core::TaskGroup monitors;
    auto manager = control::Manager::create(dataRoot);
    manager->options().onReady = [&monitors, dataRoot](const core::Context& daemon) { readyHook(monitors, dataRoot, daemon); };
    result = manager->run(context);
    monitors.wait();
  }

  std::fflush(stdout);
  std::fflush(stderr);
  ::dup3(savedOut.get(), 1, 0);
  ::dup3(savedErr.get(), 2, 0);
  writeEnd.reset();  // with descriptors 1 and 2 restored, the pump now sees the end
  pumpThread.join();
  if (auto closed = log.close(); !closed) {
    std::string line = "VQX could not retain its daemon log: " + closed.error().message + "\n";
    (void)core::writeAll(savedErr.get(), line);
  }
  return result;
}

Status startDaemonTo(const std::string& dataRoot, std::FILE* out) {
  if (::geteuid() == 0) return core::fail("run VQX as an unprivileged account");
  if (answersStatus(dataRoot)) {
    std::fputs("VQX is already running.\n", out);
    std::fflush(out);
    return {};
  }
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  auto devNull = core::openFile("/dev/null", O_RDWR);
  if (!devNull) return std::unexpected(devNull.error());

  core::SpawnOptions options;
  options.argv = {*executable, "daemon", "run"};
  options.env = workspace::daemonEnvironment(core::processEnvironment(), dataRoot);
  options.dir = dataRoot;
  options.in = options.out = options.err = core::Stdio::from(devNull->get());
  options.newSession = true;
  // The daemon is released: it outlives this command and is never waited for.
  auto pid = core::spawn(options);
  if (!pid) return std::unexpected(pid.error());

  for (int attempt = 0; attempt < 50; attempt++) {
    if (answersStatus(dataRoot)) {
      std::fputs("VQX started.\n", out);
      std::fflush(out);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return core::fail("VQX did not start; inspect " + core::joinPath(dataRoot, "daemon.log") +
                    " or run vqx daemon run for details");
}

Status printDaemonUnit(const std::string& dataRoot) {
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  auto text = startup::systemdUnit(*executable, dataRoot);
  if (!text) return std::unexpected(text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vqx::cli
