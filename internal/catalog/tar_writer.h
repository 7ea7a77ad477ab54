// Writing tar streams (portable backups, the catalog kit's packages): ustar
// headers, with a pax extended header only for a name, link target, size or
// time that ustar cannot hold. Entries carry no owner (uid and gid 0, empty
// names) and no access or change time. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <cstddef>

#include "internal/core/error.h"

namespace vqx::catalog {

// A sink of bytes written in order; an error ends the stream.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status write(const char* data, std::size_t n) = 0;
};

struct TarHeader {
  std::string name;      // relative, no trailing "/" on directories
  char type = '0';       // '0' regular file, '5' directory, '2' symbolic link
  std::uint32_t mode = 0;  // permission, set-id and sticky bits
  std::int64_t size = 0;   // regular files only
  std::int64_t mtime = 0;  // whole seconds
  std::string linkName;
};

class TarWriter {
 public:
  explicit TarWriter(ByteWriter& out) : out_(out) {}

  // Starts an entry; the previous one must have received all its content.
  Status writeHeader(const TarHeader& h);
  // Content of the current entry; more than its header announced is refused.
  Status write(const char* data, std::size_t n);
  // Ends the last entry and writes the two zero blocks of the end marker.
  Status close();

 private:
  Status finishEntry();
  Status block(const std::string& name, char type, std::uint32_t mode, std::int64_t size, std::int64_t mtime,
               const std::string& link, const std::string& prefix);

  ByteWriter& out_;
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
};

}  // namespace vqx::catalog
