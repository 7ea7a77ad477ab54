/*
 * Checks the import's database client without a database server. The quoting, version and
 * script-reading functions are called directly with tables of inputs and expected texts. The
 * connection's methods run against shell scripts installed under the client programs' names: a
 * test writes canned answers and exit statuses into a temporary package directory, calls a method,
 * then reads back the arguments, credentials, environment and statements the script recorded
 * there. Those files are the state shared between steps, so an answer or status stays in force
 * until the test overwrites or removes it. The output sinks are fed blocks by hand at their
 * limits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "internal/catalog/sha256.h"
#include "internal/dbimport/import_client.h"
#include "tests/support/context.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::dbimport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each row gives one input and its six quoted forms, in the order the checks use them. The input
// \' shows why a single pass matters: in E'\\''' the backslash and the quote are each doubled
// once, whereas a second pass over the first one's result could escape characters that the first
// had added. For MySQL the text becomes hexadecimal, so it's is 69742773 and no character of it
// can end the literal.
TEST(ImportQuoting, EachRuleIsOnePass) {
  struct Case {
    std::string in, mysqlIdentifier, pgIdentifier, mysqlString, pgString, config, pgpass;
  } cases[] = {
      {"shop", "`shop`", "\"shop\"", "CONVERT(0x73686f70 USING utf8mb4)", "E'shop'", "\"shop\"", "shop"},
      {"a:b", "`a:b`", "\"a:b\"", "CONVERT(0x613a62 USING utf8mb4)", "E'a:b'", "\"a:b\"", "a\\:b"},
      {"a\\b", "`a\\b`", "\"a\\b\"", "CONVERT(0x615c62 USING utf8mb4)", "E'a\\\\b'", "\"a\\\\b\"", "a\\\\b"},
      {"it's", "`it's`", "\"it's\"", "CONVERT(0x69742773 USING utf8mb4)", "E'it''s'", "\"it's\"", "it's"},
      {"a`b", "`a``b`", "\"a`b\"", "CONVERT(0x616062 USING utf8mb4)", "E'a`b'", "\"a`b\"", "a`b"},
      {"a\"b", "`a\"b`", "\"a\"\"b\"", "CONVERT(0x612262 USING utf8mb4)", "E'a\"b'", "\"a\\\"b\"", "a\"b"},
      {"\\'", "`\\'`", "\"\\'\"", "CONVERT(0x5c27 USING utf8mb4)", "E'\\\\'''", "\"\\\\'\"", "\\\\'"},
      {"\xc3\xa9", "`\xc3\xa9`", "\"\xc3\xa9\"", "CONVERT(0xc3a9 USING utf8mb4)", "E'\xc3\xa9'", "\"\xc3\xa9\"",
       "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sqlIdentifier("mysql", c.in), c.mysqlIdentifier);
    EXPECT_EQ(sqlIdentifier("postgresql", c.in), c.pgIdentifier);
    EXPECT_EQ(sqlString("mysql", c.in), c.mysqlString);
    EXPECT_EQ(sqlString("postgresql", c.in), c.pgString);
    EXPECT_EQ(mysqlConfigValue(c.in), c.config);
    EXPECT_EQ(pgPassValue(c.in), c.pgpass);
  }
  // An account name is part of the statement's syntax and not an expression, so it is a quoted
  // literal with its quote doubled, where sqlString would give a CONVERT call.
  EXPECT_EQ(mysqlAccount("o'brien"), "'o''brien'@'127.0.0.1'");
}

// A source database's setting as the copy is given it: the name quoted part
// by part, the value one literal, or one literal a name for the settings the
// server reads as lists of names; nothing for what does not read.
TEST(ImportQuoting, DatabaseSettingsAsStatements) {
  // An empty statement marks a setting that must give none. The Search_Path row shows how a list
  // is read: the quoted $user loses its quotes, a doubled quote inside a name becomes one, the
  // comma inside the quotes does not split, and the bare Public is folded to public as the server
  // would. The last row's name has 64 characters, one more than a PostgreSQL identifier keeps.
  struct Case {
    std::string name, value, statement;
  } cases[] = {
      {"bytea_output", "escape", "ALTER DATABASE \"a\"\"b\" SET \"bytea_output\" = E'escape'"},
      {"DateStyle", "SQL, DMY", "ALTER DATABASE \"a\"\"b\" SET \"DateStyle\" = E'SQL, DMY'"},
      {"app.tenant", "it's a\\b", "ALTER DATABASE \"a\"\"b\" SET \"app\".\"tenant\" = E'it''s a\\\\b'"},
      {"search_path", "app, public", "ALTER DATABASE \"a\"\"b\" SET \"search_path\" = E'app', E'public'"},
      {"Search_Path", " \"$user\" ,\"it's \"\"odd\"\", a\\b\",Public ",
       "ALTER DATABASE \"a\"\"b\" SET \"Search_Path\" = E'$user', E'it''s \"odd\", a\\\\b', E'public'"},
      {"search_path", "\"\"", "ALTER DATABASE \"a\"\"b\" SET \"search_path\" = E''"},
      {"search_path", "", "ALTER DATABASE \"a\"\"b\" SET \"search_path\" = E''"},
      {"temp_tablespaces", "fast,\"Slow\"", "ALTER DATABASE \"a\"\"b\" SET \"temp_tablespaces\" = E'fast', E'Slow'"},
      {"search_path", "app,", ""},
      {"search_path", "app public", ""},
      {"search_path", "\"app", ""},
      {"search_path", ",app", ""},
      {"work mem", "1", ""},
      {"1x", "1", ""},
      {"app..x", "1", ""},
      {"x\"; DROP TABLE t; --", "1", ""},
      {std::string(64, 'a'), "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // The database name holds a double quote, so each accepted row also proves that the name is
    // quoted as an identifier.
    auto statement = alterDatabaseSetting("a\"b", ImportSetting{.name = c.name, .value = c.value});
    // A refused setting compares as the empty text, which no accepted statement can equal.
    EXPECT_EQ(statement.value_or(""), c.statement);
  }
}

// A dump's database settings as its printed properties entry gives them
// and as the copy is then given them: the database's own as statements on
// the copy, a role's named; statements, comments, literals and bodies that
// merely mention a setting give none, and one that does not read fails.
TEST(ImportArchiveSettings, ScriptStatementsBecomeTheCopysSettings) {
  // Imitates the script printed for a database entry and its properties. Lines such as the
  // connection limit and the backslash commands must be stepped over without disturbing the
  // statements around them. The name "app.tenant", printed as one quoted name, has to come out as
  // the two parts app and tenant, and the literal of app.multi runs over a line feed.
  const std::string kPrinted =
      "--\n-- PostgreSQL database dump\n--\n\n\\restrict Xy1\n\nSET statement_timeout = 0;\n"
      "SET standard_conforming_strings = on;\nSELECT pg_catalog.set_config('search_path', '', false);\n\n"
      "-- Name: tuned; Type: DATABASE; Schema: -; Owner: -\n"
      "CREATE DATABASE tuned WITH TEMPLATE = template0 ENCODING = 'UTF8' LOCALE = 'C.UTF-8';\n\n"
      "\\unrestrict Xy1\n\\connect tuned\n\\restrict Xy1\n\n"
      "-- Name: tuned; Type: DATABASE PROPERTIES; Schema: -; Owner: -\n"
      "ALTER DATABASE tuned CONNECTION LIMIT = 5;\n"
      "ALTER DATABASE tuned SET search_path TO '$user', E'it''s \"odd\", a\\\\b', 'public';\n"
      "ALTER DATABASE tuned SET \"app.tenant\" TO 'it''s';\n"
      "ALTER DATABASE tuned SET \"DateStyle\" TO 'SQL, DMY';\n"
      "ALTER DATABASE tuned SET temp_tablespaces TO '';\n"
      "ALTER DATABASE tuned SET \"app.multi\" TO E'a\nb\\\\c';\n"
      "ALTER ROLE other IN DATABASE tuned SET work_mem TO '8MB';\n\n\\unrestrict Xy1\n";
  // The expected settings are one text: a line for each setting in script order, or the word error
  // without a line feed, or nothing when the script sets nothing.
  struct Case {
    std::string name, script, settings;
  } cases[] = {
      {"as pg_restore prints them", kPrinted,
       "ALTER DATABASE \"copy\" SET \"search_path\" = E'$user', E'it''s \"odd\", a\\\\b', E'public'\n"
       "ALTER DATABASE \"copy\" SET \"app\".\"tenant\" = E'it''s'\n"
       "ALTER DATABASE \"copy\" SET \"DateStyle\" = E'SQL, DMY'\n"
       "ALTER DATABASE \"copy\" SET \"temp_tablespaces\" = E''\n"
       "ALTER DATABASE \"copy\" SET \"app\".\"multi\" = E'a\nb\\\\c'\n"
       "work_mem for role other\n"},
      // A list's names keep their case; the server would fold bare ones.
      {"names of a list", "ALTER DATABASE d SET search_path TO 'App', 'public';",
       "ALTER DATABASE \"copy\" SET \"search_path\" = E'App', E'public'\n"},
      {"texts of another setting", "alter database \"D\" set \"DateStyle\" = 'SQL', 'DMY'",
       "ALTER DATABASE \"copy\" SET \"DateStyle\" = E'SQL, DMY'\n"},
      {"backslashes without standard strings",
       "SET standard_conforming_strings = off; ALTER DATABASE d SET a.b TO 'x\\\\y\\'z';"
       "SET standard_conforming_strings = 'on'; ALTER DATABASE d SET a.c TO 'x\\y';",
       "ALTER DATABASE \"copy\" SET \"a\".\"b\" = E'x\\\\y''z'\nALTER DATABASE \"copy\" SET \"a\".\"c\" = E'x\\\\y'\n"},
      {"escapes", "ALTER DATABASE d SET a.b TO E'\\101\\x42\\t\\q';",
       "ALTER DATABASE \"copy\" SET \"a\".\"b\" = E'AB\tq'\n"},
      {"a quoted role", "ALTER ROLE \"Odd \"\"r\"\"\" IN DATABASE d SET \"work_mem\" = '1MB';",
       "work_mem for role Odd \"r\"\n"},
      {"mentions only",
       "-- ALTER DATABASE d SET a.b TO 'x';\n/* ALTER DATABASE d SET a.b TO 'x'; /* nested */ ; */\n"
       "COMMENT ON DATABASE d IS 'ALTER DATABASE d SET a.b TO ''x''; ';\n"
       "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $f$ALTER DATABASE d SET a.b TO 'x';$f$;\n"
       "ALTER DATABASE d SET TABLESPACE fast; ALTER DATABASE d RESET ALL; ALTER DATABASE d OWNER TO x;",
       ""},
      {"a bare value", "ALTER DATABASE d SET a.b TO x;", "error"},
      {"an open literal", "ALTER DATABASE d SET a.b TO 'x", "error"},
      {"an open name", "ALTER DATABASE \"d SET a.b TO 'x'", "error"},
      {"a Unicode literal", "ALTER DATABASE d SET a.b TO U&'x';", "error"},
      {"a Unicode escape", "ALTER DATABASE d SET a.b TO E'\\u0041';", "error"},
      {"no value", "ALTER DATABASE d SET a.b TO;", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Literals are decoded as the server would read them. In the escapes row \101 is octal for A,
    // \x42 is B, \t is a tab and \q is just q. In the standard-strings row 'x\\y\'z' read with the
    // option off gives x\y'z, and 'x\y' read with it on keeps its backslash, so the reader has to
    // follow the SET statements while it goes through the script.
    auto settings = scriptDatabaseSettings(c.script);
    std::string out;
    if (!settings) {
      out = "error";
      EXPECT_EQ(settings.error().message, "a database setting of the dump does not read");
    }
    // A failed result has no value to read, so the loop then gets an empty list and out keeps the
    // word error.
    for (const auto& setting : settings ? *settings : std::vector<ImportSetting>{}) {
      // Both statement forms that are read name a database, so no setting from a script may claim
      // to hold in all of them.
      EXPECT_FALSE(setting.everywhere);
      // Passing the value on to alterDatabaseSetting checks that both functions agree on the
      // stored form. 'App', 'public' is kept as "App", "public"; without those double quotes the
      // second function would fold App to app.
      out += setting.role.empty() ? alterDatabaseSetting("copy", setting).value_or("none")
                                  : setting.name + " for role " + setting.role;
      out += "\n";
    }
    EXPECT_EQ(out, c.settings);
  }
}

