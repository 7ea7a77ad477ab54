// services.import: a verified copy of existing databases as a new, stopped
// service. The source is only read; the new service is registered only after
// its restored data fingerprinted like the source and the report said so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"
#include "internal/catalog/version.h"
#include "internal/core/private_files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/dbimport/import_client.h"
#include "internal/dbimport/import_pipeline.h"
#include "internal/dbimport/import_request.h"
#include "internal/servicefiles/data_files.h"
#include "internal/servicefiles/generations.h"
#include "internal/servicefiles/private_file.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"

namespace vqx::dbimport {
namespace {

// The report gets this fixed text in place of the actual error, which goes to the caller through
// Importer::fail.
constexpr const char* kImportFailure = "Import did not complete. Source data and the unpublished target were retained.";
// Appended directly to the message of checkVersion, hence the leading full stop. The closing one
// is missing because Importer::fail continues the sentence with its own.
constexpr const char* kVersionHint =
    ". If the source is stopped, start it through its existing service manager or import a trusted dump with --dump. "
    "Use service detect --include-stopped to inspect installed systemd units. VQX does not start or modify the source "
    "installation";

// "/a/b" is inside "/a" and contains "/a/b/c"; "/a/bc" is neither.
bool pathsOverlap(const std::string& a, const std::string& b) {
  // Compares text alone and resolves neither ".." nor links. The order of the arguments does not
  // matter, since the shorter path is taken as the possible parent.
  const auto& shorter = a.size() <= b.size() ? a : b;
  const auto& longer = a.size() <= b.size() ? b : a;
  if (shorter == longer) return true;
  // The added slash makes the match end at a whole path component. The root directory already ends
  // in one, and "//" would match nothing.
  const auto prefix = shorter == "/" ? shorter : shorter + "/";
  return longer.compare(0, prefix.size(), prefix) == 0;
}

// mkdir fails if the path exists, so an import does not take over a directory that is already
// there.
Status makeNewDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(core::pathError("create", path, errno));
  return servicefiles::privateDir(path, false);
}

// The file's SHA-256 and size through a private read-only open, reading no
// further once the request ended.
Result<std::pair<std::string, std::uint64_t>> hashDump(const core::Context& ctx, const std::string& path) {
  // Reads in pieces of 64 KiB, so the size of the dump does not affect memory use. The pair holds
  // the digest first and the size second.
  auto fd = servicefiles::privateFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  catalog::FdReader file(fd->get());
  catalog::ContextReader reader(ctx, file);
  catalog::Sha256 hash;
  std::uint64_t bytes = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    bytes += *n;
  }
  return std::pair{hash.hex(), bytes};
}

// Goes through encodeImportFingerprint and parses its text again, so the report shows the same
// fields that the comparison uses.
nlohmann::json fingerprintsJson(const std::map<std::string, ImportFingerprint>& prints) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, print] : prints) out[name] = nlohmann::json::parse(encodeImportFingerprint(print));
  return out;
}

// Why the restored copy is refused, naming for each differing database the
// settings its sessions get on the source and not on the copy (the login's
// own, and the database's own that the copy does not carry), the likely
// cause of a difference in text forms.
std::string differenceMessage(const ImportRun& run, const std::map<std::string, ImportFingerprint>& targetPrints) {
  std::string out = "schema or row fingerprints differ after restore; the new service was not registered";
  for (const auto& [name, print] : run.sourcePrints) {
    // A database without a fingerprint on the target counts as differing, just like one whose text
    // differs.
    auto restored = targetPrints.find(name);
    if (restored != targetPrints.end() &&
        encodeImportFingerprint(restored->second) == encodeImportFingerprint(print)) {
      continue;
    }
    auto settings = run.settings.find(name);
    if (settings == run.settings.end()) continue;
    const auto lacking = run.report.settingsNotCarried.find(name);
    std::vector<ImportSetting> missing;
    for (const auto& setting : settings->second) {
      // A setting counts as carried if it belongs to no role, does not apply everywhere and is not
      // listed as lacking for this database. If carrySettings reported one name as lacking, a
      // plain database setting of that name goes into the message, while its carried neighbours
      // stay out.
      const bool carried = setting.role.empty() && !setting.everywhere &&
                           (lacking == run.report.settingsNotCarried.end() ||
                            std::find(lacking->second.begin(), lacking->second.end(), setting.name) ==
                                lacking->second.end());
      if (!carried) missing.push_back(setting);
    }
    auto names = unpinnedSettingNames(missing, run.source.user);
    // With no setting to blame, the database is passed over and the general sentence at the start
    // of the message has to do.
    if (names.empty()) continue;
    std::string list;
    for (const auto& setting : names) list += (list.empty() ? "" : ", ") + setting;
    out += "; the source sets " + list + " for database " + name + ", which the copy does not carry";
  }
  return out;
}

}  // namespace

