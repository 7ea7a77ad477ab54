// What the private initialisers of the SQL servers and MongoDB share: the
// service log behind a redacting filter that every program they run writes
// into, and a bootstrap server run as an owned process, watched for its exit
// and stopped on every return.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/control/credential_log.h"
#include "internal/control/output_pipe.h"
#include "internal/control/service_log.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/process.h"
#include "internal/core/processes.h"

namespace vqx::control {

// service.log of a generation directory with the password redacted. Owned
// by the initialiser's thread.
class InitializerLog {
 public:
  // Opens the log and the pipe into its filter; their errors are returned.
  static Result<std::unique_ptr<InitializerLog>> open(const std::string& generationDir, std::string_view password);
  ~InitializerLog() { close(); }
  InitializerLog(const InitializerLog&) = delete;
  InitializerLog& operator=(const InitializerLog&) = delete;

  // Sends the program's standard output and error into the log.
  void attach(core::SpawnOptions& command) const;
  // Waits at most 2 seconds for the programs' last output, flushes what the
  // filter holds back and closes the log. Idempotent.
  void close();

 private:
  InitializerLog() = default;
  std::unique_ptr<RotatingLog> log_;
  std::unique_ptr<CredentialLog> redacted_;
  std::unique_ptr<OutputPipe> output_;
  bool closed_ = false;
};

// A server started as a disposable owned process of the kind through the
// process layer (killed when the daemon dies); a thread of its own reaps it
// and records the exit.
class BootstrapServer {
 public:
  // started, when given, is called with the server's pid once it runs, to
  // record its owned-process receipt; its error kills the server and is
  // returned. grace: how long the server gets to end after SIGTERM before
  // it is killed.
  static Result<std::unique_ptr<BootstrapServer>> start(core::Processes& processes, core::SpawnOptions command,
                                                        std::string_view kind, std::chrono::milliseconds grace,
                                                        const std::function<Status(pid_t)>& started = {});
  // Sends SIGTERM and waits for the exit, killing the server once the
  // grace has passed: a MariaDB server that received SIGTERM early in its
  // start-up ignores it, and every later one.
  ~BootstrapServer();
  BootstrapServer(const BootstrapServer&) = delete;
  BootstrapServer& operator=(const BootstrapServer&) = delete;

  // Whether the server has exited; never blocks.
  bool exited() const { return exited_.context.done(); }

 private:
  BootstrapServer(core::Processes& processes, std::string_view kind, std::chrono::milliseconds grace)
      : processes_(processes), kind_(kind), grace_(grace) {}
  core::Processes& processes_;
  const std::string kind_;
  const std::chrono::milliseconds grace_;
  core::Child child_;
  core::Context::WithCancel exited_{core::Context::background(), [] {}};
  std::thread watcher_;
};

}  // namespace vqx::control
