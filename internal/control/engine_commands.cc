/*
 * Turns a service record into the command that runs its engine, writing any configuration file the
 * command names. startCommand is the way in: it builds MySQL, Redis and PostgreSQL itself and
 * passes other kinds to engineCommand, which ends in an error for a kind it does not know. Files
 * and directories come first and the command last, so a failed write returns its error before an
 * EngineCommand exists. No process starts here: Manager::startAs resolves the program name, spawns
 * it and adds the environment entries.
 */
#include "internal/control/engine_commands.h"

#include "internal/catalog/sha256.h"
#include "internal/control/generations.h"
#include "internal/control/private_file.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

std::string configQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Each input byte is read once, so a backslash added by one escape is not escaped again: a"b
    // becomes "a\"b". Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string redisConfig(int port, const std::string& dataDirectory, const std::string& password) {
  // The password goes in unquoted, so it must be a single word without blanks, quotes or line
  // breaks. "daemonize no" keeps the server in the process that was spawned, whose pid the
  // readiness probe compares.
  return "bind 127.0.0.1\nprotected-mode yes\nport " + std::to_string(port) + "\ndaemonize no\nsupervised no\ndir " +
         configQuote(dataDirectory) + "\nrequirepass " + password + "\nappendonly yes\nlogfile \"\"\n";
}

namespace {

// What both SQL servers begin with.
std::vector<std::string> sqlArguments(const std::string& packageDir, const std::string& dataDir, int port) {
  // The MySQL and MariaDB servers accept --no-defaults only as the first argument, so callers
  // append to this list and must not insert before it.
  return {"--no-defaults", "--basedir=" + packageDir, "--datadir=" + dataDir, "--bind-address=127.0.0.1",
          "--port=" + std::to_string(port)};
}

}  // namespace

std::vector<std::string> mysqlArguments(const std::string& packageDir, const std::string& generationDir,
                                        const std::string& dataDir, int port) {
  auto args = sqlArguments(packageDir, dataDir, port);
  // --mysqlx=0 turns off the X Plugin, which would open a second port; MariaDB has no such plugin,
  // so the option stays out of the shared list.
  args.insert(args.end(), {"--mysqlx=0", "--pid-file=" + core::joinPath(generationDir, "mysqld.pid"),
                           "--log-error-verbosity=2", "--tmpdir=" + sqlTempDir(generationDir)});
  return args;
}

std::vector<std::string> mariaArguments(const std::string& packageDir, const std::string& generationDir,
                                        const std::string& dataDir, int port) {
  auto args = sqlArguments(packageDir, dataDir, port);
  args.insert(args.end(), {"--pid-file=" + core::joinPath(generationDir, "mysqld.pid"), "--skip-name-resolve",
                           "--tmpdir=" + sqlTempDir(generationDir)});
  return args;
}

std::string sqlTempDir(const std::string& generationDir) { return core::joinPath(generationDir, "tmp"); }

std::string runDir(const std::string& root) { return core::joinPath(root, "run"); }

std::string mysqlSocket(const std::string& root, const workspace::Service& service) {
  // The slash keeps id and generation apart: without it "ab" with "c" and "a" with "bc" would hash
  // alike. Eight digits keep the name at 13 characters, which matters because Linux limits a
  // socket path to about 108 bytes.
  auto digest = catalog::sha256Hex(service.id + "/" + service.dataGeneration);
  return core::joinPath(runDir(root), digest.substr(0, 8) + ".sock");
}

namespace {

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Mode 0600 matters because redis.conf and memcached.auth hold the password in plain text.
Status writeConfig(const std::string& path, std::string_view bytes) { return workspace::atomicBytes(path, bytes, 0600); }

// A MySQL or MariaDB server on its private socket, once the run directory
// and the generation's temporary directory exist privately.
Result<EngineCommand> sqlServer(const std::string& root, const workspace::Service& service,
                                const std::string& generation, std::string program, std::vector<std::string> args) {
  for (const auto& dir : {runDir(root), sqlTempDir(generation)}) {
    if (auto st = privateDir(dir, true); !st) return std::unexpected(st.error());
  }
  // Added here and not in the argument builders, because the path depends on the root and the
  // service record, which they are not given.
  args.push_back("--socket=" + mysqlSocket(root, service));
  return EngineCommand{std::move(program), std::move(args), {}};
}

}  // namespace

