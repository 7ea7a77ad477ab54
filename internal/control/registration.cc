/*
 * Takes a service from an add request to a saved registration, and keeps the port, password and
 * credential rules that go with it. Manager::add settles kind, name and ports, checks them against
 * the state file and the live system, installs the package, writes directories and credentials,
 * has initialize prepare the data, and registers last, so a failure on the way leaves no entry in
 * the state. Because installing takes time, registerService checks names and ports again under the
 * workspace lock. For PostgreSQL the preparation runs initdb here as an owned child with a time
 * limit of its own; other database kinds go to their own initialisers.
 */
#include "internal/control/registration.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/version.h"
#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/output_pipe.h"
#include "internal/control/owned_processes.h"
#include "internal/control/private_file.h"
#include "internal/control/service_log.h"
#include "internal/core/failf.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

// Several kinds share defaults, such as mysql and mariadb on 3306: the second one added to a data
// root needs an explicit port, or nameOrPortTaken refuses it.
constexpr ServiceKind kKinds[] = {
    {"minio", 9000, 9001},     {"rustfs", 9000, 9001}, {"mysql", 3306, 0},   {"mariadb", 3306, 0},
    {"postgresql", 5432, 0},   {"redis", 6379, 0},     {"valkey", 6379, 0},  {"mongodb", 27017, 0},
    {"memcached", 11211, 0},   {"mailpit", 8025, 1025}, {"typesense", 8108, 8107}, {"meilisearch", 7700, 0},
};

constexpr std::size_t kCredentialsLimit = 4096;

// An unset secondary port is left out: were 0 listed, any two services with a single listener
// would seem to share a port, and reservePorts would bind a random one.
std::vector<int> portsOf(const workspace::Service& s) {
  std::vector<int> ports{s.port};
  if (s.secondaryPort != 0) ports.push_back(s.secondaryPort);
  return ports;
}

// Ports below 1024 normally need extra privileges to bind on Linux.
bool validPort(int port) { return port >= 1024 && port <= 65535; }

