// Compatible engine updates: which versions a service may move between
// without a data migration, and what an update planner confirmed with the
// user before it asked for one.
#pragma once

#include <string>
#include <string_view>

namespace vqx::control {

// Whether a service of the kind may move from current to candidate without a
// data migration. Equal non-empty versions always may (MinIO only then);
// PostgreSQL needs two dot-separated parts, the same major and a minor not
// lower; the other engines three parts, the same first two and a patch not
// lower. Every compared part must read as a decimal integer (a sign is
// accepted by the reading) that is not negative; "4a" or "-1" never match.
// An unknown kind never may.
bool patchCompatible(std::string_view kind, std::string_view current, std::string_view candidate);

// What an update planner showed the user and the user confirmed: the package
// id, the registration as the JSON of a workspace Service, and "running" or
// "stopped". All empty: an update asked for directly, without a plan.
struct UpdatePlan {
  std::string package;
  std::string registration;
  std::string status;

  bool empty() const { return package.empty() && registration.empty() && status.empty(); }
};

}  // namespace vqx::control
