// Bringing offsite bundles back: listing a plan's objects, downloading one
// with a plan's secrets, and recovery with no plan at all. The bundle lands
// in a locked working directory beside the destination first; the
// destination appears only through Open's final rename.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/backupplan/plans.h"
#include "internal/backupplan/portable.h"
#include "internal/core/file_lock.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::backupplan {

namespace {

// Each prefix is cleaned up separately, so a download leaves the working directories of recoveries
// alone, and the other way round.
constexpr std::string_view kDownloadPrefix = ".vqx-download-";
constexpr std::string_view kRecoverPrefix = ".vqx-recover-";

// Download and open through a working directory named by prefix beside the
// destination; killed runs' unlocked leftovers there are removed first.
Status fetchAndOpen(const core::Context& ctx, const S3& s3, const RecoveryKey& key, const std::string& object,
                    const std::string& destination, std::string_view prefix) {
  // The working directory shares the destination's parent, which is also where the leftovers of
  // earlier runs with this prefix are looked for.
  std::string parent = core::dirName(destination);
  core::removeUnlockedLeftovers(parent, prefix, core::Leftover::directory);
  // The lock sets this directory apart from the leftovers that another run may remove. The object
  // must outlive the call to open, which still reads the bundle inside it.
  LockedDirectory work;
  if (auto s = work.create(parent, prefix); !s) return s;
  std::string bundle = work.path() + "/backup.vqxbak";
  if (auto s = s3.download(ctx, object, bundle); !s) return s;
  return open(ctx, bundle, destination, key);
}

}  // namespace

Result<std::vector<RemoteObject>> Store::remoteList(const core::Context& ctx, const std::string& name,
                                                    bool allNamespaces) const {
  auto st = read(name);
  if (!st) return std::unexpected(st.error());
  auto made = client(st->plan);
  if (!made) return std::unexpected(made.error());
  // An empty namespace stands for all of them. The pair from client holds the storage client first
  // and the recovery key second.
  return made->first.list(ctx, allNamespaces ? "" : st->plan.nameSpace);
}

std::string Store::downloadsDirectory() const {
  return root + "/" + std::string(kPlanDirectory) + "/" + std::string(kWorkDirectory) + "/.downloads";
}

Status Store::download(const core::Context& ctx, const std::string& name, const std::string& object,
                       const std::string& destination) const {
  auto st = read(name);
  if (!st) return std::unexpected(st.error());
  // The path is checked before client is called, so a bad destination fails without touching the
  // plan's secrets.
  if (!outside(destination, root)) return core::fail("choose a new portable recovery directory outside VQX_HOME");
  auto made = client(st->plan);
  if (!made) return std::unexpected(made.error());
  if (auto s = checkParents(destination); !s) return s;
  // The note of where this download works, removed once it is over.
  const std::string downloads = downloadsDirectory();
  // The outer directory comes first, as the inner one is created inside it.
  for (const auto& dir : {core::dirName(downloads), downloads})
    if (auto s = privateDirectory(dir); !s) return s;
  const std::string note = downloads + "/" + workspace::id() + ".json";
  core::Json where = core::Json::object();
  where["parent"] = core::dirName(destination);
  // The note has to be on disk before the working directory exists. If the process is killed after
  // this, removeDownloadLeftovers can still learn which parent to clean.
  if (auto s = workspace::atomic(note, where); !s) return s;
  // The result is kept instead of returned at once, so the note is unlinked after a failure as
  // well as after a success.
  auto fetched = fetchAndOpen(ctx, made->first, made->second, object, destination, kDownloadPrefix);
  ::unlink(note.c_str());
  return fetched;
}

// Goes through the notes that downloads left and cleans the parent each one names. A note that
// does not parse, has other keys or names a parent that outside refuses leads to no cleaning, but
// is still unlinked, so it is not met again.
void Store::removeDownloadLeftovers() const {
  const std::string downloads = downloadsDirectory();
  auto names = core::listDirectory(downloads);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string note = downloads + "/" + name;
    std::string parent;
    auto read = readJSON(note, [&](const core::Json& v) -> Status {
      if (auto s = onlyKeys(v, {"parent"}); !s) return s;
      if (!v.contains("parent") || !v["parent"].is_string()) return core::fail("no parent");
      parent = v["parent"].get<std::string>();
      return {};
    });
    // Only clean absolute paths outside the data root, as downloads take.
    if (read && outside(parent, root)) {
      core::removeUnlockedLeftovers(parent, kDownloadPrefix, core::Leftover::directory);
      // Open keeps its own working directory beside the destination, so a killed download can
      // leave one of each kind.
      core::removeUnlockedLeftovers(parent, kDecryptPrefix, core::Leftover::directory);
    }
    ::unlink(note.c_str());
  }
}

Status recover(const core::Context& ctx, const std::string& dataRoot, const std::string& credentialsFile,
               const std::string& keyFile, const Destination& destination, const std::string& object,
               const std::string& target, const ClientMaker& makeClient) {
  // All paths are judged before a file is read. The two secret files are compared as text, so this
  // catches the same path given twice.
  if (!outside(credentialsFile, dataRoot) || !outside(keyFile, dataRoot) || !outside(target, dataRoot) ||
      credentialsFile == keyFile)
    return core::fail("recovery files must use separate absolute paths outside VQX_HOME");
  auto credentials = readCredentials(credentialsFile);
  if (!credentials) return std::unexpected(credentials.error());
  auto key = readKey(keyFile);
  if (!key) return std::unexpected(key.error());
  auto s3 = makeClient(destination, *credentials);
  if (!s3) return std::unexpected(s3.error());
  if (auto s = checkParents(target); !s) return s;
  struct stat st {};
  // Checked before the download starts. lstat does not follow links, so a dangling symlink counts
  // as existing, and any error other than ENOENT is refused with the same message.
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return core::fail("recovery destination already exists");
  // No note is written here; what a killed recovery leaves is removed by the next one into the
  // same parent.
  return fetchAndOpen(ctx, *s3, *key, object, target, kRecoverPrefix);
}

}  // namespace vqx::backupplan
