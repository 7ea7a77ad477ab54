// The pieces of services.import that stand apart from the service manager:
// the trusted dump's copy and the comparison of fingerprint tables.
#pragma once

#include <map>
#include <string>

#include "internal/control/generations.h"
#include "internal/control/import_client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::control {

// Copies a dump file of this account (regular, one link, mode 0600 or
// stricter, outside the data root, reached without symbolic links) into a
// new private target, refusing a file that changed while it was copied.
Status copyImportDump(const core::Context& ctx, const std::string& dump, const std::string& target,
                      const std::string& root, const FileSystemSpace& space = systemFileSystems());

// Equal when both tables encode to the same JSON text.
bool sameImportFingerprints(const std::map<std::string, ImportFingerprint>& a,
                            const std::map<std::string, ImportFingerprint>& b);

}  // namespace vqx::control
