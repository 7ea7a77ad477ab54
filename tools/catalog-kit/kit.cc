// vqx-catalog-kit turns programs installed on this machine into signed
// package archives and a signed catalog that a download server can serve.
//
//   vqx-catalog-kit package --recipe FILE --out DIR [--var NAME=VALUE ...]
//       Builds the recipe's packages, one per version label, and prints one
//       line per package: the path of its record, then a tab and the name of
//       its catalog variant when it belongs to one. A package is rebuilt only
//       when its recipe, label, variables or the bytes of an input file changed.
//   vqx-catalog-kit sign --key PEM --out DIR [--channel stable|preview |
//       --variant NAME] [--valid-days N] RECORD...
//       Writes linux/v1/catalog-<channel>.json, or variants/NAME.json, signed
//       with the Ed25519 key. A later record replaces an earlier one of the
//       same package id, so a variant lists the defaults and then its own.
//
// Recipe members: "kind"; either "version" ({"dpkg": PACKAGE} or
// {"packageJson": FILE}) with "line" ("major" or "major.minor"), or "labels",
// a list of {"version", "line"} objects fixing both, each optionally with
// "variant" (the package is signed only into that variant document) and
// "broken" ({ROLE: "fail" | "sleep" | "ignore-term"}: the role's program is
// replaced by a shell wrapper that exits with status 1, sleeps, or sleeps
// ignoring SIGTERM). With "version", "variants" lists {"variant", "broken",
// "nextPatch"} objects built under the derived label, or with "nextPatch"
// true under the label one patch above it (the same line: an update of it),
// or with "relabelLine" (major.minor) under that line with the same patch. "files" ([SOURCE, DEST]), "trees"
// ([SOURCE, DEST, [EXCLUDED...]]), "links" ([PATH, TARGET]) and "write"
// ({"path", "mode" (octal text), "text"}) fill the package; "executables"
// maps roles to paths. Text takes ${NAME} variables: the --var values,
// ${recipes} (the recipe's
// directory) and ${version} (the label).
//
// A package mirrors the program's own layout below its root, bundles every
// shared library outside the system allow-list into lib/, and points every
// ELF file at lib/ through an origin-relative RUNPATH.
#include <dirent.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/catalog/manifest.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/tar_writer.h"
#include "internal/catalog/version.h"
#include "internal/core/process.h"
#include "internal/core/text.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The recipe being built; every failure names it.
std::string gRecipe;

// Leaves through std::exit, so destructors of local objects do not run: a failed build leaves its
// stage directory and temporary files behind, and the next build of the same package clears the
// stage before it starts. The status is 1, while a wrong command line gives 2 through usage().
[[noreturn]] void die(const std::string& msg) {
  std::cerr << "vqx-catalog-kit: " << (gRecipe.empty() ? "" : gRecipe + ": ") << msg << "\n";
  std::exit(1);
}

// Names are compared exactly with the left side of an ldd line. A library listed here has to come
// from the target machine; one that is not listed, libstdc++.so.6 for example, is copied into the
// package.
const std::set<std::string> kSystemLibraries = {
    "libc.so.6",        "libm.so.6",         "libpthread.so.0",   "libdl.so.2",
    "librt.so.1",       "libresolv.so.2",    "libutil.so.1",      "libanl.so.1",
    "libnss_dns.so.2",  "libnss_files.so.2", "ld-linux-aarch64.so.1", "ld-linux-x86-64.so.2"};

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a sibling file first and renames it over the target, so a reader finds either the old
// content or the new. The sibling lies in the same directory, which keeps the rename inside one
// file system.
void writeText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << s;
    if (!out) die("cannot write " + tmp.string());
  }
  // The stream's scope has ended by now, so its buffer is flushed. Renaming inside that block
  // could publish a file that lacks its tail.
  fs::rename(tmp, p);
}

// The size is counted from the same bytes that are hashed, so digest and size describe one and the
// same read.
std::string sha256File(const fs::path& p, std::uint64_t* size = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  vqx::catalog::Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and sets the fail bit, yet gcount still tells how many
    // bytes arrived. They must be hashed before the loop condition looks at the stream.
    auto n = in.gcount();
    if (n > 0) {
      sha.update(buf.data(), static_cast<std::size_t>(n));
      total += static_cast<std::uint64_t>(n);
    }
  }
  if (size) *size = total;
  return sha.hex();
}

// A failed start, a timeout or a non-zero exit ends the kit, so callers only ever see output of a
// successful command. The output is not trimmed; callers that expect one word strip the newline
// themselves.
std::string runOut(const std::vector<std::string>& argv) {
  vqx::core::SpawnOptions o;
  o.argv = argv;
  auto r = vqx::core::run(o, {.timeout = std::chrono::seconds(120), .maxStdout = 64 << 20});
  if (!r) die(r.error().message);
  if (!r->status.success()) die(argv[0] + " failed: " + r->err);
  return r->out;
}

// Plain string order would put "2.4" above "2.17", which would pick the wrong glibc minimum.
bool versionLess(const std::string& a, const std::string& b) { return vqx::catalog::compareVersion(a, b) < 0; }

// The defaults describe a file that is not ELF. An empty maxGlibc means that no symbol with a
// numeric GLIBC_ version is imported.
struct ElfInfo {
  bool elf = false;
  bool dynamic = false;  // has a dynamic section, so a run path applies
  std::string maxGlibc;  // highest GLIBC_ version of an imported symbol
};

