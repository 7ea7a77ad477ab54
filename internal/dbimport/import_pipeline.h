// services.import: a verified copy of existing databases as a new, stopped
// service, run by an Importer over what the service manager lends it (Host),
// and the pieces of it that stand apart from that manager: the trusted
// dump's copy and the comparison of fingerprint tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/processes.h"
#include "internal/dbimport/import_client.h"
#include "internal/dbimport/import_request.h"
#include "internal/servicefiles/generations.h"
#include "internal/workspace/state.h"

namespace vqx::dbimport {

// Copies a dump file of this account (regular, one link, mode 0600 or
// stricter, outside the data root, reached without symbolic links) into a
// new private target, refusing a file that changed while it was copied.
Status copyImportDump(const core::Context& ctx, const std::string& dump, const std::string& target,
                      const std::string& root,
                      const servicefiles::FileSystemSpace& space = servicefiles::systemFileSystems());

// Equal when both tables encode to the same JSON text.
bool sameImportFingerprints(const std::map<std::string, ImportFingerprint>& a,
                            const std::map<std::string, ImportFingerprint>& b);

// What the import asks of the service manager that runs it: its data root,
// package store and process layer, and the manager's own steps for a new
// service. The hooks are called on the import's thread, which holds the
// manager's operation slot for the whole import; every one must be set.
struct Host {
  // The data root the new service is created and registered in.
  std::string root;
  // Fetches the catalog and installs the new service's package.
  const catalog::Client* catalog = nullptr;
  // What starts the client programs.
  core::Processes* processes = &core::systemProcesses();
  // Where the free space of the import's files is asked.
  const servicefiles::FileSystemSpace* space = &servicefiles::systemFileSystems();
  // Called with "exported" (every dump written, before the source is
  // fingerprinted again), "verified" (the verified report written) and
  // "flushed" (its directories flushed, before registration).
  std::function<void(std::string_view step)> step = [](std::string_view) {};

  // Creates the engine's first database files in the service's data
  // directory.
  std::function<Status(const core::Context&, const std::string& password, const workspace::Service&)> initialize;
  // The service's installed package, re-verified in full.
  std::function<Result<catalog::InstalledPackage>(const workspace::Service&)> boundPackage;
  // The checked members of the service's credentials.json.
  std::function<Result<std::map<std::string, std::string>>(const workspace::Service&)> credentials;
  // Starts an engine for the registration under the process identifier and
  // returns once it is ready; every failure after the start leaves it
  // stopped.
  std::function<Status(const core::Context&, const std::string& processID, const workspace::Service&)> startAs;
  // Stops the engine filed under the identifier and waits for its exit; one
  // that had to be killed at its stop limit is an error, as its data was
  // not shut down cleanly.
  std::function<Status(const std::string& processID)> stopEngine;
  // A loopback port that nobody listened on a moment ago.
  std::function<Result<int>()> freePort;
  // Whether a registered service of the state has the service's name or one
  // of its ports.
  std::function<bool(const workspace::State&, const workspace::Service&)> nameOrPortTaken;
  // Appends the service to the data root's state under its workspace lock,
  // refusing it with conflict when its name or a port was taken meanwhile.
  std::function<Status(const core::Context&, const workspace::Service&, std::string_view conflict)> registerService;
};

// One dump file as the report records it.
struct DumpDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// import-report.json in the new service's directory as the steps fill it
// in; written whole at each change.
struct ImportReport {
  std::string status = "preparing";  // then "verified", or "failed"
  std::string kind;
  std::string serviceID;
  std::string createdAt;
  // Set once the databases are known.
  std::optional<std::vector<std::string>> databases;
  // The members written once the copy is verified.
  bool verified = false;
  std::map<std::string, DumpDigest> dumps;
  // MySQL only: the DEFINER clauses rewritten and the account they name.
  std::optional<std::size_t> definers;
  std::string definerAccount;
  std::string applicationUser;
  std::map<std::string, ImportFingerprint> fingerprints;
  std::string verification;
  // By database: the source's settings for it that the copy does not carry.
  std::map<std::string, std::vector<std::string>> settingsNotCarried;
};

// Everything one import carries from step to step.
struct ImportRun {
  ImportRequest request;
  // The new service, unregistered until the last step.
  workspace::Service service;
  // Its service directory (absolute), the import directory in it and the
  // report's path.
  std::string dir;
  std::string importDir;
  std::string reportPath;
  // The temporary instance the copy is restored into.
  std::string processID;
  ImportReport report;
  // The source as the import reaches it; the target's package supplies the
  // client programs.
  ImportConnection source;
  std::vector<std::string> names;
  std::map<std::string, ImportDatabaseOptions> options;
  // PostgreSQL: what the source server, or the dump, sets for each
  // database, carried to the copy.
  std::map<std::string, std::vector<ImportSetting>> settings;
  std::map<std::string, ImportFingerprint> sourcePrints;
  std::map<std::string, DumpDigest> dumps;
  // The temporary instance may be running: a failure stops it.
  bool instance = false;

  bool fromDump() const { return !request.dump.empty(); }
  bool mysql() const { return request.kind == "mysql"; }
};

// Runs services.import. Not thread-safe; one import at a time, under the
// operation slot the caller holds.
class Importer {
 public:
  explicit Importer(Host host) : host_(std::move(host)) {}

  // Every step in order. A request that fails its rules or a preparation
  // that fails returns its own error; any later failure stops the
  // temporary instance, marks the report failed and is wrapped with where
  // the retained target data is.
  Result<ImportResult> run(const core::Context& ctx, const Arguments& arguments);

  // The steps. Validate: the request's rules, before anything is written.
  Result<ImportRequest> validate(const Arguments& arguments) const;
  // Prepare: installs and initialises the new service, unregistered. The
  // record is filled as soon as its id exists, also when a later step fails.
  Status prepare(const core::Context& ctx, const ImportRequest& request, workspace::Service& service);
  // The run of a prepared service, its report just begun; nothing is written.
  ImportRun begin(const ImportRequest& request, const workspace::Service& service) const;
  // Writes the first report, makes the import directory and reads the
  // source: its version, the databases, their options and fingerprints.
  Status inspectSource(const core::Context& ctx, ImportRun& run);
  // Copy: exports one database (or copies the dump) into the import
  // directory and records its digest.
  Status copyDatabase(const core::Context& ctx, ImportRun& run, const std::string& name);
  // Verify: the source is unchanged since the copy, the dumps restore into a
  // temporary instance on a fresh port, take the source databases' (or the
  // dump's) settings and fingerprint like the source, the application login
  // works; the instance is stopped and the report says "verified".
  Status verify(const core::Context& ctx, ImportRun& run);
  // Register: flushes the service's directories and registers it.
  Status registerImport(const core::Context& ctx, ImportRun& run);
  // After a failed step: stops the temporary instance, writes the failed
  // report and returns the error the caller sees.
  core::Error fail(ImportRun& run, const core::Error& error);
  // The reply of a registered import.
  static ImportResult result(const ImportRun& run);

  // Writes the report as it stands.
  Status writeReport(const ImportRun& run) const;

 private:
  Host host_;
};

}  // namespace vqx::dbimport
