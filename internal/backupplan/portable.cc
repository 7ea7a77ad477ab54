/*
 * Packs a private backup directory into one encrypted bundle file and restores it again. Sealing
 * walks the source tree into a tar stream, encrypts that and writes the bundle while hashing the
 * written bytes, with pipes joining the stages. Opening runs decryption and extraction through the
 * same kind of pipe into a locked working directory beside the destination, and one rename
 * publishes the result after both sides have succeeded. Both directions apply the same name and
 * link rules and the same entry and size limits, so an archive is checked again on the way out,
 * whatever was checked on the way in.
 */
#include "internal/backupplan/portable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/backupplan/pipe.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/tar_writer.h"
#include "internal/core/durable_tree.h"
#include "internal/core/file_lock.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::backupplan {

namespace {

// Code 0 stands for no errno, because a source that changes under the reader is not a failed
// system call.
Error changed() { return Error{"portable backup changed while reading", 0}; }

using Visit = std::function<Status(const std::string& rel, const std::string& full, const struct stat& st)>;

// Depth-first, names in byte order, a directory before its contents, links
// not followed; root is visited first with the relative name "".
Status walkTree(const std::string& full, const std::string& rel, const Visit& visit) {
  auto st = core::lstatPath(full);
  if (!st) return std::unexpected(st.error());
  if (auto s = visit(rel, full, *st); !s) return s;
  if (!S_ISDIR(st->st_mode)) return {};
  // The entry was a directory at lstat time; with these flags the open fails if it has since been
  // replaced by a link or a file, so the walk does not leave the tree.
  auto fd = core::openFile(full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  auto names = core::listDirectoryAt(fd->get(), full);
  if (!names) return std::unexpected(names.error());
  // Closed before the recursion, so a deep tree does not hold one open descriptor for each level.
  fd->reset();
  for (const auto& n : *names)
    if (auto s = walkTree(full + "/" + n, rel.empty() ? n : rel + "/" + n, visit); !s) return s;
  return {};
}

// Rounds a timestamp half up to the whole seconds stored in the tar header: 10.5 s becomes 11, and
// 10.499999999 s stays 10.
std::int64_t roundedSeconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) + (t.tv_nsec >= 500'000'000 ? 1 : 0);
}

// Writes every byte to the bundle file and to a running SHA-256, and tells
// a follower how far the file is written.
class HashingFile final : public ByteWriter {
 public:
  // Neither the descriptor nor the path is owned: path_ is a reference, so the string must outlive
  // this object. In sealInto the copying thread alone calls write, and written() and hex() are
  // read after that thread has been joined, so the members need no lock.
  HashingFile(int fd, const std::string& path, GrowingFile* growing) : fd_(fd), path_(path), growing_(growing) {}
  Status write(const char* data, std::size_t n) override {
    sha_.update(data, n);
    auto s = core::writeAll(fd_, std::string_view(data, n));
    if (!s) return std::unexpected(core::wrap("write " + path_, s.error()));
    // Counted after the bytes are in the file, so a follower is not told of bytes it could not yet
    // read.
    written_ += static_cast<std::int64_t>(n);
    if (growing_) growing_->grew(written_);
    return {};
  }
  std::string hex() { return sha_.hex(); }
  std::int64_t written() const { return written_; }

 private:
  int fd_;
  const std::string& path_;
  GrowingFile* growing_;
  catalog::Sha256 sha_;
  std::int64_t written_ = 0;
};

// Remembers whether the source reported its end, so a tar entry cut short by
// the end of the stream can be told from a failing source.
class EndTracker final : public ByteReader {
 public:
  explicit EndTracker(ByteReader& in) : in_(in) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto r = in_.read(buf, n);
    // A read of zero bytes may return 0 anywhere in the stream, so only a request for at least one
    // byte counts as reaching the end.
    if (r && *r == 0 && n > 0) ended_ = true;
    return r;
  }
  bool ended() const { return ended_; }

 private:
  ByteReader& in_;
  bool ended_ = false;
};

