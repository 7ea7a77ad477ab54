#include "cmd/vqx/backups.h"

namespace vqx::cli {

Status backupCommand(const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("backup is not available in this build");
}

Claim validateBackupInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || words[0] != "backup") return notClaimed();
  if (words.size() < 2) return claim(core::fail("invalid backup command; run vqx --help"));
  return claim();
}

}  // namespace vqx::cli
