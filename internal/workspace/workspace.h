// The private-file primitives every stored document rests on: the data root,
// private directories, identifiers, atomic replacement, directory locks and
// the one reader of private JSON documents. A file or directory that is not
// exactly as expected is refused, never repaired.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/private_files.h"

namespace vqx::workspace {

// Largest private JSON document Read accepts (4 MiB).
inline constexpr std::size_t kMaxStateFile = 4u << 20;
// Temporary files of atomicBytes start with this; names starting ".vqx-" are
// reserved for the program's own files.
inline constexpr std::string_view kWritePrefix = core::kWritePrefix;
inline constexpr std::string_view kLockName = "workspace.lock";

// The data root from VQX_HOME, else XDG_DATA_HOME/vqx-server, else
// HOME/.local/share/vqx-server, lexically cleaned. Touches nothing on disk.
Result<std::string> root();

// Creates the directory and its missing parents with mode 0700, then requires
// the directory itself to be a real directory owned by the effective user
// with no group or other bits; every created directory and its parent are
// flushed. Existing parents are neither tested nor changed.
Status ensure(const std::string& path);

// The ownership and mode checks of Ensure on an existing path, without
// creating anything: a private directory of this account or the error.
Status checkPrivateDirectory(const std::string& path);

// 32 lowercase hexadecimal characters from 16 secure random bytes. Aborts the
// process if the system has no randomness to give. Thread-safe.
std::string id();

// Writes the value as two-space indented JSON with a final line feed, mode
// 0600, through atomicBytes.
Status atomic(const std::string& path, const core::Json& value);

// Replaces the file with exactly these bytes and exactly this mode (whatever
// the umask): temporary file in the same directory, flush, rename, directory
// flush. A target that exists and is not a regular file is refused. On
// failure the target is untouched and no temporary file remains.
Status atomicBytes(const std::string& path, std::string_view bytes, mode_t mode);

// How long the daemon lets a request wait for another holder of a lock: a
// command may hold one for minutes (a web apply), and the daemon must stay
// answerable meanwhile.
inline constexpr std::chrono::seconds kRequestLockWait{30};
// No limit: a command waits for the holder as long as its context allows.
inline constexpr core::Clock::duration kWaitForever = core::Clock::duration::max();

// Runs fn while holding the exclusive lock of the directory (workspace.lock in
// it, created 0600 when missing and required to be private and singly linked)
// and returns fn's result. Waits until the lock is free, ctx ends (its error)
// or limit passes ("lock DIRECTORY: held elsewhere for longer than N
// seconds"); fn does not run when ctx has ended by the time the lock is
// taken, so a request whose client left or whose daemon is stopping changes
// nothing. fn must not lock the same directory again.
Status withLock(const core::Context& ctx, const std::string& directory, const std::function<Status()>& fn,
                core::Clock::duration limit = kWaitForever);
// The same without a context of the caller's: waits until the lock is free.
Status withLock(const std::string& directory, const std::function<Status()>& fn);

// Reads one private JSON document: not followed through a symbolic link, a
// regular file of at most 4 MiB owned by the effective user, at most one hard
// link, no group or other bits, exactly one JSON value.
Result<core::Json> read(const std::string& path);

// The checks and decoding of Read on a file already opened.
Result<core::Json> readStateSnapshot(int fd, std::string_view nameForErrors);

}  // namespace vqx::workspace
