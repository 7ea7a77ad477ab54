/*
 * Unpacks a gzip-compressed tar or a ZIP archive from memory into a destination directory. Both
 * extractors turn each name into a relative path with entryName, then give that path, a byte
 * reader and the declared size to writeEntry, which does all the writing. Tar content is streamed
 * from the decompressor to the file, while a ZIP entry is first held whole so that its MD5 can be
 * compared before anything is created. A Written value local to each extraction carries paths and
 * sizes from entry to entry. The first refusal ends the work, and files written earlier stay on
 * disk.
 */
#include "internal/templates/archives.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::templates {

namespace {

constexpr std::string_view kLimitsRefused = "template archive has duplicate entries or exceeds its limits";

// Bytes held in memory, read in order.
class HeldBytes final : public catalog::ByteReader {
 public:
  // Only a view is kept, so the bytes must outlive the reader.
  explicit HeldBytes(std::string_view data) : data_(data) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override {
    // at_ never passes the size, so the subtraction cannot wrap. At the end k is 0, which
    // writeEntry takes as the end of the content.
    std::size_t k = std::min(n, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// Every failure of the tar stream, in a header or inside an entry's content,
// reads as one refusal of the archive.
class TarContent final : public catalog::ByteReader {
 public:
  // Refers to the tar reader and reads whatever entry it stands on, so one object serves the whole
  // archive.
  explicit TarContent(catalog::TarReader& in) : in_(in) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override {
    auto r = in_.read(buf, n);
    if (!r) return core::fail("invalid template TAR archive");
    return r;
  }

 private:
  catalog::TarReader& in_;
};

// Opens the directory below dirFd named name, creating it 0700 when absent;
// never follows a symbolic link.
core::Result<core::UniqueFd> enterDirectory(int dirFd, const std::string& name, const std::string& full) {
  // EEXIST is accepted whatever the existing thing is; the open below then refuses a file or a
  // link through O_DIRECTORY and O_NOFOLLOW. The full path serves only the error messages.
  if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(core::pathError("mkdir", full, errno));
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::pathError("open", full, errno));
  return core::UniqueFd(fd);
}

// MD5 is what the inventory lists. Its 16 bytes become 32 lowercase digits, the form the
// comparison in extractZip needs.
std::string md5Hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return core::toHex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// minizip reads the archive through these, straight from memory.
struct ZipSource {
  std::string_view data;
  std::uint64_t at = 0;
};

// The "stream" is the caller's ZipSource itself. Nothing is allocated, so zipClose has nothing to
// free.
voidpf zipOpen(voidpf, const void* source, int) { return const_cast<void*>(source); }

uLong zipRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<ZipSource*>(stream);
  std::uint64_t left = s->at < s->data.size() ? s->data.size() - s->at : 0;
  std::uint64_t k = std::min<std::uint64_t>(size, left);
  std::memcpy(buf, s->data.data() + s->at, k);
  s->at += k;
  return static_cast<uLong>(k);
}

// Reports zero bytes written, which minizip would take as a failed write; the archive is only
// read.
uLong zipWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T zipTell(voidpf, voidpf stream) { return static_cast<ZipSource*>(stream)->at; }

long zipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ZipSource*>(stream);
  std::uint64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->at; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->data.size(); break;
    default: return -1;
  }
  // The offset is tested first so that the second subtraction cannot wrap. With 100 bytes and the
  // position at 60, an offset of 40 reaches the end at 100, while 50 is refused because 60 is more
  // than 100 - 50.
  if (offset > s->data.size() || base > s->data.size() - offset) return -1;
  s->at = base + offset;
  return 0;
}

int zipClose(voidpf, voidpf) { return 0; }
int zipError(voidpf, voidpf) { return 0; }

struct ZipCloser {
  void operator()(void* z) const { unzClose(z); }
};

constexpr unsigned kZipUnixHost = 3;

}  // namespace

