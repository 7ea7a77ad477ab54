/*
 * Finds MySQL and PostgreSQL servers on the loopback addresses by talking to them, and installed
 * database services by asking systemd. A port scan takes its candidates from four fixed ports and
 * the kernel's TCP tables, shares them among worker threads and tries up to two protocols on each
 * address, one connection per protocol. No password is sent; a server is recognised by its first
 * reply. The systemd side lists unit names, filters them and then queries each one. Both sides
 * work under a time budget and report an error rather than a partial list when it runs out.
 */
#include "internal/dbimport/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/tcp_table.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::dbimport {
namespace {

using core::Clock;

// A time-out is kept apart from a failure because it alone earns a second, longer attempt in
// probeImportDatabase. A cancelled request counts as failed, so it is not tried again.
enum class Io { ok, timedOut, failed };

// Waits until fd is ready for events, the deadline passes or ctx ends (a
// failure, not a time-out: the request is over).
Io awaitReady(int fd, short events, Clock::time_point deadline, const core::Context& ctx) {
  for (;;) {
    if (ctx.done()) return Io::failed;
    // Rounded up, so a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Io::timedOut;
    // The second entry wakes the wait when the request ends; the next round then sees ctx.done()
    // and returns. An interrupted call also goes round again, with the remaining time worked out
    // afresh.
    pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return Io::failed;
    // Error and hang-up events count as ready too. The caller's next socket call then returns the
    // actual error.
    if (n > 0 && fds[0].revents != 0) return Io::ok;
  }
}

// One probe connection: every read and write after the dial shares one
// deadline, and the request's end releases whoever waits on it.
struct ProbeLink {
  core::UniqueFd fd;
  // Set by openProbe once the connection stands, so connecting does not use up the time for the
  // exchange.
  Clock::time_point deadline;
};

// Connects to a numeric address only: a colon in the host selects IPv6, and a name such as
// localhost fails at inet_pton, since nothing is looked up. The link is filled in only on success;
// on every other path the socket is closed by its owner on return.
Io openProbe(const core::Context& ctx, const std::string& host, int port, std::chrono::milliseconds limit,
             ProbeLink& link) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return Io::failed;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return Io::failed;
    length = sizeof *a;
  }
  core::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Io::failed;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // A connection still in progress is the normal answer of a non-blocking socket. Any other
    // error, such as a refused connection, is final.
    if (errno != EINPROGRESS) return Io::failed;
    auto waited = awaitReady(fd.get(), POLLOUT, Clock::now() + limit, ctx);
    if (waited != Io::ok) return waited;
    // Being writable only means that the attempt has ended. SO_ERROR tells how, and without this
    // check a refused connection would pass for an open one.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return err == ETIMEDOUT ? Io::timedOut : Io::failed;
    }
  }
  link.fd = std::move(fd);
  // The exchange gets the full limit again, so one connection can last up to twice the limit and
  // an attempt with both protocols up to four times.
  link.deadline = Clock::now() + limit;
  return Io::ok;
}

// Reads first and waits only when no bytes are there. Bytes that come in pieces are collected
// under the one deadline, so a server that trickles them cannot stretch the wait.
Io readExact(const core::Context& ctx, ProbeLink& link, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = ::recv(link.fd.get(), out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // The peer closed before n bytes had arrived; a short message is of no use to the callers.
    if (r == 0) return Io::failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::failed;
    if (auto waited = awaitReady(link.fd.get(), POLLIN, link.deadline, ctx); waited != Io::ok) return waited;
  }
  return Io::ok;
}

