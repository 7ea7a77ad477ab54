// Starting an engine from its installed package, the wait until it is
// ready, and the client probes of Redis, Valkey and PostgreSQL.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/control/credential_log.h"
#include "internal/control/data_in_use.h"
#include "internal/control/engine_commands.h"
#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/receipts.h"
#include "internal/control/snapshots.h"
#include "internal/control/listener_audit.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/output_pipe.h"
#include "internal/control/owned_processes.h"
#include "internal/control/registration.h"
#include "internal/control/service_log.h"
#include "internal/core/failf.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::control {

Result<catalog::InstalledPackage> Manager::boundPackage(const workspace::Service& service) const {
  auto installed = catalog::loadInstalled(options_.catalog, root, service.packageID);
  if (!installed) return std::unexpected(installed.error());
  const auto& p = installed->package;
  if (p.kind != service.kind || p.version != service.version || p.compatibilityLine != service.compatibilityLine ||
      p.architecture != "amd64") {
    return core::fail("service runtime binding changed");
  }
  return installed;
}

namespace {

constexpr std::size_t kProbeOutputLimit = 8192;

// One run of an engine client of the package; its trimmed standard output.
Result<std::string> runClient(core::Processes& processes, const core::Context& ctx, const std::string& program,
                              std::vector<std::string> args, std::vector<std::string> env) {
  core::SpawnOptions o;
  o.argv = std::move(args);
  o.argv.insert(o.argv.begin(), program);
  o.env = std::move(env);
  core::RunOptions limits;
  limits.context = ctx;
  limits.maxStdout = kProbeOutputLimit;
  limits.maxStderr = 0;
  limits.grace = std::chrono::seconds(1);
  auto r = core::run(processes, std::move(o), limits);
  if (!r || !r->status.success() || r->timedOut || r->cancelled) return core::fail("service readiness check failed");
  if (r->outTruncated) return core::fail("oversized service readiness response");
  return core::trimSpace(r->out);
}

Status probeRedis(core::Processes& processes, const core::Context& ctx, const std::string& packageDir,
                  const std::string& password, pid_t pid, const workspace::Service& service,
                  const catalog::Package& package) {
  auto client = executable(packageDir, service.kind == "valkey" ? "valkey-cli" : "redis-cli", package);
  if (!client) return std::unexpected(client.error());
  auto env = packageEnv(packageDir);
  env.push_back("REDISCLI_AUTH=" + password);
  auto info = [&](const char* section) {
    return runClient(processes, ctx, *client,
                     {"-h", "127.0.0.1", "-p", std::to_string(service.port), "--no-auth-warning", "INFO", section},
                     env);
  };
  auto hasLine = [](const std::string& text, const std::string& want) {
    for (const auto& line : core::split(text, '\n')) {
      if (core::trimSpace(line) == want) return true;
    }
    return false;
  };
  auto out = info("server");
  if (!out) return std::unexpected(out.error());
  if (!hasLine(*out, "process_id:" + std::to_string(pid))) return core::fail("Redis port belongs to another process");
  // The server answers INFO while it still reads its data set: until then
  // every command fails with LOADING, and data it cannot read ends it later.
  auto persistence = info("persistence");
  if (!persistence) return std::unexpected(persistence.error());
  if (!hasLine(*persistence, "loading:0")) return core::fail("Redis is still loading its data");
  return {};
}

Status probePostgreSQL(core::Processes& processes, const core::Context& ctx, const std::string& packageDir,
                       const std::string& password, pid_t pid, const std::string& dataDirectory,
                       const workspace::Service& service, const catalog::Package& package) {
  auto client = executable(packageDir, "psql", package);
  if (!client) return std::unexpected(client.error());
  auto env = packageEnv(packageDir);
  env.push_back("PGPASSWORD=" + password);
  // The server reads \n and \t itself: the first line of its pid file, a
  // tab, its data directory.
  static const std::string kQuery =
      "SELECT split_part(pg_read_file('postmaster.pid',0,128), E'\\n', 1) || E'\\t' || "
      "current_setting('data_directory')";
  auto out = runClient(processes, ctx, *client,
                       {"-X", "-w", "-h", "127.0.0.1", "-p", std::to_string(service.port), "-U", "vqx", "-d",
                        "postgres", "-tAc", kQuery},
                       std::move(env));
  if (!out) return std::unexpected(out.error());
  if (*out != std::to_string(pid) + "\t" + dataDirectory) {
    return core::fail("PostgreSQL connection belongs to another process or data directory");
  }
  return {};
}

// Waits within options().readinessLimit until the started engine answers
// its probe as the one listener on its ports; stops it when it does not.
Status awaitReadiness(Manager& m, const core::Context& parent, const std::string& processID,
                      const std::shared_ptr<ManagedProcess>& process, const catalog::InstalledPackage& bound,
                      const std::string& password);

}  // namespace

