/*
 * Checks that an unpacked package holds Linux programs that can run from its own directory on the
 * declared architecture and glibc. The walk over the inventory sorts members by their first bytes:
 * ELF files get the full check, other executables must be wrappers with an accepted interpreter
 * line. For an ELF file the header, table bounds, sections and segments are checked first, because
 * the later steps read raw table bytes at positions those checks have bounded. The section list
 * and libelf handle gathered on the way are then shared by the steps that follow libraries and
 * symbol versions. The first failure ends the check and is returned as the error.
 */
#include "internal/catalog/native.h"

#include <elf.h>
#include <fmt/core.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>

#include "internal/catalog/elf_handle.h"
#include "internal/catalog/package_file.h"
#include "internal/catalog/version.h"
#include "internal/core/failf.h"
#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::catalog {

// libelf requires elf_version before its other calls. The function-local static makes that call
// once, even with several threads arriving together, and later callers get the remembered answer.
bool libelfReady() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

namespace {

// The literal is split because a hex escape takes in every hex digit after it: written in one
// piece, the E of ELF would become part of the escape.
constexpr std::string_view kELFMagic = "\x7f"
                                       "ELF";

// Call this directly after the libelf call that failed: elf_errno returns the latest error and
// clears it, so another libelf call in between could change the message. Code 0 means libelf
// recorded no reason, and the text falls back to "malformed file".
Error readerError(std::string_view what) {
  int code = elf_errno();
  const char* message = code != 0 ? elf_errmsg(code) : nullptr;
  return Error{fmt::format("cannot read the ELF {}: {}", what, message ? message : "malformed file")};
}

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop continues
// from what has arrived, and a signal merely repeats the call. It takes its own offset and leaves
// the descriptor's position alone, so it can be mixed with libelf's reads on the same descriptor.
// A length of 0 succeeds without reading.
Status readAt(int fd, std::uint64_t offset, char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    auto n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::sysError("read", errno));
    }
    // Zero bytes means the file ended before the range did, for example because it was shortened
    // after its size was taken.
    if (n == 0) return core::fail("unexpected end of ELF file");
    done += static_cast<std::size_t>(n);
  }
  return core::ok();
}