// The source is checked against the oldest supported release and against the target. For MySQL
// major and minor count, so 8.4.3 may go to 8.4.0 but 8.5.0 may not go to 8.4.3; for PostgreSQL
// 17.9 may go to 17.0. 8.0.36 gets the too-old message even though the move would be an upgrade.
// Text after the numbers is ignored in a form such as 8.4.3-0ubuntu1, while 17devel does not read
// as a version.
TEST(ImportVersionRule, SourceAgainstTarget) {
  const std::string kDowngrade = "logical import refuses a database downgrade";
  const std::string kOld =
      "this importer requires MySQL8.4 or newer, or PostgreSQL17 or newer; older sources need a separately qualified "
      "vendor migration";
  struct Case {
    std::string kind, source, target, error;
  } cases[] = {
      // Minors are compared, patch levels are not.
      {"mysql", "8.4.3", "8.4.0", ""},
      {"mysql", "8.4.3", "8.3.9", kDowngrade},
      {"mysql", "8.4.3", "8.4.3", ""},
      {"mysql", "8.5.0", "8.4.3", kDowngrade},
      {"mysql", "9.1.0", "8.4.3", kDowngrade},
      {"mysql", "8.0.36", "8.4.3", kOld},
      {"mysql", "5.7.44-log", "8.4.3", kOld},
      {"mysql", "8.4.3", "9.1.0", ""},
      {"mysql", "8.4.3-0ubuntu1", "8.4.3", ""},
      {"postgresql", "16.4", "17.0", kOld},
      {"postgresql", "17.2 (Debian 17.2-1.pgdg120+1)", "17.0", ""},
      {"postgresql", "18.1", "17.6", kDowngrade},
      {"postgresql", "17.9", "17.0", ""},
      {"mysql", "8", "8.4.3", "invalid database version"},
      {"mysql", "8.x", "8.4.3", "invalid database version"},
      {"mysql", "8.4.3", "8", "invalid database version"},
      {"mysql", "x.4", "8.4.3", "invalid database version"},
      {"postgresql", "17devel", "17.0", "invalid database version"},
  };
  for (const auto& c : cases) {
    auto r = importVersionAllowed(c.kind, c.source, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.source << " -> " << c.target << ": " << r.error().message;
    } else {
      // The message below can be read only from a failed result, so a wrongly allowed move ends
      // the test here.
      ASSERT_FALSE(r) << c.source << " -> " << c.target;
      EXPECT_EQ(r.error().message, c.error) << c.source << " -> " << c.target;
    }
  }
}