// Runs producer and consumer joined by a pipe, one of them on a second
// thread; each side closes its end with its own error and both are joined
// before returning. The consumer's error wins.
Status throughPipe(const std::function<Status(ByteWriter&)>& producer,
                   const std::function<Status(ByteReader&)>& consumer, bool producerOnThread = true) {
  // The pipe and both results live on this stack frame and the lambdas refer to them, which is why
  // the worker must be joined before any return that follows a successful start.
  Pipe pipe;
  Status produced, consumed;
  auto produce = [&] {
    Pipe::Writer w(pipe);
    produced = producer(w);
    // Closing is what wakes the other side: without it a consumer would wait for more data after
    // the producer has ended, and a producer could stay blocked on a consumer that has failed.
    pipe.closeWrite(produced);
  };
  auto consume = [&] {
    Pipe::Reader r(pipe);
    consumed = consumer(r);
    pipe.closeRead(consumed);
  };
  std::thread worker;
  auto started = producerOnThread ? core::startThread(worker, produce) : core::startThread(worker, consume);
  // Neither side has run at this point, so the caller gets the start error alone. When this is the
  // inner pipe of a seal, the error becomes the outer consumer's result, and closing the outer
  // pipe with it stops the packing thread.
  if (!started) return started;
  if (producerOnThread) {
    consume();
  } else {
    produce();
  }
  worker.join();
  if (!consumed) return consumed;
  return produced;
}

// Copies a stream to the end into out.
Status copyAll(ByteReader& in, ByteWriter& out) {
  // Room for one full sealed frame: its 4-byte length, the largest payload and the tag. The buffer
  // is left uninitialized because the loop passes on just the bytes that were read.
  auto buf = std::make_unique_for_overwrite<char[]>(4 + kFrameSize + kTagSize);
  for (;;) {
    auto n = in.read(buf.get(), 4 + kFrameSize + kTagSize);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto s = out.write(buf.get(), *n); !s) return s;
  }
}

// Sums the file sizes plus 2048 bytes for each entry, the root included, and 4096 for the archive,
// as an allowance for headers and padding. A directory holding one file of 1000 bytes gives 4096 +
// 2048 + 2048 + 1000 = 9192. The limit is compared by subtraction, so the sum cannot overflow on a
// huge file size.
Status estimate(const std::string& source, std::int64_t& total) {
  total = 4096;
  return walkTree(source, "", [&](const std::string&, const std::string&, const struct stat& st) -> Status {
    total += 2048;
    if (S_ISREG(st.st_mode)) {
      if (st.st_size < 0 || st.st_size > kArchiveLimit - total) return core::fail("backup exceeds supported archive size");
      total += st.st_size;
    }
    return {};
  });
}

