// A synchronous in-memory pipe between two threads: a write waits until the
// reader has taken every byte of it, copied straight from the writer's
// buffer into the reader's, so whole blocks cross with one hand-over and
// nothing is queued. Each side closes with its own error: the reader then
// sees that error (or the end), a writer still writing fails at once.
// Thread-safe between one writing and one reading thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "internal/backupplan/bundle.h"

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

}  // namespace vqx::backupplan