// The database names are part of the compared text, so a database present on one side alone makes
// the result false.
bool sameImportFingerprints(const std::map<std::string, ImportFingerprint>& a,
                            const std::map<std::string, ImportFingerprint>& b) {
  // nlohmann::json keeps object keys sorted.
  return fingerprintsJson(a).dump() == fingerprintsJson(b).dump();
}

// The path is checked first, then the opened file, then the room on the target's file system;
// after that the target is created and filled. A dump refused by one of those checks therefore
// leaves no target file behind.
Status copyImportDump(const core::Context& ctx, const std::string& dump, const std::string& target,
                      const std::string& root, const servicefiles::FileSystemSpace& space) {
  if (pathsOverlap(dump, root)) return core::fail("select a dump outside the VQX data directory");
  // Walks from the dump up to the root and refuses a link at each level: "/srv/a.dump", "/srv",
  // "/". The path has to be absolute, because the loop ends at "/".
  for (std::string at = dump;;) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return std::unexpected(core::pathError("lstat", at, errno));
    if (S_ISLNK(st.st_mode)) return core::fail("dump paths may not traverse symbolic links");
    if (at == "/") break;
    auto slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, so the test for a regular
  // file below is reached. O_NOFOLLOW refuses a link that took the file's place after the walk
  // above.
  int raw = ::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(core::pathError("open", dump, errno));
  core::UniqueFd in(raw);
  struct stat before;
  // From here on the checks look at the opened file and not at the path, which could meanwhile
  // name something else.
  if (::fstat(in.get(), &before) != 0) return std::unexpected(core::pathError("stat", dump, errno));
  if (auto st = servicefiles::dataFileInfo(before); !st) return st;
  if (!S_ISREG(before.st_mode)) return core::fail("dump must be an owned regular file");
  // Tests the permission bits of group and others: 0640 is refused, while 0600 and 0400 pass.
  if ((before.st_mode & 077) != 0) {
    return core::fail("dump contains private data; restrict its permissions to 0600 before importing");
  }
  // The bound also keeps the multiplication below in range: 3 * 2^60 is about 3.5e18, under the
  // 64-bit maximum of about 9.2e18.
  if (before.st_size > (std::int64_t{1} << 60)) return core::fail("dump size exceeds the safe import limit");
  const auto targetDir = std::filesystem::path(target).parent_path().string();
  // Three times the dump's size has to be free, so a dump of 2 GiB asks for 6 GiB. The parent
  // directory is measured because the target does not exist yet.
  if (auto room = servicefiles::freeSpace(targetDir, 3 * static_cast<std::int64_t>(before.st_size), space); !room) {
    return room;
  }
  // O_EXCL makes an existing target an error instead of overwriting it.
  auto out = servicefiles::privateFile(target, O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return std::unexpected(out.error());
  catalog::FdReader file(in.get());
  catalog::ContextReader reader(ctx, file);
  ImportSpaceWriter writer(out->get(), targetDir, space);
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    auto wrote = writer.write(std::string_view(buf.data(), *n));
    if (!wrote) return std::unexpected(wrote.error());
  }
  struct stat after;
  if (::fstat(in.get(), &after) != 0) return std::unexpected(core::pathError("stat", dump, errno));
  // A write to the dump during the copy shows in its size or its modification time, which is
  // compared down to the nanosecond. The copy could then mix old and new content, so it is
  // refused.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return core::fail("dump changed while copying");
  }
  if (::fsync(out->get()) != 0) return std::unexpected(core::pathError("sync", target, errno));
  return {};
}

