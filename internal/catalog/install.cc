#include "internal/catalog/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/catalog/host.h"
#include "internal/catalog/native.h"
#include "internal/catalog/package_file.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"
#include "internal/core/allocation.h"
#include "internal/core/durable_tree.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::catalog {

namespace {

constexpr std::size_t kDownloadBuffer = 131'072;

// The stage directory of one installation or copy; removed with everything
// in it when it goes out of scope, whatever the outcome.
class Stage {
 public:
  static Result<Stage> create(const std::string& packagesDir) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string path = packagesDir + "/" + std::string(kStagePrefix) + core::randomHex(8);
      auto made = core::makePrivateDirectory(path);
      if (made) return Stage(path);
      if (!made.error().is(EEXIST)) return std::unexpected(made.error());
    }
    return core::fail("cannot create a unique stage directory");
  }
  Stage(Stage&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  Stage& operator=(Stage&&) = delete;
  ~Stage() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit Stage(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// lstat without following a link: true when something is there.
Result<bool> present(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(core::pathError("lstat", path, errno));
}

// How far the download has written the archive, for an extraction that
// reads it while it arrives.
class Arrival {
 public:
  // The download has created the file and written total bytes of it.
  void advance(std::int64_t total) {
    std::lock_guard g(mu_);
    started_ = true;
    total_ = total;
    changed_.notify_all();
  }
  // The download has returned, whatever its outcome: no byte follows.
  void finish() {
    std::lock_guard g(mu_);
    finished_ = true;
    changed_.notify_all();
  }
  // False when the download ended without creating the file.
  bool waitStarted() {
    std::unique_lock g(mu_);
    changed_.wait(g, [&] { return started_ || finished_; });
    return started_;
  }
  // Waits until more than have bytes are written or the download returned;
  // the bytes written by then.
  std::int64_t waitBeyond(std::int64_t have) {
    std::unique_lock g(mu_);
    changed_.wait(g, [&] { return total_ > have || finished_; });
    return total_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false, finished_ = false;
  std::int64_t total_ = 0;
};

// Calls Arrival::finish when it goes out of scope.
struct FinishArrival {
  Arrival& arrival;
  ~FinishArrival() { arrival.finish(); }
};

// The archive file as the download writes it: waits for bytes not written
// yet and ends where the download stopped. Whether the bytes were the signed
// ones is the download's verdict, which the installation waits for.
class ArrivingFile final : public ByteReader {
 public:
  ArrivingFile(int fd, Arrival& arrival) : fd_(fd), arrival_(arrival) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    std::int64_t there = arrival_.waitBeyond(offset_);
    if (there <= offset_) return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), there - offset_));
    for (;;) {
      ssize_t r = ::pread(fd_, buf, want, offset_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(core::sysError("read", errno));
      if (r == 0) return std::unexpected(Error{"archive shorter than downloaded", 0});
      offset_ += r;
      return static_cast<std::size_t>(r);
    }
  }

 private:
  int fd_;
  Arrival& arrival_;
  std::int64_t offset_ = 0;
};

// Downloads the archive into archive and extracts it into tree at the same
// time, the extraction reading what the download has written so far.
// Nothing extracted is used unless the download's size and digest checks
// pass: its error comes first, whatever the extraction ran into meanwhile.
Status downloadAndExtract(const Client& client, const core::Context& ctx, const std::string& archive,
                          const Progress& progress, const Package& package, core::DurableTree& tree,
                          WrittenFiles& written) {
  Arrival arrival;
  Status extracted;
  // With no thread to spare, one after the other.
  std::jthread extraction;
  (void)core::startThread(extraction, [&] {
    extracted = core::allocationGuarded([&]() -> Status {
      if (!arrival.waitStarted()) return core::fail("archive download did not start");
      auto fd = openRegular(archive);
      if (!fd) return std::unexpected(fd.error());
      ArrivingFile file(fd->get(), arrival);
      return extract(ctx, file, tree, package, &written);
    });
  });
  Status downloaded;
  {
    FinishArrival finishing{arrival};  // also when the download throws
    Progress tracking = [&](std::int64_t total, std::int64_t size) {
      arrival.advance(total);
      if (progress) progress(total, size);
    };
    downloaded = download(client, ctx, archive, tracking, package);
  }
  if (extraction.joinable()) {
    extraction.join();
  } else if (downloaded) {
    extracted = extract(ctx, archive, tree, package, &written);
  }
  if (!downloaded) return downloaded;
  return extracted;
}

}  // namespace

