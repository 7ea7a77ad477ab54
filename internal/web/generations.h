// The reading side of configuration generations and the pointers that
// name them: free functions, so readers hold no manager.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/web/site.h"

namespace vqx::web {

// Points "current" or "active" at generations/<revision> through a
// temporary link renamed over it, then flushes the web directory.
Status commitPointer(const std::string& dataRoot, const std::string& revision, const std::string& pointer);

// What a data root that never enabled routing is told to do.
inline constexpr std::string_view kEnableRoutingFirst = "enable web routing first with vqx web enable --email <address>";

// The state a pointer names, validated: a state that fails validation is
// that validation's error, so no reader can use it by mistake. Fails when the
// link, the generation or its state.json cannot be read or do not belong
// together. A missing link keeps ENOENT as its code; while no configuration
// was ever committed its message is kEnableRoutingFirst.
Result<State> readPointer(const std::string& dataRoot, const std::string& pointer);
// readPointer of "current".
Result<State> stateFor(const std::string& dataRoot);

Status syncDir(const std::string& path);

// Writes candidate.json (boot id, pid, start time) for the calling process.
Status recordCandidate(const std::string& generationDirectory);
// The start time field of /proc/<pid>/stat; "controller is not alive" for a
// process that is gone or a zombie.
Result<std::string> processIdentity(pid_t pid);
Result<std::string> bootIdentity();

// The message of the last error line the router wrote to its log since the
// status taken before it ran (whole log when none); at most 64 KiB read.
std::string validationDiagnostic(const std::string& logPath, const std::optional<struct stat>& before);

}  // namespace vqx::web
