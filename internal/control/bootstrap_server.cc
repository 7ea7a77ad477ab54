/*
 * Captures the output of helper programs in a log with the password filtered out, and ties a
 * server process to the lifetime of a C++ object. Output travels from a program through the pipe
 * to the filter and then the log, so the three are built from the log outwards and closed from the
 * pipe inwards. For the server, a watcher thread waits on its pidfd and then cancels a context,
 * which both exited() and the destructor consult.
 */
#include "internal/control/bootstrap_server.h"

#include <signal.h>

#include <cstdio>

#include "internal/control/owned_processes.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::control {

using namespace std::chrono_literals;

Result<std::unique_ptr<InitializerLog>> InitializerLog::open(const std::string& generationDir,
                                                             std::string_view password) {
  std::unique_ptr<InitializerLog> l(new InitializerLog);
  auto log = openLog(core::joinPath(generationDir, std::string(kServiceLogName)));
  // An early return destroys the half-built object, and its close() then meets members that are
  // still null.
  if (!log) return std::unexpected(log.error());
  l->log_ = std::move(*log);
  l->redacted_ = std::make_unique<CredentialLog>(*l->log_, std::string(password));
  auto output = OutputPipe::open(*l->redacted_);
  if (!output) return std::unexpected(output.error());
  l->output_ = std::move(*output);
  return l;
}

void InitializerLog::attach(core::SpawnOptions& command) const {
  command.out = core::Stdio::from(output_ ? output_->writeEnd() : -1);
  command.err = command.out;
}

void InitializerLog::close() {
  if (closed_) return;
  closed_ = true;
  // The pipe goes first so that late output reaches the filter before its flush, and the flush
  // comes while the log is still open.
  if (output_) output_->finish(2s);
  if (redacted_) (void)redacted_->flush();
  if (log_) (void)log_->close();
}

Result<std::unique_ptr<BootstrapServer>> BootstrapServer::start(core::Processes& processes, core::SpawnOptions command,
                                                                std::string_view kind, std::chrono::milliseconds grace,
                                                                const std::function<Status(pid_t)>& started) {
  auto child = startOwnedCommand(processes, std::move(command), kind, true);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<BootstrapServer> s(new BootstrapServer(processes, kind, grace));
  s->child_ = std::move(*child);
  s->exited_ = core::Context::withCancel(core::Context::background());
  // The thread borrows the pidfd number, which child_ owns, so child_ must outlive it.
  if (auto watching = core::startThread(s->watcher_,
                                        [&processes, pidfd = s->child_.pidfd.get(), raise = s->exited_.cancel] {
                                          (void)processes.wait(core::Context::background(), pidfd);
                                          raise();
                                        });
      !watching) {
    // Nothing would reap the server: it is ended and reaped here.
    (void)processes.signal(s->child_.pidfd.get(), SIGKILL);
    (void)processes.wait(core::Context::background(), s->child_.pidfd.get());
    // Returning destroys s, whose destructor looks to this context for the exit; without a
    // watcher, nothing else would cancel it.
    s->exited_.cancel();
    return std::unexpected(core::wrap("start the bootstrap server's watcher", watching.error()));
  }
  if (started) {
    if (auto recorded = started(s->child_.pid); !recorded) {
      // Killed, not stopped: this early in its start-up a MariaDB server
      // may swallow SIGTERM, and nothing is kept of what it made.
      (void)processes.signal(s->child_.pidfd.get(), SIGKILL);
      // No wait is needed here: the watcher is already running and reaps the server, and
      // destroying s joins it.
      return std::unexpected(recorded.error());
    }
  }
  return s;
}

BootstrapServer::~BootstrapServer() {
  core::StopPlan plan{SIGTERM, core::StopPlan::Target::process, grace_};
  plan.atLimit = [this] {
    std::fprintf(stderr, "%s\n", killNotice(kind_ + " bootstrap server", "", child_.pid, grace_).c_str());
  };
  (void)core::stopProcess(processes_, child_.pid, child_.pidfd.get(), exited_.context.fd(), plan);
  // Not joinable when the thread failed to start. Otherwise the join must precede the release of
  // child_ and exited_.
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace vqx::control
