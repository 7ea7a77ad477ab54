// services.import: a verified copy of existing databases as a new, stopped
// service. The source is only read; the new service is registered only after
// its restored data fingerprinted like the source and the report said so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"
#include "internal/catalog/version.h"
#include "internal/control/data_files.h"
#include "internal/control/generations.h"
#include "internal/control/import_client.h"
#include "internal/control/import_pipeline.h"
#include "internal/control/import_request.h"
#include "internal/control/manager.h"
#include "internal/control/private_file.h"
#include "internal/control/registration.h"
#include "internal/core/private_files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

// The report stores this fixed text, while the specific error goes only into the answer to the
// caller.
constexpr const char* kImportFailure = "Import did not complete. Source data and the unpublished target were retained.";
// Appended to the error of the version check, hence the leading full stop. It ends without one
// because the failure message adds its own.
constexpr const char* kVersionHint =
    ". If the source is stopped, start it through its existing service manager or import a trusted dump with --dump. "
    "Use service detect --include-stopped to inspect installed systemd units. VQX does not start or modify the source "
    "installation";

// "/a/b" is inside "/a" and contains "/a/b/c"; "/a/bc" is neither.
bool pathsOverlap(const std::string& a, const std::string& b) {
  const auto& shorter = a.size() <= b.size() ? a : b;
  const auto& longer = a.size() <= b.size() ? b : a;
  if (shorter == longer) return true;
  // The added slash keeps "/a" from matching "/a/bc". The root already ends in one, and "//" would
  // match no ordinary path.
  const auto prefix = shorter == "/" ? shorter : shorter + "/";
  return longer.compare(0, prefix.size(), prefix) == 0;
}

// mkdir fails on an existing path, so a leftover directory is reported and never reused for a new
// service.
Status makeNewDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(core::pathError("create", path, errno));
  return privateDir(path, false);
}

// The file's SHA-256 and size through a private read-only open, reading no
// further once the request ended.
Result<std::pair<std::string, std::uint64_t>> hashDump(const core::Context& ctx, const std::string& path) {
  auto fd = privateFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  catalog::FdReader file(fd->get());
  catalog::ContextReader reader(ctx, file);
  catalog::Sha256 hash;
  std::uint64_t bytes = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    // A failed read and an ended request both leave here; only a count of zero means the end of
    // the file.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    bytes += *n;
  }
  return std::pair{hash.hex(), bytes};
}

// Parses the encoded text again so that the report holds nested objects and not strings of JSON.
// The comparison below uses the same form.
nlohmann::json fingerprintsJson(const std::map<std::string, ImportFingerprint>& prints) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, print] : prints) out[name] = nlohmann::json::parse(encodeImportFingerprint(print));
  return out;
}

}  // namespace

// Compares names as well as contents, so a database present on one side only also counts as a
// difference.
bool sameImportFingerprints(const std::map<std::string, ImportFingerprint>& a,
                            const std::map<std::string, ImportFingerprint>& b) {
  // nlohmann::json keeps object keys sorted.
  return fingerprintsJson(a).dump() == fingerprintsJson(b).dump();
}

// Copies a dump chosen by the user to target, which must not exist yet. The path must be absolute,
// because the walk below ends only at "/". A failure part way leaves the partial copy in place.
Status copyImportDump(const core::Context& ctx, const std::string& dump, const std::string& target,
                      const std::string& root, const FileSystemSpace& space) {
  if (pathsOverlap(dump, root)) return core::fail("select a dump outside the VQX data directory");
  // Looks at the file and then at each parent: "/dumps/x.sql", "/dumps", "/". O_NOFOLLOW below
  // covers only the last component, so links among the directories have to be found here.
  for (std::string at = dump;;) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return std::unexpected(core::pathError("lstat", at, errno));
    if (S_ISLNK(st.st_mode)) return core::fail("dump paths may not traverse symbolic links");
    if (at == "/") break;
    auto slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  // O_NOFOLLOW refuses a link put in place of the file after the walk. O_NONBLOCK keeps the open
  // from waiting for a writer on a FIFO, which the regular-file check then refuses.
  int raw = ::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(core::pathError("open", dump, errno));
  core::UniqueFd in(raw);
  struct stat before;
  // Asks the descriptor and not the path, so the checks apply to the very file that is read.
  if (::fstat(in.get(), &before) != 0) return std::unexpected(core::pathError("stat", dump, errno));
  if (auto st = dataFileInfo(before); !st) return st;
  if (!S_ISREG(before.st_mode)) return core::fail("dump must be an owned regular file");
  // Any permission bit for group or others is refused: 0640 fails, 0600 and 0400 pass.
  if ((before.st_mode & 077) != 0) {
    return core::fail("dump contains private data; restrict its permissions to 0600 before importing");
  }
  // Keeps the multiplication below in range: three times 2^60 still fits a signed 64-bit integer.
  if (before.st_size > (std::int64_t{1} << 60)) return core::fail("dump size exceeds the safe import limit");
  const auto targetDir = std::filesystem::path(target).parent_path().string();
  // A dump of 1 GiB asks for 3 GiB. Checking before the target is created means a refusal leaves
  // no file behind.
  if (auto room = freeSpace(targetDir, 3 * static_cast<std::int64_t>(before.st_size), space); !room) return room;
  auto out = privateFile(target, O_WRONLY | O_CREAT | O_EXCL);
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
  // Size and modification time, down to the nanosecond, reveal a writer that altered the file
  // during the copy.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return core::fail("dump changed while copying");
  }
  if (::fsync(out->get()) != 0) return std::unexpected(core::pathError("sync", target, errno));
  return {};
}

