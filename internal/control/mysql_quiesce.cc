// Bringing a service to the stop a snapshot copies from. MySQL and MariaDB
// are stopped while a client holds a global read lock and has listed every
// tablespace, so the copy captures a consistent, self-contained layout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/control/engines.h"
#include "internal/control/listener_audit.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/mysql_layout.h"
#include "internal/control/registration.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

std::string auditScript(std::string_view kind) {
  std::string s = "FLUSH TABLES WITH READ LOCK;\n";
  s += "SELECT CONCAT('VQX_UNSUPPORTED_ENGINE:',ENGINE) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA NOT IN "
       "('information_schema','performance_schema','sys') AND ENGINE IS NOT NULL AND ENGINE NOT IN "
       "('InnoDB','MyISAM','Aria','CSV','ARCHIVE');\n";
  s += kind == "mysql"
           ? "SELECT HEX(FILE_NAME) FROM INFORMATION_SCHEMA.FILES WHERE ENGINE='InnoDB' AND FILE_NAME IS NOT NULL;\n"
           : "SELECT HEX(FILENAME) FROM INFORMATION_SCHEMA.INNODB_SYS_TABLESPACES WHERE FILENAME IS NOT NULL;\n";
  s += "SELECT 'VQX_FILE_AUDIT_COMPLETE';\n";
  return s;
}

// The reader's one result, delivered once; the waiter learns of it through
// an eventfd it polls beside the context.
struct AuditResult {
  std::mutex mu;
  std::optional<Status> result;  // guarded by mu
  core::UniqueFd ready{::eventfd(0, EFD_CLOEXEC)};

  void deliver(Status st) {
    std::lock_guard lock(mu);
    if (result) return;
    result = std::move(st);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ready.get(), &one, sizeof one);
  }
};

}  // namespace

Status readMySQLAudit(int fd, const std::string& dataDir) {
  const Status incomplete =
      core::fail("MySQL could not lock and audit its tablespaces; the service was left in its previous state");
  std::size_t names = 0;
  char buffer[kMySQLAuditLineStart];
  std::size_t start = 0;
  std::string pending;
  pending.reserve(kMySQLAuditLineStart);
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return incomplete;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view l(pending.data() + start, nl - start);
      start = nl + 1;
      if (l.size() > kMySQLAuditLineLimit) return incomplete;
      if (l.starts_with("VQX_UNSUPPORTED_ENGINE:"))
        return core::fail(
            "physical backups do not support external or memory-only SQL storage engines; use the database vendor "
            "logical backup tools");
      if (l == "VQX_FILE_AUDIT_COMPLETE") {
        if (names == 0) return core::fail("MySQL returned no auditable tablespaces");
        return {};
      }
      if (++names > kMaxInventoryRows) return core::fail("MySQL tablespace inventory exceeds its limit");
      if (auto st = mysqlDataPath(dataDir, l); !st) return st;
    }
    pending.erase(0, start);
    start = 0;
    if (pending.size() > kMySQLAuditLineLimit) return incomplete;
  }
}

namespace {

// The client holding MySQL's global read lock for the copy. Ending it
// closes its standard input, kills and reaps it (its connection, and the
// lock, end with it), joins its reader and removes its option file, on
// every way out.
class ReadLock {
 public:
  ReadLock(core::Processes& layer, std::string optionFile) : layer_(layer), optionFile_(std::move(optionFile)) {}
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  ~ReadLock() {
    in_.reset();
    if (child_) {
      (void)layer_.signal(child_->pidfd.get(), SIGKILL);
      (void)layer_.wait(core::Context::background(), child_->pidfd.get());
    }
    if (reader_.joinable()) reader_.join();
    ::unlink(optionFile_.c_str());
  }