// A package whose mysql and psql record what they were given (arguments,
// environment, descriptor 3, their descriptors, the import directory while
// they run, standard input) into the package directory and print the
// canned answer, exiting with the canned status.
class RecordingClient : public ::testing::Test {
 protected:
  // Installs the same script under five names. It finds out which program it stands for from its
  // own file name, which is how answers, statuses and records can differ between the programs that
  // one call runs.
  void SetUp() override {
    fs::create_directories(dir.sub("pkg/bin"));
    fs::create_directories(dir.sub("import"));
    // Arguments and standard input are kept twice, under a common name that the next run
    // overwrites and under the tool's name, so that a call running two programs can be checked for
    // both. Standard input is read to its end before the answer is printed. A tool's own answer
    // file goes before the common one; the exit status comes from TOOL.N.status for the Nth run,
    // then from status, then is 0. The list file is copied because the caller removes it. The
    // noise on standard error must not turn up in a result.
    const std::string script = R"(#!/bin/sh
d=)" + dir.sub("pkg") + R"(
printf '%s\n' "$@" > "$d/args"
printf '%s\n' "$@" > "$d/$(basename "$0").args"
env > "$d/env"
cat /proc/self/fd/3 > "$d/fd3" 2>/dev/null
# Listed without a pipeline, whose pipes the shell may not have closed yet
# when ls reads; the redirection keeps the shell's output on descriptor 11.
ls /proc/$$/fd > "$d/fds.raw"
sort -n "$d/fds.raw" | tr '\n' ' ' > "$d/fds"
ls -A )" + dir.sub("import") + R"( > "$d/listing"
cat > "$d/stdin"
cp "$d/stdin" "$d/$(basename "$0").stdin"
echo "$$" > "$d/pid"
[ -f "$d/hang" ] && sleep 60
t=$(basename "$0")
for a; do case $a in --use-list=*) cp "${a#--use-list=}" "$d/$t.use-list";; esac; done
if [ -f "$d/$t.answer" ]; then cat "$d/$t.answer"; elif [ -f "$d/answer" ]; then cat "$d/answer"; fi
echo noise >&2
# A status of its own for a tool's Nth run, else the common one.
n=$(( $(cat "$d/$t.runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/$t.runs"
[ -f "$d/$t.$n.status" ] && exit $(cat "$d/$t.$n.status")
exit $(cat "$d/status" 2>/dev/null || echo 0)
)";
    for (const char* tool : {"mysql", "psql", "mysqldump", "pg_dump", "pg_restore"}) testing::writeFile(dir.sub(std::string("pkg/bin/") + tool), script, 0755);
  }
  // Between them the user and password hold a colon, a backslash and both kinds of quote, the
  // characters that the option file, the password file and statements treat specially, so a
  // missing escape shows in the recorded text. Port and version suit MySQL; PostgreSQL tests set
  // their own where it matters.
  ImportConnection connection(const std::string& kind) {
    ImportConnection c;
    c.kind = kind;
    c.host = "127.0.0.1";
    c.user = "us:er\\";
    c.password = "p\"w:\\'";
    c.directory = dir.sub("import");
    c.packageDirectory = dir.sub("pkg");
    c.port = 3306;
    c.package.version = "8.4.3";
    // Maps a tool to its path below packageDirectory, the lookup through which command finds a
    // program.
    c.package.executables = {{"mysql", "bin/mysql"},         {"psql", "bin/psql"},       {"mysqldump", "bin/mysqldump"},
                             {"pg_dump", "bin/pg_dump"}, {"pg_restore", "bin/pg_restore"}};
    return c;
  }
  // The program's environment, sorted, without what the shell adds itself.
  std::vector<std::string> programEnvironment() {
    auto env = lines("env");
    std::erase_if(env, [](const std::string& e) { return e.starts_with("PWD=") || e.starts_with("OLDPWD="); });
    // The order in which env prints is not fixed, and the MySQL test compares the whole list.
    std::sort(env.begin(), env.end());
    return env;
  }
  std::string recorded(const std::string& name) { return testing::readFile(dir.sub("pkg/" + name)); }
  // A final line feed adds no empty last element, so the last recorded argument is back().
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(recorded(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Constructed anew for each test, so run counters and canned files do not carry over from one
  // test to another.
  testing::TempDir dir;
};

TEST_F(RecordingClient, MySQLGetsItsOptionFileOnDescriptorThree) {
  // The blanks before the version and the line feeds after it have to be trimmed from the result.
  testing::writeFile(dir.sub("pkg/answer"), "  8.4.3\n\n");
  auto c = connection("mysql");
  auto r = c.query(testing::background(), "shop", "SELECT VERSION()");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "8.4.3");
  // The MySQL programs accept --defaults-file only at the front of their options, so the order
  // matters as well as the content. No argument carries the user or the password, as other
  // processes may be able to read a command line.
  EXPECT_EQ(lines("args"), (std::vector<std::string>{"--defaults-file=/proc/self/fd/3", "--no-login-paths",
                                                     "--connect-timeout=10", "--binary-mode", "--local-infile=0",
                                                     "--batch", "--raw", "--skip-column-names",
                                                     "--default-character-set=utf8mb4", "--database=shop"}));
  EXPECT_EQ(recorded("fd3"), "[client]\nuser=\"us:er\\\\\"\npassword=\"p\\\"w:\\\\'\"\nprotocol=TCP\nhost=\"127.0.0.1\"\n"
                             "port=3306\n");
  EXPECT_EQ(programEnvironment(), (std::vector<std::string>{"HOME=/nonexistent", "LANG=C", "LC_ALL=C",
                                                           "LD_LIBRARY_PATH=" + dir.sub("pkg") + "/lib",
                                                           "PATH=" + dir.sub("pkg") + "/bin:/usr/bin:/bin"}));
  // Two session settings go ahead of the statement: UTC makes time values print alike on servers
  // in different zones, and an expiry of 0 makes information_schema fetch current statistics
  // instead of returning cached ones. The client adds the closing semicolon and line feed.
  EXPECT_EQ(recorded("stdin"),
            "SET SESSION time_zone='+00:00'; SET SESSION information_schema_stats_expiry=0; SELECT VERSION();\n");
  // Only the standard descriptors and the credentials (10 is the shell's
  // script, 11 its output saved during the listing).
  EXPECT_EQ(recorded("fds"), "0 1 2 3 10 11 ");
  // The credentials file was gone before the program started.
  EXPECT_EQ(recorded("listing"), "");
  EXPECT_TRUE(fs::is_empty(dir.sub("import")));

  // Without a database there is no --database; a dump tool gets no time-out.
  ASSERT_TRUE(c.query(testing::background(), "", "SELECT 1"));
  EXPECT_EQ(lines("args").back(), "--default-character-set=utf8mb4");
  // command only prepares, so nothing is started here. The tool's own argument x comes after the
  // connection's, and argv begins with the full path below the package directory.
  auto dump = c.command("mysql", "", {"x"});
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->spawn.argv, (std::vector<std::string>{dir.sub("pkg/bin/mysql"), "--defaults-file=/proc/self/fd/3",
                                                        "--no-login-paths", "--connect-timeout=10", "x"}));
  // mysqlpump is not among the package's executables, so the failure comes before anything could
  // be started.
  auto missing = c.command("mysqlpump", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "package lacks a valid mysqlpump executable");
}

TEST_F(RecordingClient, PostgreSQLGetsItsPasswordFileAndVariables) {
  testing::writeFile(dir.sub("pkg/answer"), "17.2\n");
  auto c = connection("postgresql");
  c.port = 5432;
  auto r = c.query(testing::background(), "postgres", "SHOW server_version");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "17.2");
  // The user name is unescaped, because an argument is not parsed the way the password file is.
  // The password is absent, and --no-password keeps psql from prompting for it. The field
  // separator is a real tab.
  EXPECT_EQ(lines("args"),
            (std::vector<std::string>{"--host=127.0.0.1", "--port=5432", "--username=us:er\\", "--no-password",
                                      "--dbname=postgres", "--no-psqlrc", "--set=ON_ERROR_STOP=1", "--no-align",
                                      "--tuples-only", "--quiet", "--field-separator=\t"}));
  EXPECT_EQ(recorded("fd3"), "127.0.0.1:5432:*:us\\:er\\\\:p\"w\\:\\\\'\n");
  // No SET statements come first, as the session's fixed settings travel in PGOPTIONS.
  EXPECT_EQ(recorded("stdin"), "SHOW server_version;\n");
  auto env = programEnvironment();
  // These values keep results comparable between servers: with a fixed time zone, date style and
  // float precision, equal values print as equal text, and search_path=pg_catalog makes the server
  // print the names of other schemas' objects with their schema.
  for (const char* want :
       {"PGPASSFILE=/proc/self/fd/3", "PGSERVICEFILE=/dev/null", "PGSYSCONFDIR=/nonexistent", "PGCONNECT_TIMEOUT=10",
        "PGSSLMODE=disable", "PGCLIENTENCODING=UTF8",
        "PGOPTIONS=-c timezone=UTC -c datestyle=ISO,YMD -c intervalstyle=postgres -c extra_float_digits=3 -c "
        "search_path=pg_catalog -c bytea_output=hex -c quote_all_identifiers=off -c "
        "default_transaction_read_only=off"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  // The seven checked above and five more, the number that the MySQL client gets. A variable
  // leaking in from the test's own environment would raise the count.
  EXPECT_EQ(env.size(), 12u);
  auto prepared = c.command("psql", "", {});
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->spawn.env->size(), 12u);
  EXPECT_EQ(prepared->spawn.argv.size(), 5u);  // no --dbname without a database
}

// The status file written first stays in force for the next runs, so the steps depend on their
// order: status 1 with no answer, status 1 with an oversized one, then status 0 at one byte over
// the limit and at the limit itself.
TEST_F(RecordingClient, FailuresAndLimits) {
  const std::string kFailed = "database query failed; check the selected database and account permissions";
  auto c = connection("mysql");
  testing::writeFile(dir.sub("pkg/status"), "1");
  auto r = c.query(testing::background(), "", "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFailed);
  EXPECT_TRUE(fs::is_empty(dir.sub("import")));

  // Over 32 MiB: an error only after a successful run.
  testing::writeFile(dir.sub("pkg/answer"), std::string((32 << 20) + 1, 'x'));
  r = c.query(testing::background(), "", "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFailed);
  testing::writeFile(dir.sub("pkg/status"), "0");
  r = c.query(testing::background(), "", "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database metadata exceeds the import limit");
  // Exactly 32 MiB still passes: the limit is inclusive.
  testing::writeFile(dir.sub("pkg/answer"), std::string(32 << 20, 'x'));
  r = c.query(testing::background(), "", "SELECT 1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 32u << 20);

  // A sink that refuses stops the program instead of waiting on it.
  struct Refusing : core::ByteWriter {
    Result<std::size_t> write(std::string_view) override { return core::fail("no room"); }
  } refusing;
  testing::writeFile(dir.sub("pkg/hang"), "");
  std::filesystem::remove(dir.sub("pkg/answer"));
  // yes writes without end, so the run can finish only if the refusal kills the program; one that
  // was merely left unread would block on the full pipe for good. With exec the process that is
  // started becomes yes itself, so no shell stands between it and the kill.
  testing::writeFile(dir.sub("pkg/bin/mysql"), "#!/bin/sh\necho $$ > " + dir.sub("pkg/pid") + "\nexec yes\n", 0755);
  auto st = c.queryTo(testing::background(), "", "SELECT 1", refusing);
  ASSERT_FALSE(st);
  // The caller sees the general query message and not the sink's own "no room".
  EXPECT_EQ(st.error().message, kFailed);

  // The end of the context kills the program; its error is the result.
  testing::writeFile(dir.sub("pkg/bin/mysql"), "#!/bin/sh\necho $$ > " + dir.sub("pkg/pid.new") + "\nexec sleep 60\n",
                     0755);
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  // Waits until the program runs before it cancels. The file is called pid.new because the earlier
  // runs have already left a file named pid, which would end the wait at once.
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(dir.sub("pkg/pid.new")); }));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  r = c.query(ctx, "", "SELECT 1");
  // Joined before the assertions, since a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  // The program would sleep for 60 seconds, so ending within 30 proves that it was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(fs::is_empty(dir.sub("import")));
}

TEST_F(RecordingClient, SourceChecksReadTheServersAnswers) {
  auto c = connection("mysql");
  // MariaDB is recognised in either case and before the version rule: 8.4.3-MARIADB would
  // otherwise count as 8.4.3 and be accepted, and 10.11.19 would be reported as a downgrade.
  struct Case {
    std::string answer, error;
  } versions[] = {
      {"10.11.19-MariaDB-0+deb12u1", "MariaDB logical migration is not qualified by this MySQL importer"},
      {"8.4.3-MARIADB", "MariaDB logical migration is not qualified by this MySQL importer"},
      {"8.0.36", "this importer requires MySQL8.4 or newer, or PostgreSQL17 or newer; older sources need a "
                 "separately qualified vendor migration"},
  };
  for (const auto& v : versions) {
    testing::writeFile(dir.sub("pkg/answer"), v.answer + "\n");
    auto st = c.checkVersion(testing::background());
    ASSERT_FALSE(st) << v.answer;
    EXPECT_EQ(st.error().message, v.error);
    // The version question must reach servers without the statistics setting.
    EXPECT_EQ(recorded("stdin"), "SET SESSION time_zone='+00:00'; SELECT VERSION();\n");
  }

  const std::string kVendor =
      "a database name requires an explicit vendor migration; automatic import names must use letters, digits, "
      "underscores, dollar signs or hyphens";
  // The server's own schemas and the empty line are dropped, and the rest keeps its order.
  testing::writeFile(dir.sub("pkg/answer"), "blog\ninformation_schema\nmysql\nperformance_schema\nshop\nsys\n\n");
  auto list = c.databases(testing::background());
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (std::vector<std::string>{"blog", "shop"}));
  // SYS differs from the system schema only in case. It is neither skipped as that schema nor
  // imported: the whole listing fails.
  testing::writeFile(dir.sub("pkg/answer"), "SYS\nshop\n");
  list = c.databases(testing::background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, kVendor);
  // Gives db0 up to db(n-1), a line each.
  auto many = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "db" + std::to_string(i) + "\n";
    return s;
  };
  // pg_x is left out before the names are counted; were it counted, this would be 129 names and
  // fail as the next list does.
  testing::writeFile(dir.sub("pkg/answer"), many(128) + "pg_x\n");
  list = c.databases(testing::background());
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 128u);
  testing::writeFile(dir.sub("pkg/answer"), many(129));
  list = c.databases(testing::background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "source has more than 128 databases; choose a smaller explicit selection");

  testing::writeFile(dir.sub("pkg/answer"), "latin1\tlatin1_swedish_ci\n");
  auto options = c.databaseOptions(testing::background(), {"shop"});
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ((*options)["shop"].charset, "latin1");
  EXPECT_EQ((*options)["shop"].collation, "latin1_swedish_ci");
  // The name reaches the statement as hexadecimal, 73686f70 for shop, so that it needs no
  // escaping.
  EXPECT_EQ(recorded("stdin"),
            "SET SESSION time_zone='+00:00'; SET SESSION information_schema_stats_expiry=0; SELECT DEFAULT_CHARACTER_SET_NAME,DEFAULT_COLLATION_NAME FROM "
            "information_schema.SCHEMATA WHERE SCHEMA_NAME=CONVERT(0x73686f70 USING utf8mb4);\n");
  // A character set that is no plain name fails the call instead of being handed on.
  testing::writeFile(dir.sub("pkg/answer"), "utf8mb4;x\tutf8mb4_bin\n");
  options = c.databaseOptions(testing::background(), {"shop"});
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().message, "unsupported source database character set");

  auto pg = connection("postgresql");
  const std::string kProvider =
      "automatic PostgreSQL imports currently require UTF8 and libc database locale; other encodings/providers "
      "require a reviewed migration";
  // The answer's fields are encoding, collation, character type and locale provider, where c is
  // libc and i is ICU. A locale of 257 characters is refused with a message of its own, and a row
  // with three fields fails like an unsupported provider, since the fourth is not there.
  struct PgCase {
    std::string answer, error;
  } pgCases[] = {
      {"UTF8\tC.UTF-8\tC.UTF-8\tc", ""},
      {"SQL_ASCII\tC\tC\tc", kProvider},
      {"UTF8\tund-x-icu\tund-x-icu\ti", kProvider},
      {"UTF8\t" + std::string(257, 'x') + "\tC\tc", "invalid database locale"},
      {"UTF8\tC\tC", kProvider},
  };
  for (const auto& p : pgCases) {
    testing::writeFile(dir.sub("pkg/answer"), p.answer + "\n");
    auto o = pg.databaseOptions(testing::background(), {"shop"});
    if (p.error.empty()) {
      ASSERT_TRUE(o) << o.error().message;
      EXPECT_EQ((*o)["shop"].collation, "C.UTF-8");
      EXPECT_EQ((*o)["shop"].charset, "UTF8");
    } else {
      ASSERT_FALSE(o) << p.answer;
      EXPECT_EQ(o.error().message, p.error);
    }
  }
  testing::writeFile(dir.sub("pkg/answer"), "16.4\n");
  // connection fills in a MySQL version; the rule needs a PostgreSQL target to compare with.
  pg.package.version = "17.0";
  auto st = pg.checkVersion(testing::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("this importer requires")) << st.error().message;
  testing::writeFile(dir.sub("pkg/answer"), "17.2 (Debian 17.2-1)\n");
  EXPECT_TRUE(pg.checkVersion(testing::background()));
}