// The version of an imported symbol is spread over three sections: the symbol table, a parallel
// array of version indexes, and the list that gives those indexes names. Sections may come in any
// order, so the loop only collects them and the join happens afterwards.
ElfInfo inspectElf(const fs::path& p) {
  ElfInfo info;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + p.string());
  char magic[4] = {};
  // pread leaves the file offset alone, and a file shorter than four bytes counts as not ELF. The
  // literal is split because E is a hexadecimal digit and would otherwise become part of the \x7f
  // escape.
  if (::pread(fd, magic, 4, 0) != 4 || std::memcmp(magic, "\x7f" "ELF", 4) != 0) {
    ::close(fd);
    return info;
  }
  info.elf = true;
  Elf* e = elf_begin(fd, ELF_C_READ, nullptr);
  if (!e) die("cannot parse ELF " + p.string());
  GElf_Ehdr eh;
  gelf_getehdr(e, &eh);
  std::map<unsigned, std::string> versionNames;
  std::vector<GElf_Half> versym;
  Elf_Scn* dynsym = nullptr;
  GElf_Shdr dynsymHdr{};
  for (Elf_Scn* s = elf_nextscn(e, nullptr); s; s = elf_nextscn(e, s)) {
    GElf_Shdr sh;
    gelf_getshdr(s, &sh);
    // Relocatable objects and programs without a dynamic section stay false, which keeps ldd and
    // patchelf away from them.
    if (sh.sh_type == SHT_DYNAMIC && (eh.e_type == ET_EXEC || eh.e_type == ET_DYN)) info.dynamic = true;
    if (sh.sh_type == SHT_DYNSYM) {
      dynsym = s;
      dynsymHdr = sh;
    }
    // Entry i of this section holds the version index of entry i in the dynamic symbol table, so
    // the order of versym must be kept.
    if (sh.sh_type == SHT_GNU_versym) {
      Elf_Data* d = elf_getdata(s, nullptr);
      for (std::size_t i = 0; d && i < d->d_size / sizeof(GElf_Half); ++i) {
        GElf_Versym v;
        gelf_getversym(d, static_cast<int>(i), &v);
        versym.push_back(v);
      }
    }
    // A chain of chains: sh_info counts the needed libraries, and each has vn_cnt version names.
    // Offsets are relative to the record that holds them, so vn_aux is added to the library's own
    // offset and vna_next to the current name's. vna_other is the index that the version array
    // uses.
    if (sh.sh_type == SHT_GNU_verneed) {
      Elf_Data* d = elf_getdata(s, nullptr);
      std::size_t off = 0;
      for (unsigned i = 0; d && i < sh.sh_info; ++i) {
        GElf_Verneed vn;
        if (!gelf_getverneed(d, static_cast<int>(off), &vn)) break;
        std::size_t aoff = off + vn.vn_aux;
        for (unsigned j = 0; j < vn.vn_cnt; ++j) {
          GElf_Vernaux va;
          if (!gelf_getvernaux(d, static_cast<int>(aoff), &va)) break;
          const char* name = elf_strptr(e, sh.sh_link, va.vna_name);
          if (name) versionNames[va.vna_other] = name;
          aoff += va.vna_next;
        }
        // A zero offset marks the last record; going on would read the same record again.
        if (vn.vn_next == 0) break;
        off += vn.vn_next;
      }
    }
  }
  if (dynsym) {
    Elf_Data* d = elf_getdata(dynsym, nullptr);
    // An entry size of zero gives a count of zero instead of a division by zero.
    std::size_t count = dynsymHdr.sh_entsize ? dynsymHdr.sh_size / dynsymHdr.sh_entsize : 0;
    for (std::size_t i = 0; d && i < count && i < versym.size(); ++i) {
      GElf_Sym sym;
      // Only undefined symbols are imports. A defined symbol's version says what the file offers,
      // not what it needs from glibc.
      if (!gelf_getsym(d, static_cast<int>(i), &sym) || sym.st_shndx != SHN_UNDEF) continue;
      // The top bit of a version index is the hidden flag and not part of the number. Indexes 0
      // and 1 stand for local and unversioned global symbols and have no name in the map, so such
      // symbols are skipped.
      auto it = versionNames.find(versym[i] & 0x7fff);
      if (it == versionNames.end() || !vqx::core::hasPrefix(it->second, "GLIBC_")) continue;
      // "GLIBC_2.34" becomes "2.34". GLIBC_PRIVATE leaves a word instead of a number and ends the
      // build, because private symbols are tied to one particular glibc build and no minimum
      // version can express that.
      std::string v = it->second.substr(6);
      if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])))
        die(p.string() + " imports the private glibc version " + it->second);
      if (info.maxGlibc.empty() || versionLess(info.maxGlibc, v)) info.maxGlibc = v;
    }
  }
  elf_end(e);
  ::close(fd);
  return info;
}

// name -> resolved path of every shared library the file loads that the
// system allow-list does not cover.
std::map<std::string, std::string> bundledLibraries(const fs::path& p) {
  std::map<std::string, std::string> out;
  // ldd lists indirect dependencies too, so the result also covers the libraries that bundled
  // libraries need. The file must be dynamic, since ldd exits with an error for other files and
  // runOut would end the kit.
  std::istringstream in(runOut({"ldd", p.string()}));
  std::string line;
  while (std::getline(in, line)) {
    auto arrow = line.find(" => ");
    // Lines without an arrow, such as those for the kernel's virtual library and the loader given
    // by its path, name nothing to copy.
    if (arrow == std::string::npos) continue;
    std::string name = vqx::core::trimSpace(line.substr(0, arrow));
    std::string rest = vqx::core::trimSpace(line.substr(arrow + 4));
    if (kSystemLibraries.count(name)) continue;
    if (vqx::core::hasPrefix(rest, "not found")) die(p.string() + " needs " + name + ", which is not installed");
    // From "libz.so.1 => /usr/lib/libz.so.1 (0x7f00)" this keeps the path and drops the load
    // address after the space.
    out[name] = rest.substr(0, rest.find(' '));
  }
  return out;
}

