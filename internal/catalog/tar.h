// Streaming readers for package archives: a file, a cancellable wrapper, a
// multi-member gzip decoder and a tar reader that keeps the raw header fields
// (the whole mode field, the type byte, each entry's PAX records) so the
// store can judge them, instead of normalising them away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::catalog {

// The size of a tar header and the unit every member is padded to.
inline constexpr std::size_t kTarBlock = 512;

// A source of bytes read in order. read returns 0 only at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Reads exactly n bytes unless the source ends first; returns the count read.
Result<std::size_t> readFull(ByteReader& in, char* buf, std::size_t n);

// Reads a descriptor it does not own, retrying interrupted reads.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

// Returns the context's error instead of reading once the context has ended.
class ContextReader final : public ByteReader {
 public:
  ContextReader(const core::Context& ctx, ByteReader& in) : ctx_(ctx), in_(in) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  const core::Context& ctx_;
  ByteReader& in_;
};

// Passes at most limit bytes of the source, then reports the end.
class LimitReader final : public ByteReader {
 public:
  LimitReader(ByteReader& in, std::uint64_t limit) : in_(in), left_(limit) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  ByteReader& in_;
  std::uint64_t left_;
};

// Decompresses a gzip stream. Concatenated members form one stream; bytes
// after a member that do not start another member are an error, as is a
// member whose checksum or length trailer does not match.
class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(ByteReader& in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads its source on a thread of its own, a few chunks ahead of the
// reader, so that producing the bytes (inflating them) overlaps with what is
// done with them. The source's bytes, its end and its first error arrive in
// the order the source gave them; after an error nothing more is read from
// it. The source is read only by that thread from construction until
// destruction, which stops the thread. Where no thread can be started the
// source is read directly.
class ReadAhead final : public ByteReader {
 public:
  explicit ReadAhead(ByteReader& in, std::size_t chunkBytes = 512 << 10, std::size_t chunks = 4);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One archive entry with extended and long-name headers merged into it.
struct TarEntry {
  std::string name;      // PAX path, else GNU long name, else ustar prefix/name
  char type = '0';       // the raw type byte ('\0' stays '\0')
  std::string linkName;  // PAX linkpath, else GNU long link name, else the field
  std::int64_t size = 0; // PAX size, else the size field
  std::int64_t mode = 0; // the whole numeric mode field, type bits included
  // The PAX records of the extended header(s) that preceded this entry.
  std::vector<std::pair<std::string, std::string>> pax;
};

// Reads tar entries from a stream. It reads the source in exact amounts, so
// once next() reports the end of the archive the source continues with what
// follows the end-of-archive blocks.
class TarReader final : public ByteReader {
 public:
  explicit TarReader(ByteReader& in) : in_(in) {}

  // The next entry, or nullopt at the end of the archive (two zero blocks,
  // or the end of the stream at an entry boundary).
  Result<std::optional<TarEntry>> next();
  // Reads the current entry's content; 0 at its end.
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  Status skipRest();
  // The data of an extended or long-name header, charged to budget (what
  // the headers pending for one entry may still hold) before it is read.
  Result<std::string> readSpecial(std::int64_t size, std::size_t& budget);

  ByteReader& in_;
  std::uint64_t remaining_ = 0;  // content bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // block padding after the current entry's content
  bool ended_ = false;
};

}  // namespace vqx::catalog