// A file system that answers with a fixed amount of available space and
// counts the questions.
struct FixedSpace : servicefiles::FileSystemSpace {
  // Counted in bytes, because query reports a block size of 1. The default is 1 TiB, enough
  // wherever a test does not lower it.
  std::uint64_t available = 1ull << 40;
  mutable int asked = 0;
  Result<struct statfs> query(const std::string&) const override {
    ++asked;
    // The struct keyword is needed because statfs is also the name of a function; the braces zero
    // the fields that are not set below.
    struct statfs st {};
    st.f_bsize = 1;
    st.f_bavail = available;
    return st;
  }
};

// The writes end at 16 MiB, at 32 MiB less one byte, at 32 MiB, and one byte past it. The first
// and third reach a boundary and ask; the other two do not. The last block would run from there
// past 48 MiB, so it asks again and is refused.
TEST(ImportSpaceWriterTest, AsksOnlyAtSixteenMiBBoundaries) {
  testing::TempDir dir;
  int fd = ::open(dir.sub("out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FixedSpace space;
  ImportSpaceWriter writer(fd, dir.path(), space);
  const std::string block16(16 << 20, 'a');
  ASSERT_TRUE(writer.write(block16));
  EXPECT_EQ(space.asked, 1);  // one block of exactly 16 MiB: once, before it
  ASSERT_TRUE(writer.write(std::string((16 << 20) - 1, 'b')));
  EXPECT_EQ(space.asked, 1);  // stays inside the second stretch
  ASSERT_TRUE(writer.write("c"));
  EXPECT_EQ(space.asked, 2);  // reaches the next boundary
  ASSERT_TRUE(writer.write("d"));
  EXPECT_EQ(space.asked, 2);
  // The writer wants 64 MiB on top of a reserve of 64 MiB; this is 128 MiB less one byte.
  space.available = (64u << 20) + (64u << 20) - 1;  // one byte short
  auto refused = writer.write(block16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(space.asked, 3);
  // A refused block is not written in part, so the count still matches the size of the file.
  EXPECT_EQ(writer.written(), (32 << 20) + 1);
  ::close(fd);
  EXPECT_EQ(fs::file_size(dir.sub("out")), (32u << 20) + 1);
}

// dump asks mysql for a size estimate, tests the free space, creates the output file and runs
// mysqldump into it. The cases make it fail at different points of that path and look at what is
// left on disk.
TEST_F(RecordingClient, DumpEstimatesCreatesPrivatelyAndKeepsAFailedPart) {
  auto c = connection("mysql");
  FixedSpace space;
  c.space = &space;
  testing::writeFile(dir.sub("pkg/mysql.answer"), "12345\n");
  testing::writeFile(dir.sub("pkg/mysqldump.answer"), "CREATE TABLE t (a int);\n");
  const auto out = dir.sub("import/shop.dump.sql");
  ASSERT_TRUE(c.dump(testing::background(), "shop", out)) << testing::readFile(dir.sub("pkg/args"));
  EXPECT_EQ(testing::readFile(out), "CREATE TABLE t (a int);\n");
  // Owner read and write alone, as the file holds the database's contents.
  EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto args = lines("mysqldump.args");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "--defaults-file=/proc/self/fd/3");
  EXPECT_EQ(args[1], "--no-login-paths");  // no connection time-out for the dump
  EXPECT_EQ(args.back(), "shop");
  // Skips the two connection options in front and the database name at the end.
  // --single-transaction reads one consistent snapshot of InnoDB tables, which is why the table
  // locks can be left off.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end() - 1),
            (std::vector<std::string>{"--single-transaction", "--skip-lock-tables", "--skip-add-locks", "--hex-blob",
                                      "--set-gtid-purged=OFF", "--no-tablespaces", "--routines", "--events",
                                      "--triggers", "--column-statistics=0", "--skip-comments", "--skip-dump-date",
                                      "--default-character-set=utf8mb4"}));
  EXPECT_NE(recorded("mysql.stdin").find("TABLE_SCHEMA=CONVERT(0x73686f70 USING utf8mb4)"), std::string::npos);

  // An existing output path fails before the export program runs.
  fs::remove(dir.sub("pkg/mysqldump.args"));
  auto st = c.dump(testing::background(), "shop", out);
  ASSERT_FALSE(st);
  // The record of the first dump was removed above, so its absence shows that mysqldump was not
  // started again.
  EXPECT_FALSE(fs::exists(dir.sub("pkg/mysqldump.args")));

  // No number, a negative one, one that exceeds 2 to the 60th by 1, and an empty line: each is
  // refused as an estimate.
  for (const char* estimate : {"x", "-1", "1152921504606846977", ""}) {
    testing::writeFile(dir.sub("pkg/mysql.answer"), std::string(estimate) + "\n");
    st = c.dump(testing::background(), "shop", dir.sub("import/other.sql"));
    ASSERT_FALSE(st) << estimate;
    EXPECT_EQ(st.error().message, "could not estimate database space requirements") << estimate;
  }
  // An empty database still needs the reserve.
  testing::writeFile(dir.sub("pkg/mysql.answer"), "0\n");
  // With an estimate of 0 the reserve of 64 MiB is all that is asked for, and one byte is lacking.
  // The check comes before the output file is made, so none is left.
  space.available = (64u << 20) - 1;
  st = c.dump(testing::background(), "shop", dir.sub("import/other.sql"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("not enough free disk space")) << st.error().message;
  EXPECT_FALSE(fs::exists(dir.sub("import/other.sql")));

  space.available = 1ull << 40;
  testing::writeFile(dir.sub("pkg/bin/mysqldump"), "#!/bin/sh\necho partial\nexit 2\n", 0755);
  st = c.dump(testing::background(), "shop", dir.sub("import/other.sql"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "database export failed; source data was not changed");
  // The path could be created because the refused attempts above left no file there. What
  // mysqldump wrote before it exited with status 2 remains, so a caller that wants to use the path
  // again has to remove it.
  EXPECT_EQ(testing::readFile(dir.sub("import/other.sql")), "partial\n");
}

TEST_F(RecordingClient, AccountsAndRestoreStatements) {
  auto admin = connection("postgresql");
  auto account = connection("postgresql");
  account.user = "vqx_import_0123456789ab";
  account.password = "it's \\ secret";
  ASSERT_TRUE(admin.createRestrictedUser(testing::background(), account));
  // Setting log_min_error_statement to panic keeps the server from logging the statement, and with
  // it the password, if the CREATE ROLE fails.
  EXPECT_EQ(recorded("stdin"),
            "SET log_min_error_statement = panic; CREATE ROLE \"vqx_import_0123456789ab\" LOGIN NOSUPERUSER "
            "NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS PASSWORD E'it''s \\\\ secret';\n");
  EXPECT_EQ(lines("psql.args").back(), "--field-separator=\t");

  auto mysqlAdmin = connection("mysql");
  auto mysqlAccount_ = connection("mysql");
  mysqlAccount_.user = "app";
  mysqlAccount_.password = "it's \\ secret";
  ASSERT_TRUE(mysqlAdmin.createRestrictedUser(testing::background(), mysqlAccount_));
  // IDENTIFIED BY takes a string literal and no expression, so the password is escaped here, with
  // the quote and the backslash doubled, and not written as a CONVERT call.
  EXPECT_EQ(recorded("stdin"),
            "SET SESSION time_zone='+00:00'; SET SESSION information_schema_stats_expiry=0; CREATE USER "
            "'app'@'127.0.0.1' IDENTIFIED BY 'it''s \\\\ secret';\n");
  ASSERT_TRUE(mysqlAdmin.createApplicationUser(testing::background(), "vqx_import_x", {"shop"}, mysqlAccount_));
  // The common record holds the last run's input, which is the grant. The owner role given as the
  // second argument does not appear in it for MySQL.
  EXPECT_EQ(recorded("stdin"),
            "SET SESSION time_zone='+00:00'; SET SESSION information_schema_stats_expiry=0; GRANT ALL PRIVILEGES ON "
            "`shop`.* TO 'app'@'127.0.0.1';\n");

  std::map<std::string, ImportDatabaseOptions> options{{"shop", {"UTF8", "C.UTF-8", "C.UTF-8"}}};
  ASSERT_TRUE(admin.prepareDatabases(testing::background(), account, {"shop"}, &options));
  // PostgreSQL lets a new database differ from its template in encoding or locale only when the
  // template is template0, which is why the statement names it.
  EXPECT_EQ(recorded("stdin"),
            "CREATE DATABASE \"shop\" OWNER \"vqx_import_0123456789ab\" TEMPLATE template0 ENCODING 'UTF8' "
            "LC_COLLATE E'C.UTF-8' LC_CTYPE E'C.UTF-8' LOCALE_PROVIDER libc;\n");

  // Restores: a custom archive from its first byte; anything else never runs.
  const std::string kArchive = "PGDMP\x01\x0e rest of the archive";
  testing::writeFile(dir.sub("import/shop.dump"), kArchive);
  ASSERT_TRUE(account.restore(testing::background(), "shop", dir.sub("import/shop.dump")));
  // The archive's first bytes are looked at before the program starts, and pg_restore must still
  // get them, so its input has to begin at the start of the file and not where the check stopped.
  EXPECT_EQ(recorded("stdin"), kArchive);
  // --single-transaction with --exit-on-error means that a failed restore is rolled back as a
  // whole and leaves no half-loaded database.
  EXPECT_EQ(lines("pg_restore.args"),
            (std::vector<std::string>{"--host=127.0.0.1", "--port=3306", "--username=vqx_import_0123456789ab",
                                      "--no-password", "--dbname=shop", "--no-owner", "--no-privileges",
                                      "--no-tablespaces", "--single-transaction", "--exit-on-error"}));
  // One file is shorter than the PGDMP mark and one is a plain SQL script. The record is removed
  // each time, so that it can exist afterwards only if pg_restore ran.
  for (const std::string bad : {"PGDM", "CREATE TABLE t (a int);\n"}) {
    fs::remove(dir.sub("pkg/pg_restore.args"));
    testing::writeFile(dir.sub("import/bad.dump"), bad);
    auto st = account.restore(testing::background(), "shop", dir.sub("import/bad.dump"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "PostgreSQL import requires a pg_dump custom archive (--format=custom), not executable psql scripts");
    EXPECT_FALSE(fs::exists(dir.sub("pkg/pg_restore.args")));
  }
  // The archive itself is acceptable, so the message below stems from the program's exit status.
  testing::writeFile(dir.sub("pkg/status"), "1");
  auto st = account.restore(testing::background(), "shop", dir.sub("import/shop.dump"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "dump restore failed under the restricted import account; unsupported extensions, privileged statements "
            "or missing definers require a reviewed vendor migration");
}

// archiveSettings runs pg_restore once to list the archive and again to print the properties entry
// chosen from that list. The script gives both runs the same answer, so it has to work as a list
// and as a script. The parts fail the first run, then the second, then let both pass, and last
// leave out the entry.
TEST_F(RecordingClient, ArchiveSettingsListTheArchiveThenPrintItsPropertiesEntry) {
  // The properties line ends in a semicolon so that the same answer, printed
  // as a script, holds the setting statement on its own.
  testing::writeFile(dir.sub("pkg/pg_restore.answer"),
                     "3; 0 0 DATABASE PROPERTIES - shop postgres;\n"
                     "7; 0 0 TABLE public t postgres;\n"
                     "ALTER DATABASE shop SET search_path TO 'App', 'public';\n");
  const std::string kArchive = "PGDMP\x01\x0e rest of the archive";
  testing::writeFile(dir.sub("import/shop.dump"), kArchive);
  auto c = connection("postgresql");
  c.port = 5432;
  // There is no --dbname among them: pg_restore then writes its output as text and connects to no
  // server.
  const std::vector<std::string> kConnection = {"--host=127.0.0.1", "--port=5432", "--username=us:er\\",
                                                "--no-password"};
  // The run counter has to start again, because pg_restore.2.status applies by number and would
  // otherwise miss the second run of the next call.
  auto startOver = [&] {
    for (const char* f : {"pkg/status", "pkg/pg_restore.runs", "pkg/pg_restore.2.status", "pkg/pg_restore.use-list"})
      fs::remove(dir.sub(f));
  };
  auto runs = [&] { return recorded("pg_restore.runs"); };
  // The dump lies in the same directory, so leftovers are told by the beginning of their name;
  // each comparison adds 1 or 0.
  auto listFilesLeft = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.sub("import")))
      n += e.path().filename().string().starts_with(".import-list-");
    return n;
  };
  const std::string kUnread = "the dump's database settings could not be read";

  // The listing fails: nothing is printed.
  testing::writeFile(dir.sub("pkg/status"), "1");
  auto r = c.archiveSettings(testing::background(), dir.sub("import/shop.dump"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kUnread);
  EXPECT_EQ(runs(), "1\n");
  EXPECT_EQ(lines("pg_restore.args"),
            [&] {
              auto want = kConnection;
              want.insert(want.end(), {"--list", "--create"});
              return want;
            }());
  EXPECT_EQ(listFilesLeft(), 0);

  // The printing fails: the list it was given, there while it ran, goes too.
  startOver();
  testing::writeFile(dir.sub("pkg/pg_restore.2.status"), "1");
  r = c.archiveSettings(testing::background(), dir.sub("import/shop.dump"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kUnread);
  EXPECT_EQ(runs(), "2\n");
  // The listing was taken while the second run was going on, so the list file was there when
  // pg_restore needed it, and the next check shows it gone once the call has returned.
  EXPECT_NE(recorded("listing").find(".import-list-"), std::string::npos) << recorded("listing");
  EXPECT_EQ(listFilesLeft(), 0);

  startOver();
  r = c.archiveSettings(testing::background(), dir.sub("import/shop.dump"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "search_path");
  // Each name is double-quoted, the form in which a list setting is kept, so App keeps its
  // capital.
  EXPECT_EQ((*r)[0].value, "\"App\", \"public\"");
  EXPECT_EQ(runs(), "2\n");
  // Only the properties entry is printed, from the archive's first byte.
  EXPECT_EQ(recorded("pg_restore.use-list"), "3\n");
  // The listing run has already read the archive from standard input, so the second run must start
  // over and not continue where the first ended.
  EXPECT_EQ(recorded("pg_restore.stdin"), kArchive);
  auto args = lines("pg_restore.args");
  ASSERT_EQ(args.size(), kConnection.size() + 6);
  // The end of the list file's name is not known here, so the argument is checked by its beginning
  // and then cut back to the bare option, which lets the whole argument list be compared below.
  EXPECT_TRUE(args[kConnection.size() + 4].starts_with("--use-list=" + dir.sub("import/.import-list-")))
      << args[kConnection.size() + 4];
  args[kConnection.size() + 4] = "--use-list=";
  auto want = kConnection;
  want.insert(want.end(), {"--create", "--no-owner", "--no-privileges", "--no-tablespaces", "--use-list=", "--file=-"});
  EXPECT_EQ(args, want);
  EXPECT_EQ(listFilesLeft(), 0);

  // An archive without a properties entry has no settings to print.
  startOver();
  testing::writeFile(dir.sub("pkg/pg_restore.answer"), "7; 0 0 TABLE public t postgres\n");
  r = c.archiveSettings(testing::background(), dir.sub("import/shop.dump"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  // One run: without such an entry there is nothing to print and the second is skipped.
  EXPECT_EQ(runs(), "1\n");
}


TEST(ImportRowsSink, AcceptsOnlySortedLowerCaseDigestLines) {
  const std::string a(64, 'a'), b(64, 'b');
  // rows is the count after the last write, including lines accepted ahead of the one refused: b
  // before a counts 1 and then fails. Equal neighbours are accepted, since the order is ascending
  // but not strict. The 65 characters without a line feed are refused at once and not held until a
  // line end comes.
  struct Case {
    std::vector<std::string> blocks;
    std::string error;  // of the write that refuses; empty: accepted
    std::uint64_t rows;
  } cases[] = {
      {{a + "\n" + a + "\n" + b + "\n"}, "", 3},  // identical rows count each
      {{a.substr(0, 10), a.substr(10) + "\n", b + "\n"}, "", 2},  // a line across two blocks
      {{}, "", 0},
      {{a.substr(1) + "\n"}, "invalid row verification digest", 0},
      {{"\n"}, "invalid row verification digest", 0},
      {{std::string(64, 'A') + "\n"}, "invalid or unsorted row verification digest", 0},
      {{std::string(63, 'a') + "g\n"}, "invalid or unsorted row verification digest", 0},
      {{b + "\n" + a + "\n"}, "invalid or unsorted row verification digest", 1},
      {{a + "a"}, "invalid row verification response", 0},
  };
  for (const auto& c : cases) {
    ImportRows rows;
    std::string error;
    for (const auto& block : c.blocks) {
      auto wrote = rows.write(block);
      if (!wrote) {
        error = wrote.error().message;
        break;
      }
      EXPECT_EQ(*wrote, block.size());
    }
    EXPECT_EQ(error, c.error) << c.blocks.size();
    EXPECT_EQ(rows.count(), c.rows) << c.error;
  }
  ImportRows two;
  ASSERT_TRUE(two.write(a + "\n" + b + "\n"));
  ASSERT_TRUE(two.complete());
  // The digest covers the lines with their line feeds, so it is the SHA-256 of the query's output
  // as it arrived.
  EXPECT_EQ(two.hex(), catalog::sha256Hex(a + "\n" + b + "\n"));
  // A table without rows is valid and has the digest of empty input.
  ImportRows none;
  ASSERT_TRUE(none.complete());
  EXPECT_EQ(none.hex(), catalog::sha256Hex(""));
  // A cut line passes write, since the rest could still come in another block; complete is what
  // can tell that it will not.
  ImportRows cut;
  ASSERT_TRUE(cut.write(a + "\n" + b.substr(0, 5)));
  auto st = cut.complete();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "incomplete row verification response");
}

// A package whose psql and mysql answer each fingerprint statement from a
// file of the test (a default schema row for the schema statements) and log
// every statement they were given.
class FingerprintClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.sub("pkg/bin"));
    fs::create_directories(dir.sub("import"));
    // The patterns are tried in order and the first match answers, with the schema row as the
    // default. A tables, columns, sequences or objects file that does not exist makes the program
    // exit with status 1, so a test writes an empty file to say that there are none; for foreign
    // the default is 0. For lo_get the second argument, the offset, selects the file chunk.OFFSET.
    // The raw string has its own delimiter because the script contains a closing parenthesis
    // followed by a double quote.
    const std::string script = R"(#!/bin/sh
d=)" + dir.sub("pkg") + R"SH(
q=$(cat)
printf '%s\n' "$q" >> "$d/log"
answer() { [ -f "$d/$1" ] && cat "$d/$1"; }
case $q in
  *pg_foreign_table*|*"ENGINE <> 'InnoDB'"*) answer foreign || echo 0 ;;
  *"relkind IN ('r','p','m')"*|*"SELECT HEX(TABLE_NAME)"*) answer tables ;;
  *"SELECT HEX(COLUMN_NAME)"*) answer columns ;;
  *"FROM ONLY"*|*"SELECT SHA2("*) answer rows; exit $(cat "$d/rows.status" 2>/dev/null || echo 0) ;;
  *"relkind='S'"*) answer sequences ;;
  *last_value*) printf '7\tt\n' ;;
  *pg_largeobject_metadata*) answer objects ;;
  *lo_get*) answer "chunk.$(printf '%s' "$q" | sed -n 's/.*lo_get([0-9]*,\([0-9]*\),.*/\1/p')" || exit 1 ;;
  *) echo '["schema"]' ;;
