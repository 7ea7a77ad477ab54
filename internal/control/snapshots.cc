#include "internal/control/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/control/data_files.h"
#include "internal/control/rustfs_audit.h"
#include "internal/core/cores.h"
#include "internal/core/durable_tree.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/parallel_jobs.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

// Eight times fewer system calls than 32 KiB, and still small enough for the
// bytes read to be hashed and written while they are in the processor's
// cache: a 1 MiB buffer went through memory three times and was slower.
constexpr std::size_t kCopyBuffer = 256 << 10;
// Written data is handed to the disk every few MiB, so the flush at the end
// of a large file waits for the last few MiB only and the disk works while
// the copy goes on hashing.
constexpr std::int64_t kWriteBehind = 8 << 20;

Status walkBelow(const std::string& root, const std::string& relative, const DataVisitor& visit) {
  auto names = core::listDirectory(relative.empty() ? root : root + "/" + relative);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto rel = relative.empty() ? name : relative + "/" + name;
    auto st = core::lstatPath(root + "/" + rel);
    if (!st) return std::unexpected(st.error());
    if (auto seen = visit(rel, *st); !seen) return seen;
    if (S_ISDIR(st->st_mode)) {
      if (auto below = walkBelow(root, rel, visit); !below) return below;
    }
  }
  return {};
}

Status differs() { return core::fail("backup inventory differs"); }

Status compareInventory(const Inventory& expected, const Inventory& scanned) {
  if (expected.size() != scanned.size()) return differs();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const auto& s = scanned[i];
    if (e.path != s.path || e.directory != s.directory || e.size != s.size) return differs();
  }
  return {};
}

Error changed() { return Error{"database file changed during its snapshot"}; }

// Copies one file row; the first error of the copy, the checks and the flush
// wins, else the destination's close error.
// The file is not flushed here; the destination tree is, once, at the end.
// A file hashed behind its copy is read and written through the hash's own
// chunks, one on its way to the disk while the last is hashed.
Status copyFile(const core::Context& ctx, const std::string& source, const std::string& destination,
                BackupEntry& row, const RustFSAudit* audit, std::span<char> buffer, bool hashBehind) {
  auto from = core::openForRead(source);
  if (!from) return std::unexpected(from.error());
  auto st = core::fstatFd(from->get(), source);
  if (!st) return std::unexpected(st.error());
  if (audit) {
    if (auto same = audit->match(row.path, *st); !same) return same;
  } else {
    if (auto owned = dataFileInfo(*st); !owned) return owned;
    if (!S_ISREG(st->st_mode)) return std::unexpected(changed());
  }
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::pathError("open", destination, errno));
  Status result;
  {
    ContextReader reader(ctx, from->get());
    std::optional<catalog::Sha256> sum;
    std::optional<catalog::Sha256Behind> behind;
    if (hashBehind) behind.emplace(buffer.size());
    else sum.emplace();
    std::uint64_t left = static_cast<std::uint64_t>(row.size) + 1;
    std::int64_t copied = 0;
    while (left > 0) {
      if (behind) buffer = std::span<char>(behind->chunk(), behind->chunkBytes());
      auto n = reader.read(buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
      if (!n) {
        result = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto w = core::writeAll(fd, std::string_view(buffer.data(), *n)); !w) {
        result = std::unexpected(core::wrap("write " + destination, w.error()));
        break;
      }
      if (behind) behind->hand(*n);
      else sum->update(buffer.data(), *n);
      left -= *n;
      copied += static_cast<std::int64_t>(*n);
      if (copied % kWriteBehind < static_cast<std::int64_t>(*n))
        (void)::sync_file_range(fd, copied - kWriteBehind, kWriteBehind, SYNC_FILE_RANGE_WRITE);
    }
    if (result && copied != row.size) result = std::unexpected(changed());
    if (result && audit) {
      auto again = core::fstatFd(from->get(), source);
      if (!again) result = std::unexpected(again.error());
      else result = audit->match(row.path, *again);
    }
    if (result) row.sha256 = behind ? behind->hex() : sum->hex();
  }
  if (::close(fd) != 0 && result) return std::unexpected(core::pathError("close", destination, errno));
  return result;
}

}  // namespace

Status walkData(const std::string& root, const DataVisitor& visit) {
  auto st = core::lstatPath(root);
  if (!st) return std::unexpected(st.error());
  if (auto seen = visit("", *st); !seen) return seen;
  if (!S_ISDIR(st->st_mode)) return {};
  return walkBelow(root, "", visit);
}

