#include "internal/catalog/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/catalog/package_file.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"
#include "internal/core/allocation.h"
#include "internal/core/cores.h"
#include "internal/core/durable_tree.h"
#include "internal/core/file_identity.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::catalog {

namespace {

const core::PrivateRule kPackageDirectory{
    .wrongKind = "VQX's package directory is not a real directory",
    .notOwned = "VQX's package directory belongs to another account",
    .badMode = "VQX's package directory must be private (permissions 0700); its permissions were not changed",
};

const core::PrivateRule kPackageLock{.exactMode = 0600, .wrongKind = "invalid package lock"};

const core::PrivateRule kReceiptEntry{
    .exactMode = 0600, .maxSize = kMaxReceiptBytes, .wrongKind = "invalid installed receipt"};

// Every ancestor directory of every inventory path.
std::unordered_set<std::string> declaredDirectories(const Package& package) {
  std::unordered_set<std::string> dirs;
  for (const auto& f : package.files) {
    std::string_view p = f.path;
    for (auto slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
      p = p.substr(0, slash);
      if (!dirs.insert(std::string(p)).second) break;
    }
  }
  return dirs;
}

std::unordered_map<std::string_view, const File*> inventoryTable(const Package& package) {
  std::unordered_map<std::string_view, const File*> table;
  table.reserve(package.files.size());
  for (const auto& f : package.files) table.emplace(f.path, &f);
  return table;
}

// Hashes up to limit bytes of fd through the context, reading into buf;
// head (may be null) receives the first kClassifyBytes of them.
Result<std::pair<std::uint64_t, std::string>> hashFd(const core::Context& ctx, int fd, std::uint64_t limit,
                                                     std::span<char> buf, std::string* head = nullptr) {
  FdReader file(fd);
  ContextReader cr(ctx, file);
  LimitReader lim(cr, limit);
  Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    auto n = lim.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    if (head && head->size() < kClassifyBytes)
      head->append(buf.data(), std::min(*n, kClassifyBytes - head->size()));
    total += *n;
  }
  return std::pair{total, sha.hex()};
}

}  // namespace

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return core::cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(core::sysError("getwd", errno));
  return core::joinPath(buf, path);
}

bool samePackage(const Package& a, const Package& b) { return toJson(a) == toJson(b); }

Status checkPrivateDirectory(const std::string& path) { return core::checkPrivateDirectory(path, kPackageDirectory); }

Status privateDirectory(const std::string& path) {
  std::string clean = core::cleanPath(path);
  if (clean == "/") return core::fail("the filesystem root cannot be a VQX package store");
  return core::ensurePrivateDirectory(clean, kPackageDirectory);
}

Result<std::string> packageRoot(const std::string& dataRoot) {
  auto root = absolutePath(dataRoot);
  if (!root) return std::unexpected(root.error());
  if (auto s = privateDirectory(*root); !s) return std::unexpected(s.error());
  std::string packages = core::joinPath(*root, "packages");
  if (auto s = privateDirectory(packages); !s) return std::unexpected(s.error());
  return packages;
}

Result<core::FileLock> lock(const core::Context& ctx, const std::string& path) {
  auto fd = core::openPrivateFile(path, O_RDWR | O_CREAT, kPackageLock);
  if (!fd) return std::unexpected(fd.error());
  return core::waitLock(ctx, std::move(*fd), path);
}

// ---- extraction --------------------------------------------------------------

namespace {

bool hasReservedPAX(const TarEntry& e) {
  for (const auto& [k, v] : e.pax)
    if (core::hasPrefix(k, "GNU.sparse") || core::hasPrefix(k, "SCHILY.xattr")) return true;
  return false;
}

// Files from this size on are handed to the disk as soon as written.
constexpr std::uint64_t kWriteBehindBytes = 1 << 20;

// Streams the current entry into a new file and a hash at once.
Status writeEntry(const core::Context& ctx, TarReader& tar, const core::DurableTree& tree, const std::string& path,
                  const File& f, std::vector<char>& buf, WrittenFiles* written) {
  auto fd = core::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  ContextReader cr(ctx, tar);
  Sha256 sha;
  std::uint64_t total = 0;
  Status copied = copyStream(cr, fd->get(), buf, total, &sha);
  if (copied && total >= kWriteBehindBytes) tree.written(fd->get());
  core::FileIdentity identity;
  if (auto s = finishNewFile(*fd, path, f.mode, std::move(copied), written ? &identity : nullptr); !s) return s;
  if (total != static_cast<std::uint64_t>(f.size) || sha.hex() != f.sha256)
    return core::fail("extracted file differs from the signed inventory");
  if (written) written->insert_or_assign(f.path, identity);
  return {};
}

}  // namespace

