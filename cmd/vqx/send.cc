#include "cmd/vqx/send.h"

#include <csignal>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/control/protocol.h"
#include "internal/workspace/workspace.h"

namespace vqx::cli {

Status send(const std::string& dataRoot, const std::string& operation,
            const std::optional<std::map<std::string, std::string>>& arguments, bool json) {
  // While the request is out, the first SIGINT or SIGTERM gives up the
  // connection instead of ending the process; the daemon sees the hang-up.
  core::SignalContext signals({SIGINT, SIGTERM});
  auto response = control::sendContext(signals.context(), dataRoot, workspace::id(), operation, arguments);
  if (!response) return std::unexpected(response.error());

  if (json) {
    if (auto printed = output(control::toJson(*response), true); !printed) return printed;
  } else if (response->data) {
    if (auto printed = output(*response->data, false); !printed) return printed;
  } else if (response->ok) {
    if (auto printed = printMessage(response->message); !printed) return printed;
  }
  if (!response->ok) return core::fail(response->message);
  return {};
}

}  // namespace vqx::cli