Result<EngineCommand> engineCommand(const std::string& root, const std::string& packageDir,
                                    const std::string& password, const workspace::Service& service) {
  const auto G = generationDir(root, service);
  const auto D = dataDir(root, service);
  const auto P = std::to_string(service.port);
  // The second port differs by kind: console for minio and rustfs, SMTP for mailpit, peering for
  // typesense. The other kinds do not use it.
  const auto Q = std::to_string(service.secondaryPort);
  const auto& kind = service.kind;
  if (kind == "minio") {
    // The password travels in the environment, not in the arguments, which other local users can
    // normally read from the process list.
    return EngineCommand{"minio",
                         {"server", "--quiet", "--address", loopback(service.port), "--console-address",
                          loopback(service.secondaryPort), D},
                         {"MINIO_ROOT_USER=vqx", "MINIO_ROOT_PASSWORD=" + password, "MINIO_UPDATE=off",
                          "MINIO_BROWSER=on", "MINIO_REGION_NAME=us-east-1"}};
  }
  if (kind == "rustfs") {
    return EngineCommand{"rustfs",
                         {"server", "--address", loopback(service.port), "--console-address",
                          loopback(service.secondaryPort), D},
                         {"RUSTFS_ACCESS_KEY=vqx", "RUSTFS_SECRET_KEY=" + password, "RUSTFS_OBS_USE_STDOUT=true",
                          "RUSTFS_CHECK_UPDATE=false", "RUSTFS_REGION=us-east-1"}};
  }
  if (kind == "valkey") {
    auto conf = core::joinPath(G, "redis.conf");
    if (auto st = writeConfig(conf, redisConfig(service.port, D, password)); !st) return std::unexpected(st.error());
    return EngineCommand{"valkey-server", {conf}, {}};
  }
  if (kind == "mailpit") {
    return EngineCommand{"mailpit",
                         {"--disable-version-check", "--smtp-disable-rdns", "--listen", loopback(service.port),
                          "--smtp", loopback(service.secondaryPort), "--database", core::joinPath(D, "mailpit.db"),
                          "--smtp-auth-allow-insecure"},
                         {"MP_UI_AUTH=vqx:" + password, "MP_SMTP_AUTH=vqx:" + password}};
  }
  if (kind == "mariadb") return sqlServer(root, service, G, "mariadbd", mariaArguments(packageDir, G, D, service.port));
  if (kind == "mongodb") {
    // The password is not used here: --auth makes mongod check the users stored in its own data.
    // Without --nounixsocket it would also create a socket under /tmp.
    return EngineCommand{"mongod",
                         {"--dbpath", D, "--bind_ip", "127.0.0.1", "--port", P, "--auth", "--nounixsocket",
                          "--setParameter", "diagnosticDataCollectionEnabled=false"},
                         {}};
  }
  if (kind == "memcached") {
    auto auth = core::joinPath(G, "memcached.auth");
    if (auto st = writeConfig(auth, "vqx:" + password + "\n"); !st) return std::unexpected(st.error());
    // -Y reads the name:password line and covers the ASCII protocol, which -B makes the only one.
    // -U 0 turns UDP off, and -m 64 caps item memory at 64 megabytes.
    return EngineCommand{
        "memcached", {"-l", "127.0.0.1", "-p", P, "-U", "0", "-m", "64", "-Y", auth, "-B", "ascii", "-t", "2"}, {}};
  }
  if (kind == "typesense") {
    return EngineCommand{"typesense-server",
                         {"--data-dir=" + D, "--api-address=127.0.0.1", "--api-port=" + P,
                          "--peering-address=127.0.0.1", "--peering-port=" + Q},
                         {"TYPESENSE_API_KEY=" + password}};
  }
  if (kind == "meilisearch") {
    auto toml = core::joinPath(G, "meilisearch.toml");
    if (auto st = writeConfig(toml, "# Managed by VQX.\n"); !st) return std::unexpected(st.error());
    // Naming a file that holds only a comment stops Meilisearch from looking for config.toml in
    // its working directory. The production environment refuses to start without a master key of
    // at least 16 bytes.
    return EngineCommand{"meilisearch",
                         {"--config-file-path", toml, "--db-path", D, "--http-addr", loopback(service.port), "--env",
                          "production", "--no-analytics"},
                         {"MEILI_MASTER_KEY=" + password}};
  }
  return core::fail("unsupported service engine");
}

Result<EngineCommand> startCommand(const std::string& root, const std::string& packageDir,
                                   const std::string& password, const workspace::Service& service) {
  const auto G = generationDir(root, service);
  const auto D = dataDir(root, service);
  if (service.kind == "mysql") {
    return sqlServer(root, service, G, "mysqld", mysqlArguments(packageDir, G, D, service.port));
  }
  if (service.kind == "redis") {
    auto conf = core::joinPath(G, "redis.conf");
    if (auto st = writeConfig(conf, redisConfig(service.port, D, password)); !st) return std::unexpected(st.error());
    return EngineCommand{"redis-server", {conf}, {}};
  }
  if (service.kind == "postgresql") {
    // With the collector off the server logs to standard error, which startAs copies into the
    // service log; -c overrides what postgresql.conf says.
    return EngineCommand{"postgres",
                         {"-D", D, "-h", "127.0.0.1", "-p", std::to_string(service.port), "-k", "", "-c",
                          "logging_collector=off"},
                         {}};
  }
  return engineCommand(root, packageDir, password, service);
}

}  // namespace vqx::control