Status extract(const core::Context& ctx, const std::string& archive, const std::string& payload,
               const Package& package) {
  auto tree = core::DurableTree::open(payload);
  if (!tree) return std::unexpected(tree.error());
  if (auto s = extract(ctx, archive, *tree, package); !s) return s;
  return tree->flush();
}

Status extract(const core::Context& ctx, const std::string& archive, core::DurableTree& tree,
               const Package& package, WrittenFiles* written) {
  auto fd = openRegular(archive);
  if (!fd) return std::unexpected(fd.error());
  FdReader file(fd->get());
  return extract(ctx, file, tree, package, written);
}

Status extract(const core::Context& ctx, ByteReader& source, core::DurableTree& tree, const Package& package,
               WrittenFiles* written) {
  const std::string& payload = tree.top();
  ContextReader cfile(ctx, source);
  GzipReader gz(cfile);
  // Inflating is the slowest part of an extraction: it runs ahead on a
  // thread of its own while this one hashes and writes what it produced.
  ReadAhead inflated(gz);
  TarReader tar(inflated);

  auto table = inventoryTable(package);
  auto dirs = declaredDirectories(package);
  std::unordered_set<std::string> seenDirs, seen;
  std::uint64_t expanded = 0;
  std::vector<char> buf(256 << 10);  // large, yet hashed and written while in cache

  for (;;) {
    if (ctx.done()) return std::unexpected(ctx.err());
    auto next = tar.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    TarEntry& e = **next;
    std::string name = e.name;
    if (e.type == '5' && !name.empty() && name.back() == '/') name.pop_back();
    if (!safePath(name)) return core::fail("archive contains an unsafe path");
    if (hasReservedPAX(e)) return core::fail("sparse files and extended attributes are not allowed");
    if (e.type == '5') {
      if (!dirs.count(name) || !seenDirs.insert(name).second)
        return core::fail("archive contains an undeclared or repeated directory");
      if (auto s = tree.ensureDirectory(name); !s) return s;
      continue;
    }
    auto it = table.find(name);
    if (it == table.end() || !seen.insert(name).second)
      return core::fail("archive contains an undeclared or duplicate file");
    const File& f = *it->second;
    if (f.isLink()) {
      if (e.type != '2' || e.linkName != f.target || e.size != 0)
        return core::fail("archive symbolic link differs from the signed inventory");
      continue;
    }
    if (e.type != '0' && e.type != '\0')
      return core::fail("archive contains a hard link or unsupported file type");
    if (e.size != f.size || e.mode != static_cast<std::int64_t>(f.mode))
      return core::fail("archive size or mode differs from the signed inventory");
    expanded += static_cast<std::uint64_t>(e.size);
    if (expanded > kMaxExpandedBytes) return core::fail("archive exceeds expanded size limit");
    if (auto s = tree.makeParents(name); !s) return s;
    if (auto s = writeEntry(ctx, tar, tree, payload + "/" + name, f, buf, written); !s) return s;
  }

  if (seen.size() != package.files.size()) return core::fail("archive is missing signed inventory files");

  // What follows the end-of-archive blocks: zero padding and the gzip
  // trailer(s), within a small allowance.
  LimitReader rest(inflated, kMaxTrailingPadding + 1);
  std::uint64_t total = 0;
  bool nonZero = false;
  for (;;) {
    auto n = rest.read(buf.data(), buf.size());
    if (!n) return core::fail("archive has excessive padding or an invalid gzip trailer");
    if (*n == 0) break;
    total += *n;
    nonZero = nonZero || std::any_of(buf.data(), buf.data() + *n, [](char c) { return c != 0; });
  }
  if (total > kMaxTrailingPadding)
    return core::fail("archive has excessive padding or an invalid gzip trailer");
  if (nonZero) return core::fail("archive contains trailing non-padding data");

  // Links last, so no entry was ever written through one.
  for (const auto& f : package.files) {
    if (!f.isLink()) continue;
    if (auto s = tree.makeParents(f.path); !s) return s;
    std::string at = payload + "/" + f.path;
    for (;;) {
      if (::symlink(f.target.c_str(), at.c_str()) == 0) break;
      if (errno == EINTR) continue;
      return std::unexpected(Error{"symlink " + f.target + " " + at + ": " + core::errnoText(errno), errno});
    }
  }
  return {};
}