  // Starts the client and its reader, sends the locking audit script and
  // waits until the audit is complete, within limit.
  Status acquire(const core::Context& ctx, core::SpawnOptions spawn, std::string_view script, const std::string& dataDir,
                 std::chrono::milliseconds limit) {
    // Standard input is a socket, so writing to a client that has gone is
    // an error (MSG_NOSIGNAL), never SIGPIPE.
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
      return std::unexpected(core::sysError("socketpair", errno));
    core::UniqueFd inChild(in[0]);
    in_ = core::UniqueFd(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(core::sysError("pipe", errno));
    out_ = core::UniqueFd(out[0]);
    core::UniqueFd outChild(out[1]);
    spawn.in = core::Stdio::from(inChild.get());
    spawn.out = core::Stdio::from(outChild.get());
    spawn.err = core::Stdio::null();
    auto client = layer_.start(std::move(spawn));
    if (!client) return std::unexpected(client.error());
    child_ = std::move(*client);
    inChild.reset();
    outChild.reset();

    // Refused, the destructor ends the client.
    if (auto started = core::startThread(
            reader_, [result = result_, fd = out_.get(), dataDir] { result->deliver(readMySQLAudit(fd, dataDir)); });
        !started)
      return std::unexpected(core::wrap("MySQL audit reader", started.error()));

    for (std::size_t done = 0; done < script.size();) {
      auto n = ::send(in_.get(), script.data() + done, script.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(core::sysError("write to the MySQL client", errno));
      done += static_cast<std::size_t>(n);
    }

    const auto deadline = core::Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::Clock::now());
      if (left.count() <= 0)
        return core::fail("MySQL backup could not acquire its read lock within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                          " seconds; retry after long transactions finish");
      pollfd fds[2] = {{ctx.fd(), POLLIN, 0}, {result_->ready.get(), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ctx.done()) return std::unexpected(ctx.err());
      std::lock_guard lock(result_->mu);
      if (result_->result) return *result_->result;
    }
  }

 private:
  core::Processes& layer_;
  const std::string optionFile_;
  std::optional<core::Child> child_;
  core::UniqueFd in_;
  // Outlives the reader, which reads from it until joined.
  core::UniqueFd out_;
  std::shared_ptr<AuditResult> result_ = std::make_shared<AuditResult>();
  std::thread reader_;
};

// The MySQL server to audit and its port: the service's own engine, or a
// temporary "audit-" instance on a fresh port, named in instance so that
// the caller stops it on every way out. Only this daemon's engine
// listening there is accepted.
struct AuditTarget {
  std::string processID;
  int port = 0;
};

Result<AuditTarget> auditTarget(Manager& m, const core::Context& ctx, const workspace::Service& service,
                                std::optional<std::string>& instance) {
  AuditTarget target{service.id, service.port};
  if (!m.processes().running(service.id)) {
    auto free = freeLoopbackPort();
    if (!free) return std::unexpected(free.error());
    auto copy = service;
    copy.port = *free;
    target.processID = "audit-" + service.id;
    instance = target.processID;
    if (auto st = m.startAs(ctx, target.processID, copy); !st) return std::unexpected(st.error());
    target.port = *free;
  }
  // The client logs in over TCP: only to the engine this daemon runs there.
  pid_t auditedPid = 0;
  if (auto audited = m.processes().live(target.processID)) auditedPid = audited->pid;
  std::string foreignAt;
  if (auditedPid == 0 || loopbackListener(auditedPid, target.port, {}, &foreignAt) != PortListener::engine) {
    return core::fail(foreignListenerMessage(target.port, foreignAt));
  }
  return target;
}

// The client holding the global read lock once it has listed every
// tablespace, within options().mysqlLockLimit.
Result<std::unique_ptr<ReadLock>> lockForCopy(Manager& m, const core::Context& ctx, const workspace::Service& service,
                                              int port) {
  auto bound = m.boundPackage(service);
  if (!bound) return std::unexpected(bound.error());
  auto creds = m.credentials(service);
  if (!creds) return std::unexpected(creds.error());

  const auto optionFile = core::joinPath(generationDir(m.root, service), ".mysql-backup-" + workspace::id() + ".cnf");
  char options[512];
  std::snprintf(options, sizeof options, "[client]\nuser=vqx\npassword=%s\nprotocol=TCP\nhost=127.0.0.1\nport=%d\n",
                (*creds)["password"].c_str(), port);
  if (auto st = workspace::atomicBytes(optionFile, options, 0600); !st) return std::unexpected(st.error());
  auto lock = std::make_unique<ReadLock>(m.processLayer(), optionFile);

  const bool maria = service.kind == "mariadb";
  auto program = executable(bound->dir, maria ? "mariadb" : "mysql", bound->package);
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> argv{*program, "--defaults-file=" + optionFile};
  if (!maria) argv.push_back("--no-login-paths");
  for (const char* a : {"--connect-timeout=2", "--batch", "--raw", "--skip-column-names", "--unbuffered"})
    argv.push_back(a);
  core::SpawnOptions spawn{.argv = argv, .env = packageEnv(bound->dir)};
  if (auto st = lock->acquire(ctx, std::move(spawn), auditScript(service.kind), dataDir(m.root, service),
                              m.options().mysqlLockLimit);
      !st)
    return std::unexpected(st.error());
  return lock;
}

}  // namespace

Status quiesceForSnapshot(Manager& m, const core::Context& ctx, const workspace::Service& service) {
  if (!isMySQLKind(service.kind)) {
    if (auto st = cleanStop(m.stopEngine(service.id), service.name); !st) return st;
    return checkIdle(m, service);
  }
  const auto D = dataDir(m.root, service);
  if (auto st = mysqlPhysicalLayout(D); !st) return st;

  std::optional<std::string> auditInstance;
  struct StopAudit {
    Manager* manager;
    std::optional<std::string>* id;
    ~StopAudit() {
      if (*id) (void)manager->stopEngine(**id);
    }
  } stopAudit{&m, &auditInstance};
  auto target = auditTarget(m, ctx, service, auditInstance);
  if (!target) return std::unexpected(target.error());
  auto lock = lockForCopy(m, ctx, service, target->port);
  if (!lock) return std::unexpected(lock.error());
  // Stopped while the lock is held: nothing is written after the audit.
  if (auto st = cleanStop(m.stopEngine(target->processID), service.name); !st) return st;
  return mysqlPhysicalLayout(D);
}

}  // namespace vqx::control