// initdb with the password in a private file that is removed on every way
// out, its output into the service log, within options().initLimit.
Status initializePostgreSQL(Manager& m, const core::Context& parent, const std::string& password,
                            const workspace::Service& service);

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and nobody frees
// it.
const ServiceKind* findServiceKind(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Must run before findServiceKind, which knows no aliases: "pgsql" becomes "postgresql" and so
// finds port 5432.
std::string canonicalKind(std::string_view kind) {
  if (kind == "mariaDB") return "mariadb";
  if (kind == "postgres" || kind == "pgsql") return "postgresql";
  return std::string(kind);
}

Result<int> parsePort(std::string_view text) {
  bool digits = !text.empty();
  std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Catches both the empty text and a lone sign, for which the digit loop below would have nothing
  // to look at.
  if (start == text.size()) digits = false;
  for (std::size_t i = start; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
  if (!digits) return core::fail("parsing " + core::quote(text) + ": invalid syntax");
  auto value = core::parseInt(text);
  // The text is known to be digits after an optional sign, so a failure here is one of size:
  // 99999999999 gives "value out of range". A result may still be no usable port; 70000 is
  // returned, and add refuses it through validPort.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) {
    return core::fail("parsing " + core::quote(text) + ": value out of range");
  }
  return static_cast<int>(*value);
}

// If the second port fails, the early return destroys the reservation and with it the listener
// already held on the first.
Result<PortReservation> reservePorts(const workspace::Service& service) {
  PortReservation reservation;
  for (int port : portsOf(service)) {
    // Close-on-exec keeps a child started in the meantime from inheriting the listener and holding
    // the port after its release.
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(core::sysError("create listener", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // Like any server's listener: a port whose last connections linger in
    // TIME_WAIT is free.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // listen is part of the proof: with SO_REUSEADDR, Linux lets two sockets bind the same port
    // while neither is listening, so bind alone would not show that the port is free.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
      return core::failf("port {} is already in use; its owner was left untouched", port);
    }
    reservation.listeners_.push_back(std::move(fd));
  }
  return reservation;
}

Result<int> freeLoopbackPort() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(core::sysError("socket", errno));
  sockaddr_in addr{};
  // sin_port stays 0 from the initialiser, which asks the system to choose a port.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0)
    return std::unexpected(core::sysError("listen on 127.0.0.1", errno));
  // The chosen port is known only from the bound socket, in network byte order. The socket closes
  // on return, so a caller must be ready for another process to take the port first.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(core::sysError("getsockname", errno));
  return ntohs(addr.sin_port);
}

bool nameOrPortTaken(const workspace::State& state, const workspace::Service& added) {
  for (const auto& s : state.services) {
    if (s.name == added.name) return true;
    // Every port of one service is compared with every port of the other, whatever its role: a
    // registered minio on 9000 and 9001 blocks a new service whose main port is 9001.
    for (int a : portsOf(s)) {
      for (int b : portsOf(added)) {
        if (a == b) return true;
      }
    }
  }
  return false;
}

Status registerService(const core::Context& ctx, const std::string& root, const workspace::Service& service,
                       std::string_view conflict) {
  return workspace::withLock(ctx, root, [&]() -> Status {
    // The state that add checked earlier may be out of date by now. Loading, checking and saving
    // under one lock keeps two requests that both passed the early check from both being appended,
    // or from overwriting each other's entry.
    auto fresh = workspace::load(root);
    if (!fresh) return std::unexpected(fresh.error());
    if (nameOrPortTaken(*fresh, service)) return core::fail(std::string(conflict));
    fresh->services.push_back(service);
    return workspace::save(root, *fresh);
  }, workspace::kRequestLockWait);
}

Status validateEnginePorts(const workspace::Service& service) {
  const auto* kind = findServiceKind(service.kind);
  // An unknown kind counts as wanting no secondary port, so without one it gets past this check
  // and is left to validateService. A mysql service on 3306 with secondary port 33060 is refused
  // here, as its kind has none.
  bool wantsSecondary = kind != nullptr && kind->secondaryPort != 0;
  if (wantsSecondary != (service.secondaryPort != 0)) {
    return core::fail("service secondary port is missing or not supported for this engine");
  }
  return workspace::validateService(service);
}

// This is the form add produces by joining two workspace ids; a change to either side must keep
// them in step, or credentials() would refuse the file add wrote.
bool validServicePassword(std::string_view password) {
  return password.size() == 64 &&
         password.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ---- registration ----

Result<workspace::Service> Manager::add(const core::Context& parent, const Arguments& arguments) {
  // One limit covers the fetch, the install, the initialisation and the wait for the lock
  // together, since they all use this context.
  auto [ctx, cancel] = core::Context::withTimeout(parent, options_.addLimit);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  workspace::Service service;
  service.kind = canonicalKind(argument(arguments, "kind"));
  const auto* kind = findServiceKind(service.kind);
  if (kind == nullptr) return core::fail(service.kind + " is not a supported service engine");

  service.name = argument(arguments, "name");
  // The kind as default name works once per data root: a second unnamed redis is refused because
  // the name is taken.
  if (service.name.empty()) service.name = service.kind;
  if (!core::isValidName(service.name)) {
    return core::fail("use a service name containing letters, digits, dots, underscores or hyphens");
  }

  service.port = kind->port;
  if (auto text = argument(arguments, "port"); !text.empty()) {
    auto port = parsePort(text);
    if (!port) return std::unexpected(port.error());
    service.port = *port;
  }
  if (!validPort(service.port)) return core::fail("choose a port from 1024 to 65535");

  service.secondaryPort = kind->secondaryPort;
  if (auto text = argument(arguments, "secondary-port"); !text.empty()) {
    auto port = parsePort(text);
    if (!port) return std::unexpected(port.error());
    service.secondaryPort = *port;
  }
  // Zero skips the range check and is judged below by whether the kind needs a second port: redis
  // with 7000 passes here and fails there, and so does minio with 0.
  if (service.secondaryPort != 0 && (!validPort(service.secondaryPort) || service.secondaryPort == service.port)) {
    return core::fail("choose a distinct secondary port from 1024 to 65535");
  }
  if ((service.secondaryPort != 0) != (kind->secondaryPort != 0)) {
    return core::fail("secondary port does not match service kind");
  }

  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  // An early check without the lock, so that a plain conflict is reported before anything is
  // downloaded; registerService makes the binding one.
  if (nameOrPortTaken(*state, service)) return core::fail("a VQX service already uses that name or port");
  {
    // The inner block ends the reservation at once, so the ports are free again when the
    // initialisation runs.
    auto reserved = reservePorts(service);
    if (!reserved) return std::unexpected(reserved.error());
  }

  auto manifest = options_.catalog.fetch(ctx, false);
  if (!manifest) return std::unexpected(manifest.error());
  auto selector = argument(arguments, "version");
  auto package = catalog::select(service.kind, selector.empty() ? "latest" : selector, "amd64", *manifest);
  if (!package) return std::unexpected(package.error());
  // A signed package id may be longer than a registration's: the state file
  // would be saved, and then refused by every later load.
  if (!core::isValidName(package->id)) return core::fail("invalid service registration");
  std::fprintf(stderr, "Installing %s %s\n", service.kind.c_str(), package->version.c_str());
  auto installed = catalog::install(options_.catalog, ctx, root, *package);
  if (!installed) return std::unexpected(installed.error());

  // The version comes from the selected package and not from the request, so "latest" is never
  // what gets recorded.
  service.id = workspace::id();
  service.packageID = package->id;
  service.version = package->version;
  service.compatibilityLine = package->compatibilityLine;
  // Only the exact word "off" disables it; a missing argument or any other word leaves autostart
  // on.
  service.autoStart = argument(arguments, "autostart") != "off";

  const auto dir = serviceDir(root, service.id);
  // Outer directories come first, as each later one lies inside an earlier one.
  for (const auto& d : {core::joinPath(root, "services"), dir, dataDir(root, service)}) {
    if (auto st = privateDir(d, true); !st) return std::unexpected(st.error());
  }
  const std::string password = workspace::id() + workspace::id();
  core::Json credentials = core::Json::object();
  credentials["password"] = password;
  credentials["username"] = "vqx";
  // The password is on disk before any data is initialised with it; the other way round, a failure
  // in between could leave a database whose password nobody has.
  if (auto st = workspace::atomic(core::joinPath(dir, "credentials.json"), credentials); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = initialize(*this, ctx, password, service); !st) return std::unexpected(st.error());
  // The limit may have run out, or the request been cancelled, while the last step still
  // succeeded; such a service must not be registered.
  if (ctx.done()) return std::unexpected(ctx.err());

  if (auto saved = registerService(ctx, root, service, "service name or port was registered while installing"); !saved)
    return std::unexpected(saved.error());
  return service;
}

Status validateServiceDirs(const Manager& m, const workspace::Service& service) {
  // The id becomes part of every path below, so its form is checked before any path is built from
  // it.
  if (!core::isValidName(service.id)) return core::fail("invalid service identity");
  const auto dir = serviceDir(m.root, service.id);
  // Ordered from the root inwards, and the loop stops at the first directory that fails. Without a
  // data generation four directories are checked, with one six, because the generations directory
  // and the generation itself join the chain.
  std::vector<std::string> chain{m.root, core::joinPath(m.root, "services"), dir};
  if (!service.dataGeneration.empty()) {
    chain.push_back(core::joinPath(dir, "generations"));
    chain.push_back(generationDir(m.root, service));
  }
  chain.push_back(dataDir(m.root, service));
  for (const auto& d : chain) {
    if (auto st = privateDir(d, false); !st) return st;
  }
  return {};
}

Result<std::map<std::string, std::string>> Manager::credentials(const workspace::Service& service) const {
  if (auto st = validateServiceDirs(*this, service); !st) return std::unexpected(st.error());
  auto fd = privateFile(core::joinPath(generationDir(root, service), "credentials.json"), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // The size is taken from the open descriptor, so it belongs to the very file that is read next.
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || st.st_size > static_cast<off_t>(kCredentialsLimit)) {
    return core::fail("invalid or oversized private service credentials");
  }
  // Reads one byte more than allowed: a file that grew after the size check arrives as 4097 bytes
  // and exceeds the parser's limit, where a read of 4096 would cut it off unnoticed.
  auto text = core::readUpTo(fd->get(), kCredentialsLimit + 1);
  if (!text) return std::unexpected(text.error());
  auto value = core::parseJSON(*text, {.maxBytes = kCredentialsLimit,
                                       .rejectDuplicateKeys = true,
                                       .trailingData = "invalid private service credentials"});
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) {
    return core::fail("invalid JSON: credentials must be an object, not " + std::string(value->type_name()));
  }
  std::map<std::string, std::string> members;
  for (const auto& [key, member] : value->items()) {
    // Checked first because get<std::string>() throws on any other JSON type.
    if (!member.is_string()) {
      return core::fail("invalid JSON: member " + core::quote(key) + " must be a string, not " + member.type_name());
    }
    members[key] = member.get<std::string>();
  }
  // operator[] adds an empty string for a missing key, and that fails both tests, so a missing
  // member is refused like a wrong one. A returned map therefore has a valid password and the user
  // name; further string members are passed on too.
  if (!validServicePassword(members["password"]) || members["username"] != "vqx") {
    return core::fail("invalid private service credentials");
  }
  return members;
}

// Kinds not named here succeed with nothing done, so a new kind that needs its data prepared must
// be added to this list.
Status initialize(Manager& m, const core::Context& ctx, const std::string& password,
                  const workspace::Service& service) {
  if (service.kind == "mysql") return initializeMySQL(m, ctx, password, service);
  if (service.kind == "mariadb") return initializeMariaDB(m, ctx, password, service);
  if (service.kind == "mongodb") return initializeMongoDB(m, ctx, password, service);
  if (service.kind == "postgresql") return initializePostgreSQL(m, ctx, password, service);
  return {};
}

namespace {

Status initializePostgreSQL(Manager& m, const core::Context& parent, const std::string& password, const workspace::Service& service) {
  auto bound = m.boundPackage(service);
  if (!bound) return std::unexpected(bound.error());
  auto program = executable(bound->dir, "initdb", bound->package);
  if (!program) return std::unexpected(program.error());

  const auto dir = serviceDir(m.root, service.id);
  const auto passwordFile = core::joinPath(dir, ".init-password");
  // O_EXCL makes an existing password file an error. The remover is declared only after this
  // succeeds, so a file this call did not create is never deleted by it.
  auto file = privateFile(passwordFile, O_WRONLY | O_CREAT | O_EXCL);
  if (!file) return std::unexpected(file.error());
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeOnReturn{passwordFile};
  if (auto st = core::writeAll(file->get(), password + "\n"); !st) return st;
  // Closed by hand to see a write error that only close reports, and before initdb reads the file.
  // release() gives up ownership, so the descriptor is not closed twice.
  if (::close(file->release()) != 0) return std::unexpected(core::pathError("close", passwordFile, errno));

  // Nested in the caller's context, so whichever ends first, initLimit or the time left for the
  // whole add, stops initdb.
  auto [ctx, cancel] = core::Context::withTimeout(parent, m.options().initLimit);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  auto log = openLog(core::joinPath(dir, kServiceLogName));
  if (!log) return std::unexpected(log.error());
  // Locals are destroyed in reverse order, so the copier declared below, which writes to this log,
  // is gone before the log is closed.
  struct CloseLog {
    RotatingLog& log;
    ~CloseLog() { (void)log.close(); }
  } closeLog{**log};
  auto copier = OutputPipe::open(**log);
  if (!copier) return std::unexpected(copier.error());

  core::SpawnOptions command;
  // The password goes through a file because command lines can be read in the process list.
  // scram-sha-256 for local as well as host connections means that Unix-socket logins need the
  // password too.
  command.argv = {*program,
                  "-D",
                  dataDir(m.root, service),
                  "--username=vqx",
                  "--pwfile=" + passwordFile,
                  "--auth-local=scram-sha-256",
                  "--auth-host=scram-sha-256",
                  "--encoding=UTF8",
                  "--locale=C"};
  command.env = packageEnv(bound->dir);
  // It leads a group of its own, which the limit ends whole, and is killed
  // when the daemon dies: what it made is thrown away.
  command.out = core::Stdio::from((*copier)->writeEnd());
  command.err = core::Stdio::from((*copier)->writeEnd());
  // The daemon's own write end is closed right after the start, whether it worked or not: a pipe
  // reports its end only when every write end is closed.
  auto child = startOwnedCommand(m.processLayer(), std::move(command), service.kind, true);
  (*copier)->closeWriteEnd();
  if (!child) return std::unexpected(child.error());

  // Whether the program exits (its pidfd turns readable) before the context
  // ends; it is reaped below.
  auto exitedFirst = [&] {
    pollfd fds[2] = {{child->pidfd.get(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Only the pidfd is looked at, so when the exit and the limit arrive together, the exit wins
      // and initdb's own status decides. A poll error other than EINTR counts as not exited, and
      // the child is stopped below.
      return n > 0 && (fds[0].revents & POLLIN) != 0;
    }
  };
  // Waits with the background context, because ctx may already have ended and the child must still
  // be reaped.
  auto reap = [&] { return m.processLayer().wait(core::Context::background(), child->pidfd.get()); };
  if (exitedFirst()) {
    auto status = reap();
    (*copier)->finish(std::chrono::seconds(2));
    if (!status) return std::unexpected(status.error());
    if (!status->success()) return core::fail("database initialization failed; inspect its service log");
    return {};
  }
  // The whole group is the target because initdb runs postgres processes of its own, which must
  // not outlive it in the data directory.
  core::StopPlan plan{SIGTERM, core::StopPlan::Target::group, m.options().initGrace};
  plan.atLimit = [&] {
    // The notice goes both to the daemon's stderr and to the service log, where the rest of
    // initdb's output is.
    const std::string line = killNotice(service.name, "initdb", child->pid, m.options().initGrace);
    std::fprintf(stderr, "%s\n", line.c_str());
    (void)(*log)->write(line + "\n");
  };
  (void)core::stopProcess(m.processLayer(), child->pid, child->pidfd.get(), child->pidfd.get(), plan);
  (void)reap();
  (*copier)->finish(std::chrono::seconds(2));
  // The context's error is returned whatever status the child ended with, even if it finished
  // cleanly during the grace period, so the caller sees a timeout or a cancellation.
  return std::unexpected(ctx.err());
}

}  // namespace

}  // namespace vqx::control