// Little-endian fields of raw table bytes; callers check the bounds first.
std::uint16_t le16(std::string_view b, std::size_t at) {
  // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would otherwise
  // be sign-extended and set the upper bits of the result. The bytes 34 12 (hex) give 0x1234.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  // Built from two halves, low one first: the bytes 78 56 34 12 (hex) give 0x5678 and 0x1234,
  // joined as 0x12345678. Each half is widened before the shift so that no bits are lost.
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// Compares by subtraction because offset + size could wrap around for large header values and look
// small. With a file of 100 bytes, offset 90 and size 20 fail, since 20 exceeds the 10 bytes left;
// offset 100 with size 0 passes.
bool insideFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// Returns a view into the table, without the terminating NUL. An index may point into the middle
// of a longer string, which ELF uses to share endings: in a table of NUL, "libc.so.6", NUL, index
// 1 gives "libc.so.6", index 6 gives "so.6" and index 0 gives the empty string. Index 11, the
// table's size, is refused.
Result<std::string_view> stringAt(std::string_view table, std::uint64_t index) {
  if (index >= table.size()) return core::fail("ELF string index lies outside its string table");
  auto end = table.find('\0', static_cast<std::size_t>(index));
  if (end == std::string_view::npos) return core::fail("ELF string is not terminated inside its string table");
  return table.substr(static_cast<std::size_t>(index), end - static_cast<std::size_t>(index));
}

// The parsed file: libelf's handle plus the section table read from it.
struct ElfFile {
  // Borrowed from the handle in validateELF, which must stay open for as long as this struct or
  // any view from bytes() is in use.
  Elf* elf = nullptr;
  // Holds section 0 as well, so a position here is the ELF section number and link values can be
  // used as indexes directly.
  std::vector<SectionHeader> sections;

  // The raw bytes of a section that validateELFSections has accepted. The
  // section must hold data in the file and not be compressed, since the
  // tables read through here are used as they lie.
  Result<std::string_view> bytes(std::uint64_t index, std::string_view what) const {
    // Section 0 is the reserved null entry, and a link of 0 means that there is no linked section,
    // so neither can name a table.
    if (index == 0 || index >= sections.size()) {
      return core::failf("ELF {} section index is out of range", what);
    }
    const auto& s = sections[index];
    if (s.type == SHT_NOBITS || (s.flags & SHF_COMPRESSED) != 0) {
      return core::failf("ELF {} section holds no plain data", what);
    }
    Elf_Scn* scn = elf_getscn(elf, static_cast<std::size_t>(index));
    if (scn == nullptr) return std::unexpected(readerError(std::string(what) + " section"));
    // elf_rawdata gives the bytes as they lie in the file, without conversion, which is what the
    // little-endian readers expect. The memory belongs to libelf.
    Elf_Data* data = elf_rawdata(scn, nullptr);
    if (data == nullptr) return std::unexpected(readerError(std::string(what) + " section"));
    // Offsets are later checked against the size of the returned view, so a short or missing
    // buffer has to fail here and not pass as a smaller table.
    if (data->d_size != s.fileSize || (data->d_size != 0 && data->d_buf == nullptr)) {
      return core::failf("ELF {} section cannot be read whole", what);
    }
    if (data->d_size == 0) return std::string_view();
    return std::string_view(static_cast<const char*>(data->d_buf), data->d_size);
  }

  // Index of the first section of a type, or 0.
  std::size_t find(std::uint32_t type) const {
    // Starts at 1 so that the result 0 can only mean that no such section exists.
    for (std::size_t i = 1; i < sections.size(); i++) {
      if (sections[i].type == type) return i;
    }
    return 0;
  }
};

// Fills file.sections from the section table.
Status readSections(ElfFile& file, int fd, std::uint64_t fileSize) {
  // Must run after checkTables, which has bounded the section count by the file size; the
  // reservations below depend on that. Headers are copied first and names filled in last, since
  // the name table is itself one of the sections.
  Elf* elf = file.elf;
  std::size_t count = 0;
  if (elf_getshdrnum(elf, &count) != 0) return std::unexpected(readerError("section table"));
  auto& sections = file.sections;
  std::vector<std::uint32_t> nameIndexes;
  sections.reserve(count);
  nameIndexes.reserve(count);
  for (std::size_t i = 0; i < count; i++) {
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr sh;
    if (scn == nullptr || gelf_getshdr(scn, &sh) == nullptr) {
      return std::unexpected(readerError("section table"));
    }
    SectionHeader h;
    h.type = sh.sh_type;
    h.flags = sh.sh_flags;
    h.offset = sh.sh_offset;
    h.fileSize = sh.sh_size;
    // Two sizes are kept: fileSize is what the section occupies in the file and drives the bounds
    // checks, while size is what the inspection limit is compared with. They differ only for a
    // compressed section, whose size is replaced below.
    h.size = sh.sh_size;
    h.link = sh.sh_link;
    h.address = sh.sh_addr;
    // The inspection limit applies to what a reader would inflate, so a
    // compressed section counts with the size its header announces. One that
    // lies outside the file is left for the bounds check to report.
    if ((h.flags & SHF_COMPRESSED) != 0 && h.type != SHT_NOBITS && insideFile(h.offset, h.fileSize, fileSize)) {
      // The compression header has to fit in the section's own bytes; otherwise the announced size
      // would be read from whatever follows the section.
      if (h.fileSize < sizeof(Elf64_Chdr)) return core::fail("ELF compressed section is too small for its header");
      char raw[sizeof(Elf64_Chdr)];
      if (auto r = readAt(fd, h.offset, raw, sizeof raw); !r) return std::unexpected(r.error());
      h.size = le64(std::string_view(raw, sizeof raw), offsetof(Elf64_Chdr, ch_size));
    }
    sections.push_back(std::move(h));
    nameIndexes.push_back(sh.sh_name);
  }

  // Names matter only for the .rodata exception; a name table that cannot be
  // read safely leaves every name empty, which never earns the exception.
  std::size_t nameTable = 0;
  // Index 0 says that the file has no name table. That is no error here, because an unnamed
  // section is merely held to the ordinary size limit.
  if (count == 0 || elf_getshdrstrndx(elf, &nameTable) != 0 || nameTable == 0 || nameTable >= count) {
    return core::ok();
  }
  const auto& t = sections[nameTable];
  // validateELFSections has not run yet at this point, so the bounds that bytes() relies on are
  // checked here for this one section, along with a cap on how much is loaded for names.
  if (t.type == SHT_NOBITS || !insideFile(t.offset, t.fileSize, fileSize) || t.fileSize > kMaxSectionBytes) {
    return core::ok();
  }
  auto names = file.bytes(nameTable, "section name");
  if (!names) return core::ok();
  for (std::size_t i = 0; i < count; i++) {
    // A bad name index affects only its own section, which keeps an empty name.
    if (auto name = stringAt(*names, nameIndexes[i])) sections[i].name = std::string(*name);
  }
  return core::ok();
}

// libelf reports a section table it cannot reach as an empty one, which
// would let a file hide its sections. The counts are therefore taken from
// the header itself (and from section 0 where extended numbering puts
// them), both tables must lie wholly in the file with entries of the
// standard size, and libelf must see the same counts.
Status checkTables(Elf* elf, int fd, const GElf_Ehdr& header, std::uint64_t fileSize) {
  // Both messages are built in one place, so a table that lies outside the file and one that
  // libelf counts differently are reported alike.
  const auto sectionTable = [] { return core::fail("cannot read the ELF section table: it does not lie inside the file"); };
  const auto programTable = [] { return core::fail("cannot read the ELF program headers: they do not lie inside the file"); };
  std::uint64_t sections = header.e_shnum;
  std::uint64_t segments = header.e_phnum;
  if (header.e_shoff != 0) {
    // Room for a single entry is checked first, because section 0 may hold the real counts and
    // must be read before the size of the whole table is known.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || !insideFile(header.e_shoff, sizeof(Elf64_Shdr), fileSize)) {
      return sectionTable();
    }
    char first[sizeof(Elf64_Shdr)];
    if (auto r = readAt(fd, header.e_shoff, first, sizeof first); !r) return std::unexpected(r.error());
    const std::string_view zero(first, sizeof first);
    // Extended numbering: a section count too large for the header is stored as 0 there, with the
    // true value in the size field of section 0.
    if (sections == 0) sections = le64(zero, offsetof(Elf64_Shdr, sh_size));
    // Likewise a program header count equal to PN_XNUM is only a marker, and the true count is in
    // the info field of section 0.
    if (segments == PN_XNUM) segments = le32(zero, offsetof(Elf64_Shdr, sh_info));
    // The division comes first so that the multiplication cannot overflow. With 64-byte entries a
    // 1000-byte file can hold at most 15, so a count of 16 is refused at once; 8 entries at offset
    // 500 pass that test but need 512 bytes where 500 remain, and fail the second.
    if (sections > fileSize / sizeof(Elf64_Shdr) ||
        !insideFile(header.e_shoff, sections * sizeof(Elf64_Shdr), fileSize)) {
      return sectionTable();
    }
  } else if (sections != 0 || segments == PN_XNUM) {
    // Without a section table there can be no sections, and a PN_XNUM marker has no section 0 to
    // be resolved from.
    return sectionTable();
  }
  // A count of 0 passes here and is refused later by checkSegments, which needs at least one load
  // segment.
  if (segments != 0 && (header.e_phentsize != sizeof(Elf64_Phdr) || segments > fileSize / sizeof(Elf64_Phdr) ||
                        !insideFile(header.e_phoff, segments * sizeof(Elf64_Phdr), fileSize))) {
    return programTable();
  }
  std::size_t seenSections = 0, seenSegments = 0;
  if (elf_getshdrnum(elf, &seenSections) != 0) return std::unexpected(readerError("section table"));
  if (elf_getphdrnum(elf, &seenSegments) != 0) return std::unexpected(readerError("program headers"));
  if (seenSections != sections) return sectionTable();
  if (seenSegments != segments) return programTable();
  return core::ok();
}