// Fills service and leaves an initialised but unregistered service directory. The steps run from
// cheap to costly, and directories appear only after the package is installed.
Status Manager::prepareImport(const core::Context& ctx, const ImportRequest& request, workspace::Service& service) {
  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  service = {};
  service.name = request.name;
  service.kind = request.kind;
  service.port = request.targetPort;
  // Checked first so that a clash costs no download. The name can still be taken later, so the
  // registration at the end has a message of its own for that.
  if (nameOrPortTaken(*state, service)) return core::fail("a managed service already uses that target name or port");
  auto manifest = options_.catalog.fetch(ctx, false);
  if (!manifest) return std::unexpected(manifest.error());
  auto package = catalog::select(service.kind, request.version, "amd64", *manifest);
  if (!package) return std::unexpected(package.error());
  if (!core::isValidName(package->id)) return core::fail("invalid service registration");
  auto installed = catalog::install(options_.catalog, ctx, root, *package);
  if (!installed) return std::unexpected(installed.error());

  service.id = workspace::id();
  service.packageID = package->id;
  service.version = package->version;
  service.compatibilityLine = package->compatibilityLine;
  service.autoStart = false;
  // mkdir creates one level at a time, so the parent comes first, then the service directory, then
  // its data directory.
  if (auto st = privateDir(core::joinPath(root, "services"), true); !st) return st;
  const auto dir = serviceDir(root, service.id);
  if (auto st = makeNewDir(dir); !st) return st;
  if (auto st = makeNewDir(dataDir(root, service)); !st) return st;
  const std::string password = workspace::id() + workspace::id();
  core::Json credentials = core::Json::object();
  credentials["password"] = password;
  credentials["username"] = "vqx";
  // Stored before the engine is initialised with the same password, so database files never exist
  // without the credentials to open them.
  if (auto st = workspace::atomic(core::joinPath(dir, "credentials.json"), credentials); !st) return st;
  return initialize(ctx, password, service);
}

// Exports to files, restores them into a temporary instance of the new service, compares
// fingerprints, stops the instance and registers the service last. Errors from parsing and
// preparation are returned as they are; later ones go through failed(), which records them in the
// report.
Result<ImportResult> Manager::importDatabases(const core::Context& ctx, const Arguments& arguments) {
  auto request = parseImport(arguments);
  if (!request) return std::unexpected(request.error());
  workspace::Service service;
  if (auto st = prepareImport(ctx, *request, service); !st) return std::unexpected(st.error());

  const auto dir = std::filesystem::absolute(serviceDir(root, service.id)).string();
  const auto reportPath = core::joinPath(dir, "import-report.json");
  const bool fromDump = !request->dump.empty();
  const bool mysql = request->kind == "mysql";
  // The prefix keeps the temporary process apart from one running under the plain service id.
  const std::string processID = "import-" + service.id;
  // Sorted keys: the report is written as this object iterates.
  nlohmann::json report = {{"schemaVersion", 1},
                           {"status", "preparing"},
                           {"kind", request->kind},
                           {"serviceID", service.id},
                           {"sourceAccountsCopied", false},
                           {"sourceUntouched", true},
                           {"createdAt", core::formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now()))}};
  // Captures the report by reference, so each call writes whatever has been gathered so far.
  auto writeReport = [&] { return workspace::atomic(reportPath, core::Json(report)); };
  // True while there may be a temporary engine to stop. It is set before the start, so a start
  // that fails half way is cleaned up too, and cleared before the regular stop, so that failed()
  // does not try a second one.
  bool instance = false;
  // Results of the stop and of the report write are dropped so that the caller sees the first
  // error and not a later one.
  auto failed = [&](const core::Error& error) -> Result<ImportResult> {
    if (instance) (void)stopProcess(processID);
    report["status"] = "failed";
    report["failure"] = kImportFailure;
    (void)writeReport();
    return core::fail("import failed: " + error.message +
                      ". The source is unchanged; unpublished target data is retained at " + dir);
  };
