// Which TCP listeners an engine process holds: the check that the started
// process itself listens on its service's loopback ports, and the audit that
// it listens nowhere else. Both read the process's descriptors and the
// kernel's TCP tables under a /proc root (ProcessView), so tests can give a
// tree of their own. Only TCP is examined; UDP and Unix sockets are not.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/process_view.h"
#include "internal/core/error.h"
#include "internal/core/tcp_table.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// The kernel TCP table reader the audits share with discovery.
using core::readTCPTable;

// The inode numbers (decimal text) of the sockets the process holds open;
// the error of listing <root>/<pid>/fd. Unreadable entries are skipped.
Result<std::set<std::string>> processSockets(pid_t pid, const ProcessView& view = {});

// Whether the process holds a socket listening on 127.0.0.1:port according
// to <root>/net/tcp. Any failure to read is false.
bool ownsListener(pid_t pid, int port, const ProcessView& view = {});
// The account (uid) whose socket listens on 127.0.0.1:port according to
// <root>/net/tcp; nothing when no socket listens there or the table cannot
// be read.
std::optional<uid_t> loopbackListenerOwner(int port, const ProcessView& view = {});

// ownsListener for the port and, when set, the secondary port.
bool ownsAllListeners(pid_t pid, const workspace::Service& service, const ProcessView& view = {});

// Who would take a connection to 127.0.0.1:port: the listening sockets of
// the kernel's TCP tables (<root>/net/tcp and tcp6) that accept it, on
// 127.0.0.1, 0.0.0.0, ::ffff:127.0.0.1 or ::, compared with the sockets of
// the process and its descendants, read after the tables so that a
// listener the engine opens meanwhile counts as its own. Any such listener
// of another process, also one of another account, makes it "other"; none
// at all "nobody". Nothing is connected to: a credential goes to the port
// only once the answer is "engine". For "other", foreignAddress (when
// given) is set to the address the other process listens on, in readable
// form, whichever table and row the engine's own listeners come in.
enum class PortListener { engine, nobody, other };
PortListener loopbackListener(pid_t pid, int port, const ProcessView& view = {},
                              std::string* foreignAddress = nullptr);

// The refusal of a start whose port another process listens on: no
// credential was sent to it. It names the address that holds the port
// (127.0.0.1:port when that is not known), so a listener on every address,
// such as [::], is told apart from one on the loopback address.
std::string foreignListenerMessage(int port, std::string_view address = {});

// A local address as the kernel's TCP tables write it, "0100007F:1F90",
// in readable form: "127.0.0.1:8080", "[::1]:8080"; "unknown" when it does
// not decode.
std::string serviceSocketAddress(std::string_view tableAddress);

// Raw address bytes (4 or 16) in table form: every group of four bytes
// reversed, uppercase hex; an IPv4-mapped IPv6 address as its IPv4 form.
std::string tableAddress(std::string_view rawAddress);

// The allowed local addresses of the service: 127.0.0.1 and ::1 on each
// configured port, and, on the main port only, every given loopback
// interface address (raw bytes; only MinIO passes any).
std::set<std::string> serviceAllowedListeners(const std::vector<std::string>& interfaceAddresses,
                                              const workspace::Service& service);

// The first listening TCP socket of the process, in its tcp and then tcp6
// table (a missing tcp6 is skipped), whose local address is not allowed:
// "service opened unexpected TCP listener ADDRESS outside its configured
// ports [P Q]; it was stopped". Listing the process's descriptors, opening
// or reading a table fail with their own errors.
Status inspectServiceListeners(pid_t pid, const std::set<std::string>& allowed, const workspace::Service& service,
                               const ProcessView& view = {});

// The loopback addresses (127.0.0.0/8 and ::1) assigned to this computer's
// interfaces, as raw bytes.
using InterfaceAddresses = std::function<Result<std::vector<std::string>>()>;
Result<std::vector<std::string>> loopbackInterfaceAddresses();

// The audit of a started engine. For MinIO the inspection runs with the
// assigned loopback addresses between two readings of the process identity
// ("cannot inspect MinIO's assigned loopback addresses: CAUSE", "MinIO
// process identity changed during listener inspection"); for every other
// kind once, without them.
Status unexpectedServiceListener(pid_t pid, const workspace::Service& service, const ProcessView& view = {},
                                 const InterfaceAddresses& interfaces = loopbackInterfaceAddresses);

}  // namespace vqx::control
