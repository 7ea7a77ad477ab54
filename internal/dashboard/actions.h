// What the dashboard may run: every read and action of the browser becomes
// one exact command line from a closed list, each argument checked, before
// the runner sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vqx::dashboard {

// The body of POST /api/action; an absent text reads as empty.
struct Action {
  std::string message;
  std::string scope;
  std::string actionWord;  // "action": a member may not share its record's name
  std::string name;
  std::string kind;
  std::string version;
  std::string backup;
  std::optional<bool> enabled;  // absent and false differ
  bool preview = false;
  std::string confirm;
  std::string zone;
  std::string subdomain;
};

// The command line of an action, or the refusal the browser is shown.
Result<std::vector<std::string>> arguments(const Action& action);

// The command line of a read (GET /api/read).
Result<std::vector<std::string>> readMessageArguments(const std::string& scope, const std::string& name,
                                                      const std::string& kind, bool preview, const std::string& id,
                                                      const std::string& offset);

// The --port option of the dashboard: 7431 when empty.
Result<int> validPort(std::string_view text);

}  // namespace vqx::dashboard
