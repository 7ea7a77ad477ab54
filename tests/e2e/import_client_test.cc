// The import's database client against real servers: Debian's PostgreSQL 15
// and MariaDB 10.11 run as the test account, reached through a package
// directory of the test whose client programs are Debian's own (MariaDB's
// behind the kit's MySQL package wrappers). Each check runs in a child of
// this root test as the account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/dbimport/import_client.h"
#include "tests/support/account.h"
#include "tests/support/context.h"
#include "tests/support/ports.h"
#include "tests/support/source_databases.h"
#include "tests/support/tempdir.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using dbimport::ImportConnection;

std::string text(const Status& st) { return st ? "ok" : st.error().message; }

// The import's PostgreSQL sessions search no schema of the database: the
// test's own statements through them name the one they use.
const std::string kInPublic = "SET search_path = public; ";
template <class T>
std::string text(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

class ImportClientServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto account = testAccount();
    ASSERT_TRUE(account) << account.error().message;
    account_ = new core::Account(*account);
    dir_ = new AccountDir(*account_);
    makeAccountDir(*account_, dir_->sub("import"));
    makeAccountDir(*account_, dir_->sub("pkg/bin"), 0755);
    for (const char* tool : {"psql", "pg_dump", "pg_restore"}) {
      fs::create_symlink(std::string("/usr/lib/postgresql/15/bin/") + tool, dir_->sub(std::string("pkg/bin/") + tool));
    }
    // The MySQL package's own wrappers around MariaDB's client and dump.
    const std::string recipes = std::string(std::getenv("VQX_SOURCE_DIR")) + "/tools/catalog-kit/recipes/mysql/";
    for (const char* tool : {"mysql", "mysqldump"}) {
      writeFile(dir_->sub(std::string("pkg/bin/") + tool), readFile(recipes + tool), 0755);
    }
    fs::create_symlink("/usr/bin/mariadb", dir_->sub("pkg/bin/mariadb"));
    fs::create_symlink("/usr/bin/mariadb-dump", dir_->sub("pkg/bin/mariadb-dump"));
    // The PostgreSQL 17 variant package's psql over Debian's PostgreSQL 15 client.
    const auto recipe = nlohmann::json::parse(
        readFile(std::string(std::getenv("VQX_SOURCE_DIR")) + "/tools/catalog-kit/recipes/postgresql-17.json"));
    std::string wrapper = recipe["write"][0]["text"];
    const std::string label = recipe["labels"][0]["version"];
    for (auto at = wrapper.find("${version}"); at != std::string::npos; at = wrapper.find("${version}")) {
      wrapper.replace(at, 10, label);
    }
    makeAccountDir(*account_, dir_->sub("pkg17/bin"), 0755);
    writeFile(dir_->sub("pkg17/bin/psql"), wrapper, 0755);
    fs::create_directories(dir_->sub("pkg17/lib/postgresql/15/bin"));
    fs::create_symlink("/usr/lib/postgresql/15/bin/psql", dir_->sub("pkg17/lib/postgresql/15/bin/psql"));
  }
  // Each case starts the servers it uses, so that a run of one case (CTest
  // runs them apart) starts no other.
  static void startPostgreSQL() {
    auto pg = SourceDatabase::start(*account_, SourceDatabase::Kind::postgresql,
                                    {.dir = dir_->sub("pg-source"), .port = freePort()});
    ASSERT_TRUE(pg) << pg.error().message;
    pgSource_ = pg->release();
    auto target = SourceDatabase::start(*account_, SourceDatabase::Kind::postgresql,
                                        {.dir = dir_->sub("pg-target"), .port = freePort()});
    ASSERT_TRUE(target) << target.error().message;
    pgTarget_ = target->release();
  }
  static void startMariaDB() {
    auto maria = SourceDatabase::start(*account_, SourceDatabase::Kind::mariadb,
                                       {.dir = dir_->sub("maria"), .port = freePort(), .extra = {"--version=8.4.3"}});
    ASSERT_TRUE(maria) << maria.error().message;
    maria_ = maria->release();
    ASSERT_TRUE(maria_->sql("CREATE USER 'importer'@'127.0.0.1' IDENTIFIED BY 'imp\"pw\\\\x'; "
                            "GRANT ALL PRIVILEGES ON *.* TO 'importer'@'127.0.0.1'"));
  }
  static void TearDownTestSuite() {
    delete pgSource_;
    delete pgTarget_;
    delete maria_;
    delete dir_;
    delete account_;
  }

  static ImportConnection connection(const std::string& kind, const SourceDatabase& server, const std::string& user,
                                     const std::string& password, const std::string& version) {
    ImportConnection c;
    c.kind = kind;
    c.host = "127.0.0.1";
    c.user = user;
    c.password = password;
    c.directory = dir_->sub("import");
    c.packageDirectory = dir_->sub("pkg");
    c.port = server.port();
    c.package.version = version;
    c.package.executables = {{"mysql", "bin/mysql"},     {"mysqldump", "bin/mysqldump"}, {"psql", "bin/psql"},
                             {"pg_dump", "bin/pg_dump"}, {"pg_restore", "bin/pg_restore"}};
    return c;
  }
  std::string asAccount(const std::function<std::string()>& fn) { return inAccountChild(*account_, {}, {}, fn); }
  // The fingerprint's encoding, or the error.
  std::string fingerprint(const ImportConnection& c, const std::string& database) {
    return asAccount([&] {
      auto r = c.fingerprints(background(), {database});
      return r ? dbimport::encodeImportFingerprint(r->at(database)) : r.error().message;
    });
  }

  static inline core::Account* account_ = nullptr;
  static inline AccountDir* dir_ = nullptr;
  static inline SourceDatabase* pgSource_ = nullptr;
  static inline SourceDatabase* pgTarget_ = nullptr;
  static inline SourceDatabase* maria_ = nullptr;
};