// The machine number and accepted loader paths of one architecture. The paths view string
// literals, so copies of this struct stay valid.
struct Loaders {
  unsigned machine = 0;
  std::array<std::string_view, 2> paths;
};

// An architecture other than these two gives no value, which validateELF turns into a mismatch
// error.
std::optional<Loaders> loadersFor(std::string_view architecture) {
  if (architecture == "amd64") {
    return Loaders{EM_X86_64, {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}};
  }
  if (architecture == "arm64") {
    return Loaders{EM_AARCH64, {"/lib/ld-linux-aarch64.so.1", "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1"}};
  }
  return std::nullopt;
}

// Besides checking, this collects what the dynamic checks need: the first PT_DYNAMIC segment, and
// all load segments in table order for mapping addresses back to file offsets. A file without an
// interpreter segment is accepted, as static programs and shared libraries normally have none.
Status checkSegments(Elf* elf, int fd, std::uint64_t fileSize, const Loaders& loaders,
                     std::optional<GElf_Phdr>& dynamicSegment, std::vector<GElf_Phdr>& loads) {
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return std::unexpected(readerError("program headers"));
  std::size_t loadable = 0;
  for (std::size_t i = 0; i < count; i++) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) {
      return std::unexpected(readerError("program headers"));
    }
    if (!insideFile(ph.p_offset, ph.p_filesz, fileSize)) return core::fail("ELF segment extends beyond the file");
    if (ph.p_type == PT_LOAD) {
      // Memory may exceed the file bytes, the rest being zero-filled as for .bss, but a segment
      // cannot load more bytes than it has memory for.
      if (ph.p_memsz < ph.p_filesz) return core::fail("ELF load segment is truncated");
      loads.push_back(ph);
      loadable++;
    }
    if (ph.p_type == PT_INTERP) {
      // The length is capped before the string is allocated, since it comes straight from the
      // file.
      if (ph.p_filesz > kMaxInterpreterBytes) return core::fail("ELF interpreter is too long");
      std::string interpreter(static_cast<std::size_t>(ph.p_filesz), '\0');
      if (auto r = readAt(fd, ph.p_offset, interpreter.data(), interpreter.size()); !r) {
        return std::unexpected(r.error());
      }
      // The stored path normally ends in a NUL, which would make the comparison fail. Only one is
      // removed: a path with further NUL bytes matches no loader.
      if (!interpreter.empty() && interpreter.back() == '\0') interpreter.pop_back();
      if (std::find(loaders.paths.begin(), loaders.paths.end(), interpreter) == loaders.paths.end()) {
        return core::fail("ELF interpreter is not the supported Linux glibc loader");
      }
    }
    if (ph.p_type == PT_DYNAMIC && !dynamicSegment) dynamicSegment = ph;
  }
  if (loadable == 0) return core::fail("ELF image has no loadable segments");
  return core::ok();
}