// The whole interpreter line is compared, so "#!/bin/sh" passes while "#!/bin/sh -e" does not. The
// caller passes at most the first 256 bytes of the file, and a first line that does not end within
// them is refused.
bool acceptedWrapper(const std::string& head, bool nodePackage) {
  if (!vqx::core::hasPrefix(head, "#!")) return false;
  auto nl = head.find('\n');
  if (nl == std::string::npos) return false;
  std::string first = head.substr(2, nl - 2);
  // Tested before trimming, so a script with CRLF line ends is refused whatever trimSpace would
  // strip.
  if (first.find('\r') != std::string::npos || first.find('\0') != std::string::npos) return false;
  std::string interp = vqx::core::trimSpace(first);
  return interp == "/bin/sh" || interp == "/bin/bash" || interp == "/usr/bin/env sh" ||
         interp == "/usr/bin/env bash" || (nodePackage && interp == "/usr/bin/env node");
}

std::string substitute(std::string s, const std::map<std::string, std::string>& vars) {
  // Variables are replaced one after another in the byte order of their names, so a value may
  // itself contain a variable whose name sorts later. The search resumes behind the inserted text,
  // which keeps a value that contains its own key from looping forever.
  for (const auto& [k, v] : vars) {
    std::string key = "${" + k + "}";
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos + v.size()))
      s.replace(pos, key.size(), v);
  }
  // This also catches a "${" that came in through a value, so text in a recipe cannot carry a
  // literal "${" into a package.
  if (s.find("${") != std::string::npos) die("unknown variable in " + s);
  return s;
}

// 7.0.15 from 5:7.0.15-1~deb12u10; 20.20.2 from 20.20.2-1nodesource1+repack1.
std::string upstreamVersion(std::string v) {
  // The order of the cuts matters. The epoch goes first, then the Debian revision after the last
  // dash, since an upstream version may contain dashes itself, and only then the suffixes.
  // "1:1.2~rc1+dfsg-3" goes through "1.2~rc1+dfsg-3" and "1.2~rc1+dfsg" to "1.2".
  if (auto c = v.find(':'); c != std::string::npos) v = v.substr(c + 1);
  if (auto d = v.rfind('-'); d != std::string::npos) v = v.substr(0, d);
  if (auto t = v.find('~'); t != std::string::npos) v = v.substr(0, t);
  if (auto pl = v.find('+'); pl != std::string::npos) v = v.substr(0, pl);
  return v;
}

// For "8.2.5" the rule "major" gives "8" and "major.minor" gives "8.2". A version of a single part
// has no "major.minor" line and ends in die as well.
std::string compatibilityLine(const std::string& version, const std::string& rule) {
  auto parts = vqx::core::split(version, '.');
  if (rule == "major") return parts[0];
  if (rule == "major.minor" && parts.size() >= 2) return parts[0] + "." + parts[1];
  die("unknown compatibility rule " + rule);
}

// ---- tar and gzip output ---------------------------------------------------

// A gzip-compressed tar file written through the program's tar writer.
class TarGzWriter final : private vqx::catalog::ByteWriter {
 public:
  // The tar writer gets this object as its sink, so everything it produces comes back through
  // write() and is compressed there. Adding 16 to the window bits makes zlib write a gzip header
  // and trailer instead of its own format.
  explicit TarGzWriter(const fs::path& p) : out_(p, std::ios::binary | std::ios::trunc), tar_(*this) {
    if (!out_) die("cannot create " + p.string());
    // The fastest level: every test run builds the kit anew, and the archives
    // only travel over loopback.
    if (deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  }

  // The header announces the size before the data, so exactly that many bytes must follow. A
  // source that has become shorter ends the build, and bytes beyond the announced size are not
  // read.
  void file(const std::string& name, std::uint32_t mode, const fs::path& src, std::uint64_t size) {
    check(tar_.writeHeader({.name = name, .type = '0', .mode = mode, .size = static_cast<std::int64_t>(size)}));
    std::ifstream in(src, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::uint64_t left = size;
    while (left > 0) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size())));
      auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) die("short read of " + src.string());
      check(tar_.write(buf.data(), n));
      left -= n;
    }
  }

  // Type '2' is a symbolic link in the tar format; it carries its target in the header and has no
  // data after it.
  void symlink(const std::string& name, const std::string& target) {
    check(tar_.writeHeader({.name = name, .type = '2', .mode = 0777, .linkName = target}));
  }

  // Must be called once after the last member, because the destructor does not do it. The tar
  // writer closes first, as what it still emits has to pass through the compressor before Z_FINISH
  // ends the stream. The file is closed before the test so that a failed final flush is noticed.
  void finish() {
    check(tar_.close());
    put(nullptr, 0, Z_FINISH);
    deflateEnd(&zs_);
    out_.close();
    if (!out_) die("cannot write the archive");
  }

 private:
  static void check(const vqx::Status& s) {
    if (!s) die(s.error().message);
  }

  // Reports success every time: a compressor error ends the kit in put(), and a failed file write
  // stays recorded in out_ until finish() tests it.
  vqx::Status write(const char* data, std::size_t n) override {
    put(data, n, Z_NO_FLUSH);
    return {};
  }

  // A full output buffer means zlib may hold more, so the loop repeats until a call leaves room.
  // If 100000 bytes come out, the first pass fills all 65536 and the second writes 34464 and
  // stops. The same test serves Z_FINISH, where data is null and only pending output is drained.
  void put(const char* data, std::size_t n, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    char buf[1 << 16];
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = deflate(&zs_, flush);
      // Other codes are no reason to stop: Z_BUF_ERROR only says that a call had nothing left to
      // do, which happens when the previous pass filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) die("deflate failed");
      out_.write(buf, static_cast<std::streamsize>(sizeof buf - zs_.avail_out));
    } while (zs_.avail_out == 0 || zs_.avail_in > 0);
  }

  std::ofstream out_;
  z_stream zs_{};
  vqx::catalog::TarWriter tar_;
};