// With top "pma", "pma/dir/" gives "dir" and "pma/" gives an empty path. The prefix includes the
// slash, so "pmax/a" does not pass as lying under "pma".
core::Result<std::string> entryName(std::string_view name, std::string_view top) {
  std::string prefix = std::string(top) + "/";
  if (!name.starts_with(prefix) || name.find('\\') != name.npos || name.find('\0') != name.npos) {
    return core::fail("template archive has an unexpected root");
  }
  std::string_view rest = name.substr(prefix.size());
  // Just one slash is taken off: "a//" still ends in a slash and fails the comparison below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::string();
  // A path that cleaning leaves unchanged can still climb, as ".." and "../x" do, so these are
  // tested separately. "a/../b" is refused although it would stay inside, because cleaning changes
  // it.
  if (core::cleanPath(rest) != rest || rest.starts_with('/') || rest == ".." || rest.starts_with("../")) {
    return core::fail("unsafe template archive path");
  }
  return std::string(rest);
}

// The path and size are entered into written before anything is created and are not taken back, so
// a later failure leaves the entry counted and possibly a partial file behind.
Status writeEntry(const std::string& destination, const std::string& path, catalog::ByteReader& reader,
                  std::int64_t size, Written& written) {
  // The sum is formed only after size is known to lie between 0 and 64 MiB, so it stays near 576
  // MiB at most and cannot overflow.
  if (written.paths.contains(path) || written.paths.size() > kMaxArchiveFiles || size < 0 ||
      size > kMaxArchiveFileSize || written.total + size > kMaxArchiveTotal) {
    return core::fail(std::string(kLimitsRefused));
  }
  written.paths.insert(path);
  written.total += size;

  int rootFd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return std::unexpected(core::pathError("open", destination, errno));
  core::UniqueFd dir(rootFd);
  auto parts = core::split(path, '/');
  std::string full = destination;
  // Walks all parts but the last: for "a/b/c.php" it enters a, then b. Each step opens relative to
  // the descriptor before it, so a link in place of a parent is refused instead of followed.
  for (std::size_t i = 0; i + 1 < parts.size(); i++) {
    full += "/" + parts[i];
    auto next = enterDirectory(dir.get(), parts[i], full);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  full = destination + "/" + path;
  // O_EXCL refuses a name that already exists, including a link, even if this extraction did not
  // create it.
  int fd = ::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(core::pathError("open", full, errno));
  core::UniqueFd file(fd);

  // One byte past the declared size is asked for, so a longer entry shows.
  std::uint64_t want = static_cast<std::uint64_t>(size) + 1;
  std::uint64_t copied = 0;
  // want is at least 1, so the buffer is never empty, even for a file of size 0.
  std::vector<char> buf(std::min<std::uint64_t>(want, 256 * 1024));
  while (copied < want) {
    auto n = reader.read(buf.data(), std::min<std::uint64_t>(buf.size(), want - copied));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = core::writeAll(file.get(), std::string_view(buf.data(), *n)); !w) return w;
    copied += *n;
  }
  // With a declared size of 10, a reader giving 9 bytes stops at 9 and one giving more stops at
  // 11; both differ from 10.
  if (copied != static_cast<std::uint64_t>(size)) return core::fail("template archive entry size mismatch");
  if (auto s = core::fsyncFd(file.get(), full); !s) return s;
  // Ownership is released so that the result of close can be checked without the descriptor being
  // closed a second time.
  int raw = file.release();
  if (::close(raw) != 0) return std::unexpected(core::pathError("close", full, errno));
  return {};
}

Status extractTar(std::string_view bytes, const std::string& destination, std::string_view top) {
  // A gzip member starts with its magic and the deflate method.
  if (bytes.size() < 10 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b || bytes[2] != 8) {
    return core::fail("invalid template compressed archive");
  }
  HeldBytes held(bytes);
  catalog::GzipReader gz(held);
  // Caps the decompressed stream, so a small archive that expands enormously is stopped. Each
  // reader refers to the one before it, which fixes the order of these declarations.
  catalog::LimitReader limited(gz, kMaxTarStream);
  catalog::TarReader tar(limited);
  TarContent content(tar);
  Written written;
  for (;;) {
    auto next = tar.next();
    if (!next) return core::fail("invalid template TAR archive");
    // An empty result marks the regular end of the archive, unlike the failure above.
    if (!*next) break;
    const catalog::TarEntry& e = **next;
    auto path = entryName(e.name, top);
    if (!path) return std::unexpected(path.error());
    if (path->empty()) continue;
    char type = e.type;
    // Old tar archives leave the type byte zero for files and mark directories only by a trailing
    // slash; both are mapped to the modern digits.
    if (type == '\0') type = e.name.ends_with('/') ? '5' : '0';
    // Directories are not created here. writeEntry makes the parents a file needs, so empty
    // directories disappear.
    if (type == '5') continue;
    if (type != '0') return core::fail("template TAR contains a link or special file");
    if (auto s = writeEntry(destination, *path, content, e.size, written); !s) return s;
  }
  if (written.paths.empty()) return core::fail("empty template archive");
  return {};
}

