// Checks that a package's programs can start on this computer: every
// executable is a Linux ELF program of the package's architecture using the
// system glibc loader, or a shell wrapper with a fixed interpreter; ELF
// programs find their libraries among a few system libraries or inside the
// package through $ORIGIN-relative search paths, import no glibc symbol
// version newer than the package declares, and have sane section and segment
// bounds. Installation, loading and copying of packages run validateELFs.
//
// ELF files are hostile input: every header, table and string is bounds
// checked before it is read, so a malformed file gives an error, never a
// crash or an unbounded read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::catalog {

// DT_NEEDED names accepted without a search, whatever the architecture.
inline constexpr std::array<std::string_view, 12> kSystemLibraries = {
    "libc.so.6",       "libm.so.6",         "libpthread.so.0",       "libdl.so.2",
    "librt.so.1",      "libresolv.so.2",    "libutil.so.1",          "libanl.so.1",
    "libnss_dns.so.2", "libnss_files.so.2", "ld-linux-aarch64.so.1", "ld-linux-x86-64.so.2",
};
bool systemLibrary(std::string_view name);

// Bytes read from the start of every member to classify it.
inline constexpr std::size_t kClassifyBytes = 256;
inline constexpr std::uint64_t kMaxInterpreterBytes = 4096;
inline constexpr std::uint64_t kMaxSectionBytes = 268'435'456;     // 256 MiB
inline constexpr std::uint64_t kMaxRodataBytes = 2'147'483'648;    // 2 GiB

// One entry of an ELF section table, as validateELFSections needs it.
struct SectionHeader {
  std::string name;            // from the section name table; empty when it cannot be read
  std::uint32_t type = 0;      // sh_type
  std::uint64_t flags = 0;     // sh_flags
  std::uint64_t offset = 0;    // sh_offset
  std::uint64_t fileSize = 0;  // sh_size: the bytes the section occupies in the file
  std::uint64_t size = 0;      // fileSize, or the uncompressed size of a compressed section
  std::uint32_t link = 0;      // sh_link
  std::uint64_t address = 0;   // sh_addr
};

// The first kClassifyBytes bytes (the whole file when shorter) of members
// of a package, by member index, read where the member was hashed and found
// to match its inventory checksum; nullopt for a member not read there.
using FileHeads = std::vector<std::optional<std::string>>;

// Checks every native program and shell wrapper of a package whose files lie
// in dir. Members are taken in inventory order; the context is checked before
// each. Returns the first problem. A member with a head in heads (may be
// null) is classified from it and opened only when it is an ELF file; every
// other member is opened and its first bytes read here.
Status validateELFs(const core::Context& ctx, const std::string& dir, const Package& package,
                    const FileHeads* heads = nullptr);

// Checks one ELF file, open as fd (read with pread, so the file offset does
// not matter), found at relPath inside the package in dir.
Status validateELF(int fd, const std::string& dir, std::string_view relPath, const Members& members,
                   const Package& package);

// Checks a section table against the size of its file.
Status validateELFSections(const std::vector<SectionHeader>& sections, std::uint64_t fileSize);

}  // namespace vqx::catalog
