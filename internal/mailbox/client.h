// Reading and deleting the mail a managed Mailpit service caught, through
// Mailpit's HTTP API on the loopback address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::mailbox {

// Mailpit's connection details as the daemon's services.env reports them.
struct Connection {
  std::string kind;
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
};

// The connection fields of a services.env reply; other keys are ignored.
Result<Connection> connectionFromJson(const core::Json& data);

// A message id: ^[A-Za-z0-9_-]{16,64}$, and never "latest".
bool validID(std::string_view id);

struct Limits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds total{10000};
};

// One exchange with Mailpit for the operation ("list", "show", "headers",
// "raw" or "delete"). The password goes only to a listener of this account:
// the port is checked in the kernel's TCP table right before connecting.
Result<core::Json> request(const core::Context& context, const std::string& operation, const std::string& id,
                           std::int64_t offset, const Connection& connection, const Limits& limits = {});

}  // namespace vqx::mailbox
