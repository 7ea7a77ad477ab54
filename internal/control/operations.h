// The table of control operations. Every operation the daemon answers is
// one row of it: the daemon dispatches a request by its row, and the client
// reads the same row to know whether an operation only reads.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/control/protocol.h"
#include "internal/core/context.h"

namespace vqx::control {

class Manager;

// One request as the work of an operation sees it.
struct Call {
  // Ends when the client hangs up or the daemon stops.
  const core::Context& ctx;
  std::string_view command;
  // Empty when the request carried no argument map.
  const Arguments& arguments;
};

struct Operation {
  // The operation's name. A name ending in "." is a family: it answers every
  // operation that begins with it and has no row of its own.
  std::string_view name;
  // Only reads: the client limits its wait for the reply and never reports
  // the operation as unconfirmed.
  bool readOnly;
  // The dispatcher takes the operation slot before the work runs and
  // releases it once the reply is built.
  bool slot;
  // Only reads memory and small local files and never waits: the connection
  // server answers it on its own thread, without a hand-off to a task.
  bool immediate;
  // Builds the reply; the dispatcher sets its id. An operation whose part of
  // the daemon is not built answers "<operation> is not available in this
  // build".
  Response (*work)(Manager&, const Call&);
  // The refusal of a path argument of the operation, also given when any of
  // its arguments holds a NUL byte (which a system call would read as the
  // end of the text); empty: "argument NAME holds a NUL byte".
  std::string_view invalidPath = {};
};

// Every row, the daemon's own operations first and the families last.
std::span<const Operation> operations();

// The last 32,768 bytes of a private file (all of a smaller one), read once;
// the text may begin in the middle of a line.
Result<std::string> tail(const std::string& path);

// The row that answers an operation name: its own row, else the family it
// begins with; nullptr for a name no row answers.
const Operation* findOperation(std::string_view name);

}  // namespace vqx::control
