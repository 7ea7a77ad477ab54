// MongoDB: the mongosh run that gets the endpoint and the password only
// through its environment, the private bootstrap that creates the "vqx"
// administrator of a new data directory while the server listens only on a
// private socket, and the readiness probe that proves the server's process
// and data directory. Programs and paths are resolved by the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/processes.h"

namespace vqx::control {

// One mongosh run: its home is a fresh private directory in the run directory.
struct MongoClient {
  std::string program;           // the package's mongosh
  std::vector<std::string> env;  // the package environment (its HOME is replaced)
  std::string runDir;            // R: created or checked as a private directory
};

// Longest path of the bootstrap socket.
inline constexpr std::size_t kMongoSocketPathLimit = 100;

// "mongodb://" and the socket path as one percent-escaped path segment.
std::string mongoBootstrapEndpoint(std::string_view socketPath);
std::string mongoProbeEndpoint(int port);
// The scripts as mongosh reads them, prelude first.
std::string mongoBootstrapInput();
std::string mongoProbeInput();

// Runs the script and returns its output, trimmed. The home directory
// (".mongo-client-…", mode 0700) exists only while mongosh runs and is
// removed with its content on every path. A run directory that fails its
// check, or a home that cannot be made, is that error; anything else (a
// failure to run, a non-zero exit, the context ending, more than 8,192
// bytes of output) is "MongoDB authenticated command failed".
Result<std::string> runMongoClient(core::Processes& processes, const core::Context& ctx, const MongoClient& client,
                                   std::string_view endpoint, std::string_view password, std::string_view input);

// The readiness probe at 127.0.0.1:port: the server must report pid and,
// after cleaning, dataDir ("MongoDB process or data directory identity
// differs"). Client errors are returned unchanged.
Status probeMongoServer(core::Processes& processes, const core::Context& ctx, const MongoClient& client,
                        std::string_view password, pid_t pid, int port, const std::string& dataDir);

struct MongoInitialization {
  std::string kind = "mongodb";  // the owned process's kind
  std::string server;            // mongod
  MongoClient client;
  std::string generationDir;  // G: service.log
  std::string dataDir;        // D
  std::string socket;         // S: the bootstrap socket is S followed by ".mongo.sock"
  int port = 0;
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // How long the server gets after SIGTERM before it is killed.
  std::chrono::milliseconds grace = std::chrono::seconds(10);
  // Called with the bootstrap server's pid once it runs (its owned-process
  // receipt); an error ends the initialisation.
  std::function<Status(pid_t)> started;
};

// Starts mongod without authentication on the private bootstrap socket
// only, and runs the bootstrap script every 250 ms (10 seconds per attempt)
// until it prints exactly VQX_INITIALIZED. Errors: "VQX_HOME is too long
// for secure MongoDB initialization socket" before anything runs, "MongoDB
// secure initialization exited before becoming ready" once the server
// exits, "MongoDB private initialization did not complete; its unpublished
// data is retained" when the limit or the caller's context ends first. The
// server is stopped (SIGTERM, waited for, killed once the grace has passed)
// and the log flushed and closed on every return.
Status initializeMongoData(core::Processes& processes, const core::Context& ctx, const MongoInitialization& init,
                           std::string_view password);

}  // namespace vqx::control