// ---- inventory verification -----------------------------------------------

namespace {

// One regular file whose content is checked off the walk's thread.
struct HashJob {
  std::size_t order = 0;  // position in the walk
  std::string path;
  const File* file = nullptr;
};

struct WalkState {
  const core::Context& ctx;
  const std::string& top;
  bool receiptAllowed;
  std::unordered_map<std::string_view, const File*> table;
  std::unordered_set<std::string> dirs;
  uid_t owner;  // the effective user, asked once for the whole tree
  core::PrivateRule directory;  // kPackageDirectory for that owner
  std::size_t seen = 0;
  std::size_t order = 0;
  std::vector<HashJob> jobs;
};

Status checkReceiptEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return core::fail(std::string(kReceiptEntry.wrongKind));
  return core::checkPrivateFile(st, kReceiptEntry);
}

Status checkFileContent(const core::Context& ctx, const HashJob& job, uid_t owner, std::span<char> buf,
                        EarlyHashes* early, const WrittenFiles* written, std::optional<std::string>* head = nullptr) {
  struct stat st;
  auto fd = openRegular(job.path, &st, owner);
  if (!fd) return std::unexpected(fd.error());
  if (st.st_size != job.file->size || (st.st_mode & 0777) != job.file->mode || (st.st_mode & 07000) != 0)
    return core::fail("installed file size or permissions changed");
  if (written) {
    auto it = written->find(job.file->path);
    if (it != written->end() && it->second == core::FileIdentity::of(st)) return {};
  }
  if (early) {
    if (auto digest = early->take(job.file->path, st)) {
      if (*digest != job.file->sha256) return core::fail("installed package checksum verification failed");
      return {};
    }
  }
  std::string first;
  auto h = hashFd(ctx, fd->get(), static_cast<std::uint64_t>(job.file->size) + 1, buf, head ? &first : nullptr);
  if (!h) return std::unexpected(h.error());
  if (h->first != static_cast<std::uint64_t>(job.file->size) || h->second != job.file->sha256)
    return core::fail("installed package checksum verification failed");
  if (head) *head = std::move(first);
  return {};
}

// Walks dir (relative rel below the top) in lexical order. Structural
// problems end the walk; regular files become hash jobs.
Status walk(WalkState& w, const std::string& dir, const std::string& rel) {
  auto names = core::listDirectory(dir);
  if (!names) return std::unexpected(names.error());

  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(core::pathError("lstat", path, errno));
    if (w.ctx.done()) return std::unexpected(w.ctx.err());
    ++w.order;
    if (w.receiptAllowed && relPath == kReceiptName) {
      if (auto s = checkReceiptEntry(path); !s) return s;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!w.dirs.count(relPath)) return core::fail("installed package has an undeclared directory");
      if (auto s = core::checkPrivateDirectory(st, w.directory); !s) return s;
      if (auto s = walk(w, path, relPath); !s) return s;
      continue;
    }
    auto it = w.table.find(relPath);
    if (it == w.table.end()) return core::fail("installed package contains an undeclared file");
    ++w.seen;
    const File& f = *it->second;
    if (f.isLink()) {
      if (!S_ISLNK(st.st_mode)) return core::fail("installed symbolic link was replaced");
      if (st.st_uid != w.owner || st.st_nlink != 1)
        return core::fail("invalid installed symbolic link ownership");
      std::string target(4096, '\0');
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size() ||
          std::string_view(target.data(), static_cast<std::size_t>(n)) != f.target)
        return core::fail("installed symbolic link target changed");
      continue;
    }
    if (!S_ISREG(st.st_mode)) return core::fail("installed file is not a regular file");
    w.jobs.push_back(HashJob{w.order, path, &f});
  }
  return {};
}

}  // namespace