esac
)SH";
    for (const char* tool : {"mysql", "psql"}) testing::writeFile(dir.sub(std::string("pkg/bin/") + tool), script, 0755);
  }
  ImportConnection connection(const std::string& kind) {
    ImportConnection c;
    c.kind = kind;
    c.host = "127.0.0.1";
    c.user = "u";
    c.password = "p";
    c.directory = dir.sub("import");
    c.packageDirectory = dir.sub("pkg");
    c.port = 5432;
    c.package.executables = {{"mysql", "bin/mysql"}, {"psql", "bin/psql"}};
    return c;
  }
  void answer(const std::string& name, const std::string& text) { testing::writeFile(dir.sub("pkg/" + name), text); }
  // Returns the statements logged since the last call and deletes the log, so that the next call
  // sees new ones alone. A line counts as a statement, which holds as long as no statement
  // contains a line feed.
  std::vector<std::string> statements() {
    std::vector<std::string> out;
    std::istringstream in(testing::readFile(dir.sub("pkg/log")));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(dir.sub("pkg/log"));
    return out;
  }
  // Goes through fingerprints for the single database shop and gives ok or the message, so that a
  // row of a table can expect either as text.
  std::string failure(const ImportConnection& c) {
    auto r = c.fingerprints(testing::background(), {"shop"});
    return r ? "ok" : r.error().message;
  }
  testing::TempDir dir;
};