// ---- package building -------------------------------------------------------

struct Member {
  std::string path;
  // For a link only path and target are set; for a regular file mode, size and sha256 are set and
  // target stays empty.
  bool link = false;
  std::string target;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::string sha256;
};

void copyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Owner read and write are added because patchelf later rewrites the staged copy, which may come
  // from a read-only source. The final modes are set when the package is normalised.
  fs::permissions(to, fs::status(from).permissions() | fs::perms::owner_read | fs::perms::owner_write);
}

// A plain pattern covers a path and everything below it: "doc" excludes "doc/a.txt" but not
// "docs". A leading star compares only the end of the path, so "*.md" excludes "lib/x/README.md";
// a star elsewhere has no special meaning.
bool excluded(const std::string& rel, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (rel == p || vqx::core::hasPrefix(rel, p + "/")) return true;
    if (!p.empty() && p.front() == '*' && vqx::core::hasSuffix(rel, p.substr(1))) return true;
  }
  return false;
}

// Copies a tree. Links that stay inside the tree are kept; others are
// replaced by a copy of what they point to.
void copyTree(const fs::path& from, const fs::path& to, const std::vector<std::string>& exclude) {
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(from).string();
    if (excluded(rel, exclude)) {
      // Skipping the directory alone would not be enough. The pattern "*cache" matches "a/cache"
      // but not "a/cache/f", so the files below are left out only because the walk does not enter.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    fs::path dest = to / rel;
    if (it->is_symlink()) {
      std::string target = fs::read_symlink(it->path()).string();
      // An absolute target replaces the parent path when joined, so both kinds of link resolve
      // here. Canonical forms are compared so that links further along the path cannot hide where
      // the target really lies.
      fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target);
      std::string inside = fs::relative(resolved, fs::weakly_canonical(from)).string();
      // A link is kept when its target is relative, lies in the tree, exists and is not excluded
      // itself. An absolute target counts as leaving even if it points into the tree, since that
      // path would not hold where the package is unpacked.
      bool stays = target.front() != '/' && !vqx::core::hasPrefix(inside, "..") && fs::exists(resolved) &&
                   !excluded(inside, exclude);
      if (stays) {
        fs::create_directories(dest.parent_path());
        // The target text is kept as it was, which works because the copy has the same layout as
        // the source tree.
        fs::create_symlink(target, dest);
      } else if (fs::is_regular_file(resolved)) {
        // Links to directories outside the tree and links to nothing have no regular file behind
        // them and are dropped.
        copyFile(resolved, dest);
      }
      continue;
    }
    // Directories are not created for their own sake; they appear when copyFile needs a parent.
    // Sockets, devices and pipes are skipped.
    if (it->is_regular_file()) copyFile(it->path(), dest);
  }
}

void removeEmptyDirectories(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory() && !e.is_symlink()) {
      // Children are handled first, so a directory that holds only empty directories is itself
      // empty when it is tested.
      removeEmptyDirectories(e.path());
      if (fs::is_empty(e.path())) fs::remove(e.path());
    }
  }
}

// Works on the text of the paths alone. From "bin" to "lib" it gives "../lib", from "lib/a" to
// "lib" it gives "..", and for equal paths ".".
std::string relativeDir(const std::string& fromDir, const std::string& toDir) {
  return fs::path(toDir).lexically_relative(fromDir).string();
}

struct Label {
  // An empty variant marks a default package.
  std::string version, line, variant;
  std::map<std::string, std::string> broken;  // role -> failure mode
};