// Strings copied out of the dynamic section, so they do not depend on libelf's buffers. The search
// strings are still unexpanded and may each hold several directories separated by colons.
struct DynamicInfo {
  std::vector<std::string> searchStrings;  // DT_RPATH strings, then DT_RUNPATH strings
  std::vector<std::string> needed;
};

// The loader finds the dynamic strings at DT_STRTAB, an address in a load
// segment; this check reads the string table the dynamic section links to.
// Both must be the same bytes, or a decoy table could name other libraries
// than the ones the loader loads.
Status checkStringTable(const SectionHeader& table, std::optional<std::uint64_t> strtab,
                        const std::vector<GElf_Phdr>& loads) {
  const auto mismatch = [] { return core::fail("ELF dynamic string table is not the one the loader reads"); };
  if (!strtab || table.address != *strtab) return mismatch();
  // Every address of the table must map to the file byte the section holds
  // there; a table may run on across adjacent load segments.
  const std::uint64_t end = table.address + table.fileSize;
  // An address range that wraps around would leave the loop below with nothing to compare, so it
  // is refused.
  if (end < table.address) return mismatch();
  std::uint64_t covered = table.address;
  while (covered < end) {
    // Finds the load segment whose file-backed part holds the address; the zero-filled tail beyond
    // p_filesz does not count. As the address lies strictly inside, at least one byte is covered
    // per round and the loop ends.
    const auto segment = std::find_if(loads.begin(), loads.end(), [&](const GElf_Phdr& ph) {
      return covered >= ph.p_vaddr && covered - ph.p_vaddr < ph.p_filesz;
    });
    if (segment == loads.end()) return mismatch();
    const std::uint64_t into = covered - segment->p_vaddr;
    // Compares the file offset reached through the segment with the one reached through the
    // section. For a table at address 0x1400 and offset 0x400, in a segment at address 0x1000 and
    // offset 0, into is 0x400 and both sides are 0x400. If the table is 0x300 bytes long and the
    // segment 0x1000, the step is 0x300 and the table is covered.
    if (segment->p_offset + into != table.offset + (covered - table.address)) return mismatch();
    covered += std::min(segment->p_filesz - into, end - covered);
  }
  return core::ok();
}

// Goes through the entries twice, because DT_STRTAB may come after the entries whose strings
// depend on it. An entry is 16 bytes, an 8-byte tag and an 8-byte value, and DT_NULL ends the list
// in both passes.
Result<DynamicInfo> readDynamic(const ElfFile& file, std::size_t index, const std::vector<GElf_Phdr>& loads) {
  DynamicInfo info;
  auto entries = file.bytes(index, "dynamic");
  if (!entries) return std::unexpected(entries.error());
  constexpr std::size_t kEntry = sizeof(Elf64_Dyn);
  if (entries->size() % kEntry != 0) return core::fail("ELF dynamic section has a partial entry");

  std::optional<std::uint64_t> strtab;
  for (std::size_t at = 0; at + kEntry <= entries->size(); at += kEntry) {
    auto tag = static_cast<std::int64_t>(le64(*entries, at));
    if (tag == DT_NULL) break;
    if (tag == DT_STRTAB && !strtab) strtab = le64(*entries, at + 8);
  }

  std::optional<std::string_view> strings;
  // Looks up the string table on first use and keeps it for later calls. A file with no needed
  // libraries and no search paths therefore never has its string table checked, and none is
  // demanded of it.
  auto text = [&](std::uint64_t offset) -> Result<std::string> {
    if (!strings) {
      const auto link = file.sections[index].link;
      if (link == 0 || link >= file.sections.size()) return core::fail("ELF dynamic string section index is out of range");
      if (auto r = checkStringTable(file.sections[link], strtab, loads); !r) return std::unexpected(r.error());
      auto table = file.bytes(link, "dynamic string");
      if (!table) return std::unexpected(table.error());
      strings = *table;
    }
    auto s = stringAt(*strings, offset);
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  };

  std::vector<std::string> rpath, runpath;
  for (std::size_t at = 0; at + kEntry <= entries->size(); at += kEntry) {
    auto tag = static_cast<std::int64_t>(le64(*entries, at));
    auto value = le64(*entries, at + 8);
    if (tag == DT_NULL) break;
    if (tag != DT_NEEDED && tag != DT_RPATH && tag != DT_RUNPATH) continue;
    auto s = text(value);
    if (!s) return std::unexpected(s.error());
    if (tag == DT_NEEDED) info.needed.push_back(std::move(*s));
    if (tag == DT_RPATH) rpath.push_back(std::move(*s));
    if (tag == DT_RUNPATH) runpath.push_back(std::move(*s));
  }
  info.searchStrings = std::move(rpath);
  info.searchStrings.insert(info.searchStrings.end(), runpath.begin(), runpath.end());
  return info;
}

