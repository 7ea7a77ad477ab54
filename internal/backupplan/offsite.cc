// Bringing offsite bundles back: listing a plan's objects, downloading one
// with a plan's secrets, and recovery with no plan at all. The bundle lands
// in a locked working directory beside the destination first; the
// destination appears only through Open's final rename.
#include <sys/stat.h>

#include <cerrno>

#include "internal/backupplan/plans.h"
#include "internal/backupplan/portable.h"
#include "internal/core/file_lock.h"
#include "internal/core/text.h"

namespace vqx::backupplan {

namespace {

constexpr std::string_view kDownloadPrefix = ".vqx-download-";
constexpr std::string_view kRecoverPrefix = ".vqx-recover-";

// Download and open through a working directory named by prefix beside the
// destination; killed runs' unlocked leftovers there are removed first.
Status fetchAndOpen(const core::Context& ctx, const S3& s3, const RecoveryKey& key, const std::string& object,
                    const std::string& destination, std::string_view prefix) {
  std::string parent = core::dirName(destination);
  core::removeUnlockedLeftovers(parent, prefix, core::Leftover::directory);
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
  return made->first.list(ctx, allNamespaces ? "" : st->plan.nameSpace);
}

Status Store::download(const core::Context& ctx, const std::string& name, const std::string& object,
                       const std::string& destination) const {
  auto st = read(name);
  if (!st) return std::unexpected(st.error());
  if (!outside(destination, root)) return core::fail("choose a new portable recovery directory outside VQX_HOME");
  auto made = client(st->plan);
  if (!made) return std::unexpected(made.error());
  if (auto s = checkParents(destination); !s) return s;
  return fetchAndOpen(ctx, made->first, made->second, object, destination, kDownloadPrefix);
}

Status recover(const core::Context& ctx, const std::string& dataRoot, const std::string& credentialsFile,
               const std::string& keyFile, const Destination& destination, const std::string& object,
               const std::string& target, const ClientMaker& makeClient) {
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
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return core::fail("recovery destination already exists");
  return fetchAndOpen(ctx, *s3, *key, object, target, kRecoverPrefix);
}

}  // namespace vqx::backupplan