// Returns from the enclosing function, so it works only where failed is in scope. It takes a bare
// status; calls whose value is needed are checked by hand.
#define VQX_IMPORT_TRY(expr)                              \
  if (auto st_ = (expr); !st_) return failed(st_.error())

  // Written before the long work, so an import cut short leaves a report that still says
  // "preparing".
  VQX_IMPORT_TRY(writeReport());
  auto installed = boundPackage(service);
  if (!installed) return failed(installed.error());
  const auto importDir = core::joinPath(dir, "import");
  VQX_IMPORT_TRY(privateDir(importDir, true));

  // Filled in for a dump as well, because the connections to the new instance are copied from it.
  ImportConnection source;
  source.kind = request->kind;
  source.host = request->sourceHost;
  source.port = request->sourcePort;
  source.user = request->sourceUser;
  source.password = request->sourcePassword;
  source.directory = importDir;
  source.packageDirectory = installed->dir;
  source.package = installed->package;
  source.space = options_.importSpace;
  source.processes = &processLayer_;

  std::vector<std::string> names = request->databases;
  if (!fromDump) {
    if (auto st = source.checkVersion(ctx); !st) return failed(core::Error{st.error().message + kVersionHint});
    if (request->allDatabases) {
      auto listed = source.databases(ctx);
      if (!listed) return failed(listed.error());
      names = std::move(*listed);
    }
  }
  if (names.empty()) return failed(core::Error{"no importable databases were found for that account"});
  report["databases"] = names;

  // Both maps stay empty for a dump, which has no source server to ask.
  std::map<std::string, ImportDatabaseOptions> options;
  std::map<std::string, ImportFingerprint> sourcePrints;
  if (!fromDump) {
    auto o = source.databaseOptions(ctx, names);
    if (!o) return failed(o.error());
    options = std::move(*o);
    // Taken before the export and again after it. Only if both agree do the dumps, made one after
    // another, belong to one state of the source.
    auto prints = source.fingerprints(ctx, names);
    if (!prints) return failed(prints.error());
    sourcePrints = std::move(*prints);
  }

  nlohmann::json dumps = nlohmann::json::object();
  for (const auto& name : names) {
    const auto path = core::joinPath(importDir, name + ".dump");
    VQX_IMPORT_TRY(fromDump ? copyImportDump(ctx, request->dump, path, root, *options_.importSpace)
                            : source.dump(ctx, name, path));
    // Hashes the stored file before any definers are remapped, so the report describes the dump as
    // it was exported or copied.
    auto digest = hashDump(ctx, path);
    if (!digest) return failed(digest.error());
    dumps[name] = {{"bytes", digest->second}, {"sha256", digest->first}};
  }
  options_.importStepHook("exported");
  if (!fromDump) {
    auto again = source.fingerprints(ctx, names);
    if (!again) return failed(again.error());
    if (!sameImportFingerprints(sourcePrints, *again)) {
      return failed(core::Error{"the source changed during export; pause application writes and schema changes, "
                                "then retry"});
    }
  }

  auto port = freeLoopbackPort();
  if (!port) return failed(port.error());
  // Only this copy gets the free port; service keeps the requested one, which is what gets
  // registered.
  auto temporary = service;
  temporary.port = *port;
  instance = true;
  VQX_IMPORT_TRY(startAs(ctx, processID, temporary));
  auto credentialMembers = credentials(service);
  if (!credentialMembers) return failed(credentialMembers.error());

  // Keeps the directory, package and process layer of the source connection but replaces host,
  // port and login, so what follows acts on the new instance.
  ImportConnection admin = source;
  admin.host = "127.0.0.1";
  admin.port = *port;
  admin.user = "vqx";
  admin.password = (*credentialMembers)["password"];
  ImportConnection restricted = admin;
  // Eleven characters of prefix and twelve of the id make 23, within the 32 that MySQL allows for
  // a username.
  restricted.user = "vqx_import_" + service.id.substr(0, 12);
  restricted.password = workspace::id() + workspace::id();
  // MySQL restores as the application user itself when there is one, so the remapped definers name
  // that account. PostgreSQL keeps the import account and gets its application user after the
  // comparison.
  if (mysql && !request->appUser.empty()) {
    restricted.user = request->appUser;
    restricted.password = request->appPassword;
  }
  if (mysql) {
    // Restored events must not run and change rows before the fingerprints are compared. The
    // second setting lets an account without administrator rights create stored functions while
    // binary logging is on. SET GLOBAL ends with this server process, so neither setting outlives
    // the import.
    auto set = admin.query(ctx, "", "SET GLOBAL event_scheduler=OFF; SET GLOBAL log_bin_trust_function_creators=ON");
    if (!set) return failed(set.error());
  }
  VQX_IMPORT_TRY(admin.prepareDatabases(ctx, restricted, names, fromDump ? nullptr : &options));
  std::size_t definers = 0;
  for (const auto& name : names) {
    auto file = core::joinPath(importDir, name + ".dump");
    if (mysql) {
      // The rewritten dump has a path of its own, and that file is the one restored.
      auto remapped = restricted.remappedMySQLDump(ctx, file);
      definers += remapped.count;
      VQX_IMPORT_TRY(remapped.status);
      file = remapped.path;
    }
    VQX_IMPORT_TRY(restricted.restore(ctx, name, file));
  }
  auto targetPrints = restricted.fingerprints(ctx, names);
  if (!targetPrints) return failed(targetPrints.error());
  // For a dump there is nothing to compare with, so the target's fingerprints are only recorded.
  if (!fromDump && !sameImportFingerprints(sourcePrints, *targetPrints)) {
    return failed(core::Error{"schema or row fingerprints differ after restore; the new service was not registered"});
  }
  if (!request->appUser.empty()) {
    ImportConnection application = restricted;
    application.user = request->appUser;
    application.password = request->appPassword;
    // Equal names mean the account already exists and did the restore, as with MySQL; otherwise it
    // is created now.
    if (application.user != restricted.user) {
      VQX_IMPORT_TRY(admin.createApplicationUser(ctx, restricted.user, names, application));
    }
    // The fingerprints themselves are discarded; success shows that the application can log in and
    // read the databases.
    if (!application.fingerprints(ctx, names)) return failed(core::Error{"application login validation failed"});
  }
  instance = false;
  VQX_IMPORT_TRY(stopProcess(processID));

  report["status"] = "verified";
  report["dumps"] = dumps;
  if (mysql) {
    report["storedObjectDefiners"] = {{"count", definers},
                                      {"mappedTo", mysqlAccount(restricted.user)},
                                      {"restrictedToSelectedDatabases", true}};
  }
  report["applicationUser"] = request->appUser;
  report["fingerprints"] = fingerprintsJson(*targetPrints);
  // The two texts keep a restored dump from being reported as matching a source that was never
  // seen.
  const std::string verification = fromDump
                                       ? "dump-restored-and-schema-row-inventory-recorded; original-source-not-available"
                                       : "schema-and-row-fingerprints-match-source";
  report["verification"] = verification;
  VQX_IMPORT_TRY(writeReport());
  options_.importStepHook("verified");
  // The directory entries are flushed before registration, so after a power loss the state does
  // not name a service whose directory is gone.
  VQX_IMPORT_TRY(core::syncDirectory(dir));
  VQX_IMPORT_TRY(core::syncDirectory(core::joinPath(root, "services")));
  options_.importStepHook("flushed");
  // Last point at which an ended request stops the import before registration; failed() then
  // overwrites "verified" in the report.
  if (ctx.done()) return failed(ctx.err());
  VQX_IMPORT_TRY(registerService(ctx, root, service, "target name or port was registered while importing"));
#undef VQX_IMPORT_TRY

  ImportResult result;
  result.service = service;
  result.databases = names;
  result.verification = verification;
  result.applicationUser = request->appUser;
  // Hands out a command and not the password, which keeps the secret out of the result.
  result.credentialsCommand = "vqx service env " + service.name;
  result.report = reportPath;
  return result;
}

}  // namespace vqx::control
