/*
 * Runs the MongoDB shell for two jobs: creating the admin user in a new data directory, and
 * checking that a running server is the expected one. Both build an endpoint and a script, then go
 * through runMongoClient, which feeds the script to a short-lived shell process and returns its
 * trimmed output. Initialization starts a temporary server on a Unix socket and repeats the
 * bootstrap script until it prints its marker or time runs out. The probe runs once over loopback
 * TCP and compares the reported identity.
 */
#include "internal/control/mongo_adapter.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "internal/control/bootstrap_server.h"
#include "internal/control/private_file.h"
#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/core/text.h"

#include <nlohmann/json.hpp>

namespace vqx::control {
namespace {

using namespace std::chrono_literals;

// With no server reachable, the shell gives up after 1.5 seconds, well within the 10 seconds one
// initialization attempt may take.
constexpr std::string_view kEndpointTail = "/?directConnection=true&serverSelectionTimeoutMS=1500";
// Endpoint and password are read from the environment, so the script text holds no secrets and
// needs no quoting of values.
constexpr std::string_view kPrelude =
    "const conn=new Mongo(process.env.VQX_MONGO_ENDPOINT); const admin=conn.getDB('admin');\n";
// Repeatable: the user is created only if absent, so a retry after an attempt that died halfway
// still works. The login then proves that the stored password matches, and the marker is printed
// last.
constexpr std::string_view kBootstrapScript =
    "if(!admin.getUser('vqx'))admin.createUser({user:'vqx',pwd:process.env.VQX_MONGO_PASSWORD,roles:[{role:'root',"
    "db:'admin'}]}); if(!admin.auth('vqx',process.env.VQX_MONGO_PASSWORD))throw Error('authentication'); "
    "print('VQX_INITIALIZED');";
constexpr std::string_view kProbeScript =
    "if(!admin.auth('vqx',process.env.VQX_MONGO_PASSWORD))throw Error('authentication'); const "
    "st=admin.serverStatus(); const opts=admin.runCommand({getCmdLineOpts:1}); "
    "print(JSON.stringify({pid:Number(st.pid),path:opts.parsed.storage.dbPath}));";
constexpr std::string_view kFailed = "MongoDB authenticated command failed";

// A URL path segment: unreserved characters and the sub-delimiters that a
// segment may hold stay, everything else (the slash above all) is escaped.
std::string escapeSegment(std::string_view s) { return core::percentEncode(s, "-._~!$&'()*+,;=:@"); }

}  // namespace

std::string mongoBootstrapEndpoint(std::string_view socketPath) {
  return "mongodb://" + escapeSegment(socketPath) + std::string(kEndpointTail);
}

std::string mongoProbeEndpoint(int port) {
  return "mongodb://127.0.0.1:" + std::to_string(port) + std::string(kEndpointTail);
}

std::string mongoBootstrapInput() { return std::string(kPrelude) + std::string(kBootstrapScript); }
std::string mongoProbeInput() { return std::string(kPrelude) + std::string(kProbeScript); }

Result<std::string> runMongoClient(core::Processes& processes, const core::Context& ctx, const MongoClient& client,
                                   std::string_view endpoint, std::string_view password, std::string_view input) {
  if (auto run = privateDir(client.runDir, true); !run) return std::unexpected(run.error());
  std::string home = core::joinPath(client.runDir, ".mongo-client-XXXXXX");
  if (::mkdtemp(home.data()) == nullptr) return std::unexpected(core::pathError("mkdtemp", home, errno));
  // Removes the temporary home on every return below. Passing an error code means a failed removal
  // does not alter the result.
  struct RemoveTree {
    std::string path;
    ~RemoveTree() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeHome{home};

  core::SpawnOptions command;
  // With --nodb the shell opens no connection itself; the prelude does that. The script arrives on
  // standard input.
  command.argv = {client.program, "--norc", "--quiet", "--nodb", "--file", "/dev/stdin"};
  std::vector<std::string> env;
  // The inherited HOME is dropped so that the temporary one added below is the only entry.
  for (const auto& e : client.env)
    if (!core::hasPrefix(e, "HOME=")) env.push_back(e);
  env.push_back("HOME=" + home);
  env.push_back("VQX_MONGO_ENDPOINT=" + std::string(endpoint));
  env.push_back("VQX_MONGO_PASSWORD=" + std::string(password));
  command.env = std::move(env);
  command.err = core::Stdio::null();
  core::RunOptions limits;
  limits.context = ctx;
  limits.maxStdout = 8192;
  limits.stderrMode = core::RunOptions::Stderr::asGiven;
  limits.input = std::string(input);
  limits.grace = 0ms;
  limits.outputAfterExit = 1s;
  auto ran = core::run(processes, command, limits);
  // Truncated output counts as failure, since a cut-off answer must not be parsed. Every cause
  // yields the same message.
  if (!ran || ran->cancelled || ran->timedOut || !ran->status.success() || ran->outTruncated)
    return core::fail(std::string(kFailed));
  return core::trimSpace(ran->out);
}

Status probeMongoServer(core::Processes& processes, const core::Context& ctx, const MongoClient& client,
                        std::string_view password, pid_t pid, int port, const std::string& dataDir) {
  auto out = runMongoClient(processes, ctx, client, mongoProbeEndpoint(port), password, mongoProbeInput());
  if (!out) return std::unexpected(out.error());
  auto answer = core::parseJSON(*out);
  std::int64_t reportedPid = 0;
  std::string path;
  // The contains checks make an absent member a failure however readMember treats it.
  bool decoded = answer && answer->is_object() && core::readMember(*answer, "pid", reportedPid).has_value() &&
                 core::readMember(*answer, "path", path).has_value() && answer->contains("pid") &&
                 answer->contains("path");
  // Only the reported path is normalized, so dataDir must already be in cleaned form.
  if (!decoded || reportedPid != pid || core::cleanPath(path) != dataDir)
    return core::fail("MongoDB process or data directory identity differs");
  return {};
}

Status initializeMongoData(core::Processes& processes, const core::Context& ctx, const MongoInitialization& init,
                           std::string_view password) {
  // Needed before the server starts, because the server gets this directory as its socket prefix.
  if (auto run = privateDir(init.client.runDir, true); !run) return run;
  const std::string socket = init.socket + ".mongo.sock";
  // The suffix adds 11 characters, so the limit is tested on the full path.
  if (socket.size() > kMongoSocketPathLimit)
    return core::fail("VQX_HOME is too long for secure MongoDB initialization socket");
  // Destroyed in reverse order on every return: the limit released, the
  // server stopped and waited for, the log flushed and closed.
  auto log = InitializerLog::open(init.generationDir, password);
  if (!log) return std::unexpected(log.error());

  core::SpawnOptions command;
  command.argv = {init.server,
                  "--dbpath",
                  init.dataDir,
                  "--bind_ip",
                  socket,
                  "--port",
                  std::to_string(init.port),
                  "--unixSocketPrefix",
                  init.client.runDir,
                  "--setParameter",
                  "diagnosticDataCollectionEnabled=false"};
  command.env = init.client.env;
  command.dir = init.dataDir;
  (*log)->attach(command);
  auto server = BootstrapServer::start(processes, command, init.kind, init.grace, init.started);
  if (!server) return std::unexpected(server.error());
  // One deadline covers all attempts and the pauses between them; each attempt's 10 seconds nests
  // inside it.
  auto [limited, release] = core::Context::withTimeout(ctx, init.limit);
  struct Release {
    core::CancelFunc& fn;
    ~Release() { fn(); }
  } releaseLimit{release};

  const std::string endpoint = mongoBootstrapEndpoint(socket);
  for (;;) {
    if ((*server)->exited()) return core::fail("MongoDB secure initialization exited before becoming ready");
    auto attempt = core::Context::withTimeout(limited, 10s);
    auto out = runMongoClient(processes, attempt.context, init.client, endpoint, password, mongoBootstrapInput());
    attempt.cancel();
    // Any other outcome, including a refused connection while the server is still starting, leads
    // to another attempt.
    if (out && *out == "VQX_INITIALIZED") return {};
    // Serves as both the pause between attempts and the check for the overall limit.
    if (limited.waitFor(250ms))
      return core::fail("MongoDB private initialization did not complete; its unpublished data is retained");
  }
}

}  // namespace vqx::control