Io writeAll(const core::Context& ctx, ProbeLink& link, const unsigned char* bytes, std::size_t n) {
  std::size_t put = 0;
  while (put < n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole process.
    auto w = ::send(link.fd.get(), bytes + put, n - put, MSG_NOSIGNAL);
    if (w > 0) {
      put += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::failed;
    if (auto waited = awaitReady(link.fd.get(), POLLOUT, link.deadline, ctx); waited != Io::ok) return waited;
  }
  return Io::ok;
}

// Version 3.0, user vqx_discovery_probe, database postgres, application
// "VQX discovery".
constexpr unsigned char kStartup[83] = {
    0,   0,   0,   83,  0,   3,   0,   0,   'u', 's', 'e', 'r', 0,   'v', 'q', 'x', '_', 'd', 'i', 's', 'c',
    'o', 'v', 'e', 'r', 'y', '_', 'p', 'r', 'o', 'b', 'e', 0,   'd', 'a', 't', 'a', 'b', 'a', 's', 'e', 0,
    'p', 'o', 's', 't', 'g', 'r', 'e', 's', 0,   'a', 'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n', '_',
    'n', 'a', 'm', 'e', 0,   'V', 'Q', 'X', ' ', 'd', 'i', 's', 'c', 'o', 'v', 'e', 'r', 'y', 0,   0};
// The packet's first four bytes hold its full length, themselves included, so a longer name or
// value needs the 83 changed there as well as in the array size.
static_assert(sizeof kStartup == 83);

// Decoded as UTF-8 every character must be at least U+0020 and not U+007F.
// Bytes below 0x80 decode to themselves and every other byte belongs to a
// character above U+007F (or to an undecodable sequence, read as U+FFFD), so
// the rule is a rule on single bytes.
bool printableVersion(std::string_view version) {
  return std::none_of(version.begin(), version.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative, compare as less than 0x20 and
    // wrongly reject the version.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The MySQL greeting's version, or nullopt; timedOut is set by a time-out.
std::optional<std::string> mysqlGreeting(const core::Context& ctx, const std::string& host, int port,
                                         std::chrono::milliseconds limit, bool& timedOut) {
  // Nothing is written on this connection, because a MySQL server speaks first.
  ProbeLink link;
  auto opened = openProbe(ctx, host, port, limit, link);
  if (opened != Io::ok) {
    timedOut = timedOut || opened == Io::timedOut;
    return std::nullopt;
  }
  unsigned char head[5];
  auto r = readExact(ctx, link, head, sizeof head);
  if (r != Io::ok) {
    timedOut = timedOut || r == Io::timedOut;
    return std::nullopt;
  }
  // The length is little-endian and counts the bytes after the four-byte header: 4a 00 00 gives
  // 74. The fifth byte read, the protocol number, is already part of it, so 73 are left to read.
  std::size_t length = head[0] | (head[1] << 8) | (head[2] << 16);
  // Checked before anything is allocated: the minimum of 2 leaves at least one byte to read, and
  // the maximum keeps a stranger's length field from asking for megabytes.
  if (head[3] != 0 || head[4] != 10 || length < 2 || length > 4095) return std::nullopt;
  std::string rest(length - 1, '\0');
  r = readExact(ctx, link, reinterpret_cast<unsigned char*>(rest.data()), rest.size());
  if (r != Io::ok) {
    timedOut = timedOut || r == Io::timedOut;
    return std::nullopt;
  }
  auto nul = rest.find('\0');
  // The version has to end within the packet and be 1 to 127 bytes long.
  if (nul == std::string::npos || nul < 1 || nul > 127) return std::nullopt;
  auto version = rest.substr(0, nul);
  if (!printableVersion(version)) return std::nullopt;
  return version;
}

bool postgresReply(const core::Context& ctx, const std::string& host, int port, std::chrono::milliseconds limit,
                   bool& timedOut) {
  ProbeLink link;
  auto opened = openProbe(ctx, host, port, limit, link);
  if (opened != Io::ok) {
    timedOut = timedOut || opened == Io::timedOut;
    return false;
  }
  // A PostgreSQL server waits for the client, so the startup packet goes out before the first
  // read. If sending fails, the read is skipped and its result decides below.
  auto r = writeAll(ctx, link, kStartup, sizeof kStartup);
  unsigned char head[5];
  if (r == Io::ok) r = readExact(ctx, link, head, sizeof head);
  if (r != Io::ok) {
    timedOut = timedOut || r == Io::timedOut;
    return false;
  }
  // This length is big-endian and counts its own four bytes but not the type byte before it. The
  // minimum of 8 therefore leaves a body of at least four bytes, which the code below reads
  // without a further check.
  std::uint32_t length = (std::uint32_t{head[1]} << 24) | (head[2] << 16) | (head[3] << 8) | head[4];
  if (length < 8 || length > 8192) return false;
  std::string body(length - 4, '\0');
  r = readExact(ctx, link, reinterpret_cast<unsigned char*>(body.data()), body.size());
  if (r != Io::ok) {
    timedOut = timedOut || r == Io::timedOut;
    return false;
  }
  // An authentication request proves the server whatever it asks for among the accepted codes: a
  // body starting 00 00 00 0a gives 10 and is accepted, while 7 is not.
  if (head[0] == 'R') {
    auto b = reinterpret_cast<const unsigned char*>(body.data());
    std::uint32_t code = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    return code == 0 || code == 3 || code == 5 || code == 10;
  }
  // A server that turns the probe away has also shown what it is. The view needs its explicit
  // length of 7, as the text would otherwise end before the zero byte that closes the field.
  return head[0] == 'E' && body.find(std::string_view("SFATAL\0", 7)) != std::string::npos &&
         body.find('C') != std::string::npos && body.back() == '\0';
}

// Adds the listening ports of one kernel TCP table; an unreadable table is
// skipped and an overlong line ends its reading.
void addListeningPorts(const std::string& path, std::set<int>& ports) {
  // The table may be absent, for instance the one for IPv6 on a system without it, and the scan
  // then goes on with the other ports.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return;
  (void)core::readTCPTable(f, path, [&](const std::vector<std::string>& row) {
    // 0A is the kernel's code for a listening socket; established connections are passed over.
    if (row.size() <= 9 || row[3] != "0A") return true;
    const auto& local = row[1];
    auto colon = local.find(':');
    if (colon == std::string::npos || local.find(':', colon + 1) != std::string::npos) return true;
    auto hex = std::string_view(local).substr(colon + 1);
    if (hex.empty() || hex.size() > 8) return true;
    // The port follows the colon in hexadecimal: 0100007F:0CEA gives 0x0CEA, which is 3306. At
    // most 8 digits are taken, so the value fits even an unsigned long of 32 bits.
    unsigned long value = 0;
    for (char c : hex) {
      int d = core::hexDigit(c);
      if (d < 0) return true;
      value = value * 16 + static_cast<unsigned long>(d);
    }
    if (value >= 1 && value <= 65535) ports.insert(static_cast<int>(value));
    return true;
  });
  std::fclose(f);
}

// "^(mysql|mysqld|mariadb|postgresql)(@[A-Za-z0-9_.-]{1,96})?\.service$"
bool databaseUnitName(std::string_view name) {
  if (!name.ends_with(".service")) return false;
  name.remove_suffix(8);
  for (std::string_view prefix : {"mysql", "mysqld", "mariadb", "postgresql"}) {
    if (!name.starts_with(prefix)) continue;
    // One prefix can begin another, so a mismatch moves on instead of failing: mysqld leaves a d
    // after mysql and nothing after mysqld.
    auto rest = name.substr(prefix.size());
    if (rest.empty()) return true;
    // The 97 are the @ and up to 96 characters. A bare template such as postgresql@.service has no
    // instance name and is rejected.
    if (rest[0] != '@' || rest.size() < 2 || rest.size() > 97) continue;
    if (std::all_of(rest.begin() + 1, rest.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == '-';
        })) {
      return true;
    }
  }
  return false;
}

bool unitState(const std::string& s) {
  return !s.empty() && s.size() <= 63 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

constexpr const char* kMariaDBGuidance =
    "MariaDB logical migration is not yet qualified. Keep the existing installation and use vendor migration "
    "tools; VQX will not open or modify its data directory.";
constexpr const char* kUnitGuidance =
    "This installed service is not proof of databases. Start it using its existing service manager, then import "
    "selected databases into a new VQX service. Or import a trusted existing dump. VQX does not start or modify "
    "the original service or data directory.";

}  // namespace

std::vector<int> importCandidatePorts(const std::string& procRoot) {
  // These four are probed even when the kernel tables cannot be read or do not list them.
  std::set<int> ports = {3306, 3307, 5432, 5433};
  addListeningPorts(procRoot + "/net/tcp", ports);
  addListeningPorts(procRoot + "/net/tcp6", ports);
  std::vector<int> out(ports.begin(), ports.end());
  // The set yields the ports in ascending order and without duplicates, so beyond 128 the highest
  // ones are dropped.
  if (out.size() > 128) out.resize(128);
  return out;
}

Result<std::vector<DetectedDatabase>> detectLocalDatabases(const core::Context& ctx, const DiscoveryLimits& limits) {
  return scanImportDatabasePorts(ctx, importCandidatePorts(limits.procRoot), limits);
}

Result<std::vector<DetectedDatabase>> scanImportDatabasePorts(const core::Context& ctx, const std::vector<int>& ports,
                                                              const DiscoveryLimits& limits) {
  auto limited = core::Context::withTimeout(ctx, limits.scanBudget);
  // One slot per port lets the workers store results without a lock, since each index is handed
  // out once. It also keeps the results in the order of ports, whichever probe ends first.
  std::vector<std::optional<DetectedDatabase>> slots(ports.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      auto i = next.fetch_add(1);
      if (i >= ports.size()) return;
      // After the budget is spent the remaining indexes are used up without probing, so every
      // worker soon ends.
      if (limited.context.done()) continue;
      // A server that answers on both addresses is reported once, with the IPv4 one.
      for (const char* host : {"127.0.0.1", "::1"}) {
        auto outcome = probeImportDatabase(limited.context, host, ports[i], limits);
        if (outcome.found) {
          slots[i] = std::move(outcome.database);
          break;
        }
      }
    }
  };
  {
    // As many as the system will make; with none, this thread probes.
    auto workers = core::startThreads(4, worker);
    if (workers.empty()) worker();
  }
  if (limited.context.done()) {
    // Taken before this function's own cancel, so that it names the time-out or the caller's
    // cancellation. Servers already found are dropped, as a short list would look like a full one.
    auto cause = limited.context.err();
    limited.cancel();
    return std::unexpected(core::wrap(
        "database discovery was incomplete; try again or import with an explicit --source-host and --source-port",
        cause));
  }
  limited.cancel();
  std::vector<DetectedDatabase> found;
  for (auto& slot : slots) {
    if (slot) found.push_back(std::move(*slot));
  }
  return found;
}

ProbeOutcome probeImportDatabase(const core::Context& ctx, const std::string& host, int port,
                                 const DiscoveryLimits& limits) {
  auto first = probeImportDatabaseAttempt(ctx, host, port, limits.firstAttempt);
  // A refused connection or an unknown reply is final; only silence is worth the second limit,
  // which gives a slow server more time.
  if (first.found || !first.timedOut || ctx.done()) return first;
  return probeImportDatabaseAttempt(ctx, host, port, limits.retryAttempt);
}

ProbeOutcome probeImportDatabaseAttempt(const core::Context& ctx, const std::string& host, int port,
                                        std::chrono::milliseconds limit) {
  ProbeOutcome outcome;
  outcome.database.host = host;
  outcome.database.port = port;
  if (auto version = mysqlGreeting(ctx, host, port, limit, outcome.timedOut)) {
    // The greeting alone decides, so a MariaDB server, which sends the same kind, is reported
    // under this name too.
    outcome.database.kind = "mysql";
    outcome.database.version = std::move(*version);
    outcome.found = true;
    outcome.timedOut = false;
    return outcome;
  }
  // Avoids opening the second connection for a request that is already over.
  if (ctx.done()) return outcome;
  if (postgresReply(ctx, host, port, limit, outcome.timedOut)) {
    outcome.database.kind = "postgresql";
    outcome.found = true;
    // The first probe normally times out on a PostgreSQL port, because that server stays silent
    // until spoken to. The flag is cleared so that a found server does not carry it.
    outcome.timedOut = false;
  }
  return outcome;
}

Result<std::vector<InstalledDatabase>> installedDatabaseUnits(const core::Context& ctx, const CommandRunner& runner,
                                                              std::chrono::milliseconds budget) {
  auto limited = core::Context::withTimeout(ctx, budget);
  // Cancels the limited context on every return below, the early ones included.
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{limited.cancel};
  const auto& scan = limited.context;
  std::set<std::string> names;
  // The first listing covers services that are installed but not running, the second adds
  // instances that exist only as loaded units. The set merges the two.
  for (const char* verb : {"list-unit-files", "list-units"}) {
    auto out = runner(scan, {"--system", "--no-pager", "--no-legend", "--plain", "--all", verb, "mysql*.service",
                             "mysqld*.service", "mariadb*.service", "postgresql*.service"});
    if (!out) return std::unexpected(out.error());
    std::size_t i = 0;
    while (i < out->size()) {
      auto end = out->find('\n', i);
      if (end == std::string::npos) end = out->size();
      std::string_view line(out->data() + i, end - i);
      auto start = line.find_first_not_of(" \t\r");
      if (start != std::string_view::npos) {
        auto field = line.substr(start);
        field = field.substr(0, field.find_first_of(" \t\r"));
        // The patterns given to systemctl are wider than the rule: mysql*.service also matches
        // mysql-router.service, which is dropped here.
        if (databaseUnitName(field)) names.emplace(field);
      }
      i = end + 1;
    }
  }
  // Fails instead of cutting the list, since each name costs one more command within the same
  // budget.
  if (names.size() > 64) return core::fail("too many database service units to complete the bounded installation scan");
  std::vector<InstalledDatabase> units;
  for (const auto& name : names) {
    if (scan.done()) return core::fail("installation discovery was incomplete; no services were changed");
    auto out = runner(scan, {"--system", "--no-pager", "show", name, "--property=Id,LoadState,ActiveState,SubState"});
    if (!out) return std::unexpected(out.error());
    std::map<std::string, std::string, std::less<>> properties;
    std::size_t i = 0;
    while (i < out->size()) {
      auto end = out->find('\n', i);
      if (end == std::string::npos) end = out->size();
      std::string_view line(out->data() + i, end - i);
      if (auto eq = line.find('='); eq != std::string_view::npos) {
        properties[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      }
      i = end + 1;
    }
    // An alias answers with the Id of its real unit: mysql.service standing for mariadb.service is
    // dropped here, so that one service is not listed twice. A name with no loaded unit behind it
    // is skipped as well.
    if (properties["Id"] != name || properties["LoadState"] != "loaded") continue;
    InstalledDatabase unit;
    unit.activeState = properties["ActiveState"];
    unit.subState = properties["SubState"];
    // A property that was not printed reads as empty and fails this check, which ends the whole
    // call rather than leaving out one unit.
    if (!unitState(unit.activeState) || !unitState(unit.subState)) {
      return core::fail("invalid systemd database service metadata");
    }
    unit.kind = name.starts_with("postgresql") ? "postgresql" : name.starts_with("mariadb") ? "mariadb" : "mysql";
    unit.unit = name;
    unit.guidance = unit.kind == "mariadb" ? kMariaDBGuidance : kUnitGuidance;
    units.push_back(std::move(unit));
  }
  return units;
}

Result<std::string> readSystemctl(core::Processes& processes, const core::Context& ctx,
                                  const std::vector<std::string>& arguments, const std::string& path) {
  struct stat st;
  // lstat judges the path itself, so a symbolic link is refused even if it leads to a regular
  // file.
  if (::lstat(path.c_str(), &st) != 0) return core::fail("systemd service metadata is unavailable");
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::fail("cannot verify the system service manager");
  }
  core::SpawnOptions spawn;
  spawn.argv = {path};
  spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
  // A fixed environment keeps the output in untranslated text without colours or a pager, as the
  // parsing above expects.
  spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C", "LC_ALL=C", "SYSTEMD_COLORS=0",
                                       "SYSTEMD_PAGER=cat"};
  spawn.in = core::Stdio::null();
  spawn.err = core::Stdio::null();
  core::RunOptions limits;
  limits.context = ctx;
  limits.maxStdout = 128 << 10;
  limits.stderrMode = core::RunOptions::Stderr::asGiven;
  auto ran = core::run(processes, std::move(spawn), limits);
  if (!ran || !ran->status.success() || ran->cancelled || ran->timedOut) {
    return core::fail("systemd service metadata could not be read; no services were changed");
  }
  // Output cut at 131072 bytes could end in the middle of a name or hide units, so it is not
  // passed on.
  if (ran->outTruncated) return core::fail("systemd service metadata exceeded its bounded discovery limit");
  return std::move(ran->out);
}

}  // namespace vqx::dbimport
