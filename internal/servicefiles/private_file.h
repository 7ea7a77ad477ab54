// The daemon's private files and directories: no symbolic link is followed,
// a file is accepted only when it is regular, singly linked, owned by the
// daemon's account and closed to group and others, a directory only when it
// is a real directory of that account closed to group and others. Nothing
// is repaired. Thin callers of the shared private-file layer with the
// daemon's two messages.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::servicefiles {

// Opens path with the given open(2) flags plus O_NOFOLLOW and O_NONBLOCK
// (a created file gets exactly mode 0600), then checks the opened file.
// A symbolic link in place of the file is refused with the fixed message.
Result<core::UniqueFd> privateFile(const std::string& path, int flags);

// Checks that path is a private directory ("service directory must be
// private, owned by this user, and not a symbolic link"). With create, a
// missing directory is made first with exactly 0700 (an existing entry is
// checked instead), and a directory made by this call is flushed, then its
// parent. System errors are passed on unchanged; nothing else is created.
Status privateDir(const std::string& path, bool create);

}  // namespace vqx::servicefiles