std::vector<Label> labelsOf(const ordered_json& recipe, const std::map<std::string, std::string>& vars) {
  std::string kind = recipe.at("kind");
  std::vector<Label> out;
  // A recipe with "labels" is finished here; its "version" and "variants" members are not read.
  if (recipe.contains("labels")) {
    for (const auto& l : recipe.at("labels")) {
      Label label{l.at("version"), l.at("line"), l.value("variant", std::string()), {}};
      if (l.contains("broken")) label.broken = l.at("broken").get<std::map<std::string, std::string>>();
      if (!vqx::core::matchesReleaseVersion(label.version)) die("label " + label.version + " of " + kind + " is not a release version");
      out.push_back(label);
    }
    return out;
  }
  const auto& vs = recipe.at("version");
  std::string version;
  // The first source present wins, in the order dpkg, command, packageJson. The dpkg format prints
  // no newline, so that output needs no trimming.
  if (vs.contains("dpkg")) {
    version = upstreamVersion(runOut({"dpkg-query", "-W", "-f=${Version}", vs.at("dpkg").get<std::string>()}));
  } else if (vs.contains("command")) {
    // A program that prints its own version, such as node -p process.versions.node.
    std::vector<std::string> argv;
    for (const auto& a : vs.at("command")) argv.push_back(substitute(a.get<std::string>(), vars));
    version = vqx::core::trimSpace(runOut(argv));
  } else if (vs.contains("packageJson")) {
    version = ordered_json::parse(readText(substitute(vs.at("packageJson"), vars))).at("version");
  } else {
    die("recipe for " + kind + " names no version source");
  }
  out.push_back({version, compatibilityLine(version, recipe.value("line", std::string("major.minor"))), "", {}});
  // Variants of the derived label: the same version and line, own programs.
  if (recipe.contains("variants")) {
    for (const auto& v : recipe.at("variants")) {
      // Each variant starts from the derived label, which stays at the front because variants are
      // only appended.
      Label label = out.front();
      label.variant = v.at("variant");
      if (v.value("nextPatch", false)) {
        // "8.4.10" is split after its last dot and becomes "8.4.11". Adding to the number rather
        // than the text carries 9 over to 10. The line stays as it was, so the result counts as an
        // update within it.
        auto dot = label.version.rfind('.');
        auto patch = vqx::core::parseInt(dot == std::string::npos ? "" : label.version.substr(dot + 1));
        if (vqx::core::split(label.version, '.').size() < 3 || !patch) die("version " + label.version + " of " + kind + " has no patch number");
        label.version = label.version.substr(0, dot + 1) + std::to_string(*patch + 1);
      }
      // The same program under another line: its patch number with the
      // line's major and minor.
      if (v.contains("relabelLine")) {
        // "10.5.3" with the line "10.6" becomes "10.6.3", and the compatibility line is worked out
        // again from that. If "nextPatch" is set too, it has already been applied, which gives
        // "10.6.4".
        auto parts = vqx::core::split(label.version, '.');
        if (parts.size() < 3) die("version " + label.version + " of " + kind + " has no patch number");
        label.version = v.at("relabelLine").get<std::string>() + "." + std::string(parts.back());
        if (!vqx::core::matchesReleaseVersion(label.version)) die("relabelled " + label.version + " of " + kind + " is not a release version");
        label.line = compatibilityLine(label.version, recipe.value("line", std::string("major.minor")));
      }
      if (v.contains("broken")) label.broken = v.at("broken").get<std::map<std::string, std::string>>();
      out.push_back(label);
    }
  }
  return out;
}

// The shell wrapper that stands in for a program of a broken variant.
std::string brokenWrapper(const std::string& mode) {
  // Each script starts with an interpreter line that acceptedWrapper allows, so it keeps its
  // execute bits. With exec, sleep takes over the shell's process and receives signals itself; an
  // ignored signal stays ignored across exec, so the trap still holds for sleep.
  if (mode == "fail") return "#!/bin/sh\nexit 1\n";
  if (mode == "sleep") return "#!/bin/sh\nexec sleep 3600\n";
  if (mode == "ignore-term") return "#!/bin/sh\ntrap '' TERM\nexec sleep 3600\n";
  die("unknown broken-program mode " + mode);
}

// Feeds the identity of every input of a package into the cache stamp: the
// bytes of each copied file and tree member, link targets and written text.
class InputDigest {
 public:
  // The length before the content keeps neighbouring entries apart, so moving bytes from one input
  // to the next changes the digest. The first call feeds "kit 5", a newline and "kit 2".
  void text(const std::string& what, const std::string& s) { sha_.update(what + " " + std::to_string(s.size()) + "\n" + s); }
  void file(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) die("missing input " + p.string());
    // A link to a regular file feeds both its target text and the bytes behind it, since copyTree
    // may keep the link or copy the file.
    if (fs::is_symlink(st)) text("link " + p.string(), fs::read_symlink(p).string());
    if (fs::is_regular_file(p)) text("file " + p.string(), sha256File(p));
  }
  void tree(const fs::path& from, const std::vector<std::string>& exclude) {
    if (!fs::is_directory(from)) die("missing input tree " + from.string());
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(from).string();
      // Uses the same exclusion test as copyTree, so a change to a file that is left out does not
      // cause a rebuild.
      if (excluded(rel, exclude)) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory() || it->is_symlink()) entries.push_back(it->path());
    }
    // Directory order depends on the file system; without sorting, an unchanged tree could yield a
    // different stamp.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) file(e);
  }
  std::string hex() { return sha_.hex(); }

 private:
  vqx::catalog::Sha256 sha_;
};

