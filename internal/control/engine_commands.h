// What each engine kind runs: its program (a key of the package's executable
// table), its arguments, the configuration files written before it starts
// and the environment entries it gets on top of the package environment.
// Every engine listens on 127.0.0.1 only and keeps its data and
// configuration inside the service's generation directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::control {

struct EngineCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value", after the package environment
};

// The text between double quotes with backslash, double quote, line feed,
// carriage return and tab escaped, nothing else: file paths written into
// engine configuration files. Not core::quote, which escapes far more.
std::string configQuote(std::string_view text);

// The nine lines of redis.conf (Redis and Valkey alike).
std::string redisConfig(int port, const std::string& dataDirectory, const std::string& password);

// The base arguments of the two SQL servers; callers append their own.
// Both end with "--tmpdir=" and sqlTempDir of the generation directory.
std::vector<std::string> mysqlArguments(const std::string& packageDir, const std::string& generationDir,
                                        const std::string& dataDir, int port);
std::vector<std::string> mariaArguments(const std::string& packageDir, const std::string& generationDir,
                                        const std::string& dataDir, int port);

// The private temporary directory of every MySQL or MariaDB server, bootstrap
// and installer run of one generation: "tmp" in the generation directory,
// beside data/ (inside it the server would take it for a database). A server
// deletes the "#sql" files of its temporary directory as it starts, so two
// services sharing /tmp would delete each other's temporary tables. Made
// private (0700) before any of them starts; nothing there outlives a server,
// so snapshots, which copy data/ and credentials.json only, leave it behind
// and the next start makes it again.
std::string sqlTempDir(const std::string& generationDir);

// The private run directory of the data root, home of the SQL sockets.
std::string runDir(const std::string& root);
// The service's private MySQL/MariaDB socket in the run directory: the first
// 4 bytes of SHA-256(id "/" dataGeneration) in hex, then ".sock". A new data
// generation gets a new socket.
std::string mysqlSocket(const std::string& root, const workspace::Service& service);

// The command of minio, rustfs, valkey, mailpit, mariadb, mongodb,
// memcached, typesense and meilisearch; "unsupported service engine" for
// the rest (the start step builds mysql, redis and postgresql itself).
// Writes the kind's configuration file first (redis.conf, memcached.auth,
// meilisearch.toml: atomically, mode 0600, on every start) and makes sure
// the run directory and the SQL temporary directory exist privately for
// mariadb; a failure returns that error and no command.
Result<EngineCommand> engineCommand(const std::string& root, const std::string& packageDir,
                                    const std::string& password, const workspace::Service& service);

// The start step's own commands, built by the same rules: mysqld (after
// making the run directory and the SQL temporary directory), redis-server
// (after writing redis.conf) and postgres. Other kinds go to engineCommand.
Result<EngineCommand> startCommand(const std::string& root, const std::string& packageDir,
                                   const std::string& password, const workspace::Service& service);

}  // namespace vqx::control
