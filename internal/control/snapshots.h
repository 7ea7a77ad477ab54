// Local snapshots of a service's data: the inventory of a data tree, the
// verifying copy that every backup and every new data generation is made
// with, and the backup records written beside the copy (summary.json and
// manifest.json under backups/<service id>/<backup id>/).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/control/generations.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::control {

inline constexpr std::size_t kMaxInventoryRows = 200'000;
inline constexpr std::size_t kMaxInventoryPath = 4096;
inline constexpr std::int64_t kMaxDataBytes = std::int64_t{1} << 60;
inline constexpr std::size_t kMaxManifestBytes = 64u << 20;
inline constexpr std::size_t kMaxCredentialsBytes = 4096;
inline constexpr std::string_view kMySQLDataLayout = "relative-self-contained-v1";

// One row of a data tree's inventory. Directories have no size and no
// checksum; a file's sha256 is empty until the copy has computed it.
struct BackupEntry {
  std::string path;  // relative to the data directory, "/"-separated
  bool directory = false;
  std::int64_t size = 0;
  std::string sha256;

  bool operator==(const BackupEntry&) const = default;
};

// Rows in ascending byte order of path.
using Inventory = std::vector<BackupEntry>;

// What a copy checks the source against. No value: nothing (only a fresh
// snapshot copies without one). A value, even an empty inventory: the
// source must match it row by row and checksum by checksum.
using ExpectedInventory = std::optional<std::reference_wrapper<const Inventory>>;

struct ScannedData {
  Inventory files;
  std::int64_t bytes = 0;
};

// Called for every entry of a data tree with its path relative to the root
// ("" for the root itself) and its lstat status; an error ends the walk.
using DataVisitor = std::function<Status(const std::string& relative, const struct stat& st)>;
// Walks root in lexical order without following symbolic links: the root,
// then each directory's names in byte order, depth first. Errors of the
// walk (listing, lstat) and of visit are returned.
Status walkData(const std::string& root, const DataVisitor& visit);
// Appends the inventory row of a non-root entry within the row, path and
// size limits (tooMany, badSize are the caller's messages).
Status addInventoryRow(ScannedData& out, const std::string& relative, const struct stat& st,
                       std::string_view tooMany, std::string_view badSize);
// Ascending byte order of path.
void sortInventory(Inventory& files);

// Walks dataDir without following symbolic links and lists every entry
// below it. Every entry, the root included, must pass dataFileInfo; the root
// must be a directory ("database root is not a directory"); at most 200,000
// rows whose paths are UTF-8 of at most 4096 bytes without NUL ("database
// snapshot inventory exceeds its limit"); sizes not negative and at most 2^60 in all
// ("invalid database file size"). Errors of the walk are passed on.
Result<ScannedData> scanData(const std::string& dataDir);

// A reader that asks its context before every read: once the context has
// ended, each read fails with the context's error.
class ContextReader {
 public:
  ContextReader(const core::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  // Up to n bytes; 0 at end of file.
  Result<std::size_t> read(char* buffer, std::size_t n);

 private:
  const core::Context& ctx_;
  int fd_;
};

// Seams of the copy; the defaults are the production behaviour.
struct CopyOptions {
  const FileSystemSpace* space = &systemFileSystems();
  // Called with a file row after the source tree was scanned and before
  // that file is opened for its copy, on the thread that copies it: files
  // are copied several at once.
  std::function<void(const BackupEntry&)> beforeFile;
  // How many files are copied at once; 0: as many as processors are idle
  // when the copy starts. With 2 or more a restore also makes its two copies
  // (the rollback snapshot and the new generation) at once.
  unsigned threads = 0;
  // The smallest file whose hash may run on a processor of its own, beside
  // the thread that reads and writes it.
  std::int64_t hashBehindFrom = 16 << 20;
};

// Copies source to destination, which must not exist, verifying as it goes.
// The source is scanned (with rustFS, by the audited RustFS scan); an
// expected inventory must match the scan in path, directory flag and size
// row by row ("backup inventory differs") before anything is written; the
// scan's total must fit on the destination's file system (freeSpace on its
// parent). Directories are made 0700 first, in inventory order; then files,
// 0600 and exclusive, several at once on the idle processors, the biggest
// first, each thread reading through one buffer of 256 KiB. Each file is
// read once, its SHA-256 computed while copying (a file bigger than its
// worker's share of all the bytes, from hashBehindFrom on, is hashed on a
// thread of its own a few buffers behind), its length compared with
// the scan ("database file changed during its snapshot") and, with an
// expected inventory, its checksum with the expected row ("backup file
// checksum differs; existing data is unchanged"). The first file to fail
// ends the copy with its error: no other file starts and those being copied
// stop at their next read. The context is asked before every entry and
// every read. Nothing is flushed file by file: once all is written, the
// destination's file system is flushed once, then every directory written,
// the destination last; a failed copy flushes nothing. With rustFS the
// source is scanned again before that flush and must match its audit.
// sourceDone, when given, runs once the source will not be read again and
// before the flush: the caller's last checks of the source go there, and
// from then on the source may change (its engine may start) while the copy
// is made durable; its error ends the copy unflushed. On failure the
// partial destination stays. Returns the inventory with checksums, in
// inventory order whatever order the files were copied in, and the total
// size.
using SourceDone = std::function<Status()>;
Result<ScannedData> copyDataWithRustFSAudit(const core::Context& ctx, const std::string& source,
                                            const std::string& destination, ExpectedInventory expected,
                                            bool rustFS, const CopyOptions& options = {},
                                            const SourceDone& sourceDone = {});

// The summary of one backup (summary.json; also each row of the listing).
struct Backup {
  int schemaVersion = 1;
  std::string id;
  std::string serviceID;
  std::string kind;
  std::string version;
  std::string createdAt;
  std::int64_t bytes = 0;
  std::string path;
  std::string method;

  bool operator==(const Backup&) const = default;
};

// manifest.json. A backup of an empty data tree records files as null,
// which reads back as an empty inventory.
struct BackupManifest {
  Backup backup;
  workspace::Service service;
  std::string credentialsSHA256;
  Inventory files;
  std::string mysqlDataLayout;  // "": absent
};

// A backup read back by Snapshots::read: its directory and its checked manifest.
struct StoredBackup {
  std::string directory;
  BackupManifest manifest;
};

// "ephemeral-configuration" for memcached, else "clean-shutdown-physical".
std::string_view backupMethod(std::string_view kind);
bool isMySQLKind(std::string_view kind);

core::Json toJson(const Backup& backup);
core::Json toJson(const BackupEntry& entry);
core::Json toJson(const BackupManifest& manifest);
// Members the format does not define are ignored; absent and null members
// keep their defaults; a member of another type is refused.
Result<Backup> backupFromJson(const core::Json& value);
Result<BackupManifest> manifestFromJson(const core::Json& value);

}  // namespace vqx::control
