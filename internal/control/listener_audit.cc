/*
 * Finds out which process holds a listening TCP port by joining two sources on the socket inode:
 * the links in a process's fd directory and the rows of the kernel's TCP tables. In a row, field 1
 * is the local address, 3 the state ("0A" is listening), 7 the uid and 9 the inode. Wanted and
 * allowed addresses are built in the table's own hexadecimal spelling, so rows are compared as
 * plain text and decoded just for reporting. loopbackListener counts the sockets of a whole
 * process tree, while ownsListener and inspectServiceListeners look at the given process alone.
 */
#include "internal/control/listener_audit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <algorithm>
#include <fstream>

#include <fmt/core.h>

#include "internal/control/owned_processes.h"
#include "internal/core/process_stat.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

std::string portsText(const workspace::Service& service) {
  if (service.secondaryPort != 0) return fmt::format("[{} {}]", service.port, service.secondaryPort);
  return fmt::format("[{}]", service.port);
}

// The tables write the port as four uppercase hex digits, without the byte reversal of the
// address: 8080 gives ":1F90".
std::string portSuffix(int port) { return fmt::format(":{:04X}", port); }

}  // namespace

Result<std::set<std::string>> processSockets(pid_t pid, const ProcessView& view) {
  const std::string dir = view.root + "/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(core::pathError("open", dir, errno));
  std::set<std::string> inodes;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[256];
    // readlink writes no terminator, so the length comes from n. A descriptor closed since the
    // directory was listed fails here and is skipped.
    auto n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    // The prefix takes 8 characters and the bracket one: "socket:[4711]" has 13, so 4 are kept
    // from position 8, "4711".
    if (link.starts_with("socket:[") && link.ends_with("]")) inodes.emplace(link.substr(8, link.size() - 9));
  }
  ::closedir(d);
  return inodes;
}

namespace {

// The process and every process below it, from the parent field of each
// <root>/<pid>/stat; processes that cannot be read are left out.
std::vector<pid_t> processTree(pid_t pid, const ProcessView& view) {
  // A stat file names only the parent, so one pass over the directory inverts the relation before
  // the tree is walked.
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = ::opendir(view.root.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
      const auto child = static_cast<pid_t>(std::atoi(std::string(name).c_str()));
      auto stat = core::readProcessStat(child, view.root);
      if (!stat) continue;
      if (auto parent = stat->parent()) children[*parent].push_back(child);
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree{pid};
  // The vector grows during the walk, which goes breadth first. An index stays valid when
  // push_back reallocates; an iterator would not.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto it = children.find(tree[i]);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      // The stat files are read at different moments and a pid may be reused meanwhile, so the
      // links could form a loop; skipping known pids makes the walk end.
      if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
    }
  }
  return tree;
}

}  // namespace

PortListener loopbackListener(pid_t pid, int port, const ProcessView& view, std::string* foreignAddress) {
  const std::string suffix = portSuffix(port);
  const std::set<std::string> takers = {"0100007F" + suffix, "00000000" + suffix,
                                        "0000000000000000FFFF00000100007F" + suffix,
                                        "00000000000000000000000000000000" + suffix};
  // The listeners that take the port's connections, as (address, inode),
  // in table order.
  std::vector<std::pair<std::string, std::string>> listening;
  for (const char* table : {"tcp", "tcp6"}) {
    const std::string path = view.root + "/net/" + table;
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
      // Without IPv6 there is no tcp6; an unreadable tcp is no proof of
      // anything, so nobody is trusted.
      if (std::string_view(table) == "tcp6" && errno == ENOENT) continue;
      return PortListener::other;
    }
    auto read = readTCPTable(f, path, [&](const std::vector<std::string>& row) {
      if (row.size() >= 10 && row[3] == "0A" && takers.contains(row[1])) listening.emplace_back(row[1], row[9]);
      return true;
    });
    std::fclose(f);
    if (!read) return PortListener::other;
  }
  // The engine's descriptors are read after the tables: a listener it made
  // while they were read is one of its own by now, never taken for
  // another's, so the address a refusal names is the other process's.
  std::set<std::string> own;
  for (pid_t p : processTree(pid, view)) {
    // A process whose descriptors cannot be listed adds nothing, so a listener held only by it
    // counts as another's.
    if (auto sockets = processSockets(p, view)) own.merge(*sockets);
  }
  bool engine = false;
  // A socket of the engine does not settle the answer, since a foreign one may follow in a later
  // row; the first foreign one does.
  for (const auto& [address, inode] : listening) {
    if (own.contains(inode)) {
      engine = true;
      continue;
    }
    if (foreignAddress != nullptr) *foreignAddress = serviceSocketAddress(address);
    return PortListener::other;
  }
  return engine ? PortListener::engine : PortListener::nobody;
}