Status extractZip(std::string_view bytes, const std::string& destination, std::string_view top,
                  const std::map<std::string, std::string>& inventory) {
  // Declared before zip and so destroyed after it, since minizip uses this object until unzClose
  // has run.
  ZipSource source{bytes};
  zlib_filefunc64_def io{};
  io.zopen64_file = zipOpen;
  io.zread_file = zipRead;
  io.zwrite_file = zipWrite;
  io.ztell64_file = zipTell;
  io.zseek64_file = zipSeek;
  io.zclose_file = zipClose;
  io.zerror_file = zipError;
  std::unique_ptr<void, ZipCloser> zip(unzOpen2_64(&source, &io));
  if (!zip) return core::fail("invalid template ZIP archive");

  Written written;
  std::string content;
  for (int rc = unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip.get())) {
    if (rc != UNZ_OK) return core::fail("invalid template ZIP archive");
    unz_file_info64 info{};
    // The first call only learns the name's length. The second fills a string of exactly that
    // size, so a zero byte inside the name stays visible to entryName.
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return core::fail("invalid template ZIP archive");
    }
    std::string name(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(zip.get(), &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
      return core::fail("invalid template ZIP archive");
    }
    auto path = entryName(name, top);
    if (!path) return std::unexpected(path.error());
    if (path->empty()) continue;
    // Only archives made on Unix carry a file type in their attributes, and
    // some of those give permission bits alone, which mean a regular file.
    mode_t type = (info.version >> 8) == kZipUnixHost ? static_cast<mode_t>(info.external_fa >> 16) & S_IFMT : 0;
    if (name.ends_with('/') || type == S_IFDIR) continue;
    if (type != 0 && type != S_IFREG) return core::fail("template ZIP contains a link or special file");
    // The declared size is judged before any decompression.
    if (info.uncompressed_size > static_cast<std::uint64_t>(kMaxArchiveFileSize)) {
      return core::fail("template ZIP entry is too large");
    }

    std::string failed = "read template ZIP entry " + *path;
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) return core::fail(failed);
    content.clear();
    // Holds one byte more than a file may have, so oversized content is noticed without being read
    // to its end.
    std::size_t cap = static_cast<std::size_t>(kMaxArchiveFileSize) + 1;
    char buf[64 * 1024];
    bool readFailed = false;
    while (content.size() < cap) {
      int n = unzReadCurrentFile(zip.get(), buf, static_cast<unsigned>(std::min(sizeof buf, cap - content.size())));
      if (n < 0) {
        readFailed = true;
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    // Closing checks the entry's CRC once all of it was read.
    int closed = unzCloseCurrentFile(zip.get());
    // At the cap the reading was cut short, so the result of closing is not used; the inventory
    // and size checks decide instead.
    if (readFailed || (closed != UNZ_OK && content.size() < cap)) return core::fail(failed);

    auto expected = inventory.find(*path);
    if (expected == inventory.end() || expected->second != md5Hex(content)) {
      return core::fail("official WordPress inventory did not match " + *path);
    }
    HeldBytes held(content);
    // The declared size is passed, not the length of the content, so that writeEntry compares the
    // two.
    if (auto s = writeEntry(destination, *path, held, static_cast<std::int64_t>(info.uncompressed_size), written); !s) {
      return s;
    }
  }
  // Each written path is unique and was found in the inventory, so equal counts mean that every
  // listed file is present.
  if (written.paths.size() != inventory.size()) return core::fail("WordPress archive is missing official inventory files");
  return {};
}

}  // namespace vqx::templates