// The package directories an ELF file at relPath searches, in order.
Result<std::vector<std::string>> searchList(const std::vector<std::string>& strings, std::string_view relPath) {
  std::vector<std::string> dirs;
  const std::string parent = core::dirName(relPath);
  for (const auto& s : strings) {
    for (auto entry : core::split(s, ':')) {
      // Rewrites the braced spelling so that one form is left to test. Each replacement shortens
      // the text by two characters, so the loop ends.
      for (std::size_t at; (at = entry.find("${ORIGIN}")) != std::string::npos;) {
        entry.replace(at, 9, "$ORIGIN");
      }
      // Requiring the end or a slash after the token refuses longer names such as $ORIGINAL, as
      // well as absolute paths like /usr/lib and empty entries.
      if (entry != "$ORIGIN" && !entry.starts_with("$ORIGIN/")) {
        return core::fail("ELF library path is not relative to its package");
      }
      // Skips the 7 characters of $ORIGIN. For a file bin/tool, "${ORIGIN}/../lib" has become
      // "$ORIGIN/../lib" and leaves "/../lib"; once the slash is dropped, "../lib" is joined to
      // the file's directory. A bare $ORIGIN leaves nothing and stands for that directory itself.
      std::string_view rest = std::string_view(entry).substr(7);
      // Any dollar sign still present would be another loader token such as $LIB, whose expansion
      // depends on the target system and cannot be checked here.
      if (rest.find('$') != std::string_view::npos || rest.find('\\') != std::string_view::npos) {
        return core::fail("unsupported ELF library path expansion");
      }
      if (rest.starts_with('/')) rest.remove_prefix(1);
      auto dir = core::joinPath(parent, rest);
      if (dir == ".." || dir.starts_with("../") || dir.starts_with('/')) {
        return core::fail("ELF library path escapes the package");
      }
      dirs.push_back(std::move(dir));
    }
  }
  return dirs;
}

Status checkNeeded(const std::vector<std::string>& needed, const std::vector<std::string>& searchDirs,
                   const std::string& dir, const Members& members) {
  for (const auto& name : needed) {
    // The explicit length 3 is needed so that the NUL counts as one of the characters searched
    // for; without it the literal would end before it.
    if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return core::fail("ELF dependency contains a path");
    }
    // Libraries on the system list are expected from the host, so they need not be bundled.
    if (systemLibrary(name)) continue;
    bool satisfied = false;
    for (const auto& searchDir : searchDirs) {
      // Directories are tried in search order. One where the name does not resolve, or resolves to
      // a directory, is passed over, but the first one holding a file decides: if that file cannot
      // be opened or is not ELF, the check fails without trying the rest.
      auto resolved = resolveLink(core::joinPath(searchDir, name), members);
      if (!resolved || resolved->member == nullptr || resolved->member->isLink()) continue;
      auto fd = openRegular(core::joinPath(dir, resolved->path));
      if (!fd) return std::unexpected(fd.error());
      char magic[4];
      if (!readAt(fd->get(), 0, magic, sizeof magic) || std::string_view(magic, sizeof magic) != kELFMagic) {
        return core::failf("dependency {} is not an ELF library", name);
      }
      satisfied = true;
      break;
    }
    if (!satisfied) return core::failf("dependency {} is not bundled on an origin-relative search path", name);
  }
  return core::ok();
}