// Copies one file whose header, with the size seen by the walk, is already in the tar stream. The
// content must therefore match that size exactly, and any sign that the file changed since the
// walk fails the whole pack.
Status copyFile(const core::Context& ctx, catalog::TarWriter& tar, const std::string& rel, const std::string& full,
                const struct stat& seen, const PackHook& hook) {
  if (hook) hook(rel);
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the walk;
  // the device and inode comparison below then refuses it.
  auto fd = core::openFile(full, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // Gone or replaced by a link since the walk saw it.
  if (!fd && (fd.error().is(ENOENT) || fd.error().is(ELOOP))) return std::unexpected(changed());
  if (!fd) return std::unexpected(fd.error());
  auto before = core::fstatFd(fd->get(), full);
  if (!before) return std::unexpected(before.error());
  if (before->st_dev != seen.st_dev || before->st_ino != seen.st_ino) return std::unexpected(changed());
  catalog::FdReader file(fd->get());
  catalog::ContextReader in(ctx, file);
  std::vector<char> buf(kFrameSize);
  std::uint64_t copied = 0, size = static_cast<std::uint64_t>(seen.st_size);
  for (;;) {
    auto n = in.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Tested before the write, so a file that has grown cannot push more bytes into its tar entry
    // than the header announced. The loop reads on to the end of the file for this reason; a file
    // that has shrunk is caught after it.
    if (copied + *n > size) return std::unexpected(changed());
    if (auto s = tar.write(buf.data(), *n); !s) return s;
    copied += *n;
  }
  // The size and modification time are compared with what the walk saw, not with the fstat at
  // opening, so a rewrite of the same length between the walk and the open is noticed too when it
  // moved the time.
  auto after = core::fstatFd(fd->get(), full);
  if (!after) return std::unexpected(after.error());
  if (copied != size || after->st_size != seen.st_size || after->st_mtim.tv_sec != seen.st_mtim.tv_sec ||
      after->st_mtim.tv_nsec != seen.st_mtim.tv_nsec)
    return std::unexpected(changed());
  return {};
}

// Writes one archive file of exactly size bytes. O_EXCL refuses a path that exists, and the file
// stays at 0600 until its content is complete, when it gets the archive's mode.
Status extractFile(const core::Context& ctx, catalog::TarReader& tar, const EndTracker& end, const std::string& path,
                   std::int64_t size, std::uint32_t mode) {
  auto fd = core::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  catalog::ContextReader in(ctx, tar);
  // The extra byte keeps the buffer non-empty for a file of size 0, for which the loop below does
  // not run at all.
  std::vector<char> buf(std::min<std::int64_t>(size, kFrameSize) + 1);
  std::int64_t copied = 0;
  while (copied < size) {
    auto n = in.read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(size - copied, buf.size())));
    if (!n) {
      // The tar reader reports an entry cut short as an error of its own; the tracker tells
      // whether the stream had simply ended. Otherwise the error is passed on unchanged, so a
      // cancelled run or a failed decryption keeps its cause.
      if (end.ended()) return core::fail("truncated archive file");
      return std::unexpected(n.error());
    }
    if (*n == 0) return core::fail("truncated archive file");
    if (auto s = core::writeAll(fd->get(), std::string_view(buf.data(), *n)); !s) return s;
    copied += static_cast<std::int64_t>(*n);
  }
  if (::fchmod(fd->get(), mode) != 0) return std::unexpected(core::pathError("chmod", path, errno));
  // Flushed with the whole tree before it is published.
  if (::close(fd->release()) != 0) return std::unexpected(core::pathError("close", path, errno));
  return {};
}

// The separator test keeps siblings out: with root "/data/b", "/data/b/c" is inside and "/data/bc"
// is not. Both paths must already be resolved.
bool inside(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && core::hasPrefix(path, root) && path[root.size()] == '/');
}

}  // namespace

// Accepts a relative name that is already in its cleaned form, so "a//b", "./a" and "a/../b" are
// refused, as are a trailing slash and names leading out of the tree. One spelling per path is
// what lets extract find duplicates by comparing strings.
bool archiveName(std::string_view name) {
  if (name.empty() || name == "." || name.size() > 4096) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name[0] == '/' || core::cleanPath(name) != name) return false;
  return name != ".." && !core::hasPrefix(name, "../");
}

// Judges the link as text, from the directory that holds it. For the name "a/b", the target "../c"
// joins to "c" and passes, while "../../c" joins to "../c" and is refused. Links met along the way
// are not followed here, so extract resolves the finished links once more.
bool safeLink(std::string_view name, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  if (target.find('\\') != std::string_view::npos || target.find('\0') != std::string_view::npos) return false;
  std::string joined = core::cleanPath(core::dirName(name) + "/" + std::string(target));
  return joined != ".." && !core::hasPrefix(joined, "../");
}

Status space(const std::string& path, std::int64_t need) {
  const auto refuse = [] { return core::fail("not enough disk space for backup recovery plus a 64 MiB reserve"); };
  if (need < 0) return refuse();
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::unexpected(core::pathError("statfs", path, errno));
  // Block count times block size can exceed 64 bits on a very large filesystem, and need plus the
  // reserve could overflow as well, so both sides are computed in 128 bits. f_bavail leaves out
  // the blocks reserved for the superuser.
  unsigned __int128 available = static_cast<unsigned __int128>(fs.f_bavail) * static_cast<unsigned long>(fs.f_bsize);
  if (available < static_cast<unsigned __int128>(need) + kSpaceReserve) return refuse();
  return {};
}