TEST_F(FingerprintClient, PostgreSQLDigestsTablesSequencesAndLargeObjects) {
  // The answers below give names as hexadecimal: 7075626c6963 is public, 6974656d73 is items and
  // 61 is a. A colon or a line feed inside a name therefore cannot break the SCHEMA:NAME lines.
  const std::string d1(64, '1'), d2(64, '2');
  // public.items and public.a (listed in the server's order, recorded sorted).
  answer("tables", "7075626c6963:6974656d73\n\n7075626c6963:61\n");
  answer("rows", d1 + "\n" + d1 + "\n" + d2 + "\n");
  answer("sequences", "7075626c6963:736571\n");
  answer("objects", "16385\n");
  // A large object is read in pieces of 1048576 bytes. Two full pieces leave open whether more
  // follows, so a third read at 2097152 is needed; its length of 0 ends the object.
  const std::string full = "1048576\t" + std::string(64, 'c');
  answer("chunk.0", full + "\n");
  answer("chunk.1048576", full + "\n");
  answer("chunk.2097152", "0\t" + catalog::sha256Hex("") + "\n");
  auto c = connection("postgresql");
  auto r = c.fingerprints(testing::background(), {"shop"});
  ASSERT_TRUE(r) << r.error().message;
  const auto& f = r->at("shop");
  std::string schema;
  // Fourteen schema statements get the default answer, and each trimmed answer is hashed with a
  // zero byte after it, which keeps neighbouring answers from running together.
  for (int i = 0; i < 14; ++i) schema += std::string("[\"schema\"]") + '\0';
  const auto rows = catalog::sha256Hex(d1 + "\n" + d1 + "\n" + d2 + "\n");
  // Table a comes before items though the server listed it second, so the encoding does not depend
  // on the server's sort order. A zero byte also ends each part of the sequence digest, name then
  // state, and of the large-object digest, number then pieces.
  EXPECT_EQ(encodeImportFingerprint(f),
            "{\"schemaSHA256\":\"" + catalog::sha256Hex(schema) +
                "\",\"tables\":[{\"schema\":\"public\",\"name\":\"a\",\"rows\":3,\"sha256\":\"" + rows +
                "\"},{\"schema\":\"public\",\"name\":\"items\",\"rows\":3,\"sha256\":\"" + rows +
                "\"}],\"sequencesSHA256\":\"" +
                catalog::sha256Hex(std::string("7075626c6963:736571") + '\0' + "7\tt" + '\0') +
                "\",\"largeObjectsSHA256\":\"" +
                catalog::sha256Hex(std::string("16385") + '\0' + full + '\0' + full + '\0' + "0\t" +
                                   catalog::sha256Hex("") + '\0') +
                "\"}");
  auto log = statements();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "SELECT COUNT(*) FROM pg_foreign_table;");
  // Sorting by digest makes the result independent of the order in which rows are stored, and
  // ImportRows requires it. ONLY leaves out the rows of inheriting tables, which would otherwise
  // be counted under their parent too.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "SELECT encode(sha256(convert_to(row_to_json(t.*)::text,'UTF8')),'hex') FROM ONLY \"public\"."
                      "\"items\" t ORDER BY 1;"),
            log.end());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.find("lo_get(16385,") != l.npos; }), 3);
  EXPECT_NE(std::find(log.begin(), log.end(), "SELECT last_value,is_called FROM \"public\".\"seq\";"), log.end());

  // Without any, both digests are still there.
  answer("tables", "");
  answer("sequences", "");
  answer("objects", "");
  auto empty = c.fingerprint(testing::background(), "shop");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(encodeImportFingerprint(*empty), "{\"schemaSHA256\":\"" + catalog::sha256Hex(schema) +
                                                 "\",\"tables\":[],\"sequencesSHA256\":\"" + catalog::sha256Hex("") +
                                                 "\",\"largeObjectsSHA256\":\"" + catalog::sha256Hex("") + "\"}");
}