std::string foreignListenerMessage(int port, std::string_view address) {
  const std::string at = address.empty() ? fmt::format("127.0.0.1:{}", port) : std::string(address);
  return fmt::format(
      "another process listens on service port {}; no credential was sent to it, and the service was stopped", at);
}

bool ownsListener(pid_t pid, int port, const ProcessView& view) {
  auto sockets = processSockets(pid, view);
  if (!sockets) return false;
  const std::string path = view.root + "/net/tcp";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  const std::string local = "0100007F" + portSuffix(port);
  bool found = false;
  (void)readTCPTable(f, path, [&](const std::vector<std::string>& row) {
    if (row.size() >= 10 && row[1] == local && row[3] == "0A" && sockets->contains(row[9])) found = true;
    return !found;
  });
  std::fclose(f);
  return found;
}

std::optional<uid_t> loopbackListenerOwner(int port, const ProcessView& view) {
  const std::string path = view.root + "/net/tcp";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  const std::string local = "0100007F" + portSuffix(port);
  std::optional<uid_t> owner;
  (void)readTCPTable(f, path, [&](const std::vector<std::string>& row) {
    if (row.size() >= 10 && row[1] == local && row[3] == "0A") {
      // A uid that does not parse or is negative leaves owner empty, and the search goes on with
      // later rows.
      if (auto uid = core::parseInt(row[7]); uid && *uid >= 0) owner = static_cast<uid_t>(*uid);
    }
    return !owner;
  });
  std::fclose(f);
  return owner;
}

bool ownsAllListeners(pid_t pid, const workspace::Service& service, const ProcessView& view) {
  if (!ownsListener(pid, service.port, view)) return false;
  // A secondary port of 0 means that the service has none, so the main port alone decides.
  return service.secondaryPort == 0 || ownsListener(pid, service.secondaryPort, view);
}

std::string serviceSocketAddress(std::string_view table) {
  auto colon = table.find(':');
  // Exactly one colon is accepted, the one between address and port.
  if (colon == std::string_view::npos || table.find(':', colon + 1) != std::string_view::npos) return "unknown";
  auto hex = table.substr(0, colon);
  auto portHex = table.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return "unknown";
  // At most four digits keep the port within 65535.
  if (portHex.empty() || portHex.size() > 4) return "unknown";
  const std::size_t n = hex.size() / 2;
  unsigned char bytes[16];
  for (std::size_t i = 0; i < n; ++i) {
    int hi = core::hexDigit(hex[2 * i]), lo = core::hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return "unknown";
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  unsigned port = 0;
  for (char c : portHex) {
    int v = core::hexDigit(c);
    if (v < 0) return "unknown";
    port = port * 16 + static_cast<unsigned>(v);
  }
  unsigned char address[16];
  // Each group of four bytes is reversed. One flat loop: g++ 12 -O3 reports
  // the nested form's last group as written past the array.
  for (std::size_t i = 0; i < n; ++i) address[i] = bytes[(i & ~std::size_t{3}) + 3 - (i & 3)];
  char text[INET6_ADDRSTRLEN];
  if (n == 4) {
    if (::inet_ntop(AF_INET, address, text, sizeof text) == nullptr) return "unknown";
    return fmt::format("{}:{}", text, port);
  }
  if (::inet_ntop(AF_INET6, address, text, sizeof text) == nullptr) return "unknown";
  return fmt::format("[{}]:{}", text, port);
}

std::string tableAddress(std::string_view raw) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (raw.size() == 16 && std::equal(raw.begin(), raw.begin() + 12, reinterpret_cast<const char*>(kMapped))) {
    raw = raw.substr(12);
  }
  std::string out;
  // Takes whole groups only; fewer than four bytes left at the end are ignored, and empty input
  // gives an empty string.
  for (std::size_t g = 0; g + 4 <= raw.size(); g += 4) {
    for (std::size_t k = 0; k < 4; ++k) out += fmt::format("{:02X}", static_cast<unsigned char>(raw[g + 3 - k]));
  }
  return out;
}