Status pack(const core::Context& ctx, ByteWriter& out, const std::string& source, const PackHook& hook) {
  BlockWriter blocks(out);
  catalog::TarWriter tar(blocks);
  std::size_t count = 0;
  std::int64_t total = 0;
  uid_t me = ::geteuid();
  // Nothing is written for the root itself, and names are relative to it. A refusal in the middle
  // of the walk leaves a partial tar stream in out, so the caller must discard the output on any
  // error.
  auto s = walkTree(source, "", [&](const std::string& rel, const std::string& full, const struct stat& st) -> Status {
    if (ctx.done()) return std::unexpected(ctx.err());
    if (rel.empty()) return {};
    if (++count > kEntryLimit) return core::fail("portable backup inventory is too large");
    if (!archiveName(rel)) return core::fail("invalid portable backup path");
    if (st.st_uid != me) return core::fail("portable backup contains a foreign-owned file");
    catalog::TarHeader h{.name = rel, .mode = static_cast<std::uint32_t>(st.st_mode & 07777), .mtime = roundedSeconds(st.st_mtim)};
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(core::pathError("readlink", full, errno));
      target.resize(static_cast<std::size_t>(n));
      if (!safeLink(rel, target)) return core::fail("portable backup contains an external symbolic link");
      h.type = '2';
      h.linkName = target;
      return tar.writeHeader(h);
    }
    if (S_ISDIR(st.st_mode)) {
      h.type = '5';
      return tar.writeHeader(h);
    }
    // Directories were handled above because their link count is normally more than one. For a
    // regular file, a second link means another name, possibly outside the source, through which
    // the content can be changed.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
      return core::fail("portable backup contains a special or hardlinked file");
    if (st.st_size < 0 || st.st_size > kArchiveLimit - total)
      return core::fail("backup exceeds the supported 5 TiB archive limit");
    total += st.st_size;
    h.size = st.st_size;
    if (auto w = tar.writeHeader(h); !w) return w;
    return copyFile(ctx, tar, rel, full, st, hook);
  });
  if (!s) return s;
  // The tar writer ends the archive through blocks, so it must be closed before the last buffered
  // bytes are flushed to out.
  if (auto c = tar.close(); !c) return c;
  return blocks.flush();
}

// Unpacks into target, which holds a partial tree after an error; open therefore extracts into a
// working directory. Files and directories are made as their entries arrive, links after the last
// entry, and the flush comes once everything has been accepted.
Status extract(const core::Context& ctx, ByteReader& input, const std::string& target, const ExtractHook& hook) {
  auto tree = core::DurableTree::open(target);
  if (!tree) return std::unexpected(tree.error());
  // Each directory once, whatever number of entries lie below it.
  auto directory = [&](const std::string& rel) -> Status {
    auto made = tree->ensureDirectory(rel);
    if (!made && made.error().is(ENOTDIR)) return core::fail("archive directory conflicts with a file");
    return made;
  };
  EndTracker in(input);
  catalog::TarReader tar(in);
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, std::string> links;
  std::int64_t total = 0;
  for (;;) {
    if (ctx.done()) return std::unexpected(ctx.err());
    auto next = tar.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const catalog::TarEntry& e = **next;
    std::string name = e.name;
    // Directory entries usually end in a slash; without this step archiveName would refuse them,
    // and "a" and "a/" would not count as the same path.
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (!archiveName(name) || names.size() >= kEntryLimit || !names.insert(name).second)
      return core::fail("invalid or duplicate archive path");
    std::vector<std::string> parents;
    // Goes from the nearest parent upwards: "a/b/c" gives "a/b", then "a". Links are not on disk
    // yet, so without this check a real directory would be made under the link's name and creating
    // the link would fail later.
    for (std::string d = core::dirName(name); d != "."; d = core::dirName(d)) {
      if (links.contains(d)) return core::fail("archive traverses a symbolic link");
      parents.push_back(d);
    }
    if (!parents.empty())
      if (auto s = directory(parents.front()); !s) return s;
    std::string path = target + "/" + name;
    switch (e.type) {
      case '0':
      case '\0': {
        // Only plain permission bits are accepted, readable by the owner and not writable by group
        // or others: 0640 passes, 0660 and 04755 do not.
        if (e.mode < 0 || e.mode >= 01000 || (e.mode & 022) != 0 || (e.mode & 0400) == 0)
          return core::fail("archive regular file has unsafe permissions");
        if (e.size < 0 || e.size > kArchiveLimit - total) return core::fail("archive exceeds the recovery size limit");
        // Asked again for each file, because earlier files and other writers have used up space in
        // the meantime.
        if (auto s = space(target, e.size); !s) return s;
        if (hook) hook(name);
        if (auto s = extractFile(ctx, tar, in, path, e.size, static_cast<std::uint32_t>(e.mode)); !s) return s;
        total += e.size;
        break;
      }
      case '5':
        if (auto s = directory(name); !s) return s;
        break;
      case '2':
        if (!safeLink(name, e.linkName)) return core::fail("archive contains an external symbolic link");
        links.emplace(name, e.linkName);
        break;
      default:
        return core::fail("archive contains a hardlink or unsupported entry");
    }
  }
  // Links are created after the last file is written, so no write in this function can pass
  // through a link from the archive.
  for (const auto& [name, linkTarget] : links) {
    std::string path = target + "/" + name;
    if (::symlink(linkTarget.c_str(), path.c_str()) != 0) return std::unexpected(core::pathError("symlink", path, errno));
  }
  if (!links.empty()) {
    // The target is resolved too, since its own path may contain links. This catches chains that
    // pass safeLink one by one: "a/b/p" pointing to "../.." is the root, and "q" pointing to
    // "a/b/p/.." reads as "a/b" but resolves above the root. A link without an existing target is
    // refused as well.
    char root[PATH_MAX];
    if (!::realpath(target.c_str(), root)) return std::unexpected(core::pathError("resolve", target, errno));
    for (const auto& [name, linkTarget] : links) {
      char resolved[PATH_MAX];
      std::string path = target + "/" + name;
      if (!::realpath(path.c_str(), resolved) || !inside(root, resolved))
        return core::fail("archive symbolic-link chain escapes the portable bundle or has no valid target");
    }
  }
  // Reads the stream below the tar reader to its end. Stopping at the tar's end would leave data
  // after the archive unnoticed, and would not wait for the decrypting side to report how it
  // ended.
  catalog::ContextReader rest(ctx, in);
  char extra[512];
  for (;;) {
    auto n = rest.read(extra, sizeof extra);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    return core::fail("archive has trailing plaintext");
  }
  return tree->flush();
}