Result<ImportRequest> Importer::validate(const Arguments& arguments) const { return parseImport(arguments); }

// Fills in the service and creates its directories, credentials and initial data. Errors here
// return to the caller without Importer::fail, as there is no ImportRun yet, and so no report is
// written for them.
Status Importer::prepare(const core::Context& ctx, const ImportRequest& request, workspace::Service& service) {
  const auto& root = host_.root;
  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  service = {};
  service.name = request.name;
  service.kind = request.kind;
  service.port = request.targetPort;
  // Done before the catalog is fetched and a package installed, so a taken name or port costs no
  // download. Another service may still take it during the import, which is why registerImport
  // deals with that case again.
  if (host_.nameOrPortTaken(*state, service)) {
    return core::fail("a managed service already uses that target name or port");
  }
  auto manifest = host_.catalog->fetch(ctx, false);
  if (!manifest) return std::unexpected(manifest.error());
  auto package = catalog::select(service.kind, request.version, "amd64", *manifest);
  if (!package) return std::unexpected(package.error());
  if (!core::isValidName(package->id)) return core::fail("invalid service registration");
  auto installed = catalog::install(*host_.catalog, ctx, root, *package);
  if (!installed) return std::unexpected(installed.error());

  // The new id names the service directory, so it has to be set before serviceDir and dataDir are
  // asked for their paths.
  service.id = workspace::id();
  service.packageID = package->id;
  service.version = package->version;
  service.compatibilityLine = package->compatibilityLine;
  service.autoStart = false;
  if (auto st = servicefiles::privateDir(core::joinPath(root, "services"), true); !st) return st;
  const auto dir = servicefiles::serviceDir(root, service.id);
  if (auto st = makeNewDir(dir); !st) return st;
  if (auto st = makeNewDir(servicefiles::dataDir(root, service)); !st) return st;
  const std::string password = workspace::id() + workspace::id();
  core::Json credentials = core::Json::object();
  credentials["password"] = password;
  credentials["username"] = "vqx";
  // The credentials are on disk before the data is initialized with that password, so no
  // initialized data exists whose password was not stored. verify reads them back through the
  // host.
  if (auto st = workspace::atomic(core::joinPath(dir, "credentials.json"), credentials); !st) return st;
  return host_.initialize(ctx, password, service);
}

// Only builds values in memory; nothing on disk changes. The directory is made absolute because
// error messages and the result show paths below it to the user.
ImportRun Importer::begin(const ImportRequest& request, const workspace::Service& service) const {
  ImportRun run;
  run.request = request;
  run.service = service;
  run.dir = std::filesystem::absolute(servicefiles::serviceDir(host_.root, service.id)).string();
  run.reportPath = core::joinPath(run.dir, "import-report.json");
  run.importDir = core::joinPath(run.dir, "import");
  run.processID = "import-" + service.id;
  run.report.kind = request.kind;
  run.report.serviceID = service.id;
  run.report.createdAt = core::formatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  return run;
}

// Called at the start, after verification and on failure, each time for the same path. Optional
// parts appear once they are known, so an early report holds little more than the status and the
// identity.
Status Importer::writeReport(const ImportRun& run) const {
  const auto& r = run.report;
  // Sorted keys: the report is written as this object iterates.
  nlohmann::json report = {{"schemaVersion", 1},
                           {"status", r.status},
                           {"kind", r.kind},
                           {"serviceID", r.serviceID},
                           {"sourceAccountsCopied", false},
                           {"sourceUntouched", true},
                           {"createdAt", r.createdAt}};
  if (r.databases) report["databases"] = *r.databases;
  // This flag stays set if registration fails later. Such a report has the status "failed" and the
  // failure text, and still lists the dumps and fingerprints that were verified.
  if (r.verified) {
    nlohmann::json dumps = nlohmann::json::object();
    for (const auto& [name, digest] : r.dumps) dumps[name] = {{"bytes", digest.bytes}, {"sha256", digest.sha256}};
    report["dumps"] = dumps;
    // Set for MySQL alone. A count of 0 is still written, because the test is whether a value
    // exists, not whether it is above zero.
    if (r.definers) {
      report["storedObjectDefiners"] = {{"count", *r.definers},
                                        {"mappedTo", r.definerAccount},
                                        {"restrictedToSelectedDatabases", true}};
    }
    report["applicationUser"] = r.applicationUser;
    report["fingerprints"] = fingerprintsJson(r.fingerprints);
    report["verification"] = r.verification;
  }
  if (!r.settingsNotCarried.empty()) report["settingsNotCarried"] = r.settingsNotCarried;
  if (r.status == "failed") report["failure"] = kImportFailure;
  return workspace::atomic(run.reportPath, core::Json(report));
}