Status addInventoryRow(ScannedData& out, const std::string& relative, const struct stat& st,
                       std::string_view tooMany, std::string_view badSize) {
  // A name that is not UTF-8 cannot be written into the JSON manifest as it
  // is; recorded altered, its backup could never be restored.
  if (out.files.size() >= kMaxInventoryRows || relative.size() > kMaxInventoryPath ||
      relative.find('\0') != std::string::npos || !core::isValidUTF8(relative))
    return core::fail(std::string(tooMany));
  BackupEntry row{.path = relative};
  if (S_ISDIR(st.st_mode)) {
    row.directory = true;
  } else {
    if (st.st_size < 0 || st.st_size > kMaxDataBytes - out.bytes) return core::fail(std::string(badSize));
    row.size = st.st_size;
    out.bytes += st.st_size;
  }
  out.files.push_back(std::move(row));
  return {};
}

void sortInventory(Inventory& files) {
  std::sort(files.begin(), files.end(), [](const BackupEntry& a, const BackupEntry& b) { return a.path < b.path; });
}

Result<std::size_t> ContextReader::read(char* buffer, std::size_t n) {
  if (ctx_.done()) return std::unexpected(ctx_.err());
  for (;;) {
    auto got = ::read(fd_, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(core::sysError("read", errno));
  }
}

Result<ScannedData> scanData(const std::string& dataDir) {
  ScannedData out;
  auto walked = walkData(dataDir, [&](const std::string& relative, const struct stat& st) -> Status {
    if (auto owned = dataFileInfo(st); !owned) return owned;
    if (relative.empty()) {
      if (!S_ISDIR(st.st_mode)) return core::fail("database root is not a directory");
      return {};
    }
    return addInventoryRow(out, relative, st, "database snapshot inventory exceeds its limit",
                           "invalid database file size");
  });
  if (!walked) return std::unexpected(walked.error());
  sortInventory(out.files);
  return out;
}

Result<ScannedData> copyDataWithRustFSAudit(const core::Context& ctx, const std::string& source,
                                            const std::string& destination, ExpectedInventory expected,
                                            bool rustFS, const CopyOptions& options,
                                            const SourceDone& sourceDone) {
  ScannedData scanned;
  std::optional<RustFSAudit> audit;
  if (rustFS) {
    auto s = scanRustFSData(source);
    if (!s) return std::unexpected(s.error());
    scanned = std::move(s->data);
    audit = std::move(s->audit);
  } else {
    auto s = scanData(source);
    if (!s) return std::unexpected(s.error());
    scanned = std::move(*s);
  }
  if (expected) {
    if (auto same = compareInventory(expected->get(), scanned.files); !same) return std::unexpected(same.error());
  }
  if (auto room = freeSpace(core::dirName(core::cleanPath(destination)), scanned.bytes, *options.space); !room)
    return std::unexpected(room.error());
  if (::mkdir(destination.c_str(), 0700) != 0) return std::unexpected(core::pathError("mkdir", destination, errno));
  auto tree = core::DurableTree::open(destination);
  if (!tree) return std::unexpected(tree.error());

  // Directories first, in inventory order (a parent before its children),
  // so that files can then be copied in any order.
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < scanned.files.size(); ++i) {
    if (ctx.done()) return std::unexpected(ctx.err());
    const auto& row = scanned.files[i];
    if (!row.directory) {
      files.push_back(i);
      continue;
    }
    if (auto made = tree->makeDirectory(row.path); !made) return std::unexpected(made.error());
  }
  // Several files at once, the biggest first: hashing one file is bound to
  // one processor, and the biggest files left to the end would leave the
  // other processors idle while they are hashed.
  std::stable_sort(files.begin(), files.end(),
                   [&](std::size_t a, std::size_t b) { return scanned.files[a].size > scanned.files[b].size; });
  unsigned threads = options.threads > 0 ? options.threads : core::idleCores();
  std::vector<std::unique_ptr<char[]>> buffers(threads);  // one per worker, made when first used
  // A file bigger than its worker's share of all the bytes would end the
  // copy alone, its hash bound to one processor: it is hashed on a second
  // one while it is read and written. Smaller files keep the one thread:
  // the other workers have the other processors.
  auto hashBehind = [&](const BackupEntry& row) {
    return threads > 1 && row.size >= options.hashBehindFrom && row.size > scanned.bytes / threads;
  };
  const RustFSAudit* rustFSAudit = audit ? &*audit : nullptr;
  auto copied = core::runJobs(ctx, files.size(), threads,
                              [&](const core::Context& jobCtx, std::size_t k, unsigned worker) -> Status {
    const std::size_t i = files[k];
    auto& row = scanned.files[i];
    if (options.beforeFile) options.beforeFile(row);
    auto& buffer = buffers[worker];
    if (!buffer) buffer.reset(new char[kCopyBuffer]);  // left uninitialised
    if (auto st = copyFile(jobCtx, source + "/" + row.path, destination + "/" + row.path, row, rustFSAudit,
                           std::span<char>(buffer.get(), kCopyBuffer), hashBehind(row));
        !st)
      return st;
    if (expected && row.sha256 != expected->get()[i].sha256)
      return core::fail("backup file checksum differs; existing data is unchanged");
    return {};
  });
  if (!copied) return std::unexpected(copied.error());
  if (audit) {
    if (auto st = audit->revalidate(source); !st) return std::unexpected(st.error());
  }
  if (sourceDone) {
    if (auto st = sourceDone(); !st) return std::unexpected(st.error());
  }
  // Every file and directory at once, the destination last.
  if (auto st = tree->flush(); !st) return std::unexpected(st.error());
  return scanned;
}