namespace {

Result<Sealed> sealInto(const core::Context& ctx, const std::string& source, const std::string& bundle,
                        const RecoveryKey& key, const PackHook& hook, GrowingFile* growing) {
  if (auto s = checkPrivateDirectory(source); !s) return std::unexpected(s.error());
  std::int64_t estimated = 0;
  if (auto s = estimate(source, estimated); !s) return std::unexpected(s.error());
  // Allows 32 bytes per full MiB for the encryption, more than the 20 a frame really adds: an
  // estimate of 10 MiB asks for 320 bytes more.
  std::int64_t need = estimated + (estimated / (1 << 20)) * 32;
  if (auto s = space(core::dirName(bundle), need); !s) return std::unexpected(s.error());
  auto fd = createPrivate(bundle);
  if (!fd) return std::unexpected(fd.error());
  // Each frame adds its length and tag (20 bytes) to at most 1 MiB of tar
  // stream, and the bundle has its header and the terminal frame besides.
  if (growing) growing->created(estimated + (estimated / std::int64_t{kFrameSize} + 2) * 20 + std::int64_t{kHeaderSize});

  HashingFile file(fd->get(), bundle, growing);
  // Three stages on three threads: the tar stream, the cipher, and the
  // hashing writer of the bundle file, so SHA-256 and AES-GCM do not share
  // one core.
  Status s = throughPipe([&](ByteWriter& w) { return pack(ctx, w, source, hook); },
                         [&](ByteReader& tar) {
                           return throughPipe([&](ByteWriter& w) { return encrypt(ctx, w, tar, key); },
                                              [&](ByteReader& sealed) { return copyAll(sealed, file); }, false);
                         });
  Sealed out;
  // The content is complete: a follower may read to the end while the file
  // is flushed, but commits to nothing before the outcome.
  if (s && growing) growing->grew(file.written(), true);
  if (s) s = core::fsyncFd(fd->get(), bundle);
  if (s) {
    auto st = core::fstatFd(fd->get(), bundle);
    if (st) out.size = st->st_size;
    else s = std::unexpected(st.error());
  }
  // close can report a write error late, so its result counts. release() gives up the descriptor
  // first, so it is not closed a second time.
  if (s && ::close(fd->release()) != 0) s = std::unexpected(core::pathError("close", bundle, errno));
  if (!s) {
    // Reached only after the bundle was created here; the checks before that return without
    // touching its path.
    fd->reset();
    ::unlink(bundle.c_str());
    return std::unexpected(s.error());
  }
  out.sha256 = file.hex();
  return out;
}

}  // namespace