// Version names by version index, from the version requirement section.
Result<std::map<std::uint16_t, std::string_view>> readVersionNeeds(const ElfFile& file, std::size_t index) {
  std::map<std::uint16_t, std::string_view> names;
  auto data = file.bytes(index, "version requirement");
  if (!data) return std::unexpected(data.error());
  auto strings = file.bytes(file.sections[index].link, "version string");
  if (!strings) return std::unexpected(strings.error());
  const std::uint64_t size = data->size();
  constexpr std::uint64_t kNeed = sizeof(Elf64_Verneed), kAux = sizeof(Elf64_Vernaux);
  auto malformed = [] { return core::fail("ELF version requirements are malformed"); };
  // Every step moves forward by a non-zero amount and each record is at least
  // kAux bytes, so a well-formed table visits at most size / kAux records; a
  // table that claims more overlaps itself.
  std::uint64_t budget = size / kAux;
  // An empty section skips the loop and yields an empty map.
  for (std::uint64_t at = 0; size > 0;) {
    if (at > size || kNeed > size - at || budget == 0) return malformed();
    budget--;
    const auto count = le16(*data, at + offsetof(Elf64_Verneed, vn_cnt));
    const auto auxOffset = le32(*data, at + offsetof(Elf64_Verneed, vn_aux));
    const auto next = le32(*data, at + offsetof(Elf64_Verneed, vn_next));
    std::uint64_t aux = at + auxOffset;
    for (std::uint16_t i = 0; i < count; i++) {
      if (aux > size || kAux > size - aux || budget == 0) return malformed();
      budget--;
      const auto other = le16(*data, aux + offsetof(Elf64_Vernaux, vna_other));
      const auto nameOffset = le32(*data, aux + offsetof(Elf64_Vernaux, vna_name));
      const auto auxNext = le32(*data, aux + offsetof(Elf64_Vernaux, vna_next));
      auto name = stringAt(*strings, nameOffset);
      if (!name) return std::unexpected(name.error());
      // The top bit of the index is a flag and not part of the number, so it is masked here and
      // again when symbols are looked up. The stored names are views into libelf's string table
      // and must not outlive the handle.
      names.emplace(static_cast<std::uint16_t>(other & 0x7fff), *name);
      // A zero link ends the chain even when the count promises more; following it would read the
      // same record again.
      if (auxNext == 0) break;
      aux += auxNext;
    }
    if (next == 0) break;
    at += next;
  }
  return names;
}

// Refuses a binary that imports a glibc symbol version newer than the package's minimumLibc. The
// version table runs parallel to the symbol table, with a 2-byte index per symbol, which leads to
// a name in the map from readVersionNeeds.
Status checkSymbolVersions(const ElfFile& file, std::size_t symbolIndex, const Package& package) {
  auto symbols = file.bytes(symbolIndex, "dynamic symbol");
  if (!symbols) return std::unexpected(symbols.error());
  constexpr std::size_t kSym = sizeof(Elf64_Sym);
  if (symbols->size() % kSym != 0) return core::fail("ELF dynamic symbol table has a partial entry");

  // Without both version tables no imported symbol carries a version.
  const std::size_t versymIndex = file.find(SHT_GNU_versym);
  const std::size_t verneedIndex = file.find(SHT_GNU_verneed);
  if (versymIndex == 0 || verneedIndex == 0) return core::ok();
  auto versions = file.bytes(versymIndex, "symbol version");
  if (!versions) return std::unexpected(versions.error());
  auto names = readVersionNeeds(file, verneedIndex);
  if (!names) return std::unexpected(names.error());

  const std::size_t count = symbols->size() / kSym;
  // Symbol 0 is the reserved null entry.
  for (std::size_t i = 1; i < count; i++) {
    const std::size_t at = i * kSym;
    const auto info = static_cast<unsigned char>((*symbols)[at + offsetof(Elf64_Sym, st_info)]);
    const auto section = le16(*symbols, at + offsetof(Elf64_Sym, st_shndx));
    const auto bind = ELF64_ST_BIND(info);
    // Only undefined global or weak symbols are imports; definitions of the file itself make no
    // demand on the host's glibc.
    if (section != SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
    if ((i + 1) * 2 > versions->size()) continue;
    const auto version = static_cast<std::uint16_t>(le16(*versions, i * 2) & 0x7fff);
    auto found = names->find(version);
    // Indexes 0 and 1 are reserved for local and unversioned global symbols, so they never name a
    // required version.
    if (version < 2 || found == names->end()) continue;
    const std::string_view name = found->second;
    if (!name.starts_with("GLIBC_")) continue;
    // Drops the 6 characters of GLIBC_. With a declared baseline of 2.28, GLIBC_2.34 leaves "2.34"
    // and is refused. GLIBC_PRIVATE leaves no numeric version and is refused too, whatever the
    // baseline. GLIBCXX_ names do not have this prefix and were skipped above.
    const auto number = name.substr(6);
    if (!matchesNumericVersion(number) || compareVersion(number, package.minimumLibc) > 0) {
      return core::failf("binary imports {} above its declared glibc {} baseline", name, package.minimumLibc);
    }
  }
  return core::ok();
}

// Compares the whole interpreter line, so added arguments, as in "/bin/sh -e", are not accepted.
// The node form is allowed only in a package of kind node that itself declares bin/node as its
// node executable.
bool acceptedInterpreter(std::string_view interpreter, const Package& package) {
  if (interpreter == "/bin/sh" || interpreter == "/bin/bash" || interpreter == "/usr/bin/env sh" ||
      interpreter == "/usr/bin/env bash") {
    return true;
  }
  if (interpreter != "/usr/bin/env node" || package.kind != "node") return false;
  auto node = package.executables.find("node");
  return node != package.executables.end() && node->second == "bin/node";
}

}  // namespace

