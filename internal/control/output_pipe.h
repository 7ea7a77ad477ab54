// A pipe whose read end is copied into a ByteWriter by a thread of its own:
// the standard output and error of a program the daemon runs go through one
// into the redacting filter in front of the service log.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "internal/control/byte_writer.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::control {

// Owned by one thread; the copier thread only reads the pipe and writes
// to out, which must outlive the OutputPipe.
class OutputPipe {
 public:
  // Creates the pipe and starts copying; errors read "pipe: reason".
  static Result<std::unique_ptr<OutputPipe>> open(ByteWriter& out);
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // The write end to give the program (as both standard output and error).
  int writeEnd() const { return write_.get(); }
  // Closes this process's write end; call it once the program has started.
  void closeWriteEnd() { write_.reset(); }
  // Waits until every holder of the write end has closed it, at most limit
  // from now, then stops copying; what arrives later is lost. Idempotent;
  // the destructor finishes with no wait.
  void finish(std::chrono::milliseconds limit);

 private:
  OutputPipe() = default;
  core::UniqueFd read_, write_;
  core::Context::WithCancel stop_{core::Context::background(), [] {}};
  std::thread copier_;
};

}  // namespace vqx::control