Status verifyInventory(const core::Context& ctx, const std::string& dir, bool receiptAllowed,
                       const Package& package, EarlyHashes* early, const WrittenFiles* written,
                       unsigned threads, FileHeads* heads) {
  // From here on the early hashes are only consulted, never extended.
  if (early) early->close();
  if (auto s = checkPrivateDirectory(dir); !s) return s;

  // The contents are checked on every core while the tree is walked: each
  // regular inventory file, largest first, is opened and hashed by its
  // inventory path at once. Only the results of files the walk then finds
  // where they belong count, in walk order, so the outcome is the one a walk
  // checking file by file would give.
  const std::size_t count = package.files.size();
  std::vector<std::size_t> schedule;
  schedule.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (!package.files[i].isLink()) schedule.push_back(i);
  const bool inline_ = threads == 1;
  // In parallel the largest first, so no big file is left to the end; on
  // the caller's thread alone the smallest first, so the big files, whose
  // early digests it may wait for, come last.
  std::stable_sort(schedule.begin(), schedule.end(), [&](std::size_t a, std::size_t b) {
    return inline_ ? package.files[a].size < package.files[b].size : package.files[a].size > package.files[b].size;
  });
  std::vector<std::optional<Error>> outcome(count);
  if (heads) heads->assign(count, std::nullopt);
  // Set once the walk is over: files it did not reach need no hashing.
  std::unique_ptr<std::atomic<bool>[]> reached(new std::atomic<bool>[count]);
  for (std::size_t i = 0; i < count; ++i) reached[i].store(false, std::memory_order_relaxed);
  std::atomic<bool> walkDone{false};
  std::atomic<std::size_t> next{0};
  // Read in large pieces that are still hashed while in cache.
  constexpr std::size_t kBuffer = 256 << 10;
  if (threads == 0) threads = core::idleCores();
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(1, schedule.size()))));
  // One per thread, left uninitialised, and taken here on the calling
  // thread: they come from its heap, which is kept in huge pages, where a
  // thread's own arena would fault each fresh page in on its own.
  std::vector<std::unique_ptr<char[]>> buffers(threads);
  for (auto& b : buffers) b.reset(new char[kBuffer]);
  std::atomic<unsigned> nextBuffer{0};
  const uid_t owner = ::geteuid();
  auto worker = [&] {
    char* buf = buffers[nextBuffer.fetch_add(1)].get();
    for (;;) {
      std::size_t k = next.fetch_add(1);
      if (k >= schedule.size()) return;
      std::size_t i = schedule[k];
      if (walkDone.load() && !reached[i].load()) continue;
      auto s = core::allocationGuarded([&] {
        HashJob job{0, dir + "/" + package.files[i].path, &package.files[i]};
        return checkFileContent(ctx, job, owner, std::span<char>(buf, kBuffer), early, written,
                                heads ? &(*heads)[i] : nullptr);
      });
      if (!s) outcome[i] = std::move(s.error());
    }
  };
  core::PrivateRule directory = kPackageDirectory;
  directory.owner = owner;
  WalkState w{ctx, dir, receiptAllowed, inventoryTable(package), declaredDirectories(package), owner, directory};
  w.jobs.reserve(count);
  Status structural;
  auto walkAll = [&] {
    structural = walk(w, dir, "");
    for (const auto& job : w.jobs) reached[static_cast<std::size_t>(job.file - package.files.data())].store(true);
    walkDone.store(true);
  };
  // As many as the system will make; with none, the caller does it all.
  std::vector<std::jthread> pool;
  if (!inline_) pool = core::startThreads(threads, worker);
  walkAll();
  if (pool.empty()) worker();
  pool.clear();  // joins
  for (const auto& job : w.jobs)
    if (auto& e = outcome[static_cast<std::size_t>(job.file - package.files.data())]) return std::unexpected(*e);
  if (!structural) return structural;
  if (w.seen != count) return core::fail("installed package is missing files");
  return {};
}

// ---- early hashes -------------------------------------------------------------

using Identity = core::FileIdentity;