std::set<std::string> serviceAllowedListeners(const std::vector<std::string>& interfaceAddresses,
                                              const workspace::Service& service) {
  std::set<std::string> allowed;
  std::vector<int> ports{service.port};
  if (service.secondaryPort != 0) ports.push_back(service.secondaryPort);
  for (int port : ports) {
    allowed.insert("0100007F" + portSuffix(port));
    // This is ::1: its last group, 00 00 00 01, reads 01000000 when reversed.
    allowed.insert("00000000000000000000000001000000" + portSuffix(port));
  }
  for (const auto& raw : interfaceAddresses) allowed.insert(tableAddress(raw) + portSuffix(service.port));
  return allowed;
}

Status inspectServiceListeners(pid_t pid, const std::set<std::string>& allowed, const workspace::Service& service,
                               const ProcessView& view) {
  auto sockets = processSockets(pid, view);
  if (!sockets) return std::unexpected(sockets.error());
  for (const char* table : {"tcp", "tcp6"}) {
    // The tables under the process's own directory are those of its network namespace, so they
    // match the sockets it holds.
    const std::string path = view.root + "/" + std::to_string(pid) + "/net/" + table;
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
      if (errno == ENOENT && std::string_view(table) == "tcp6") continue;
      return std::unexpected(core::pathError("open", path, errno));
    }
    std::string violation;
    auto read = readTCPTable(f, path, [&](const std::vector<std::string>& row) {
      // Sockets of other processes also appear in these tables; the inode test passes over them,
      // so only this process's listeners can be a violation.
      if (row.size() >= 10 && row[3] == "0A" && sockets->contains(row[9]) && !allowed.contains(row[1])) {
        violation = row[1];
        return false;
      }
      return true;
    });
    std::fclose(f);
    // Looked at before the read result: a row that was seen proves the violation, even if reading
    // also ended with an error.
    if (!violation.empty()) {
      return core::fail("service opened unexpected TCP listener " + serviceSocketAddress(violation) +
                        " outside its configured ports " + portsText(service) + "; it was stopped");
    }
    if (!read) return std::unexpected(read.error());
  }
  return {};
}

Result<std::vector<std::string>> loopbackInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(core::sysError("list interface addresses", errno));
  std::vector<std::string> out;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, and its ifa_addr is then null.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      std::string raw(reinterpret_cast<const char*>(&in), 4);
      if (static_cast<unsigned char>(raw[0]) == 127) out.push_back(raw);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&in6)) out.emplace_back(reinterpret_cast<const char*>(&in6), 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

Status unexpectedServiceListener(pid_t pid, const workspace::Service& service, const ProcessView& view,
                                 const InterfaceAddresses& interfaces) {
  if (service.kind != "minio") return inspectServiceListeners(pid, serviceAllowedListeners({}, service), service, view);
  // A pid can pass to a new process once the old one has ended. Taking the identity before and
  // after the inspection ties the descriptors and tables read in between to one process.
  auto before = processIdentity(pid, view);
  if (!before) return std::unexpected(before.error());
  auto addresses = interfaces();
  if (!addresses) return std::unexpected(core::wrap("cannot inspect MinIO's assigned loopback addresses", addresses.error()));
  // A failed inspection returns at once with its own error; the second identity reading is needed
  // only to confirm a good result.
  if (auto st = inspectServiceListeners(pid, serviceAllowedListeners(*addresses, service), service, view); !st) return st;
  auto after = processIdentity(pid, view);
  if (!after) return std::unexpected(after.error());
  if (*before != *after) return core::fail("MinIO process identity changed during listener inspection");
  return {};
}

}  // namespace vqx::control
