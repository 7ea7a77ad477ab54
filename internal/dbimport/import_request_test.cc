/*
 * Checks both halves of the import request code: what parseImport fills in for valid requests, and
 * the exact JSON text of the replies. The request test reads single fields of the parsed result.
 * The reply test builds records by hand and compares their compact dumps with literal strings, so
 * a renamed, reordered or newly written member makes it fail.
 */
#include "internal/dbimport/import_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/workspace/state.h"

namespace vqx::dbimport {
namespace {

// Two requests that must pass, one per engine, chosen so that together they cover the defaults and
// the values a caller sets.
TEST(ImportRequest, DefaultsAndOrderOfAValidRequest) {
  // No version or port is given, so those must come from the defaults, and "localhost" must be
  // turned into an address. There is no source password either, which a valid request may leave
  // out.
  auto parsed = parseImport({{"kind", "postgresql"}, {"name", "copy"}, {"trust-source", "yes"},
                             {"source-user", "app"}, {"databases", "b,a,B"}, {"source-host", "localhost"}});
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Uppercase letters sort before lowercase ones by byte value, so "b,a,B" becomes B, a, b. It
  // also shows that names differing only in case are not duplicates.
  EXPECT_EQ(parsed->databases, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(parsed->sourceHost, "127.0.0.1");
  EXPECT_EQ(parsed->version, "latest");
  EXPECT_EQ(parsed->targetPort, 5432);
  EXPECT_EQ(parsed->sourcePort, 5432);
  EXPECT_FALSE(parsed->allDatabases);

  auto mysql = parseImport({{"kind", "mysql"}, {"name", "copy"}, {"trust-source", "yes"}, {"all-databases", "yes"},
                            {"source-user", "app"}, {"source-host", "::1"}, {"version", "8.4"}});
  ASSERT_TRUE(mysql) << mysql.error().message;
  EXPECT_EQ(mysql->targetPort, 3306);
  EXPECT_EQ(mysql->sourceHost, "::1");
  EXPECT_EQ(mysql->version, "8.4");
  EXPECT_TRUE(mysql->allDatabases);
  EXPECT_TRUE(mysql->databases.empty());
}

// The replies of detection and import: members in their order, empty
// optional ones left out, the fixed answers always written.
TEST(ImportRequest, RepliesKeepTheirShape) {
  // The service is a full record because the import reply embeds it as a nested object.
  const workspace::Service service{.id = "s1", .name = "shop-copy", .kind = "mysql", .packageID = "mysql-8",
                                   .version = "8.0.36", .compatibilityLine = "8.0", .port = 13306};
  const DetectedDatabase mysql{.kind = "mysql", .host = "127.0.0.1", .port = 3306, .version = "8.0.36"};
  // The version stays empty, so this record covers the case where that member is left out.
  const DetectedDatabase postgres{.kind = "postgresql", .host = "::1", .port = 5432};
  const InstalledDatabase maria{.kind = "mariadb", .unit = "mariadb.service", .activeState = "active",
                                .subState = "running", .guidance = "g"};
  const InstalledDatabase pg{.kind = "postgresql", .unit = "postgresql.service", .activeState = "inactive",
                             .subState = "dead", .guidance = "h"};
  // The expected texts of single records are kept in variables because the "scan complete" case
  // embeds them again inside its lists.
  const std::string mysqlJSON =
      R"({"kind":"mysql","host":"127.0.0.1","port":3306,"version":"8.0.36","databasesEnumerated":false,)"
      R"("authenticationRequired":true})";
  const std::string postgresJSON =
      R"({"kind":"postgresql","host":"::1","port":5432,"databasesEnumerated":false,"authenticationRequired":true})";
  const std::string pgJSON =
      R"({"kind":"postgresql","unit":"postgresql.service","activeState":"inactive","subState":"dead",)"
      R"("databasesEnumerated":false,"logicalImportSupported":true,"guidance":"h"})";
  // Taken from the workspace's own encoder, so this test fixes where the service appears in the
  // reply but not how it looks inside.
  const std::string serviceJSON = core::dumpCompact(workspace::toJson(service));
  struct Case {
    std::string what;
    core::Json json;
    std::string want;
  };
  // Two pairs are easy to confuse. An unset installations value must give null, while an optional
  // holding an empty vector must give []. In the import cases, settingsNotCarried is filled with
  // "b" before "a" yet expected in key order, and it disappears together with applicationUser when
  // both are empty.
  const std::vector<Case> cases = {
      {"greeting", toJson(mysql), mysqlJSON},
      {"no greeting", toJson(postgres), postgresJSON},
      {"mariadb unit", toJson(maria),
       R"({"kind":"mariadb","unit":"mariadb.service","activeState":"active","subState":"running",)"
       R"("databasesEnumerated":false,"logicalImportSupported":false,"guidance":"g"})"},
      {"postgresql unit", toJson(pg), pgJSON},
      {"scan failed", toJson(DatabaseDiscovery{.installationNotice = "n"}),
       R"({"reachable":[],"installations":null,"installationScanComplete":false,"installationNotice":"n"})"},
      {"scan found none", toJson(DatabaseDiscovery{.installations = std::vector<InstalledDatabase>{}}),
       R"({"reachable":[],"installations":[],"installationScanComplete":false})"},
      {"scan complete",
       toJson(DatabaseDiscovery{.reachable = {mysql, postgres},
                                .installations = std::vector<InstalledDatabase>{pg},
                                .installationScanComplete = true}),
       R"({"reachable":[)" + mysqlJSON + "," + postgresJSON + R"(],"installations":[)" + pgJSON +
           R"(],"installationScanComplete":true})"},
      {"import with an application user",
       toJson(ImportResult{.service = service, .databases = {"a", "b"}, .verification = "v",
                           .applicationUser = "app", .credentialsCommand = "c", .report = "r",
                           .settingsNotCarried = {{"b", {"x.y", "w for role r"}}, {"a", {"z"}}}}),
       R"({"service":)" + serviceJSON +
           R"(,"databases":["a","b"],"verification":"v","sourceUntouched":true,"sourceAccountsCopied":false,)"
           R"("applicationUser":"app","credentialsCommand":"c","report":"r",)"
           R"("settingsNotCarried":{"a":["z"],"b":["x.y","w for role r"]}})"},
      {"import without", toJson(ImportResult{.service = service}),
       R"({"service":)" + serviceJSON +
           R"(,"databases":[],"verification":"","sourceUntouched":true,"sourceAccountsCopied":false,)"
           R"("credentialsCommand":"","report":""})"},
  };
  // The checks are EXPECT, not ASSERT, so one wrong shape does not hide the others.
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since every case fails on the same line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(core::dumpCompact(c.json), c.want);
  }
}

}  // namespace
}  // namespace vqx::dbimport
