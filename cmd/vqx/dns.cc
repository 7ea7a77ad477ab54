/*
 * Validates and runs the local DNS actions. An action that changes something stops on failure;
 * otherwise every action ends by inspecting the system again, so the printed status is the state
 * after the change.
 */
#include "cmd/vqx/dns.h"

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/localdns/localdns.h"

namespace vqx::cli {

Claim validateDNSInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "dns") return notClaimed();
  if (words.size() != 2 || (words[1] != "enable" && words[1] != "disable" && words[1] != "status")) {
    return claim(core::fail("use vqx dns enable|disable|status"));
  }
  for (const auto& [name, value] : options) {
    if (name != "json") return claim(core::fail("--" + name + " is not valid for local DNS"));
  }
  return claim();
}

Status dnsCommand(const core::Context& context, const Words& words, const OptionMap& options, bool json) {
  auto verdict = validateDNSInvocation(words, options);
  // An invocation that was not claimed must be refused before its error field is consulted.
  if (!verdict.claimed) return core::fail("use vqx dns enable|disable|status");
  // error is a Status, so it tests false when it holds a failure.
  if (!verdict.error) return verdict.error;
  if (words[1] == "enable") {
    if (auto ok = localdns::enable(context); !ok) return ok;
  } else if (words[1] == "disable") {
    if (auto ok = localdns::disable(context); !ok) return ok;
  }
  // The status action enters neither branch above and starts here.
  auto status = localdns::inspect(context);
  if (!status) return std::unexpected(status.error());
  return output(localdns::toJson(*status), json);
}

}  // namespace vqx::cli
