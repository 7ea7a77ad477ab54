// Unpacking an application's release archive, held in memory, into a new
// project directory. Every entry must lie under the archive's one top
// directory (whose content lands directly in the destination), names must be
// clean and relative, only regular files are written (directories come into
// being as their parents), files are created exclusively and their number
// and sizes are bounded. Nothing is ever written outside the destination.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/catalog/tar.h"
#include "internal/core/error.h"

namespace vqx::templates {

// A new file is refused once more than this many have been written.
inline constexpr std::size_t kMaxArchiveFiles = 20000;
inline constexpr std::int64_t kMaxArchiveFileSize = std::int64_t{64} << 20;
inline constexpr std::int64_t kMaxArchiveTotal = std::int64_t{512} << 20;
// What is read of a decompressed tar stream at most: the files' limit plus
// room for headers.
inline constexpr std::uint64_t kMaxTarStream = std::uint64_t{532} << 20;

// What one extraction has written so far.
struct Written {
  std::set<std::string> paths;
  std::int64_t total = 0;  // declared sizes added up
};

// The entry's path below the top directory: "" for the top directory itself
// (which callers skip), else a clean relative path; or the refusal.
core::Result<std::string> entryName(std::string_view name, std::string_view top);

// Writes one file of the declared size from the reader to destination/path,
// after the limits allow it; parents are made 0700, the file 0644, created
// exclusively and flushed.
Status writeEntry(const std::string& destination, const std::string& path, catalog::ByteReader& reader,
                  std::int64_t size, Written& written);

// Unpacks a gzip-compressed tar archive.
Status extractTar(std::string_view bytes, const std::string& destination, std::string_view top);

// Unpacks a ZIP archive whose every file must match the inventory (relative
// path to lowercase hexadecimal MD5), and which must hold every file the
// inventory lists.
Status extractZip(std::string_view bytes, const std::string& destination, std::string_view top,
                  const std::map<std::string, std::string>& inventory);

}  // namespace vqx::templates