TEST_F(ImportClientServers, PostgreSQLChecksDumpAndRestoreAsTheRestrictedRole) {
  ASSERT_NO_FATAL_FAILURE(startPostgreSQL());
  ASSERT_TRUE(pgSource_->sql("CREATE DATABASE shop"));
  ASSERT_TRUE(pgSource_->sql("CREATE DATABASE legacy ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"));
  auto source = connection("postgresql", *pgSource_, "postgres", SourceDatabase::superuserPassword(), "17.0");
  // The shop: an enum, a domain, a sequence, a view, a materialized view, a
  // function, a policy, a partitioned table, inheritance, equal rows in two
  // orders, a duplicate row and a 2 MiB large object.
  const char* kShop =
      "CREATE TYPE mood AS ENUM ('ok','sad'); CREATE DOMAIN price AS numeric(8,2) CHECK (VALUE >= 0); "
      "CREATE TABLE items (id serial PRIMARY KEY, name text, m mood, p price, at timestamptz DEFAULT "
      "'2026-01-02 03:04:05+02', f float8 DEFAULT 0.1); "
      "INSERT INTO items (name, m, p) VALUES ('a','ok',9.99),('b','sad',10),('c','ok',NULL); CREATE VIEW names AS "
      "SELECT name FROM items; CREATE MATERIALIZED VIEW moods AS SELECT m, count(*) FROM items GROUP BY m; "
      "CREATE FUNCTION twice(i int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 2*i; END $$; "
      "ALTER TABLE items ENABLE ROW LEVEL SECURITY; CREATE POLICY own ON items USING (name <> 'x'); "
      "CREATE TABLE log (at date, what text) PARTITION BY RANGE (at); CREATE TABLE log_2026 PARTITION OF log FOR "
      "VALUES FROM ('2026-01-01') TO ('2027-01-01'); INSERT INTO log VALUES ('2026-05-01', 'opened'); "
      "CREATE TABLE parent (a int); CREATE TABLE child (b int) INHERITS (parent); INSERT INTO parent VALUES (1); "
      "INSERT INTO child VALUES (2, 3); CREATE TABLE forward (a int, b text); CREATE TABLE backward (a int, b text); "
      "INSERT INTO forward VALUES (1,'x'),(2,'y'),(2,'y'); INSERT INTO backward VALUES (2,'y'),(2,'y'),(1,'x'); "
      "SELECT lo_from_bytea(0, decode(repeat('6c', 2097152), 'hex'))";
  ASSERT_TRUE(asAccount([&] {
    auto c = source;
    return text(c.query(background(), "shop", kInPublic + kShop));
  }) == "ok");

  const std::string kTooOld =
      "this importer requires MySQL8.4 or newer, or PostgreSQL17 or newer; older sources need a separately qualified "
      "vendor migration";
  EXPECT_EQ(asAccount([&] { return text(source.checkVersion(background())); }), kTooOld);
  // The 17-labelled package's client answers for the server.
  auto seventeen = source;
  seventeen.packageDirectory = dir_->sub("pkg17");
  seventeen.package.version = "17.6.0";
  EXPECT_EQ(asAccount([&] { return text(seventeen.checkVersion(background())); }), "ok");
  EXPECT_EQ(asAccount([&] {
              auto r = seventeen.query(background(), "shop", "SELECT 'SHOW server_version;'");
              return r ? *r : r.error().message;
            }),
            "SHOW server_version;");
  EXPECT_EQ(asAccount([&] {
              auto list = source.databases(background());
              if (!list) return list.error().message;
              std::string out;
              for (const auto& n : *list) out += n + " ";
              return out;
            }),
            "legacy shop ");
  EXPECT_EQ(asAccount([&] {
              auto o = source.databaseOptions(background(), {"shop"});
              return o ? (*o)["shop"].charset + " " + (*o)["shop"].collation + " " + (*o)["shop"].cType
                       : o.error().message;
            }),
            "UTF8 C.UTF-8 C.UTF-8");
  EXPECT_EQ(asAccount([&] { return text(source.databaseOptions(background(), {"shop", "legacy"})); }),
            "automatic PostgreSQL imports currently require UTF8 and libc database locale; other encodings/providers "
            "require a reviewed migration");

  const auto dump = dir_->sub("import/shop.dump");
  EXPECT_EQ(asAccount([&] { return text(source.dump(background(), "shop", dump)); }), "ok");
  EXPECT_EQ(readFile(dump).substr(0, 5), "PGDMP");
  EXPECT_NE(asAccount([&] { return text(source.dump(background(), "shop", dump)); }), "ok");  // exists already

  auto admin = connection("postgresql", *pgTarget_, "postgres", SourceDatabase::superuserPassword(), "17.0");
  auto restricted = connection("postgresql", *pgTarget_, "vqx_import_0123456789ab", "it's \\ a \"pw\"", "17.0");
  EXPECT_EQ(asAccount([&] {
              auto options = source.databaseOptions(background(), {"shop"});
              if (!options) return options.error().message;
              if (auto st = admin.prepareDatabases(background(), restricted, {"shop"}, &*options); !st) {
                return st.error().message;
              }
              return text(restricted.restore(background(), "shop", dump));
            }),
            "ok");
  EXPECT_EQ(asAccount([&] {
              auto r = restricted.query(background(), "shop",
                                        kInPublic + "SELECT count(*), twice(21), (SELECT count(*) FROM names), "
                                        "(SELECT count(*) FROM pg_largeobject_metadata), current_user, "
                                        "(SELECT rolsuper FROM pg_roles WHERE rolname = current_user) FROM items");
              return r ? *r : r.error().message;
            }),
            "3\t42\t3\t1\tvqx_import_0123456789ab\tf");

  // The restored copy fingerprints like its source; one changed value does
  // not, and a foreign table is refused.
  const auto sourcePrint = fingerprint(source, "shop");
  auto parsed = nlohmann::json::parse(sourcePrint, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << sourcePrint;
  std::map<std::string, nlohmann::json> tables;
  for (const auto& t : parsed["tables"]) tables[t["name"].get<std::string>()] = t;
  EXPECT_EQ(tables["forward"]["rows"], 3);
  EXPECT_EQ(tables["forward"]["sha256"], tables["backward"]["sha256"]);
  EXPECT_EQ(tables["parent"]["rows"], 1);  // the child's rows are its own
  EXPECT_EQ(tables["moods"]["rows"], 2);
  EXPECT_EQ(tables["log"]["rows"], 0);  // a partitioned table's rows are its partitions'
  EXPECT_EQ(tables["log_2026"]["rows"], 1);
  EXPECT_TRUE(parsed.contains("sequencesSHA256") && parsed.contains("largeObjectsSHA256")) << sourcePrint;
  EXPECT_EQ(fingerprint(restricted, "shop"), sourcePrint);
  ASSERT_EQ(asAccount([&] { return text(source.query(background(), "shop", kInPublic + "UPDATE items SET p = 9.98 WHERE name = 'a'")); }), "ok");
  EXPECT_NE(fingerprint(source, "shop"), sourcePrint);
  ASSERT_TRUE(pgSource_->sql("CREATE FOREIGN DATA WRAPPER nowhere; CREATE SERVER far FOREIGN DATA WRAPPER nowhere; "
                             "CREATE FOREIGN TABLE shop_remote (a int) SERVER far"));
  EXPECT_EQ(fingerprint(source, "postgres"),
            "verification of database postgres failed: foreign tables require a reviewed vendor migration; no "
            "external database was contacted");

  // A plain script is never restored.
  writeAccountFile(*account_, dir_->sub("import/plain.sql"), "DROP TABLE items;\n");
  EXPECT_EQ(asAccount([&] { return text(restricted.restore(background(), "shop", dir_->sub("import/plain.sql"))); }),
            "PostgreSQL import requires a pg_dump custom archive (--format=custom), not executable psql scripts");

  // The application login joins the owner role; a second try fails without
  // its password reaching the server log.
  auto application = connection("postgresql", *pgTarget_, "shopapp", "app-secret-'pw'", "17.0");
  EXPECT_EQ(asAccount([&] {
              return text(admin.createApplicationUser(background(), restricted.user, {"shop"}, application));
            }),
            "ok");
  EXPECT_EQ(asAccount([&] {
              auto r = application.query(background(), "shop", kInPublic + "SELECT count(*) FROM items");
              return r ? *r : r.error().message;
            }),
            "3");
  EXPECT_EQ(asAccount([&] {
              return text(admin.createApplicationUser(background(), restricted.user, {"shop"}, application));
            }),
            "database query failed; check the selected database and account permissions");
  auto log = readFile(dir_->sub("pg-target/stdout.log"));
  EXPECT_NE(log.find("already exists"), std::string::npos) << log;
  EXPECT_EQ(log.find("app-secret"), std::string::npos) << log;
}

// Row digests cover each whole row whatever its columns are named: a column
// named as the statement's table alias (plain, or of a composite type that
// would silently stand in for the row), the alias with its star, and other
// reserved-looking names. The restored copy fingerprints like its source;
// a change outside such a column changes it; and a row query the account may
// not run names its table.
TEST_F(ImportClientServers, PostgreSQLRowDigestsWhateverTheColumnsAreNamed) {
  ASSERT_NO_FATAL_FAILURE(startPostgreSQL());
  ASSERT_TRUE(pgSource_->sql("CREATE DATABASE names"));
  auto source = connection("postgresql", *pgSource_, "postgres", SourceDatabase::superuserPassword(), "17.0");
  const char* kNames =
      "CREATE TYPE pair AS (t int, x int); "
      "CREATE TABLE t (t int, \"t.*\" text, \"T\" text, \"row\" text, \"select\" text, \"ORDER\" int, \"*\" text, "
      "\"row_to_json\" text, \"only\" text); "
      "INSERT INTO t VALUES (1, 'star', 'upper', 'r', 's', 2, 'all', 'fn', 'o'), (NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL); "
      "CREATE TABLE nested (t pair, other text); INSERT INTO nested VALUES (ROW(1, 2), 'kept'), (ROW(1, 2), 'kept'); "
      "CREATE TABLE \"t.*\" (t text); INSERT INTO \"t.*\" VALUES ('a'); "
      "CREATE TABLE \"we\"\"ird\" (\"T\" int, t int); INSERT INTO \"we\"\"ird\" VALUES (1, 2); "
      "CREATE TABLE secret (t int); INSERT INTO secret VALUES (7)";
  ASSERT_EQ(asAccount([&] { return text(source.query(background(), "names", kInPublic + kNames)); }), "ok");

  const auto sourcePrint = fingerprint(source, "names");
  auto parsed = nlohmann::json::parse(sourcePrint, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << sourcePrint;
  std::map<std::string, nlohmann::json> tables;
  for (const auto& t : parsed["tables"]) tables[t["name"].get<std::string>()] = t;
  EXPECT_EQ(tables.size(), 5u) << sourcePrint;
  EXPECT_EQ(tables["t"]["rows"], 2);
  EXPECT_EQ(tables["nested"]["rows"], 2);
  EXPECT_EQ(tables["t.*"]["rows"], 1);
  EXPECT_EQ(tables["we\"ird"]["rows"], 1);

  // Through a dump and a restore, as the import copies it.
  const auto dump = dir_->sub("import/names.dump");
  EXPECT_EQ(asAccount([&] { return text(source.dump(background(), "names", dump)); }), "ok");
  auto admin = connection("postgresql", *pgTarget_, "postgres", SourceDatabase::superuserPassword(), "17.0");
  auto restricted = connection("postgresql", *pgTarget_, "vqx_import_0123456789ab", "restricted-pw", "17.0");
  EXPECT_EQ(asAccount([&] {
              auto options = source.databaseOptions(background(), {"names"});
              if (!options) return options.error().message;
              if (auto st = admin.prepareDatabases(background(), restricted, {"names"}, &*options); !st) {
                return st.error().message;
              }
              return text(restricted.restore(background(), "names", dump));
            }),
            "ok");
  EXPECT_EQ(fingerprint(restricted, "names"), sourcePrint);

  // A value beside the composite column named t is part of the digest.
  ASSERT_TRUE(pgTarget_->sql("UPDATE nested SET other = 'changed' WHERE other = 'kept'", "names"));
  const auto changed = nlohmann::json::parse(fingerprint(restricted, "names"), nullptr, false);
  ASSERT_TRUE(changed.is_object());
  for (const auto& t : changed["tables"]) {
    const auto name = t["name"].get<std::string>();
    if (name == "nested") {
      EXPECT_NE(t["sha256"], tables[name]["sha256"]);
    } else {
      EXPECT_EQ(t["sha256"], tables[name]["sha256"]) << name;
    }
  }

  // An account that may read every table but one: the failure names it.
  ASSERT_TRUE(pgSource_->sql("CREATE ROLE reader LOGIN PASSWORD 'reader-pw'; GRANT SELECT ON t, nested, \"t.*\", "
                             "\"we\"\"ird\" TO reader",
                             "names"));
  auto reader = connection("postgresql", *pgSource_, "reader", "reader-pw", "17.0");
  EXPECT_EQ(fingerprint(reader, "names"),
            "verification of database names failed: row verification query failed for table \"public\".\"secret\"");
}

// Layouts whose answers depend on the session's settings: a schema named
// after the source login (in the login's default search path there, not in
// the restricted account's), and a database's own settings (search path,
// byte-string form, identifier quoting, how string constants print), which
// its export does not carry. Each copy restored as the import restores it
// and given the source database's settings, as the source server has them
// or as the database's archive holds them, answers an application's
// session as the source does and fingerprints like it; what the copy's owner
// may not set, and a role's settings, are named instead of carried.
TEST_F(ImportClientServers, PostgreSQLLayoutsFingerprintLikeTheirRestoredCopies) {
  ASSERT_NO_FATAL_FAILURE(startPostgreSQL());
  struct Layout {
    std::string database;
    std::string setup;    // as the superuser, in the database
    std::string probe;    // an application's statement, in the database; none when empty
    std::string lacking;  // the settings not carried, each followed by "; "
  };
  const Layout kLayouts[] = {
      {"login_schema",
       "CREATE SCHEMA postgres; CREATE TYPE postgres.mood AS ENUM ('ok','sad'); CREATE TABLE postgres.items (id int "
       "PRIMARY KEY, m postgres.mood DEFAULT 'ok', name text CHECK (name <> '')); CREATE INDEX ON postgres.items "
       "(name); CREATE TABLE postgres.tags (item int REFERENCES postgres.items); CREATE VIEW postgres.names AS SELECT "
       "name FROM postgres.items; INSERT INTO postgres.items VALUES (1, 'sad', 'a')",
       "", ""},
      {"database_path",
       "CREATE SCHEMA app; ALTER DATABASE database_path SET search_path = app, public; CREATE TYPE app.mood AS ENUM "
       "('ok'); CREATE TABLE app.items (id int PRIMARY KEY, m app.mood DEFAULT 'ok'); CREATE VIEW app.moods AS "
       "SELECT m FROM app.items; CREATE FUNCTION app.first() RETURNS app.mood LANGUAGE sql AS 'SELECT min(m) FROM "
       "app.items'; INSERT INTO app.items VALUES (1, 'ok'), (2, 'ok')",
       "SELECT count(*), first() FROM items", ""},
      {"escaped_bytes",
       "ALTER DATABASE escaped_bytes SET bytea_output = 'escape'; CREATE TABLE blobs (b bytea DEFAULT "
       "'\\x00ff'::bytea); INSERT INTO blobs VALUES ('\\x00ff41'), (NULL)",
       "SELECT string_agg(b::text, ' ' ORDER BY b) FROM blobs", ""},
      {"quoted_names",
       "ALTER DATABASE quoted_names SET quote_all_identifiers = on; CREATE TABLE items (id int PRIMARY KEY, name "
       "text); CREATE VIEW names AS SELECT name FROM items WHERE id > 0",
       "SELECT pg_get_viewdef('names')", ""},
      // A schema name that needs every kind of quoting, in a list.
      {"odd_path",
       "CREATE SCHEMA \"it's \"\"odd\"\", a\\b\"; CREATE TABLE \"it's \"\"odd\"\", a\\b\".items (id int); INSERT INTO "
       "\"it's \"\"odd\"\", a\\b\".items VALUES (7); ALTER DATABASE odd_path SET search_path = \"$user\", "
       "\"it's \"\"odd\"\", a\\b\", public",
       "SELECT sum(id), current_setting('search_path') FROM items", ""},
      // Settings carried after a read-only one still reach the copy.
      {"read_only",
       "ALTER DATABASE read_only SET default_transaction_read_only = on; ALTER DATABASE read_only SET DateStyle = "
       "'SQL, DMY'",
       "SELECT current_setting('transaction_read_only'), date '2026-03-01'", ""},
      // How string constants print changes the fingerprint; a setting only a
      // superuser may set, one no module of the copy defines, a role's and
      // the session's role are not carried.
      {"escapes",
       "CREATE TABLE notes (body text DEFAULT 'a\\b'); ALTER DATABASE escapes SET standard_conforming_strings = off; "
       "ALTER DATABASE escapes SET log_min_duration_statement = 250; ALTER DATABASE escapes SET bytea_output = "
       "'escape'; ALTER DATABASE escapes SET app.tenant = 'it''s'; ALTER DATABASE escapes SET role = 'postgres'; "
       "ALTER ROLE postgres IN DATABASE escapes SET work_mem = '8MB'",
       "SELECT current_setting('standard_conforming_strings'), pg_get_expr(adbin, adrelid) FROM pg_attrdef",
       "log_min_duration_statement; app.tenant; role; work_mem for role postgres; "},
  };
  auto source = connection("postgresql", *pgSource_, "postgres", SourceDatabase::superuserPassword(), "17.0");
  auto admin = connection("postgresql", *pgTarget_, "postgres", SourceDatabase::superuserPassword(), "17.0");
  int account = 0;
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.database);
    ASSERT_TRUE(pgSource_->sql("CREATE DATABASE " + layout.database));
    auto made = pgSource_->sql(layout.setup, layout.database);
    ASSERT_TRUE(made) << made.error().message;
    const auto dump = dir_->sub("import/" + layout.database + ".dump");
    auto restricted = connection("postgresql", *pgTarget_, "vqx_import_layout" + std::to_string(account++),
                                 "restricted-pw", "17.0");
    std::string lacking;
    EXPECT_EQ(asAccount([&] {
                if (auto st = source.dump(background(), layout.database, dump); !st) return st.error().message;
                auto options = source.databaseOptions(background(), {layout.database});
                if (!options) return options.error().message;
                auto settings = source.databaseSettings(background(), layout.database);
                if (!settings) return settings.error().message;
                if (auto st = admin.prepareDatabases(background(), restricted, {layout.database}, &*options); !st) {
                  return st.error().message;
                }
                if (auto st = restricted.restore(background(), layout.database, dump); !st) return st.error().message;
                auto carried = restricted.carrySettings(background(), layout.database, *settings);
                if (!carried) return carried.error().message;
                std::string out = "ok ";
                for (const auto& name : *carried) out += name + "; ";
                return out;
              }),
              "ok " + layout.lacking);
    const auto sourcePrint = fingerprint(source, layout.database);
    ASSERT_TRUE(sourcePrint.starts_with("{\"schemaSHA256\"")) << sourcePrint;
    EXPECT_EQ(fingerprint(restricted, layout.database), sourcePrint);

    // The database's archive as pg_dump makes it with the database's
    // creation, imported as a dump into a database of another name: the
    // settings read out of the archive reach that copy by the same rules.
    const auto archive = dir_->sub("import/" + layout.database + ".created.dump");
    const auto copy = layout.database + "_from_dump";
    auto dumped = connection("postgresql", *pgTarget_, "vqx_import_layout" + std::to_string(account++),
                             "restricted-pw", "17.0");
    EXPECT_EQ(asAccount([&] {
                const auto command = "PGPASSWORD=" + SourceDatabase::superuserPassword() +
                                     " /usr/lib/postgresql/15/bin/pg_dump -Fc -C -h 127.0.0.1 -p " +
                                     std::to_string(pgSource_->port()) + " -U postgres -f " + archive + " " +
                                     layout.database + " && chmod 0600 " + archive;
                if (std::system(command.c_str()) != 0) return std::string("pg_dump failed");
                if (auto st = admin.prepareDatabases(background(), dumped, {copy}); !st) return st.error().message;
                if (auto st = dumped.restore(background(), copy, archive); !st) return st.error().message;
                auto settings = dumped.archiveSettings(background(), archive);
                if (!settings) return settings.error().message;
                auto carried = dumped.carrySettings(background(), copy, *settings);
                if (!carried) return carried.error().message;
                std::string out = "ok ";
                for (const auto& name : *carried) out += name + "; ";
                return out;
              }),
              "ok " + layout.lacking);
    EXPECT_EQ(fingerprint(dumped, copy), sourcePrint);

    if (layout.probe.empty()) continue;
    auto before = pgSource_->sql(layout.probe, layout.database);
    ASSERT_TRUE(before) << before.error().message;
    for (const auto& restored : {layout.database, copy}) {
      auto after = pgTarget_->sql(layout.probe, restored);
      EXPECT_EQ(after ? *after : after.error().message, *before) << restored;
    }
  }

  // What the source's sessions get beyond the import's own settings: the
  // database's and the login's in it, without the ones every import
  // session fixes (bytea_output here).
  EXPECT_EQ(asAccount([&] {
              auto settings = source.databaseSettings(background(), "escapes");
              if (!settings) return settings.error().message;
              std::string out;
              for (const auto& n : dbimport::unpinnedSettingNames(*settings, "postgres")) out += n + " ";
              return out;
            }),
            "app.tenant log_min_duration_statement role standard_conforming_strings work_mem ");
}

