// The facts about services that every operation relies on: the twelve
// kinds with their default ports, the port rules and the momentary port
// reservation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/workspace/state.h"

namespace vqx::control {

struct ServiceKind {
  std::string_view name;
  int port;
  int secondaryPort;  // 0: the kind has one listener
};

// The kind of that exact name, nullptr for any other word.
const ServiceKind* findServiceKind(std::string_view name);
// The kind an add request names: "mariaDB" is mariadb, "postgres" and
// "pgsql" are postgresql (compared exactly); any other word as it is.
std::string canonicalKind(std::string_view kindOrAlias);

// A decimal port number; the number reader's error otherwise
// ("parsing \"abc\": invalid syntax", "... value out of range").
Result<int> parsePort(std::string_view text);

// Listeners on 127.0.0.1 at the service's port and, when set, its
// secondary port, held while the value lives: proof that nothing else
// listens there at this moment. Callers drop it at once.
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(PortReservation&&) = default;
  PortReservation& operator=(PortReservation&&) = default;
  void release() { listeners_.clear(); }

 private:
  friend Result<PortReservation> reservePorts(const workspace::Service& service);
  std::vector<core::UniqueFd> listeners_;
};

// "port %d is already in use; its owner was left untouched" for the first
// port that cannot be bound.
Result<PortReservation> reservePorts(const workspace::Service& service);

// A loopback port the system assigned to a listener on 127.0.0.1 port 0,
// closed again: nobody listened on it at that moment.
Result<int> freeLoopbackPort();

// Whether a service registered in the state has the service's name, or a
// port of one (its port and, when not 0, its secondary port) equals a port
// of the other.
bool nameOrPortTaken(const workspace::State& state, const workspace::Service& service);
// Appends the service to the state of the data root under its workspace
// lock, after reading the state again there; a registered service that now
// has its name or one of its ports refuses it with the conflict message.
Status registerService(const core::Context& ctx, const std::string& root, const workspace::Service& service,
                       std::string_view conflict);

// "service secondary port is missing or not supported for this engine"
// unless exactly minio, rustfs, mailpit and typesense have one; then the
// registration's own checks.
Status validateEnginePorts(const workspace::Service& service);

// Whether a password is 64 lowercase hexadecimal characters.
bool validServicePassword(std::string_view password);

}  // namespace vqx::control