// Builds (or finds in the cache) the package of one label; returns its record
// and the path the record is stored at.
std::pair<ordered_json, fs::path> buildPackage(const ordered_json& recipe, const Label& label, const fs::path& out,
                                               std::map<std::string, std::string> vars, const std::string& recipeText) {
  // Runs in a fixed order: cache check, staging, library bundling, run paths and modes, inventory,
  // archive, record. The inventory must follow patchelf and the mode changes, because it records
  // the digests and modes of the final files.
  std::string kind = recipe.at("kind");
  const std::string& version = label.version;
  vars["version"] = version;
  std::string id = kind + "-" + version + "-linux-amd64";
  // The id leaves the variant out on purpose of the catalog: signing replaces a default package by
  // a record of equal id. The name adds "@variant", so that records, stamps and stages of both can
  // lie side by side.
  std::string name = label.variant.empty() ? id : id + "@" + label.variant;
  fs::path recordPath = out / "packages" / (name + ".json");
  fs::path stampPath = out / "packages" / (name + ".stamp");

  InputDigest inputs;
  // The stamp covers the inputs but not the code that processes them. Another text here makes
  // older stamps differ and so forces a rebuild.
  inputs.text("kit", "kit 2");
  inputs.text("recipe", recipeText);
  inputs.text("label", ordered_json{{"version", label.version}, {"line", label.line}, {"variant", label.variant},
                                    {"broken", label.broken}}.dump());
  // Every variable counts, including those the recipe does not use.
  for (const auto& [k, v] : vars) inputs.text("var " + k, v);
  if (recipe.contains("files"))
    for (const auto& f : recipe.at("files")) inputs.file(substitute(f.at(0), vars));
  if (recipe.contains("trees")) {
    for (const auto& t : recipe.at("trees")) {
      std::vector<std::string> exclude;
      if (t.size() > 2) exclude = t.at(2).get<std::vector<std::string>>();
      inputs.tree(substitute(t.at(0), vars), exclude);
    }
  }
  std::string stamp = inputs.hex();
  // A hit needs the record, an equal stamp and the archive that the record names; a deleted
  // archive therefore leads to a new build.
  if (fs::exists(recordPath) && fs::exists(stampPath) && readText(stampPath) == stamp) {
    auto rec = ordered_json::parse(readText(recordPath));
    if (fs::exists(out / rec.at("archive").at("path").get<std::string>())) return {rec, recordPath};
  }

  std::cerr << "vqx-catalog-kit: building " << name << "\n";
  fs::path stage = out / "stage" / name;
  // An interrupted build may have left files here. They would end up in the package, and creating
  // a link over an existing path would fail.
  fs::remove_all(stage);
  fs::create_directories(stage);
  if (recipe.contains("files")) {
    for (const auto& f : recipe.at("files")) copyFile(substitute(f.at(0), vars), stage / f.at(1).get<std::string>());
  }
  if (recipe.contains("trees")) {
    for (const auto& t : recipe.at("trees")) {
      std::vector<std::string> exclude;
      if (t.size() > 2) exclude = t.at(2).get<std::vector<std::string>>();
      copyTree(substitute(t.at(0), vars), stage / t.at(1).get<std::string>(), exclude);
    }
  }
  if (recipe.contains("links")) {
    for (const auto& l : recipe.at("links")) {
      // Links come after files and trees and fail on a path that is already taken, whereas "write"
      // below replaces an existing file.
      fs::path at = stage / l.at(0).get<std::string>();
      fs::create_directories(at.parent_path());
      fs::create_symlink(l.at(1).get<std::string>(), at);
    }
  }
  if (recipe.contains("write")) {
    for (const auto& w : recipe.at("write")) {
      fs::path at = stage / w.at("path").get<std::string>();
      writeText(at, substitute(w.at("text"), vars));
      // Base 8 turns the text "755" into rwxr-xr-x; read as decimal it would set unrelated bits.
      fs::permissions(at, static_cast<fs::perms>(std::stoul(w.at("mode").get<std::string>(), nullptr, 8)));
    }
  }
  removeEmptyDirectories(stage);

  std::map<std::string, std::string> executables = recipe.at("executables").get<std::map<std::string, std::string>>();
  // Programs are replaced before the ELF scan, so libraries that only the replaced program needed
  // are not bundled.
  for (const auto& [role, mode] : label.broken) {
    if (!executables.count(role)) die("broken role " + role + " is not an executable of " + kind);
    fs::path at = stage / executables.at(role);
    fs::remove(at);
    writeText(at, brokenWrapper(mode));
    fs::permissions(at, static_cast<fs::perms>(0755));
  }
  for (const auto& [role, path] : executables)
    if (!fs::is_regular_file(stage / path)) die("executable " + path + " of role " + role + " is missing from " + name);
  // A script that starts through "env node" is accepted only where the package brings its own node
  // at bin/node.
  bool nodePackage = kind == "node" && executables.count("node") && executables.at("node") == "bin/node";

  // Bundle libraries, then give every dynamic ELF file its origin-relative run path.
  std::vector<fs::path> regular;
  for (const auto& e : fs::recursive_directory_iterator(stage))
    if (e.is_regular_file() && !e.is_symlink()) regular.push_back(e.path());
  std::set<std::string> bundled;
  // The file list was taken before any library is copied, so the walk does not meet files added
  // under it. The copied libraries need no pass of their own, as ldd has already named their
  // dependencies.
  for (const auto& p : regular) {
    if (!inspectElf(p).dynamic) continue;
    for (const auto& [name, from] : bundledLibraries(p)) {
      fs::path dest = stage / "lib" / name;
      // The first path found for a name wins, and a file that the recipe itself placed in lib/ is
      // kept.
      if (bundled.insert(name).second && !fs::exists(dest)) copyFile(from, dest);
    }
  }
  // Listed again so that the libraries just copied also get a run path, normalised modes and a
  // share in the glibc minimum.
  regular.clear();
  for (const auto& e : fs::recursive_directory_iterator(stage))
    if (e.is_regular_file() && !e.is_symlink()) regular.push_back(e.path());
  std::sort(regular.begin(), regular.end());

  // The starting value is a floor. Files that need 2.4 and 2.34 give "2.34"; if none needs more
  // than 2.14, the record says "2.17".
  std::string minimumLibc = "2.17";
  for (const auto& p : regular) {
    ElfInfo info = inspectElf(p);
    std::string rel = p.lexically_relative(stage).string();
    auto perms = static_cast<std::uint32_t>(fs::status(p).permissions()) & 0777;
    if (!info.elf) {
      if ((perms & 0111) != 0) {
        std::string head = readText(p).substr(0, 256);
        if (!acceptedWrapper(head, nodePackage)) {
          // A file that serves a role must be runnable, so an unsupported script there ends the
          // build. Any other one stays in the package as data without execute bits, for example
          // 0755 becomes 0644.
          for (const auto& [role, path] : executables)
            if (path == rel) die("executable " + rel + " of role " + role + " is not a supported program");
          perms &= ~0111u;
        }
      }
    } else {
      if (info.dynamic) {
        // The loader replaces $ORIGIN by the directory of the file itself, so the package works
        // wherever it is unpacked. "bin/tool" gets "$ORIGIN/../lib", a file in lib/ gets
        // "$ORIGIN", and one at the root gets "$ORIGIN/lib".
        std::string dir = fs::path(rel).parent_path().string();
        std::string up = relativeDir(dir.empty() ? "." : dir, "lib");
        std::string runpath = up == "." ? "$ORIGIN" : "$ORIGIN/" + up;
        runOut({"patchelf", "--set-rpath", runpath, p.string()});
      }
      if (!info.maxGlibc.empty() && versionLess(minimumLibc, info.maxGlibc)) minimumLibc = info.maxGlibc;
    }
    // Takes write permission from group and others and makes sure that the owner can read: 0775
    // becomes 0755 and 0666 becomes 0644. It follows patchelf, which has to be able to write the
    // file.
    perms = (perms & 0755) | 0400;
    fs::permissions(p, static_cast<fs::perms>(perms));
  }

  // Inventory, in byte order of the paths.
  std::vector<Member> members;
  for (const auto& e : fs::recursive_directory_iterator(stage)) {
    if (e.is_directory() && !e.is_symlink()) continue;
    Member m;
    m.path = e.path().lexically_relative(stage).string();
    if (!vqx::catalog::safePath(m.path)) die("package path " + m.path + " is not allowed in a package; exclude it");
    if (e.is_symlink()) {
      m.link = true;
      m.target = fs::read_symlink(e.path()).string();
    } else {
      m.mode = static_cast<std::uint32_t>(fs::status(e.path()).permissions()) & 0777;
      m.sha256 = sha256File(e.path(), &m.size);
    }
    members.push_back(m);
  }
  // std::string compares bytes as unsigned values, so the order does not depend on a locale.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.path < b.path; });

  // The final path contains the archive's digest, which is known only after writing. The temporary
  // file lies below the same output directory, so a rename can move it into place.
  fs::path tmpArchive = out / "stage" / (name + ".tar.gz");
  {
    TarGzWriter w(tmpArchive);
    for (const auto& m : members) {
      if (m.link)
        w.symlink(m.path, m.target);
      else
        w.file(m.path, m.mode, stage / m.path, m.size);
    }
    w.finish();
  }
  std::uint64_t archiveSize = 0;
  std::string archiveSha = sha256File(tmpArchive, &archiveSize);
  // With the digest in the path, a rebuild with other bytes does not overwrite an archive that an
  // earlier catalog still names. It also separates variants that share kind and version.
  std::string archivePath = "releases/linux/" + kind + "/" + version + "/amd64/" + archiveSha + "/vqx-" + kind + "-" +
                            version + "-linux-amd64.tar.gz";
  fs::create_directories((out / archivePath).parent_path());
  fs::rename(tmpArchive, out / archivePath);

  ordered_json rec;
  rec["id"] = id;
  rec["kind"] = kind;
  rec["version"] = version;
  rec["compatibilityLine"] = label.line;
  rec["architecture"] = "amd64";
  rec["libc"] = "glibc";
  rec["minimumLibc"] = minimumLibc;
  rec["minimumKernel"] = "3.2";
  if (recipe.contains("requiredCPUFeatures")) rec["requiredCPUFeatures"] = recipe.at("requiredCPUFeatures");
  rec["archive"] = {{"path", archivePath}, {"sha256", archiveSha}, {"size", archiveSize}};
  rec["executables"] = ordered_json::object();
  for (const auto& [role, path] : executables) rec["executables"][role] = path;
  rec["files"] = ordered_json::array();
  for (const auto& m : members) {
    ordered_json f;
    f["path"] = m.path;
    if (m.link) {
      f["target"] = m.target;
    } else {
      f["sha256"] = m.sha256;
      // An empty file has no "size" member, so a reader has to take its absence as zero.
      if (m.size) f["size"] = m.size;
      // JSON has no octal numbers, so mode 0755 appears as 493.
      f["mode"] = m.mode;
    }
    rec["files"].push_back(f);
  }
  writeText(recordPath, rec.dump(2) + "\n");
  // Written after the archive and the record. A build that stops earlier leaves no stamp for the
  // new inputs, and the next run builds again.
  writeText(stampPath, stamp);
  fs::remove_all(stage);
  return {rec, recordPath};
}

