/*
 * Turns the untyped arguments of an import request into a checked ImportRequest, and turns
 * detection and import results into JSON replies. parseImport applies the small predicates above
 * it one after another and stops at the first failure, so a request that comes back has passed
 * them all. The encoding half keeps one static field table per record type, and the toJson
 * functions only hand a record to its table. Tables nest: the discovery table writes its lists
 * through the tables of the two database records.
 */
#include "internal/dbimport/import_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/text.h"

namespace vqx::dbimport {
namespace {

// One to 64 ASCII characters, starting with a letter or digit. The ranges are spelled out so that
// the locale cannot change what passes.
bool serviceNameValid(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Decimal digits only, no sign; out of int range is a parse failure too.
bool parsePort(std::string_view s, int& out) {
  // This guard also makes the later look at s[0] legal.
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars accepts a leading minus and stops quietly at the first character that is not a
  // digit, so both need their own test: "80x" parses as 80 but leaves end before the x.
  return ec == std::errc() && end == s.data() + s.size() && s[0] != '-' && s[0] != '+';
}

// inet_pton takes numeric addresses only and never resolves names, so a hostname is refused here
// without any lookup.
bool loopbackLiteral(const std::string& host) {
  unsigned char raw[16];
  if (::inet_pton(AF_INET, host.c_str(), raw) == 1) return raw[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), raw) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(raw, raw + 16, kLoopback)) return true;
    // An IPv4-mapped loopback address names 127.0.0.0/8 as well.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(raw, raw + 12, kMapped) && raw[12] == 127;
  }
  return false;
}

// The password rule of the request: at most 4096 bytes, no NUL, CR or LF.
bool secretText(std::string_view s) {
  // The explicit length 3 is needed because the literal starts with NUL; without it the view would
  // be empty and nothing would be refused. An empty secret passes, so a caller that needs one must
  // test for that itself.
  return s.size() <= 4096 && s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Lexically clean absolute path: no ".", ".." or empty element, no trailing "/".
bool cleanAbsolute(std::string_view p) {
  // The root alone counts as clean here; parseImport refuses it separately for a dump.
  if (p.empty() || p[0] != '/' || p == "/") return p == "/";
  std::size_t i = 1;
  // The bound is <= so that a trailing slash is seen: for "/a/" the third step starts at i = 3,
  // the size, and yields an empty element. For "/a" i also becomes 3, which is past the size of 2,
  // and the loop ends.
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto element = p.substr(i, j - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// Digits, '$' and '-' are allowed only after the first character. The limit of 63 is shared by
// both engines; parseImport tightens it for MySQL users.
bool importAccountName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '$' || c == '-'; });
}

// The engine argument is ignored: system names of both engines are refused for either kind, so a
// MySQL import cannot take a database called "postgres".
bool validImportDatabase(std::string_view, std::string_view name) {
  if (!importAccountName(name)) return false;
  static const std::set<std::string, std::less<>> kSystem = {
      "sys", "mysql", "postgres", "template0", "template1", "information_schema", "performance_schema"};
  // Lowercasing first makes the comparison case-insensitive, so "MySQL" is refused as well.
  auto l = core::toLower(name);
  return !kSystem.contains(l) && !l.starts_with("pg_");
}

// Beside the exact names only prefixes with an underscore are reserved: "vqx" and "vqx_app" are
// refused, "vqxshop" is not. Case does not matter.
bool reservedImportUser(std::string_view name) {
  static const std::set<std::string, std::less<>> kReserved = {"vqx",      "root",      "mysql",
                                                               "postgres", "mysql.sys", "mysql.session"};
  auto l = core::toLower(name);
  return kReserved.contains(l) || l.starts_with("pg_") || l.starts_with("vqx_");
}

