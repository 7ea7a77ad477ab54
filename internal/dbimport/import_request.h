// Database import: the records of services.detect and services.import and
// the rules a services.import request must pass before anything is written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::dbimport {

// A request's named arguments as the daemon's control protocol carries them;
// an empty value means absent.
using Arguments = std::map<std::string, std::string>;

// A services.import request that passed every rule.
struct ImportRequest {
  std::string kind;  // "mysql" or "postgresql"
  std::string name;
  std::string version;     // "latest" when not given
  std::string sourceHost;  // a loopback literal
  std::string sourceUser;
  std::string sourcePassword;
  std::string dump;  // absolute clean path, or empty
  std::string appUser;
  std::string appPassword;
  int targetPort = 0;
  int sourcePort = 0;
  std::vector<std::string> databases;  // sorted by byte value; empty with allDatabases
  bool allDatabases = false;
};

// One server that answered a protocol probe on a loopback address.
struct DetectedDatabase {
  std::string kind;
  std::string host;
  int port = 0;
  std::string version;  // MySQL's greeting text; never set for PostgreSQL
};

// One installed system unit of a database server.
struct InstalledDatabase {
  std::string kind;  // "mysql", "mariadb" or "postgresql"
  std::string unit;
  std::string activeState;
  std::string subState;
  std::string guidance;
};

// services.detect with include-stopped.
struct DatabaseDiscovery {
  std::vector<DetectedDatabase> reachable;
  // Unset when the installation scan failed.
  std::optional<std::vector<InstalledDatabase>> installations;
  bool installationScanComplete = false;
  std::string installationNotice;
};

// The reply of a successful services.import.
struct ImportResult {
  workspace::Service service;
  std::vector<std::string> databases;
  std::string verification;
  std::string applicationUser;
  std::string credentialsCommand;
  std::string report;
  // By database: the source's settings for it that the copy does not carry.
  std::map<std::string, std::vector<std::string>> settingsNotCarried;
};

core::Json toJson(const DetectedDatabase& database);
core::Json toJson(const InstalledDatabase& database);
core::Json toJson(const DatabaseDiscovery& discovery);
core::Json toJson(const ImportResult& result);

// "^[A-Za-z_][A-Za-z0-9_$-]{0,62}$": source and application accounts and
// database names.
bool importAccountName(std::string_view name);
// An account-name-shaped name that is none of the engines' own databases.
bool validImportDatabase(std::string_view kind, std::string_view name);
// An administrator or engine account, or the import's own prefix.
bool reservedImportUser(std::string_view name);

// The request's rules in a fixed order; the first failing one is the error.
Result<ImportRequest> parseImport(const Arguments& arguments);

}  // namespace vqx::dbimport