// Ends a started import: stops the temporary engine if one may be running, marks the report as
// failed and wraps the message. Results of the stop and of the report are ignored so that the
// original error is the one returned. No data is deleted here.
core::Error Importer::fail(ImportRun& run, const core::Error& error) {
  if (run.instance) (void)host_.stopEngine(run.processID);
  run.report.status = "failed";
  (void)writeReport(run);
  return core::Error{"import failed: " + error.message +
                     ". The source is unchanged; unpublished target data is retained at " + run.dir};
}

Status Importer::inspectSource(const core::Context& ctx, ImportRun& run) {
  // The first report is written before the source is contacted, so a later stop leaves a trace in
  // the service directory.
  if (auto st = writeReport(run); !st) return st;
  auto installed = host_.boundPackage(run.service);
  if (!installed) return std::unexpected(installed.error());
  if (auto st = servicefiles::privateDir(run.importDir, true); !st) return st;

  const auto& request = run.request;
  // Besides the address and login this holds the working directory, the package and the process
  // host. verify copies the whole connection for the new engine and replaces just the address and
  // login.
  auto& source = run.source;
  source.kind = request.kind;
  source.host = request.sourceHost;
  source.port = request.sourcePort;
  source.user = request.sourceUser;
  source.password = request.sourcePassword;
  source.directory = run.importDir;
  source.packageDirectory = installed->dir;
  source.package = installed->package;
  source.space = host_.space;
  source.processes = host_.processes;

  run.names = request.databases;
  // With a dump there is no server to ask: the version check, options, settings and source
  // fingerprints are all skipped, and the names come from the request.
  if (!run.fromDump()) {
    if (auto st = source.checkVersion(ctx); !st) return std::unexpected(core::Error{st.error().message + kVersionHint});
    if (request.allDatabases) {
      auto listed = source.databases(ctx);
      if (!listed) return std::unexpected(listed.error());
      run.names = std::move(*listed);
    }
  }
  if (run.names.empty()) return std::unexpected(core::Error{"no importable databases were found for that account"});
  run.report.databases = run.names;

  if (!run.fromDump()) {
    auto o = source.databaseOptions(ctx, run.names);
    if (!o) return std::unexpected(o.error());
    run.options = std::move(*o);
    for (const auto& name : run.names) {
      auto settings = source.databaseSettings(ctx, name);
      if (!settings) return std::unexpected(settings.error());
      run.settings[name] = std::move(*settings);
    }
    // Taken before the export. verify takes them a second time afterwards, and the two together
    // show whether the source changed in between.
    auto prints = source.fingerprints(ctx, run.names);
    if (!prints) return std::unexpected(prints.error());
    run.sourcePrints = std::move(*prints);
  }
  return {};
}

// Both ways leave the data at the same place, the database's name with ".dump" in the import
// directory, where verify looks for it.
Status Importer::copyDatabase(const core::Context& ctx, ImportRun& run, const std::string& name) {
  const auto path = core::joinPath(run.importDir, name + ".dump");
  if (auto st = run.fromDump() ? copyImportDump(ctx, run.request.dump, path, host_.root, *host_.space)
                               : run.source.dump(ctx, name, path);
      !st) {
    return st;
  }
  // The file is read again from disk after it was written, so the digest describes what is stored.
  // DumpDigest takes the size first, hence the swapped order of the pair.
  auto digest = hashDump(ctx, path);
  if (!digest) return std::unexpected(digest.error());
  run.dumps[name] = DumpDigest{digest->second, digest->first};
  return {};
}