Status download(const Client& client, const core::Context& ctx, const std::string& dest, const Progress& progress,
                const Package& package) {
  auto stream = client.request(ctx, package.archive.path);
  if (!stream) return std::unexpected(stream.error());
  const std::int64_t size = package.archive.size;
  if (auto declared = stream->contentLength(); declared && *declared != static_cast<std::uint64_t>(size))
    return core::fail("download size differs from the signed package");
  auto fd = core::openFile(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (progress) progress(0, size);

  Sha256 sha;
  std::vector<char> buf(kDownloadBuffer);
  std::int64_t total = 0;
  Status result;
  for (;;) {
    if (ctx.done()) {
      result = std::unexpected(ctx.err());
      break;
    }
    // At most one byte beyond the signed size is ever asked for.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size + 1 - total));
    auto n = stream->read(buf.data(), want);
    if (!n) {
      result = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    if (total > size) {
      result = core::fail("download exceeds its signed size");
      break;
    }
    if (auto w = core::writeAll(fd->get(), std::string_view(buf.data(), *n)); !w) {
      result = w;
      break;
    }
    sha.update(buf.data(), *n);
    if (progress) progress(total, size);
  }
  std::string digest = sha.hex();
  if (!result) return result;
  // The archive is never flushed: it is read back at once and removed with
  // the stage, and what is published is the verified tree unpacked from it.
  if (total != size || digest != package.archive.sha256)
    return core::fail("download checksum or size verification failed");
  return {};
}

namespace {

Result<std::string> installUnguarded(const Client& client, const core::Context& ctx, const std::string& dataRoot,
                                     const Package& package, const Progress& progress) {
  if (ctx.done()) return std::unexpected(ctx.err());
  auto key = client.key();
  if (!key) return std::unexpected(key.error());
  // A package without its signed document fails verification like any
  // document that is not one.
  auto manifest = package.envelope ? verify(package.envelope, *key, client.now(), true)
                                   : verify(std::string(), *key, client.now(), true);
  if (!manifest) return std::unexpected(core::wrap("package lacks a valid fresh catalog", manifest.error()));
  bool listed = false;
  for (const auto& p : manifest->packages) {
    if (p.id == package.id && samePackage(p, package)) {
      listed = true;
      break;
    }
  }
  if (!listed) return core::fail("package metadata differs from its signed catalog");
  auto host = client.host();
  if (!host) return std::unexpected(host.error());
  if (auto s = compatible(package, *host); !s) return std::unexpected(s.error());

  auto packages = packageRoot(dataRoot);
  if (!packages) return std::unexpected(packages.error());
  auto held = catalog::lock(ctx, *packages + "/" + std::string(kLockPrefix) + package.id);
  if (!held) return std::unexpected(held.error());

  std::string target = *packages + "/" + package.id;
  auto exists = present(target);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto loaded = loadFromPackagesDir(client, *packages, package.id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!samePackage(loaded->package, package))
      return core::fail("existing immutable package identity contains different metadata");
    return target;
  }

  auto stage = Stage::create(*packages);
  if (!stage) return std::unexpected(stage.error());
  std::string archive = stage->path() + "/download.tar.gz";
  std::string payload = stage->path() + "/payload";
  if (auto s = core::makePrivateDirectory(payload); !s) return std::unexpected(s.error());
  auto tree = core::DurableTree::open(payload);
  if (!tree) return std::unexpected(tree.error());
  WrittenFiles written;
  if (auto s = downloadAndExtract(client, ctx, archive, progress, package, *tree, written); !s)
    return std::unexpected(s.error());
  // Every file's content was hashed as it was written; this walk checks the
  // tree as a whole and hashes only files that are no longer as written.
  if (auto s = verifyInventory(ctx, payload, false, package, nullptr, &written); !s)
    return std::unexpected(s.error());
  if (auto s = validateELFs(ctx, payload, package); !s) return std::unexpected(s.error());
  if (auto s = writeReceipt(payload, package); !s) return std::unexpected(s.error());
  // Everything at once, before the rename publishes it.
  if (auto s = tree->flush(); !s) return std::unexpected(core::wrap("persisting verified package", s.error()));
  if (ctx.done()) return std::unexpected(ctx.err());
  auto appeared = present(target);
  if (!appeared || *appeared) return core::fail("package destination appeared during installation");
  if (::rename(payload.c_str(), target.c_str()) != 0)
    return std::unexpected(Error{"rename " + payload + " " + target + ": " + core::errnoText(errno), errno});
  if (auto s = core::syncDirectory(*packages); !s)
    return std::unexpected(core::wrap("persisting installed package directory", s.error()));
  return target;
}

}  // namespace

Result<std::string> install(const Client& client, const core::Context& ctx, const std::string& dataRoot,
                            const Package& package, const Progress& progress) {
  return core::allocationGuarded([&] { return installUnguarded(client, ctx, dataRoot, package, progress); });
}

Status copyPackageFile(const core::Context& ctx, const std::string& source, const std::string& dest, const File& file) {
  auto in = openRegular(source);
  if (!in) return std::unexpected(in.error());
  auto out = core::openFile(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return std::unexpected(out.error());
  FdReader reader(in->get());
  ContextReader cr(ctx, reader);
  LimitReader lim(cr, static_cast<std::uint64_t>(file.size) + 1);
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  Status first = copyStream(lim, out->get(), buf, total);
  if (first && total != static_cast<std::uint64_t>(file.size))
    first = core::fail("source package size changed during copy");
  return finishNewFile(*out, dest, file.mode, std::move(first));
}

namespace {

Result<InstalledPackage> copyInstalledUnguarded(const Client& client, const core::Context& ctx,
                                                const std::string& sourceRoot, const std::string& destinationRoot,
                                                const std::string& id) {
  if (ctx.done()) return std::unexpected(ctx.err());
  auto source = loadInstalled(client, sourceRoot, id);
  if (!source) return std::unexpected(core::wrap("source package", source.error()));
  auto packages = packageRoot(destinationRoot);
  if (!packages) return std::unexpected(packages.error());
  auto held = catalog::lock(ctx, *packages + "/" + std::string(kLockPrefix) + id);
  if (!held) return std::unexpected(held.error());

  std::string target = *packages + "/" + id;
  auto exists = present(target);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto loaded = loadFromPackagesDir(client, *packages, id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!samePackage(loaded->package, source->package))
      return core::fail("destination package identity contains different signed metadata");
    return loaded;
  }

  auto stage = Stage::create(*packages);
  if (!stage) return std::unexpected(stage.error());
  std::string payload = stage->path() + "/payload";
  if (auto s = core::makePrivateDirectory(payload); !s) return std::unexpected(s.error());
  auto tree = core::DurableTree::open(payload);
  if (!tree) return std::unexpected(tree.error());
  const Package& pkg = source->package;
  for (const auto& f : pkg.files) {
    if (ctx.done()) return std::unexpected(ctx.err());
    if (auto s = tree->makeParents(f.path); !s) return std::unexpected(s.error());
    std::string at = payload + "/" + f.path;
    if (f.isLink()) {
      for (;;) {
        if (::symlink(f.target.c_str(), at.c_str()) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(Error{"symlink " + f.target + " " + at + ": " + core::errnoText(errno), errno});
      }
      continue;
    }
    if (auto s = copyPackageFile(ctx, source->dir + "/" + f.path, at, f); !s) return std::unexpected(s.error());
  }
  if (auto s = writeReceipt(payload, pkg); !s) return std::unexpected(s.error());
  if (auto s = verifyInventory(ctx, payload, true, pkg); !s) return std::unexpected(s.error());
  if (auto s = validateELFs(ctx, payload, pkg); !s) return std::unexpected(s.error());
  if (auto s = tree->flush(); !s) return std::unexpected(s.error());
  if (ctx.done()) return std::unexpected(ctx.err());
  auto appeared = present(target);
  if (!appeared || *appeared) return core::fail("package destination appeared during copy");
  if (::rename(payload.c_str(), target.c_str()) != 0)
    return std::unexpected(Error{"rename " + payload + " " + target + ": " + core::errnoText(errno), errno});
  if (auto s = core::syncDirectory(*packages); !s) return std::unexpected(s.error());
  return InstalledPackage{pkg, target};
}

}  // namespace

Result<InstalledPackage> copyInstalled(const Client& client, const core::Context& ctx, const std::string& sourceRoot,
                                       const std::string& destinationRoot, const std::string& id) {
  return core::allocationGuarded([&] { return copyInstalledUnguarded(client, ctx, sourceRoot, destinationRoot, id); });
}

}  // namespace vqx::catalog