bool systemLibrary(std::string_view name) {
  return std::find(kSystemLibraries.begin(), kSystemLibraries.end(), name) != kSystemLibraries.end();
}

// Two rules per section: its bytes lie within the file, unless it is SHT_NOBITS and occupies none,
// and its size stays within the inspection limit. Later reads through ElfFile::bytes depend on the
// first.
Status validateELFSections(const std::vector<SectionHeader>& sections, std::uint64_t fileSize) {
  for (std::size_t i = 0; i < sections.size(); i++) {
    const auto& s = sections[i];
    if (s.type != SHT_NOBITS && !insideFile(s.offset, s.fileSize, fileSize)) {
      return core::fail("ELF section extends beyond its authenticated file");
    }
    if (s.size <= kMaxSectionBytes) continue;
    constexpr std::uint64_t kAllowedFlags = SHF_ALLOC | SHF_MERGE | SHF_STRINGS;
    // A section that another one links to serves as a table for it, such as a string table, so it
    // cannot claim the exception for plain read-only data.
    const bool linked = std::any_of(sections.begin(), sections.end(),
                                    [i](const SectionHeader& other) { return other.link == i; });
    // The exception allows a higher limit, not an unlimited size, and only for an uncompressed
    // .rodata section with no flags beyond the allowed ones. Writable or executable data therefore
    // stays under the ordinary limit.
    const bool rodata = s.type == SHT_PROGBITS && s.name == ".rodata" && (s.flags & SHF_ALLOC) != 0 &&
                        (s.flags & ~kAllowedFlags) == 0 && s.size == s.fileSize && s.size <= kMaxRodataBytes &&
                        !linked;
    if (!rodata) return core::fail("ELF section exceeds its inspection limit");
  }
  return core::ok();
}

// The descriptor must stay open throughout, as both libelf and readAt read from it. relPath is the
// file's place in the package and anchors its $ORIGIN paths, while dir is where the package lies
// on disk and is used to open its bundled libraries.
Status validateELF(int fd, const std::string& dir, std::string_view relPath, const Members& members,
                   const Package& package) {
  if (!libelfReady()) return std::unexpected(readerError("file"));
  // Read, never mapped: a package file shortened while it is checked would
  // make a mapped read end the process with SIGBUS, where a read just comes
  // up short and fails the check. Only the headers and the few tables asked
  // for below are read, each when first asked for.
  ElfHandle handle(elf_begin(fd, ELF_C_READ, nullptr));
  Elf* elf = handle.get();
  if (elf == nullptr) return std::unexpected(readerError("file"));
  if (elf_kind(elf) != ELF_K_ELF) return core::fail("cannot read the ELF file: not an ELF object");
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) return std::unexpected(readerError("header"));

  auto loaders = loadersFor(package.architecture);
  const unsigned char osabi = header.e_ident[EI_OSABI];
  // Has to come before any raw table is read: the Elf64 structure sizes and little-endian readers
  // used from here on fit only a 64-bit little-endian file.
  if (!loaders || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != loaders->machine || (osabi != ELFOSABI_SYSV && osabi != ELFOSABI_GNU) ||
      (header.e_type != ET_EXEC && header.e_type != ET_DYN)) {
    return core::fail("ELF architecture, ABI or program type does not match the package");
  }

  auto st = core::fstatFd(fd, relPath);
  if (!st) return std::unexpected(st.error());
  const auto fileSize = static_cast<std::uint64_t>(st->st_size);

  if (auto r = checkTables(elf, fd, header, fileSize); !r) return r;
  ElfFile file{elf, {}};
  if (auto r = readSections(file, fd, fileSize); !r) return r;
  if (auto r = validateELFSections(file.sections, fileSize); !r) return r;

  std::optional<GElf_Phdr> dynamicSegment;
  std::vector<GElf_Phdr> loads;
  if (auto r = checkSegments(elf, fd, fileSize, *loaders, dynamicSegment, loads); !r) return r;

  // The loader reads the dynamic segment, this check the dynamic section: a
  // file whose section table does not describe that segment (for example one
  // stripped of its section table) would hide its libraries from the check.
  const std::size_t dynamicIndex = file.find(SHT_DYNAMIC);
  // A statically linked file without a dynamic segment passes this test. Where there is one,
  // offset and size must both agree, so that the section read below covers exactly the loader's
  // entries.
  if (dynamicSegment && (dynamicIndex == 0 || file.sections[dynamicIndex].offset != dynamicSegment->p_offset ||
                         file.sections[dynamicIndex].fileSize != dynamicSegment->p_filesz)) {
    return core::fail("ELF dynamic segment is not described by its dynamic section");
  }
  if (dynamicIndex != 0) {
    auto dynamic = readDynamic(file, dynamicIndex, loads);
    if (!dynamic) return std::unexpected(dynamic.error());
    auto searchDirs = searchList(dynamic->searchStrings, relPath);
    if (!searchDirs) return std::unexpected(searchDirs.error());
    if (auto r = checkNeeded(dynamic->needed, *searchDirs, dir, members); !r) return r;
  }

  if (const std::size_t symbolIndex = file.find(SHT_DYNSYM); symbolIndex != 0) {
    if (auto r = checkSymbolVersions(file, symbolIndex, package); !r) return r;
  }
  return core::ok();
}