Status Manager::probe(const core::Context& parent, const std::string& packageDir, const std::string& password, pid_t pid,
                      const workspace::Service& service, const catalog::Package& package) {
  auto limit = service.kind == "mongodb" ? options_.mongoProbeLimit : options_.probeLimit;
  auto [ctx, cancel] = core::Context::withTimeout(parent, limit);
  Status result;
  if (service.kind == "mysql" || service.kind == "mariadb") {
    result = probeMySQL(*this, ctx, packageDir, password, pid, service, package);
  } else if (service.kind == "mongodb") {
    result = probeMongoDB(*this, ctx, packageDir, password, pid, service, package);
  } else if (service.kind == "redis" || service.kind == "valkey") {
    result = probeRedis(processLayer_, ctx, packageDir, password, pid, service, package);
  } else if (service.kind == "postgresql") {
    result = probePostgreSQL(processLayer_, ctx, packageDir, password, pid, dataDir(root, service), service, package);
  } else {
    result = probeEngine(*this, ctx, packageDir, password, pid, service, package);
  }
  cancel();
  return result;
}

Status Manager::startAs(const core::Context& ctx, const std::string& processID, const workspace::Service& service) {
  if (auto running = processes_.liveService(processID)) {
    if (workspace::sameIgnoringAutoStart(*running, service)) return {};
    return core::fail("an owned process already uses a different service generation");
  }
  if (::geteuid() == 0) return core::fail("databases must run as an unprivileged service account");
  if (ctx.done()) return std::unexpected(ctx.err());
  if (auto st = validateServiceDirs(*this, service); !st) return st;
  if (auto st = validateEnginePorts(service); !st) return st;
  auto bound = boundPackage(service);
  if (!bound) return std::unexpected(bound.error());
  auto creds = credentials(service);
  if (!creds) return std::unexpected(creds.error());
  const std::string password = (*creds)["password"];
  const auto G = generationDir(root, service);
  const auto D = dataDir(root, service);

  auto user = serviceDataInUse(root, service);
  if (!user) return std::unexpected(user.error());
  if (*user != 0) return core::failf("another process (PID {}) is using this data directory; it was left untouched", *user);
  {
    auto reserved = reservePorts(service);
    if (!reserved) return std::unexpected(reserved.error());
  }

  auto command = startCommand(root, bound->dir, password, service);
  if (!command) return std::unexpected(command.error());
  auto program = executable(bound->dir, command->program, bound->package);
  if (!program) return std::unexpected(program.error());

  // The log, the redacting filter in front of it and the copier of the
  // engine's output live until the waiter has seen the engine exit.
  auto opened = openLog(core::joinPath(G, kServiceLogName));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<RotatingLog> log = std::move(*opened);
  auto redacting = std::make_shared<CredentialLog>(*log, password);
  auto copierStarted = OutputPipe::open(*redacting);
  if (!copierStarted) {
    (void)log->close();
    return std::unexpected(copierStarted.error());
  }
  std::shared_ptr<OutputPipe> copier = std::move(*copierStarted);

  core::SpawnOptions options;
  options.argv = command->arguments;
  options.argv.insert(options.argv.begin(), *program);
  options.env = packageEnv(bound->dir);
  options.env->insert(options.env->end(), command->environment.begin(), command->environment.end());
  options.dir = D;
  options.out = core::Stdio::from(copier->writeEnd());
  options.err = core::Stdio::from(copier->writeEnd());
  // A temporary instance, whose data nothing keeps, is killed when the
  // daemon dies, and so is a MySQL-family engine (see parentDeathSignal).
  auto child = startOwnedCommand(processLayer_, std::move(options), service.kind,
                                 isDisposableInstance(processID, service.id));
  copier->closeWriteEnd();
  if (!child) {
    copier->finish(std::chrono::seconds(2));
    (void)log->close();
    return std::unexpected(child.error());
  }

  auto process = std::make_shared<ManagedProcess>();
  process->pid = child->pid;
  process->pidfd = std::move(child->pidfd);
  process->kind = service.kind;
  process->service = service;
  process->logWriteFailed = [log] { return log->failed(); };
  // Through the filter, which keeps the order of what the engine wrote.
  process->note = [redacting](std::string_view line) { (void)redacting->write(line); };
  processes_.file(processID, process);
  // The waiter is the engine's only reaper. It needs nothing of the
  // manager but the process layer, which outlives it, so it may outlive the
  // manager itself.
  auto waiter = [&layer = processLayer_, process, log, redacting, copier] {
    auto status = layer.wait(core::Context::background(), process->pidfd.get());
    std::string exitError;
    if (!status) {
      exitError = status.error().message;
    } else if (!status->success()) {
      exitError = core::exitText(*status);
    }
    copier->finish(std::chrono::seconds(2));
    (void)redacting->flush();
    (void)log->close();
    process->finish(std::move(exitError));
  };
  std::thread watching;
  if (auto started = core::startThread(watching, waiter); !started) {
    // Without a waiter nobody would reap the engine: end it here.
    (void)processLayer_.signal(process->pidfd.get(), SIGKILL);
    waiter();
    return std::unexpected(core::wrap("watch engine", started.error()));
  }
  watching.detach();

  if (auto st = recordOwnedProcess(*this, processID, process->pid, service); !st) {
    // An engine that dies at once can be gone before its identity is read:
    // that is an exit during startup, not a receipt the user could repair.
    pollfd gone{process->pidfd.get(), POLLIN, 0};
    const bool exited = ::poll(&gone, 1, 0) == 1;
    (void)stopEngine(processID);
    if (exited) return core::fail(service.name + " exited during startup; inspect vqx service logs " + service.name);
    return std::unexpected(core::wrap("cannot save database ownership receipt", st.error()));
  }
  return awaitReadiness(*this, ctx, processID, process, *bound, password);
}