struct EarlyHashes::Impl {
  enum State : int { waiting, hashing, done, refused };
  struct Slot {
    std::string rel;
    off_t size = 0;
    std::atomic<int> state{waiting};
    bool usable = false;  // written before state becomes done
    Identity identity;
    std::string digest;
  };

  std::string dir;
  std::mutex mu;
  std::condition_variable cv;
  bool walked = false;   // no slot will be added any more
  bool closed = false;   // no hash will start any more
  std::atomic<bool> abandoned{false};
  std::deque<Slot> slots;  // in the order the walk found them
  std::unordered_map<std::string_view, Slot*> index;
  std::vector<Slot*> queued;  // found and not started yet
  std::size_t running = 0;  // threads still able to start a hash
  std::atomic<std::size_t> used{0};
  std::vector<std::unique_ptr<char[]>> buffers;  // one per hashing thread
  std::vector<std::jthread> threads;

  // Small files are left to the inventory check, which hashes them on every
  // core anyway; big ones are queued the moment the walk finds them.
  static constexpr off_t kMinBytes = 1 << 20;
  // Files from this size on are read on a second thread while hashed.
  static constexpr off_t kPipelinedBytes = 8 << 20;

  // A directory listed and not yet read: its path below the top and the
  // identity it was listed with.
  struct Pending {
    std::string rel;
    dev_t dev;
    ino_t ino;
    unsigned depth;  // directories above it below the top
  };
  unsigned maxDepth = 0;  // directories deeper than this are not listed

  // False once closed: the walk ends.
  bool add(std::string rel, off_t size) {
    std::lock_guard g(mu);
    if (closed) return false;
    Slot& s = slots.emplace_back();
    s.rel = std::move(rel);
    s.size = size;
    index.emplace(s.rel, &s);
    queued.push_back(&s);
    cv.notify_one();
    return true;
  }