// Walks the inventory in order. heads, when given, runs parallel to package.files; a null pointer,
// a shorter list or an unset entry only means that the member's first bytes are read here.
Status validateELFs(const core::Context& ctx, const std::string& dir, const Package& package,
                    const FileHeads* heads) {
  const auto members = membersOf(package);
  std::size_t programs = 0;
  for (std::size_t i = 0; i < package.files.size(); ++i) {
    const auto& member = package.files[i];
    // Checked for every member, so cancelling stops the walk between files, not in the middle of
    // one.
    if (ctx.done()) return std::unexpected(ctx.err());
    // Links are not opened by this loop; a regular file in the inventory is checked under its own
    // path.
    if (member.isLink()) continue;
    // Most members of a package are not programs: where the inventory check
    // already read a member's first bytes, only its programs are opened.
    const std::string* known = heads && i < heads->size() && (*heads)[i] ? &*(*heads)[i] : nullptr;
    core::UniqueFd fd;
    std::string read;
    if (known == nullptr || known->starts_with(kELFMagic)) {
      auto opened = openRegular(core::joinPath(dir, member.path));
      if (!opened) return std::unexpected(opened.error());
      fd = std::move(*opened);
      if (known == nullptr) {
        auto head = core::readUpTo(fd.get(), kClassifyBytes);
        if (!head) return std::unexpected(head.error());
        read = std::move(*head);
      }
    }
    const std::string* head = known ? known : &read;
    // The content decides, not the mode: an ELF file without execute permission, as shared
    // libraries often are, is checked as well.
    const bool elf = head->starts_with(kELFMagic);

    const bool runtimeMain = (package.kind == "node" && member.path == "bin/node") ||
                             (package.kind == "bun" && member.path == "bin/bun");
    if (runtimeMain && !elf) return core::fail("JavaScript runtime packages require a native Linux executable");

    if (elf) {
      if (auto r = validateELF(fd.get(), dir, member.path, members, package); !r) {
        return std::unexpected(core::wrap(fmt::format("invalid Linux binary {}", member.path), r.error()));
      }
      programs++;
      continue;
    }
    // Data files end here. What follows applies to members with any of the three execute bits set.
    if ((member.mode & 0111) == 0) continue;
    const auto lineEnd = head->find('\n');
    // The newline must appear within the bytes read, so an interpreter line too long for them is
    // refused and not judged by its beginning.
    if (!head->starts_with("#!") || lineEnd == std::string::npos) {
      return core::failf("executable {} is neither Linux ELF nor a supported shell wrapper", member.path);
    }
    const std::string_view line = std::string_view(*head).substr(0, lineEnd);
    // A carriage return would become part of the interpreter name when the kernel reads the line,
    // so scripts with Windows line endings are refused.
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return core::failf("executable {} is neither Linux ELF nor a supported shell wrapper", member.path);
    }
    if (!acceptedInterpreter(core::trimSpace(line.substr(2)), package)) {
      return core::failf("wrapper {} uses an unsupported or non-relocatable interpreter", member.path);
    }
  }
  // Wrappers alone are not enough: at least one member must have passed the ELF check. An empty
  // inventory ends here too.
  if (programs == 0) return core::fail("runtime package contains no native Linux ELF program");
  return core::ok();
}

}  // namespace vqx::catalog