// Later checks rely on values set by earlier ones, such as the defaulted ports and the database
// list, so keep the order when adding a rule.
Result<ImportRequest> parseImport(const Arguments& arguments) {
  // A missing key and an empty value both come back as an empty string, which is why the checks
  // below test only for empty.
  auto arg = [&](const char* key) {
    auto it = arguments.find(key);
    return it == arguments.end() ? std::string() : it->second;
  };
  ImportRequest r;
  r.kind = arg("kind");
  if (r.kind != "mysql" && r.kind != "postgresql") {
    return core::fail("logical import supports MySQL and PostgreSQL; use service backup-import for authenticated "
                      "Redis backups");
  }
  r.name = arg("name");
  if (!serviceNameValid(r.name)) return core::fail("choose a new service name with --name");
  // Only the exact word "yes" counts as consent; "true" or "1" is refused.
  if (arg("trust-source") != "yes") {
    return core::fail("database dumps contain executable SQL; use --trust-source only for a server or dump you trust");
  }
  r.version = arg("version");
  if (r.version.empty()) r.version = "latest";
  const int defaultPort = r.kind == "mysql" ? 3306 : 5432;
  // Both ports start at the engine's default, and an argument then overwrites its own port only.
  r.targetPort = r.sourcePort = defaultPort;
  if (auto p = arg("port"); !p.empty() && !parsePort(p, r.targetPort)) return core::fail("invalid target port");
  if (auto p = arg("source-port"); !p.empty() && !parsePort(p, r.sourcePort)) return core::fail("invalid source port");
  // parsePort accepts any non-negative int, so 0 and 70000 get this far and are refused here. The
  // source may use a port below 1024, the target may not.
  if (r.targetPort < 1024 || r.targetPort > 65535 || r.sourcePort < 1 || r.sourcePort > 65535) {
    return core::fail("invalid database port; target ports must be 1024 through 65535");
  }
  r.sourceHost = arg("source-host");
  // "localhost" has to be rewritten before the check, since loopbackLiteral accepts no names.
  if (r.sourceHost.empty() || r.sourceHost == "localhost") r.sourceHost = "127.0.0.1";
  if (!loopbackLiteral(r.sourceHost)) {
    return core::fail("source-host must be a loopback address; use a private SSH tunnel for another host");
  }
  if (auto list = arg("databases"); !list.empty()) {
    std::set<std::string> seen;
    std::size_t i = 0;
    // Splits on commas: "a,b" gives "a" at i = 0 and "b" at i = 2. An empty element, as in "a,,b"
    // or "a,", fails the name rule. Duplicates are compared with case, so "b" and "B" are two
    // databases.
    for (;;) {
      auto j = list.find(',', i);
      auto name = list.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (!validImportDatabase(r.kind, name) || !seen.insert(name).second) {
        return core::fail("choose unique non-system database names separated by commas");
      }
      // The set holds its own copy of the name, so moving it out here does not disturb the
      // duplicate check.
      r.databases.push_back(std::move(name));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  r.allDatabases = arg("all-databases") == "yes";
  // The two sides are equal exactly when both choices were given or neither was, so one comparison
  // refuses both cases.
  if (r.allDatabases == !r.databases.empty()) return core::fail("choose --databases NAME[,NAME] or --all-databases");
  if (r.databases.size() > 128) return core::fail("select no more than 128 databases");
  r.appUser = arg("app-user");
  r.appPassword = arg("app-password");
  if (!r.appUser.empty()) {
    // The empty password is tested separately because secretText lets it pass.
    if (!importAccountName(r.appUser) || reservedImportUser(r.appUser) || r.appPassword.empty() ||
        !secretText(r.appPassword)) {
      return core::fail("choose a non-administrator application username and supply its password privately");
    }
    // importAccountName allows 63 characters, while MySQL limits account names to 32.
    if (r.kind == "mysql" && r.appUser.size() > 32) {
      return core::fail("MySQL application usernames may contain at most 32 characters");
    }
  } else if (!r.appPassword.empty()) {
    return core::fail("an application password requires --app-user");
  }
  r.dump = arg("dump");
  r.sourceUser = arg("source-user");
  r.sourcePassword = arg("source-password");
  if (!r.dump.empty()) {
    // A dump is tied to exactly one named database, so --all-databases cannot be combined with it.
    if (r.allDatabases || r.databases.size() != 1 || !cleanAbsolute(r.dump) || r.dump == "/") {
      return core::fail("a selected dump requires one --databases name and an absolute regular-file path");
    }
    // The host and port are looked up again in the arguments because r.sourceHost and r.sourcePort
    // already hold defaults and can no longer show whether the caller gave them.
    if (!r.sourceUser.empty() || !r.sourcePassword.empty() || !arg("source-host").empty() ||
        !arg("source-port").empty()) {
      return core::fail("choose either a dump file or a source server");
    }
  } else if (!importAccountName(r.sourceUser) || !secretText(r.sourcePassword)) {
    // An empty source password is accepted; a missing user name is not.
    return core::fail("supply the source username and its password privately");
  }
  // Sorting makes the result independent of the order in which the names were typed.
  std::sort(r.databases.begin(), r.databases.end());
  return r;
}

namespace {

// A member whose value the format fixes; readers have nothing to take from it.
template <class R>
typename core::Fields<R>::Field fixedFlag(std::string_view name, bool value) {
  // The writer captures name as a view and the tables are static, so the characters must live as
  // long as the program; string literals do.
  return {name, [name, value](const R&, core::Json& out) { core::setValue(core::addMember(out, name), value); },
          [](const core::Json&, R&) -> Status { return {}; }};
}

// MariaDB units are reported for guidance; only MySQL and PostgreSQL import.
core::Fields<InstalledDatabase>::Field logicalImportSupported() {
  return {"logicalImportSupported",
          [](const InstalledDatabase& d, core::Json& out) {
            core::setValue(core::addMember(out, "logicalImportSupported"), d.kind != "mariadb");
          },
          [](const core::Json&, InstalledDatabase&) -> Status { return {}; }};
}

const core::Fields<DetectedDatabase>& detectedFields() {
  // Table order is the order of the members in the reply, so moving an entry changes the output.
  static const core::Fields<DetectedDatabase> table{
      core::field("kind", &DetectedDatabase::kind),
      core::field("host", &DetectedDatabase::host),
      core::field("port", &DetectedDatabase::port),
      core::field("version", &DetectedDatabase::version, core::Presence::omitEmpty),
      fixedFlag<DetectedDatabase>("databasesEnumerated", false),
      fixedFlag<DetectedDatabase>("authenticationRequired", true),
  };
  return table;
}

const core::Fields<InstalledDatabase>& installedFields() {
  static const core::Fields<InstalledDatabase> table{
      core::field("kind", &InstalledDatabase::kind),
      core::field("unit", &InstalledDatabase::unit),
      core::field("activeState", &InstalledDatabase::activeState),
      core::field("subState", &InstalledDatabase::subState),
      fixedFlag<InstalledDatabase>("databasesEnumerated", false),
      logicalImportSupported(),
      core::field("guidance", &InstalledDatabase::guidance),
  };
  return table;
}

// A failed installation scan is written as null, a finished one as a list.
core::Fields<DatabaseDiscovery>::Field installationsField() {
  return {"installations",
          [](const DatabaseDiscovery& d, core::Json& out) {
            // The member is added before the test, and its untouched slot is what becomes null
            // when the scan failed. An empty list still reaches makeArray and is written as [].
            core::Json& slot = core::addMember(out, "installations");
            if (!d.installations) return;
            core::makeArray(slot);
            for (const auto& i : *d.installations) installedFields().write(i, core::appendItem(slot));
          },
          [](const core::Json&, DatabaseDiscovery&) -> Status { return {}; }};
}

const core::Fields<DatabaseDiscovery>& discoveryFields() {
  static const core::Fields<DatabaseDiscovery> table{
      core::listField("reachable", &DatabaseDiscovery::reachable, detectedFields(), "reachable database"),
      installationsField(),
      core::field("installationScanComplete", &DatabaseDiscovery::installationScanComplete),
      core::field("installationNotice", &DatabaseDiscovery::installationNotice, core::Presence::omitEmpty),
  };
  return table;
}

// Written as an object from database name to setting names; left out when
// every setting was carried. A reply only: never read.
core::Fields<ImportResult>::Field settingsNotCarried() {
  return {"settingsNotCarried",
          [](const ImportResult& r, core::Json& out) {
            // Returning before addMember leaves the member out entirely, unlike
            // installationsField, where the slot must exist.
            if (r.settingsNotCarried.empty()) return;
            core::Json& slot = core::addMember(out, "settingsNotCarried");
            core::makeObject(slot);
            // The map iterates in key order, so databases appear sorted by name.
            for (const auto& [database, names] : r.settingsNotCarried) {
              core::setValue(core::addMember(slot, database), names);
            }
          },
          [](const core::Json&, ImportResult&) -> Status { return {}; }};
}

const core::Fields<ImportResult>& importResultFields() {
  // The service member is written through the workspace's own table, so its shape follows that
  // table.
  static const core::Fields<ImportResult> table{
      core::recordField("service", &ImportResult::service, workspace::serviceFields(), "service"),
      core::field("databases", &ImportResult::databases),
      core::field("verification", &ImportResult::verification),
      fixedFlag<ImportResult>("sourceUntouched", true),
      fixedFlag<ImportResult>("sourceAccountsCopied", false),
      core::field("applicationUser", &ImportResult::applicationUser, core::Presence::omitEmpty),
      core::field("credentialsCommand", &ImportResult::credentialsCommand),
      core::field("report", &ImportResult::report),
      settingsNotCarried(),
  };
  return table;
}

}  // namespace

core::Json toJson(const DetectedDatabase& d) { return detectedFields().encode(d); }
core::Json toJson(const InstalledDatabase& d) { return installedFields().encode(d); }
core::Json toJson(const DatabaseDiscovery& d) { return discoveryFields().encode(d); }
core::Json toJson(const ImportResult& r) { return importResultFields().encode(r); }

}  // namespace vqx::dbimport
