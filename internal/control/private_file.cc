/*
 * Opens a service's private file through the core check, adding only the refusal text for an
 * unsuitable file.
 */
#include "internal/control/private_file.h"

#include "internal/core/private_files.h"

namespace vqx::control {

Result<core::UniqueFd> privateFile(const std::string& path, int flags) {
  static const core::PrivateRule rule{
      .wrongKind = "service file must be private, owned by this user, regular, and not linked"};
  return core::openPrivateFile(path, flags, rule);
}

}  // namespace vqx::control