std::string sign(const std::string& keyPath, const std::string& payload) {
  FILE* f = std::fopen(keyPath.c_str(), "r");
  if (!f) die("cannot open the signing key " + keyPath);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) die("the signing key is not an Ed25519 private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL supports it only through the
  // one-shot call. Its signature is exactly 64 bytes, and len holds the buffer size going in and
  // the written length coming out.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1 ||
      len != 64)
    die("signing failed");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

// The raw 32-byte public half of the Ed25519 key.
std::string publicKey(const std::string& keyPath) {
  FILE* f = std::fopen(keyPath.c_str(), "r");
  if (!f) die("cannot open the signing key " + keyPath);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  if (!key || EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32)
    die("cannot read the public half of " + keyPath);
  EVP_PKEY_free(key);
  return raw;
}

int usage() {
  std::cerr << "usage: vqx-catalog-kit package --recipe FILE --out DIR [--var NAME=VALUE ...]\n"
               "       vqx-catalog-kit sign --key PEM --out DIR [--channel stable|preview | --variant NAME] [--valid-days N]\n"
               "           RECORD...\n";
  return 2;
}

int run(int argc, char** argv);

}  // namespace

// Failures of the file system or of a recipe's JSON end the kit with one line
// that names the recipe and the path, never with an uncaught exception.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const fs::filesystem_error& e) {
    // "cannot open directory: No such file or directory [PATH]"
    std::string what = e.what();
    // Removes the 18 characters that libstdc++ puts in front, as die() adds a prefix of its own.
    // Other texts stay whole.
    if (vqx::core::hasPrefix(what, "filesystem error: ")) what.erase(0, 18);
    die(what);
  } catch (const std::exception& e) {
    die(e.what());
  }
}

