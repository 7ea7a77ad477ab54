// The daemon's opener for private files: no symbolic link is followed and
// a file is accepted only when it is regular, singly linked, owned by the
// daemon's account and closed to group and others. Nothing is repaired.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::control {

// Opens path with the given open(2) flags plus O_NOFOLLOW and O_NONBLOCK
// (a created file gets exactly mode 0600), then checks the opened file.
Result<core::UniqueFd> privateFile(const std::string& path, int flags);

}  // namespace vqx::control