TEST_F(ImportClientServers, MariaDBReportingTheMySQLVersion) {
  ASSERT_NO_FATAL_FAILURE(startMariaDB());
  auto source = connection("mysql", *maria_, "importer", "imp\"pw\\x", "8.4.3");
  EXPECT_EQ(asAccount([&] { return text(source.checkVersion(background())); }), "ok");
  auto older = source;
  older.package.version = "8.3.0";
  EXPECT_EQ(asAccount([&] { return text(older.checkVersion(background())); }),
            "logical import refuses a database downgrade");

  ASSERT_TRUE(maria_->sql("CREATE DATABASE SYS"));
  EXPECT_EQ(asAccount([&] { return text(source.databases(background())); }),
            "a database name requires an explicit vendor migration; automatic import names must use letters, digits, "
            "underscores, dollar signs or hyphens");
  ASSERT_EQ(text(maria_->sql("DROP DATABASE SYS; CREATE DATABASE shop CHARACTER SET latin1; "
                          "CREATE TABLE shop.items (id int PRIMARY KEY, price decimal(6,2)) ENGINE=InnoDB; "
                          "INSERT INTO shop.items VALUES (1, 9.99), (2, 10.00); "
                          "CREATE TABLE shop.calc (id int PRIMARY KEY AUTO_INCREMENT, v double, w double AS (v * 2) "
                          "STORED, KEY (v)) ENGINE=InnoDB; INSERT INTO shop.calc (v) VALUES (0.1), (NULL); "
                          "CREATE VIEW shop.cheap AS SELECT id FROM shop.items WHERE price < 10; "
                          "CREATE TRIGGER shop.keep BEFORE INSERT ON shop.items FOR EACH ROW SET NEW.price = "
                          "NEW.price; CREATE PROCEDURE shop.one() SELECT 1; CREATE FUNCTION shop.two() RETURNS int "
                          "DETERMINISTIC RETURN 2; CREATE EVENT shop.daily ON SCHEDULE EVERY 1 DAY STARTS "
                          "'2026-01-01 00:00:00' DO DELETE FROM shop.calc WHERE v IS NULL")), "ok");
  EXPECT_EQ(asAccount([&] {
              auto list = source.databases(background());
              if (!list) return list.error().message;
              std::string out;
              for (const auto& n : *list) out += n + " ";
              return out;
            }),
            "shop ");
  EXPECT_EQ(asAccount([&] {
              auto o = source.databaseOptions(background(), {"shop"});
              return o ? (*o)["shop"].charset + " " + (*o)["shop"].collation : o.error().message;
            }),
            "latin1 latin1_swedish_ci");
  const auto dump = dir_->sub("import/shop.dump.sql");
  EXPECT_EQ(asAccount([&] { return text(source.dump(background(), "shop", dump)); }), "ok");
  auto content = readFile(dump);
  EXPECT_NE(content.find("CREATE TABLE `items`"), std::string::npos) << content.substr(0, 400);
  EXPECT_NE(content.find("(1,9.99)"), std::string::npos);

  // A restored copy fingerprints like the dumped database.
  const auto before = fingerprint(source, "shop");
  ASSERT_TRUE(before.starts_with("{\"schemaSHA256\"")) << before;
  EXPECT_EQ(before.find("sequencesSHA256"), std::string::npos);
  EXPECT_NE(before.find("{\"schema\":\"\",\"name\":\"calc\",\"rows\":2,"), std::string::npos) << before;
  // The real dump's trigger, view, procedure, function and event name the
  // import's account once remapped, and the copy restores.
  EXPECT_EQ(asAccount([&] {
              auto r = source.remappedMySQLDump(background(), dump);
              return r.status ? r.path + " " + std::to_string(r.count) : r.status.error().message;
            }),
            dump + ".restricted.sql 5");
  const auto remapped = readFile(dump + ".restricted.sql");
  EXPECT_EQ(remapped.find("`root`@`localhost`"), std::string::npos) << remapped;
  std::size_t owners = 0;
  for (auto at = remapped.find("DEFINER='importer'@'127.0.0.1'"); at != std::string::npos;
       at = remapped.find("DEFINER='importer'@'127.0.0.1'", at + 1)) {
    ++owners;
  }
  EXPECT_EQ(owners, 5u);
  ASSERT_TRUE(maria_->sql("DROP DATABASE shop; CREATE DATABASE shop CHARACTER SET latin1"));
  EXPECT_EQ(asAccount([&] { return text(source.restore(background(), "shop", dump + ".restricted.sql")); }), "ok");
  EXPECT_EQ(fingerprint(source, "shop"), before);
  // A change in the fractional digits alone changes the digest.
  ASSERT_TRUE(maria_->sql("UPDATE shop.items SET price = 10.00 WHERE id = 1"));
  EXPECT_NE(fingerprint(source, "shop"), before);
  ASSERT_TRUE(maria_->sql("CREATE TABLE shop.flat (a int) ENGINE=MyISAM"));
  EXPECT_EQ(fingerprint(source, "shop"),
            "verification of database shop failed: consistent automatic import currently requires InnoDB tables; "
            "export nontransactional tables using the vendor's offline procedure");

  // The credentials reached the client intact through descriptor 3.
  EXPECT_TRUE(fs::is_empty(dir_->sub("import")) == false);
  for (const auto& e : fs::directory_iterator(dir_->sub("import"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".import-auth-")) << e.path();
  }
}

}  // namespace
}  // namespace vqx::testing