TEST_F(FingerprintClient, RefusalsNameTheDatabase) {
  const std::string kPrefix = "verification of database shop failed: ";
  const std::string d1(64, '1');
  auto c = connection("postgresql");
  answer("foreign", "1\n");
  EXPECT_EQ(failure(c), kPrefix + "foreign tables require a reviewed vendor migration; no external database was "
                                  "contacted");
  EXPECT_EQ(statements().size(), 1u);  // refused before any schema statement
  fs::remove(dir.sub("pkg/foreign"));

  answer("rows", d1 + "\n");
  answer("sequences", "");
  answer("objects", "");
  // An object of 5 bytes ends with its first piece, because a piece that is not full is the last;
  // no file for a further offset is needed.
  answer("chunk.0", "5\t" + std::string(64, 'c') + "\n");
  // Each row replaces one answer, and that file stays replaced for the rows after it, except
  // tables, which is restored below. So the rows of the other files end with one that is accepted;
  // otherwise the next file's rows would fail for the wrong reason.
  struct Case {
    std::string file, text, error;
  } cases[] = {
      {"tables", "61\n", "invalid source table identity"},
      {"tables", "61:zz\n", "invalid source table name"},
      {"tables", "61:6", "invalid source table name"},
      {"rows", d1, "incomplete row verification response"},
      {"rows", std::string(64, 'F') + "\n", "row verification query failed for table \"public\".\"a\""},
      {"rows", d1 + "\n", ""},
      {"sequences", "61\n", "invalid sequence identity"},
      {"sequences", "zz:61\n", "invalid sequence name"},
      {"sequences", "", ""},
      {"objects", "0\n", "invalid large-object identity"},
      {"objects", "4294967296\n", "invalid large-object identity"},
      {"objects", "5\n", ""},
      {"chunk.0", "5\n", "invalid large-object verification response"},
      {"chunk.0", "5\ta\tb\n", "invalid large-object verification response"},
      {"chunk.0", "1048577\t" + std::string(64, 'c') + "\n", "invalid large-object verification digest"},
      {"chunk.0", "5\t" + std::string(62, 'c') + "\n", "invalid large-object verification digest"},
      {"chunk.0", "5\t" + std::string(63, 'c') + "x\n", "invalid large-object verification digest"},
      {"chunk.0", "5\t" + std::string(64, 'c') + "\n", ""},
  };
  answer("tables", "7075626c6963:61\n");
  // 61:6 has an odd number of digits, 4294967296 is 2 to the 32nd and one too large for an object
  // number, 1048577 is one byte over the piece size, and 62 digits are valid hexadecimal but too
  // short for a digest. Upper-case digits are refused by the sink during the query, which blames
  // the table; a missing last line feed is found by complete after it.
  for (const auto& k : cases) {
    answer(k.file, k.text);
    EXPECT_EQ(failure(c), k.error.empty() ? "ok" : kPrefix + k.error) << k.file << ": " << k.text;
    if (k.file == "tables") answer("tables", "7075626c6963:61\n");
  }

  // The table limit counts recorded tables: the limit itself passes.
  c.tableLimit = 2;
  answer("tables", "7075626c6963:61\n7075626c6963:62\n");
  EXPECT_EQ(failure(c), "ok");
  answer("tables", "7075626c6963:61\n7075626c6963:62\n7075626c6963:63\n");
  EXPECT_EQ(failure(c), kPrefix + "database exceeds the 20,000-table import limit");
}