namespace {

Status awaitReadiness(Manager& m, const core::Context& parent, const std::string& processID,
                      const std::shared_ptr<ManagedProcess>& process, const catalog::InstalledPackage& bound,
                      const std::string& password) {
  const auto& service = process->service;
  auto [ctx, cancel] = core::Context::withTimeout(parent, m.options().readinessLimit);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  // Every probe sends the service's credential to its port: only once the
  // started engine is the one listener there. Another process on the port
  // (a squatter that won it between the port check and the engine's own
  // bind) is "not ready", and the reason the start fails.
  bool foreign = false;
  std::string foreignAt;
  const std::string exitedLog = service.name + " exited during startup; inspect its log";
  auto exitedFailure = [&](const std::string& message) {
    return core::fail(foreign ? foreignListenerMessage(service.port, foreignAt) : message);
  };
  for (;;) {
    if (process->exited()) {
      return exitedFailure(service.name + " exited during startup; inspect vqx service logs " + service.name);
    }
    auto listener = loopbackListener(process->pid, service.port, {}, &foreignAt);
    // A listener the engine closed between the reading of the tables and
    // of its descriptors looks foreign once: a second look settles it.
    if (listener == PortListener::other) listener = loopbackListener(process->pid, service.port, {}, &foreignAt);
    foreign = listener == PortListener::other;
    if (foreign && ownsAllListeners(process->pid, service)) {
      // The engine listens, and so does another process on an address that
      // takes the port's connections too (such as [::]): the engine cannot
      // become its one listener however long it is given. Until the engine
      // listens it is left to its start-up, which a stop signal could
      // disturb; it exits when the port is taken.
      if (auto st = m.stopEngine(processID); !st) return std::unexpected(st.error());
      return core::fail(foreignListenerMessage(service.port, foreignAt));
    }
    if (listener == PortListener::engine && m.probe(ctx, bound.dir, password, process->pid, service, bound.package) &&
        ownsAllListeners(process->pid, service)) {
      if (auto audit = unexpectedServiceListener(process->pid, service); !audit) {
        (void)m.stopEngine(processID);
        return audit;
      }
      if (process->exited()) return core::fail(exitedLog);
      m.processes().markReady(process);
      return {};
    }
    pollfd fds[2] = {{process->exitedFd(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(m.options().readinessInterval.count()));
    if (n < 0 && errno != EINTR) return std::unexpected(core::sysError("poll", errno));
    if (process->exited()) return exitedFailure(exitedLog);
    if (ctx.done()) {
      auto stopped = m.stopEngine(processID);
      if (!stopped) return std::unexpected(stopped.error());
      if (parent.done()) return std::unexpected(parent.err());
      if (foreign) return core::fail(foreignListenerMessage(service.port, foreignAt));
      if (stopped->killedAfter) {
        return core::fail("service did not become ready in five minutes; it was " +
                          killedAfter(*stopped->killedAfter));
      }
      return core::fail("service did not become ready in five minutes; it was stopped cleanly");
    }
  }
}

}  // namespace

}  // namespace vqx::control