  // One directory's entries: big regular files are queued at once, and
  // subdirectories are left for later with the identity they were listed
  // with. The descriptor stays the caller's. False once closed.
  bool collect(int dirfd, const std::string& rel, unsigned depth, std::deque<Pending>& later) {
    auto names = core::listDirectoryAt(dirfd, rel);
    if (!names) return true;
    for (const auto& n : *names) {
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth < maxDepth) later.push_back(Pending{std::move(r), st.st_dev, st.st_ino, depth + 1});
      } else if (S_ISREG(st.st_mode) && st.st_size >= kMinBytes && r != kReceiptName) {
        if (!add(std::move(r), st.st_size)) return false;
      }
    }
    return true;
  }

  // Breadth first: a package's big programs sit near its top (bin/, lib/),
  // its thousands of small files deep down, so the file whose hash bounds
  // the load is queued before the deep directories are listed. A directory
  // is opened by its path below the top and used only when it is the one
  // listed, so no link is followed into another tree.
  // Running out of memory only ends the walk or a hash early: whatever is
  // not hashed here the inventory check hashes itself.
  void walk() {
    try {
      int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (top >= 0) {
        core::UniqueFd root(top);
        std::deque<Pending> later;
        bool more = collect(root.get(), "", 0, later);
        while (more && !later.empty()) {
          Pending p = std::move(later.front());
          later.pop_front();
          int opened = ::openat(root.get(), p.rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (opened < 0) continue;
          core::UniqueFd sub(opened);
          struct stat st;
          if (::fstat(sub.get(), &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino) continue;
          more = collect(sub.get(), p.rel, p.depth, later);
        }
      }
    } catch (const std::bad_alloc&) {
    }
    std::lock_guard g(mu);
    walked = true;
    cv.notify_all();
  }

  // Bytes read and hashed from fd up to limit, or nullopt on a read error
  // or when abandoned.
  std::optional<std::uint64_t> plainHash(int fd, std::uint64_t limit, std::span<char> buf, Sha256& sha) {
    std::uint64_t total = 0;
    while (total < limit) {
      if (abandoned.load(std::memory_order_relaxed)) return std::nullopt;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - total));
      ssize_t n = ::read(fd, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      sha.update(buf.data(), static_cast<std::size_t>(n));
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  }

  // The same, with the copying out of the page cache done on a thread of
  // its own while this one hashes: for the largest file that copy would
  // otherwise add a sixth to the hash that bounds the load. The buffer is
  // a ring of chunks; a chunk is refilled only after it was hashed. With no
  // thread to spare the file is hashed as plainHash does.
  std::optional<std::uint64_t> pipelinedHash(int fd, std::uint64_t limit, std::span<char> buf, Sha256& sha) {
    constexpr std::size_t kChunks = 4;
    const std::size_t chunk = buf.size() / kChunks;
    std::mutex m;
    std::condition_variable changed;
    std::size_t lengths[kChunks] = {};
    std::uint64_t produced = 0, consumed = 0;  // chunks
    bool ended = false, failed = false, stop = false;
    std::jthread reader;
    auto readAhead = [&] {
      std::uint64_t total = 0;
      for (std::uint64_t k = 0;; ++k) {
        {
          std::unique_lock g(m);
          changed.wait(g, [&] { return stop || k - consumed < kChunks; });
          if (stop) return;
        }
        char* at = buf.data() + (k % kChunks) * chunk;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - total));
        ssize_t n;
        do {
          n = abandoned.load(std::memory_order_relaxed) ? -1 : ::read(fd, at, want);
        } while (n < 0 && errno == EINTR && !abandoned.load(std::memory_order_relaxed));
        std::lock_guard g(m);
        if (n <= 0) {
          (n == 0 ? ended : failed) = true;
        } else {
          lengths[k % kChunks] = static_cast<std::size_t>(n);
          total += static_cast<std::uint64_t>(n);
          ++produced;
          if (total >= limit) ended = true;
        }
        changed.notify_all();
        if (ended || failed) return;
      }
    };
    if (!core::startThread(reader, readAhead)) return plainHash(fd, limit, buf.first(buf.size() / 4), sha);
    std::uint64_t total = 0;
    for (std::uint64_t k = 0;; ++k) {
      std::size_t length;
      {
        std::unique_lock g(m);
        changed.wait(g, [&] { return produced > k || ended || failed; });
        if (failed) {
          stop = true;
          changed.notify_all();
          return std::nullopt;
        }
        if (produced <= k) break;  // ended
        length = lengths[k % kChunks];
      }
      sha.update(buf.data() + (k % kChunks) * chunk, length);
      total += length;
      std::lock_guard g(m);
      ++consumed;
      changed.notify_all();
    }
    return total;
  }

  void hash(Slot& slot, std::span<char> buf) {
    std::string path = dir + "/" + slot.rel;
    const struct timespec began = core::fileClockNow();
    auto fd = core::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat before, after;
    if (!fd || ::fstat(fd->get(), &before) != 0 || !S_ISREG(before.st_mode) || !core::settledBefore(before, began))
      return;
    Sha256 sha;
    const auto limit = static_cast<std::uint64_t>(before.st_size) + 1;
    std::optional<std::uint64_t> total;
    // Read alone, a piece of a quarter of the buffer keeps to pages already
    // touched: filling the whole of a fresh buffer once costs more than the
    // extra reads.
    if (before.st_size >= kPipelinedBytes) {
      total = pipelinedHash(fd->get(), limit, buf, sha);
    } else {
      total = plainHash(fd->get(), limit, buf.first(buf.size() / 4), sha);
    }
    if (!total || *total != static_cast<std::uint64_t>(before.st_size) || ::fstat(fd->get(), &after) != 0 ||
        !(Identity::of(before) == Identity::of(after)))
      return;
    slot.identity = Identity::of(before);
    slot.digest = sha.hex();
    slot.usable = true;
  }

  static constexpr std::size_t kBuffer = 1 << 20;

  // buf is the thread's own buffer, taken by the constructor when it could.
  void work(std::unique_ptr<char[]>& buf) {
    // A process's first digest sets up the crypto library, a few
    // milliseconds of locked work. Taken here, while the walk lists the
    // first directories, it is done by the time the loading thread checks
    // the receipt's signature, instead of holding up that check and every
    // hashing thread behind it.
    { Sha256 first; }
    std::unique_lock g(mu);
    for (;;) {
      cv.wait(g, [&] { return closed || !queued.empty() || walked; });
      if (closed || queued.empty()) break;
      // The biggest file found so far first: its hash bounds the load.
      auto biggest = std::max_element(queued.begin(), queued.end(),
                                      [](const Slot* a, const Slot* b) { return a->size < b->size; });
      Slot& slot = **biggest;
      queued.erase(biggest);
      int expected = waiting;
      if (!slot.state.compare_exchange_strong(expected, hashing)) continue;
      g.unlock();
      try {
        if (!buf) buf.reset(new char[kBuffer]);  // left uninitialised
        hash(slot, std::span<char>(buf.get(), kBuffer));
      } catch (const std::bad_alloc&) {
        slot.usable = false;
      }
      g.lock();
      slot.state.store(done);
      cv.notify_all();
    }
    --running;
    cv.notify_all();
  }
};