// Restores the dumps into a temporary instance of the new engine, compares the result with the
// source, tries the application login and stops the engine again. The report says "verified" once
// all of that has succeeded.
Status Importer::verify(const core::Context& ctx, ImportRun& run) {
  const auto& request = run.request;
  const auto& names = run.names;
  const bool mysql = run.mysql();
  if (!run.fromDump()) {
    // An equal second fingerprint is required before the restore starts. Otherwise a change on the
    // source would surface later as a difference in the restored copy.
    auto again = run.source.fingerprints(ctx, names);
    if (!again) return std::unexpected(again.error());
    if (!sameImportFingerprints(run.sourcePrints, *again)) {
      return std::unexpected(core::Error{"the source changed during export; pause application writes and schema "
                                         "changes, then retry"});
    }
  }

  auto port = host_.freePort();
  if (!port) return std::unexpected(port.error());
  // The engine runs on a free port for the check, on a copy of the service. run.service keeps the
  // port that was requested and is registered with it.
  auto temporary = run.service;
  temporary.port = *port;
  // Set before the start, so that Importer::fail also stops an engine whose start failed halfway.
  run.instance = true;
  if (auto st = host_.startAs(ctx, run.processID, temporary); !st) return st;
  auto credentialMembers = host_.credentials(run.service);
  if (!credentialMembers) return std::unexpected(credentialMembers.error());

  // Copied for the kind, package and working directory. Host, port, user and password are all
  // replaced, so statements on this connection go to the new engine and not to the source.
  ImportConnection admin = run.source;
  admin.host = "127.0.0.1";
  admin.port = *port;
  admin.user = "vqx";
  admin.password = (*credentialMembers)["password"];
  ImportConnection restricted = admin;
  restricted.user = "vqx_import_" + run.service.id.substr(0, 12);
  restricted.password = workspace::id() + workspace::id();
  // In MySQL the application's own account does the restore if one was requested, and the definers
  // of stored objects are mapped to it. Creating the application user further down is then
  // skipped, because both names are equal.
  if (mysql && !request.appUser.empty()) {
    restricted.user = request.appUser;
    restricted.password = request.appPassword;
  }
  if (mysql) {
    // Restored events must not run and change rows before the fingerprints are taken. The second
    // setting lets an account without elevated rights create stored functions while binary logging
    // is on. SET GLOBAL lasts until the server stops, so neither reaches the service's later
    // starts.
    auto set = admin.query(ctx, "", "SET GLOBAL event_scheduler=OFF; SET GLOBAL log_bin_trust_function_creators=ON");
    if (!set) return std::unexpected(set.error());
  }
  // The options were read from a live source; for a dump there are none, which the null pointer
  // says.
  if (auto st = admin.prepareDatabases(ctx, restricted, names, run.fromDump() ? nullptr : &run.options); !st) {
    return st;
  }
  std::size_t definers = 0;
  for (const auto& name : names) {
    auto file = core::joinPath(run.importDir, name + ".dump");
    if (mysql) {
      // Writes a version of the dump for the mapped account and counts the definers it holds; the
      // restore then reads the returned path instead of the original file. The counts of all
      // databases add up to the number in the report.
      auto remapped = restricted.remappedMySQLDump(ctx, file);
      definers += remapped.count;
      if (!remapped.status) return remapped.status;
      file = remapped.path;
    }
    if (auto st = restricted.restore(ctx, name, file); !st) return st;
    // What a dump holds of its database's settings, which the restore into
    // the database made here passed over; a server's were asked of it.
    if (run.fromDump()) {
      auto settings = restricted.archiveSettings(ctx, file);
      if (!settings) return std::unexpected(settings.error());
      run.settings[name] = std::move(*settings);
    }
  }
  // After the restore, whose sessions the settings would reach, and before
  // the fingerprints, whose sessions then get the same settings on both
  // sides.
  for (const auto& [name, settings] : run.settings) {
    auto lacking = restricted.carrySettings(ctx, name, settings);
    if (!lacking) return std::unexpected(lacking.error());
    // Databases that lack nothing get no entry, so the report leaves the whole key out if every
    // setting was carried.
    if (!lacking->empty()) run.report.settingsNotCarried[name] = std::move(*lacking);
  }
  // Also taken for a dump, where there is nothing to compare with; the report then simply records
  // them.
  auto targetPrints = restricted.fingerprints(ctx, names);
  if (!targetPrints) return std::unexpected(targetPrints.error());
  if (!run.fromDump() && !sameImportFingerprints(run.sourcePrints, *targetPrints)) {
    return std::unexpected(core::Error{differenceMessage(run, *targetPrints)});
  }
  if (!request.appUser.empty()) {
    ImportConnection application = restricted;
    application.user = request.appUser;
    application.password = request.appPassword;
    // The names differ for PostgreSQL, where the restore used the generated account, and the
    // requested one is created here.
    if (application.user != restricted.user) {
      if (auto st = admin.createApplicationUser(ctx, restricted.user, names, application); !st) return st;
    }
    // Reading everything once proves that the login works and can see all databases. The values
    // are not compared, just the success counts.
    if (!application.fingerprints(ctx, names)) {
      return std::unexpected(core::Error{"application login validation failed"});
    }
  }
  // Cleared before the stop, so that Importer::fail does not stop the engine a second time if this
  // attempt returns an error.
  run.instance = false;
  if (auto st = host_.stopEngine(run.processID); !st) return st;

  auto& report = run.report;
  report.status = "verified";
  report.verified = true;
  report.dumps = run.dumps;
  if (mysql) {
    report.definers = definers;
    report.definerAccount = mysqlAccount(restricted.user);
  }
  report.applicationUser = request.appUser;
  // Moved out here, after the comparison above as its last reader.
  report.fingerprints = std::move(*targetPrints);
  report.verification = run.fromDump()
                            ? "dump-restored-and-schema-row-inventory-recorded; original-source-not-available"
                            : "schema-and-row-fingerprints-match-source";
  if (auto st = writeReport(run); !st) return st;
  host_.step("verified");
  return {};
}