std::string_view backupMethod(std::string_view kind) {
  return kind == "memcached" ? "ephemeral-configuration" : "clean-shutdown-physical";
}

bool isMySQLKind(std::string_view kind) { return kind == "mysql" || kind == "mariadb"; }

namespace {

const core::Fields<Backup>& backupFields() {
  static const core::Fields<Backup> table{
      core::field("schemaVersion", &Backup::schemaVersion),
      core::field("id", &Backup::id),
      core::field("serviceID", &Backup::serviceID),
      core::field("kind", &Backup::kind),
      core::field("version", &Backup::version),
      core::field("createdAt", &Backup::createdAt),
      core::field("bytes", &Backup::bytes),
      core::field("path", &Backup::path),
      core::field("method", &Backup::method),
  };
  return table;
}

const core::Fields<BackupEntry>& entryFields() {
  using core::Presence;
  static const core::Fields<BackupEntry> table{
      core::field("path", &BackupEntry::path),
      core::field("directory", &BackupEntry::directory, Presence::omitEmpty),
      core::field("size", &BackupEntry::size, Presence::omitEmpty),
      core::field("sha256", &BackupEntry::sha256, Presence::omitEmpty),
  };
  return table;
}

// The inventory is null when empty. It is read after mysqlDataLayout, so a
// layout of the wrong type is refused before the rows are looked at.
core::Fields<BackupManifest>::Field filesField() {
  return {"files",
          [](const BackupManifest& m, core::Json& out) {
            core::Json& rows = core::addMember(out, "files");
            if (m.files.empty()) return;
            rows = core::Json::array();
            rows.get_ref<core::Json::array_t&>().reserve(m.files.size());
            for (const auto& e : m.files) entryFields().write(e, core::appendItem(rows));
          },
          [](const core::Json& in, BackupManifest& m) -> Status {
            if (auto st = core::readMember(in, "mysqlDataLayout", m.mysqlDataLayout); !st) return st;
            const core::Json* rows = core::presentMember(in, "files");
            if (!rows) return {};
            if (!rows->is_array()) return std::unexpected(core::memberTypeError("files", "an array", *rows));
            m.files.reserve(std::min(rows->size(), kMaxInventoryRows + 1));
            for (const auto& row : *rows) {
              auto e = entryFields().decode(row, "backup inventory row");
              if (!e) return std::unexpected(e.error());
              m.files.push_back(std::move(*e));
            }
            return {};
          }};
}

const core::Fields<BackupManifest>& manifestFields() {
  static const core::Fields<BackupManifest> table{
      core::recordField("backup", &BackupManifest::backup, backupFields(), "backup"),
      core::recordField("service", &BackupManifest::service, workspace::serviceFields(), "service"),
      core::field("credentialsSHA256", &BackupManifest::credentialsSHA256),
      filesField(),
      core::field("mysqlDataLayout", &BackupManifest::mysqlDataLayout, core::Presence::omitEmpty),
  };
  return table;
}

}  // namespace

core::Json toJson(const Backup& b) { return backupFields().encode(b); }
core::Json toJson(const BackupEntry& e) { return entryFields().encode(e); }

core::Json toJson(const BackupManifest& m) { return manifestFields().encode(m); }

Result<Backup> backupFromJson(const core::Json& value) {
  Backup b;
  b.schemaVersion = 0;  // a manifest without one is of no known version
  if (auto st = backupFields().readObject(value, "backup", b); !st) return std::unexpected(st.error());
  return b;
}

Result<BackupManifest> manifestFromJson(const core::Json& value) {
  BackupManifest m;
  m.backup.schemaVersion = 0;  // a manifest without a backup is of no known version
  if (auto st = manifestFields().readObject(value, "backup manifest", m); !st) return std::unexpected(st.error());
  return m;
}

}  // namespace vqx::control
