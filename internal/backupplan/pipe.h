// A synchronous in-memory pipe between two threads: a write waits until the
// reader has taken every byte of it, copied straight from the writer's
// buffer into the reader's, so whole blocks cross with one hand-over and
// nothing is queued. Each side closes with its own error: the reader then
// sees that error (or the end), a writer still writing fails at once.
// Thread-safe between one writing and one reading thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/backupplan/bundle.h"
#include "internal/core/context.h"

namespace vqx::backupplan {

class Pipe {
 public:
  // Blocks until all n bytes were read or the reading side closed.
  Status write(const char* data, std::size_t n);
  // Blocks until bytes arrive; 0 at the end after closeWrite without error.
  Result<std::size_t> read(char* buf, std::size_t n);
  // The reader sees err (or the end when err is empty) once pending bytes are taken.
  void closeWrite(const Status& err);
  // Writers fail with err (or "write on closed pipe").
  void closeRead(const Status& err);

  class Reader final : public ByteReader {
   public:
    explicit Reader(Pipe& p) : p_(p) {}
    Result<std::size_t> read(char* buf, std::size_t n) override { return p_.read(buf, n); }

   private:
    Pipe& p_;
  };
  class Writer final : public ByteWriter {
   public:
    explicit Writer(Pipe& p) : p_(p) {}
    Status write(const char* data, std::size_t n) override { return p_.write(data, n); }

   private:
    Pipe& p_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  std::size_t left_ = 0;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  std::optional<Error> writeErr_, readErr_;
};

// Collects small writes into blocks of up to 1 MiB; a write at least that
// large passes straight through after the pending bytes.
class BlockWriter final : public ByteWriter {
 public:
  explicit BlockWriter(ByteWriter& out, std::size_t size = kFrameSize) : out_(out), size_(size) {}
  Status write(const char* data, std::size_t n) override;
  Status flush();

 private:
  ByteWriter& out_;
  std::size_t size_;
  std::string buf_;
};

// A file one thread writes front to back while another already reads what is
// in it. The writer reports the file's creation with an upper bound of its
// size, each new length, the last length once every byte is written, and
// finally its outcome; the follower waits for the bytes it needs, and for the
// outcome before it commits to anything. Thread-safe between one writer and
// any number of followers.
class GrowingFile {
 public:
  // An unfinished file nothing was written to yet.
  GrowingFile() = default;
  // A file already complete and sound with size bytes (and this SHA-256,
  // when known).
  explicit GrowingFile(std::int64_t size, std::string sha256 = "");

  // Writer side. created: the file exists and will hold at most bound bytes.
  void created(std::int64_t bound);
  // The first size bytes are in the file; last: there will be no more.
  void grew(std::int64_t size, bool last = false);
  // The writer's outcome: success means the file is final and sound, with
  // this SHA-256 when the writer knows it. The first call counts.
  void finish(const Status& outcome, const std::string& sha256 = "");

  struct Seen {
    std::int64_t size = 0;  // bytes in the file
    bool last = false;      // size is the final size
    std::int64_t bound = 0;  // the writer's upper bound (the final size once last)
  };
  // Follower side: waits until the file exists and holds at least want bytes
  // or its last one; fails with the writer's error or the context's.
  Result<Seen> wait(const core::Context& ctx, std::int64_t want) const;
  // Waits for the writer's outcome.
  Status outcome(const core::Context& ctx) const;
  // The writer finished with an error.
  bool failed() const;
  // The SHA-256 the writer finished with; empty when unknown or unfinished.
  std::string sha256() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool created_ = false, last_ = false, finished_ = false;
  std::int64_t size_ = 0, bound_ = 0;
  std::optional<Error> error_;
  std::string sha256_;
};

}  // namespace vqx::backupplan