TEST_F(FingerprintClient, MySQLDigestsTheTextOfEachValue) {
  auto c = connection("mysql");
  answer("foreign", "1\n");
  EXPECT_EQ(failure(c), "verification of database shop failed: consistent automatic import currently requires InnoDB "
                        "tables; export nontransactional tables using the vendor's offline procedure");
  auto log = statements();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "SET SESSION time_zone='+00:00'; SET SESSION information_schema_stats_expiry=0; SELECT COUNT(*) FROM "
            "information_schema.TABLES WHERE TABLE_SCHEMA=CONVERT(0x73686f70 USING utf8mb4) AND TABLE_TYPE='BASE "
            "TABLE' AND ENGINE <> 'InnoDB';");
  fs::remove(dir.sub("pkg/foreign"));

  answer("tables", "6974656D73\n");           // items
  answer("columns", "6964\n7072692063656\n");  // id, and an odd-length name
  EXPECT_EQ(failure(c), "verification of database shop failed: invalid source column");
  // Called to empty the log, so that the count below covers the next fingerprint alone.
  statements();
  answer("columns", "6964\n707269606365\n");  // id and "pri`ce"
  answer("rows", std::string(64, 'e') + "\n");
  auto r = c.fingerprint(testing::background(), "shop");
  ASSERT_TRUE(r) << r.error().message;
  auto json = encodeImportFingerprint(*r);
  // The encoding leaves these keys out for MySQL instead of giving them empty values.
  EXPECT_EQ(json.find("sequencesSHA256"), std::string::npos);
  EXPECT_EQ(json.find("largeObjectsSHA256"), std::string::npos);
  ASSERT_EQ(r->tables.size(), 1u);
  EXPECT_EQ(r->tables[0].schema, "");
  EXPECT_EQ(r->tables[0].name, "items");
  EXPECT_EQ(r->tables[0].rows, 1u);
  log = statements();
  // One check for InnoDB, 13 schema statements, one table list, and for the single table its
  // columns and its rows.
  EXPECT_EQ(log.size(), 1u + 13u + 1u + 2u);
  // HEX turns each value's text into plain digits, and the IF keeps NULL apart from an empty
  // string, whose HEX is empty text. JSON_ARRAY separates the columns, so the values a, bc and ab,
  // c give different digests. The backtick in pri`ce is doubled in both places.
  EXPECT_EQ(log.back(),
            "SET SESSION time_zone='+00:00'; SET SESSION information_schema_stats_expiry=0; SELECT "
            "SHA2(CAST(JSON_ARRAY(IF(`id` IS NULL,NULL,HEX(CONCAT(`id`))),IF(`pri``ce` IS NULL,NULL,"
            "HEX(CONCAT(`pri``ce`)))) AS CHAR),256) FROM `items` ORDER BY 1;");
  // ImportRows refuses this line, which fails the query. The message gives the table's name in
  // double quotes for MySQL too, not in the backticks that the statement uses.
  answer("rows", "not a digest\n");
  EXPECT_EQ(failure(c), "verification of database shop failed: row verification query failed for table \"items\"");
  answer("tables", "zz\n");
  EXPECT_EQ(failure(c), "verification of database shop failed: invalid source table name");
}

}  // namespace
}  // namespace vqx::dbimport