namespace {

int run(int argc, char** argv) {
  // libelf requires this call before elf_begin and refuses to work without it.
  if (elf_version(EV_CURRENT) == EV_NONE) die("libelf is unusable");
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> opts, vars;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--var" && i + 1 < argc) {
      std::string kv = argv[++i];
      // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
      auto eq = kv.find('=');
      if (eq == std::string::npos) return usage();
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      // Every other option takes the next argument as its value, and a repeated option keeps the
      // last one. An option at the very end, with no value left, lands among the records.
      opts[a.substr(2)] = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (!opts.count("out")) return usage();
  fs::path out = fs::absolute(opts["out"]);
  if (cmd == "package") {
    if (!opts.count("recipe")) return usage();
    fs::path recipePath = fs::absolute(opts["recipe"]);
    // Set before the recipe is read, so that even a missing or malformed recipe is named in the
    // message.
    gRecipe = opts["recipe"];
    std::string text = readText(recipePath);
    auto recipe = ordered_json::parse(text);
    // Replaces a --var of the same name. "version" is set only inside buildPackage, so version
    // sources in labelsOf cannot rely on it.
    vars["recipes"] = recipePath.parent_path().string();
    for (const auto& label : labelsOf(recipe, vars)) {
      auto [rec, path] = buildPackage(recipe, label, out, vars, text);
      // Printed as soon as a package is done; if a later label fails, the lines already printed
      // still name finished records.
      std::cout << path.string() << (label.variant.empty() ? "" : "\t" + label.variant) << "\n";
    }
    return 0;
  }
  if (cmd == "sign") {
    if (!opts.count("key") || rest.empty()) return usage();
    std::string channel = opts.count("channel") ? opts["channel"] : "stable";
    if (channel != "stable" && channel != "preview") return usage();
    std::string variant = opts.count("variant") ? opts["variant"] : "";
    // The variant becomes a file name below the output directory, hence the check of its form. It
    // cannot be combined with a channel because each selects a different document.
    if (!variant.empty() && (opts.count("channel") || !vqx::core::isValidName(variant))) return usage();
    int days = opts.count("valid-days") ? std::stoi(opts["valid-days"]) : 30;
    std::time_t now = std::time(nullptr);
    ordered_json m;
    m["schemaVersion"] = 1;
    m["platform"] = "linux";
    // Dated one minute back, so that a reader whose clock runs up to 60 seconds late does not see
    // a date in its future. The expiry counts from the same moment: 30 days end 2592000 seconds
    // after it.
    m["generatedAt"] = vqx::core::formatUTC(now - 60);
    m["expiresAt"] = vqx::core::formatUTC(now - 60 + static_cast<std::time_t>(days) * 86400);
    m["packages"] = ordered_json::array();
    for (const auto& r : rest) {
      auto rec = ordered_json::parse(readText(r));
      auto& list = m["packages"];
      // A replacement takes the place of the earlier record, so the order of the RECORD arguments
      // decides which one stays.
      auto same = std::find_if(list.begin(), list.end(), [&](const ordered_json& p) { return p.at("id") == rec.at("id"); });
      if (same != list.end())
        *same = rec;
      else
        list.push_back(rec);
    }
    // Serialised once, and these exact bytes are both signed and encoded. Signing a second dump
    // would tie the signature to the formatting of the JSON library.
    std::string payload = m.dump();
    ordered_json env;
    env["payload"] = vqx::core::base64Encode(payload);
    env["signature"] = vqx::core::base64Encode(sign(opts["key"], payload));
    std::string document = env.dump();
    // The catalog must pass the same verification vqx applies.
    auto checked = vqx::catalog::verify(document, publicKey(opts["key"]), std::chrono::system_clock::now(), true);
    // Checked before anything is written, so a document that fails leaves the existing catalog in
    // place.
    if (!checked) die("the signed catalog does not verify: " + checked.error().message);
    fs::path doc = variant.empty() ? out / "linux" / "v1" / ("catalog-" + channel + ".json")
                                   : out / "variants" / (variant + ".json");
    writeText(doc, document);
    std::cout << doc.string() << "\n";
    return 0;
  }
  return usage();
}

}  // namespace