// Flushes the new directory entries to disk before the service is registered, so that a crash
// cannot leave a registered service whose directory is lost. The request is checked once more just
// before the step that makes the import visible.
Status Importer::registerImport(const core::Context& ctx, ImportRun& run) {
  if (auto st = core::syncDirectory(run.dir); !st) return st;
  if (auto st = core::syncDirectory(core::joinPath(host_.root, "services")); !st) return st;
  host_.step("flushed");
  if (ctx.done()) return std::unexpected(ctx.err());
  return host_.registerService(ctx, run.service, "target name or port was registered while importing");
}

ImportResult Importer::result(const ImportRun& run) {
  ImportResult result;
  result.service = run.service;
  result.databases = run.names;
  result.verification = run.report.verification;
  result.applicationUser = run.request.appUser;
  result.credentialsCommand = "vqx service env " + run.service.name;
  result.report = run.reportPath;
  result.settingsNotCarried = run.report.settingsNotCarried;
  return result;
}

// Runs the steps in their fixed order. From begin onwards each failure goes through
// Importer::fail, which keeps the data and updates the report; before that, errors are returned as
// they are.
Result<ImportResult> Importer::run(const core::Context& ctx, const Arguments& arguments) {
  auto request = validate(arguments);
  if (!request) return std::unexpected(request.error());
  workspace::Service service;
  if (auto st = prepare(ctx, *request, service); !st) return std::unexpected(st.error());

  auto run = begin(*request, service);
  if (auto st = inspectSource(ctx, run); !st) return std::unexpected(fail(run, st.error()));
  // All databases are exported before verify starts, because its second look at the source has to
  // come after the last export.
  for (const auto& name : run.names) {
    if (auto st = copyDatabase(ctx, run, name); !st) return std::unexpected(fail(run, st.error()));
  }
  host_.step("exported");
  if (auto st = verify(ctx, run); !st) return std::unexpected(fail(run, st.error()));
  if (auto st = registerImport(ctx, run); !st) return std::unexpected(fail(run, st.error()));
  return result(run);
}

}  // namespace vqx::dbimport