EarlyHashes::EarlyHashes(std::string dir, unsigned threads, unsigned maxDepth) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->maxDepth = maxDepth;
  threads = std::max(1u, threads);
  impl_->running = threads;
  // The buffers are taken here, on the calling thread, from its heap, which
  // is kept in huge pages; a thread's own arena would fault each fresh page
  // in on its own. A buffer that cannot be had now is tried again by its
  // thread when needed.
  impl_->buffers.resize(threads);
  for (auto& b : impl_->buffers) {
    try {
      b.reset(new char[Impl::kBuffer]);
    } catch (const std::bad_alloc&) {
    }
  }
  // A thread the system will not make leaves its share to the inventory
  // check, which hashes on the calling thread whatever is not hashed here:
  // fewer hashing threads, or none at all when the walk cannot start (no
  // file would ever be found for them).
  impl_->threads.reserve(threads + 1);
  unsigned started = 0;
  for (; started < threads; ++started) {
    std::jthread t;
    if (!core::startThread(t, [this, started] { impl_->work(impl_->buffers[started]); })) break;
    impl_->threads.push_back(std::move(t));
  }
  // The walk has a thread of its own, so every hashing thread is free to
  // start on the biggest file the moment it is found.
  std::jthread walker;
  if (started == threads && core::startThread(walker, [this] { impl_->walk(); })) {
    impl_->threads.push_back(std::move(walker));
    return;
  }
  std::lock_guard g(impl_->mu);
  impl_->running -= threads - started;
  // Without its walk nothing will be queued: the hashing threads end.
  impl_->walked = true;
  impl_->cv.notify_all();
}

EarlyHashes::~EarlyHashes() {
  impl_->abandoned.store(true);
  close();
  impl_->threads.clear();  // joins
}

void EarlyHashes::close() {
  std::lock_guard g(impl_->mu);
  impl_->closed = true;
  impl_->cv.notify_all();
}

void EarlyHashes::settle() {
  std::unique_lock g(impl_->mu);
  impl_->cv.wait(g, [&] { return impl_->running == 0; });
}

std::optional<std::string> EarlyHashes::take(std::string_view relPath, const struct stat& st) {
  Impl& m = *impl_;
  std::unique_lock g(m.mu);
  // Once closed no slot is added: a path without one is not hashed here.
  if (!m.closed) return std::nullopt;
  auto it = m.index.find(relPath);
  if (it == m.index.end()) return std::nullopt;
  Impl::Slot& slot = *it->second;
  int expected = Impl::waiting;
  if (slot.state.compare_exchange_strong(expected, Impl::refused)) return std::nullopt;
  m.cv.wait(g, [&] { return slot.state.load() != Impl::hashing; });
  if (slot.state.load() != Impl::done || !slot.usable || !(slot.identity == Identity::of(st))) return std::nullopt;
  m.used.fetch_add(1);
  return slot.digest;
}

std::size_t EarlyHashes::used() const { return impl_->used.load(); }

Status writeReceipt(const std::string& dir, const Package& package) {
  core::Json receipt = core::Json::object();
  receipt["schemaVersion"] = 1;
  receipt["packageID"] = package.id;
  receipt["envelope"] = package.envelope ? core::base64Encode(*package.envelope) : std::string();
  std::string text = core::dumpCompact(receipt);
  std::string path = dir + "/" + std::string(kReceiptName);
  auto fd = core::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Loading requires exactly 0600, whatever the umask took away at creation.
  return finishNewFile(*fd, path, 0600, core::writeAll(fd->get(), text));
}

}  // namespace vqx::catalog