Result<Sealed> seal(const core::Context& ctx, const std::string& source, const std::string& bundle,
                    const RecoveryKey& key, const PackHook& hook, GrowingFile* growing) {
  auto sealed = sealInto(ctx, source, bundle, key, hook, growing);
  // Runs on success and on every error return of sealInto, even one before the file was created,
  // so a follower learns the outcome instead of waiting on.
  if (growing) growing->finish(sealed ? Status{} : Status(std::unexpected(sealed.error())), sealed ? sealed->sha256 : "");
  return sealed;
}

// The tree is removed in the destructor body, before the lock member is destroyed, so a cleaner
// does not find it unlocked halfway. Removal errors are dropped because a destructor has no way to
// return them.
LockedDirectory::~LockedDirectory() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

Status LockedDirectory::create(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = core::secureRandom(8);
    if (!suffix) return std::unexpected(suffix.error());
    std::string path = parent + "/" + std::string(prefix) + core::toHex(*suffix);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(core::pathError("mkdir", path, errno));
    }
    // A cleaner of another process may have taken the fresh directory before
    // this lock: then try another name.
    auto locked = core::lockMade(path);
    if (locked) {
      // Set only once the lock is held, so the destructor does not remove a directory that this
      // object failed to claim.
      path_ = path;
      lock_ = std::move(*locked);
      return {};
    }
  }
  return core::fail("cannot create a private working directory in " + parent);
}

Status open(const core::Context& ctx, const std::string& bundle, const std::string& destination,
            const RecoveryKey& key, const ExtractHook& hook) {
  if (auto s = checkParents(destination); !s) return s;
  struct stat st {};
  // Any result other than "does not exist" is refused, including an lstat that fails for another
  // reason.
  if (::lstat(destination.c_str(), &st) == 0 || errno != ENOENT) return core::fail("recovery destination already exists");
  auto fd = core::openFile(bundle, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto info = core::fstatFd(fd->get(), bundle);
  if (!info) return std::unexpected(info.error());
  if (auto s = core::checkPrivateFile(*info, kPrivateFileRule); !s) return s;

  // The working directory lies beside the destination so that the final rename stays within one
  // filesystem. Unlocked leftovers go first, which frees their space before the new extraction.
  std::string parent = core::dirName(destination);
  core::removeUnlockedLeftovers(parent, kDecryptPrefix, core::Leftover::directory);
  LockedDirectory temp;
  if (auto s = temp.create(parent, kDecryptPrefix); !s) return s;
  auto s = throughPipe(
      [&](ByteWriter& w) {
        catalog::FdReader file(fd->get());
        return decrypt(ctx, w, file, key);
      },
      [&](ByteReader& r) { return extract(ctx, r, temp.path(), hook); });
  if (!s) return s;
  // Checks that the entry exists, without reading it, so that another kind of archive sealed with
  // the same key is not published as a backup.
  if (::lstat((temp.path() + "/bundle.json").c_str(), &st) != 0)
    return core::fail("archive does not contain a portable VQX backup");
  if (::lstat(destination.c_str(), &st) == 0 || errno != ENOENT)
    return core::fail("recovery destination appeared while decrypting");
  // No replacing: a directory made at the destination meanwhile stays as it is.
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return core::fail("recovery destination appeared while decrypting");
    return std::unexpected(Error{"publish decrypted backup: " + core::errnoText(err), err});
  }
  temp.published();
  // The tree was flushed by extract; syncing the parent makes the new name itself survive a crash.
  // An error here is returned although the destination already exists.
  return core::syncDirectory(parent);
}

}  // namespace vqx::backupplan
