// The command, arguments, environment and configuration files of every
// engine kind, as golden tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/catalog/sha256.h"
#include "internal/control/engine_commands.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using testing::TempDir;

using testing::kServiceID;
// 64 characters without blanks or quotes, so the value appears unchanged in redis.conf, where
// requirepass is not quoted.
const std::string kEnginePassword = std::string(32, 'a') + std::string(32, '7');

// Kinds with a single port leave secondary at 0; their commands do not contain it.
workspace::Service engineService(const std::string& kind, int port, int secondary = 0) {
  return testing::serviceRecord(kServiceID, "svc", kind, port, secondary, false);
}

// Gives each test its own root with the service's home directory in it. The data directory is not
// created, because the builders only put its path into arguments.
class EngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so the parent comes first. A failed ASSERT here keeps the
    // test body from running.
    ASSERT_EQ(::mkdir((root() + "/services").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(serviceHome().c_str(), 0700), 0);
  }
  std::string root() const { return dir.path(); }
  std::string serviceHome() const { return root() + "/services/" + kServiceID; }
  std::string dataHome() const { return serviceHome() + "/data"; }
  TempDir dir;
};

TEST_F(EngineCommands, EveryKindsProgramArgumentsAndEnvironment) {
  // This package directory need not exist: the builders only copy its path into arguments, and
  // finding the program in it is left to startAs.
  const std::string K = "/pkg/k";
  const std::string W = kEnginePassword;
  // These records carry no data generation, so the hashed text ends at the slash and the
  // generation directory is the service home itself.
  const std::string S = root() + "/run/" + catalog::sha256Hex(kServiceID + "/").substr(0, 8) + ".sock";
  struct Case {
    workspace::Service service;
    EngineCommand want;
  };
  // Every port in the table is different, so a swapped pair or a port taken from the wrong field
  // shows up: mailpit must listen on 8025 and take SMTP on 1025.
  const std::vector<Case> cases = {
      {engineService("minio", 9000, 9001),
       {"minio",
        {"server", "--quiet", "--address", "127.0.0.1:9000", "--console-address", "127.0.0.1:9001", dataHome()},
        {"MINIO_ROOT_USER=vqx", "MINIO_ROOT_PASSWORD=" + W, "MINIO_UPDATE=off", "MINIO_BROWSER=on",
         "MINIO_REGION_NAME=us-east-1"}}},
      {engineService("rustfs", 9100, 9101),
       {"rustfs",
        {"server", "--address", "127.0.0.1:9100", "--console-address", "127.0.0.1:9101", dataHome()},
        {"RUSTFS_ACCESS_KEY=vqx", "RUSTFS_SECRET_KEY=" + W, "RUSTFS_OBS_USE_STDOUT=true", "RUSTFS_CHECK_UPDATE=false",
         "RUSTFS_REGION=us-east-1"}}},
      {engineService("redis", 6400), {"redis-server", {serviceHome() + "/redis.conf"}, {}}},
      {engineService("valkey", 6401), {"valkey-server", {serviceHome() + "/redis.conf"}, {}}},
      {engineService("mailpit", 8025, 1025),
       {"mailpit",
        {"--disable-version-check", "--smtp-disable-rdns", "--listen", "127.0.0.1:8025", "--smtp", "127.0.0.1:1025",
         "--database", dataHome() + "/mailpit.db", "--smtp-auth-allow-insecure"},
        {"MP_UI_AUTH=vqx:" + W, "MP_SMTP_AUTH=vqx:" + W}}},
      {engineService("mysql", 3307),
       {"mysqld",
        {"--no-defaults", "--basedir=" + K, "--datadir=" + dataHome(), "--bind-address=127.0.0.1", "--port=3307",
         "--mysqlx=0", "--pid-file=" + serviceHome() + "/mysqld.pid", "--log-error-verbosity=2", "--tmpdir=" + serviceHome() + "/tmp",
         "--socket=" + S},
        {}}},
      {engineService("mariadb", 3308),
       {"mariadbd",
        {"--no-defaults", "--basedir=" + K, "--datadir=" + dataHome(), "--bind-address=127.0.0.1", "--port=3308",
         "--pid-file=" + serviceHome() + "/mysqld.pid", "--skip-name-resolve", "--tmpdir=" + serviceHome() + "/tmp", "--socket=" + S},
        {}}},
      {engineService("mongodb", 27018),
       {"mongod",
        {"--dbpath", dataHome(), "--bind_ip", "127.0.0.1", "--port", "27018", "--auth", "--nounixsocket", "--setParameter",
         "diagnosticDataCollectionEnabled=false"},
        {}}},
      {engineService("memcached", 11212),
       {"memcached",
        {"-l", "127.0.0.1", "-p", "11212", "-U", "0", "-m", "64", "-Y", serviceHome() + "/memcached.auth", "-B", "ascii", "-t",
         "2"},
        {}}},
      {engineService("typesense", 8108, 8107),
       {"typesense-server",
        {"--data-dir=" + dataHome(), "--api-address=127.0.0.1", "--api-port=8108", "--peering-address=127.0.0.1",
         "--peering-port=8107"},
        {"TYPESENSE_API_KEY=" + W}}},
      {engineService("postgresql", 5433),
       {"postgres", {"-D", dataHome(), "-h", "127.0.0.1", "-p", "5433", "-k", "", "-c", "logging_collector=off"}, {}}},
      {engineService("meilisearch", 7701),
       {"meilisearch",
        {"--config-file-path", serviceHome() + "/meilisearch.toml", "--db-path", dataHome(), "--http-addr", "127.0.0.1:7701", "--env",
         "production", "--no-analytics"},
        {"MEILI_MASTER_KEY=" + W}}},
  };
  // The cases share one service home, so later ones meet what earlier ones left: valkey replaces
  // the redis.conf that redis wrote, and mariadb finds the directories made for mysql.
  for (const auto& c : cases) {
    auto got = startCommand(root(), K, W, c.service);
    // ASSERT, because the lines below dereference the result; the EXPECT checks then report each
    // part that differs.
    ASSERT_TRUE(got) << c.service.kind << ": " << got.error().message;
    EXPECT_EQ(got->program, c.want.program) << c.service.kind;
    // Vector equality compares the order too, which counts for --no-defaults at the front and for
    // the data directory that minio and rustfs take as a positional argument.
    EXPECT_EQ(got->arguments, c.want.arguments) << c.service.kind;
    EXPECT_EQ(got->environment, c.want.environment) << c.service.kind;
    // The start step builds three kinds itself; the shared builder serves the rest.
    auto shared = engineCommand(root(), K, W, c.service);
    // Keep this list in step with the branches of startCommand. Of the twelve cases, three must be
    // refused by engineCommand and nine must be built by it.
    bool own = c.service.kind == "mysql" || c.service.kind == "redis" || c.service.kind == "postgresql";
    if (own) {
      ASSERT_FALSE(shared) << c.service.kind;
      EXPECT_EQ(shared.error().message, "unsupported service engine");
    } else {
      // For mariadb this is a repeated build over directories that already exist, which must not
      // count as a failure.
      ASSERT_TRUE(shared) << c.service.kind;
      EXPECT_EQ(shared->arguments, c.want.arguments) << c.service.kind;
    }
  }
  EXPECT_EQ(engineCommand(root(), K, W, engineService("sqlite", 1234)).error().message, "unsupported service engine");
  // The SQL servers' run directory and their temporary directory in the
  // generation were made private on the way.
  for (const auto& made : {root() + "/run", serviceHome() + "/tmp"}) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory would fail the next check.
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    // The mask keeps the setuid, setgid and sticky bits, so a mode such as 02700 fails as well as
    // 0755.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
}

TEST_F(EngineCommands, ConfigurationFilesAreRewrittenPrivatelyOnEveryStart) {
  // Valkey writes redis.conf too, not a file of its own name.
  ASSERT_TRUE(startCommand(root(), "/k", kEnginePassword, engineService("valkey", 6390)));
  // Valkey and Redis both use port 6390 in this test, so one expected text serves for both.
  const std::string want = "bind 127.0.0.1\nprotected-mode yes\nport 6390\ndaemonize no\nsupervised no\ndir \"" + dataHome() +
                           "\"\nrequirepass " + kEnginePassword + "\nappendonly yes\nlogfile \"\"\n";
  EXPECT_EQ(testing::readFile(serviceHome() + "/redis.conf"), want);
  // A hand edit does not survive the next start; the mode is 0600 whatever was there.
  testing::writeFile(serviceHome() + "/redis.conf", "port 1\n", 0644);
  ASSERT_TRUE(startCommand(root(), "/k", kEnginePassword, engineService("redis", 6390)));
  EXPECT_EQ(testing::readFile(serviceHome() + "/redis.conf"), want);
  struct stat st;
  ASSERT_EQ(::stat((serviceHome() + "/redis.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(startCommand(root(), "/k", kEnginePassword, engineService("memcached", 11211)));
  EXPECT_EQ(testing::readFile(serviceHome() + "/memcached.auth"), "vqx:" + kEnginePassword + "\n");
  ASSERT_TRUE(startCommand(root(), "/k", kEnginePassword, engineService("meilisearch", 7700)));
  auto toml = testing::readFile(serviceHome() + "/meilisearch.toml");
  EXPECT_EQ(toml, "# Managed by VQX.\n");
  // 17 visible characters and spaces plus the line feed.
  EXPECT_EQ(toml.size(), 18u);

  // A configuration file that cannot be written gives no command.
  ASSERT_EQ(::rename((serviceHome() + "/redis.conf").c_str(), (serviceHome() + "/moved").c_str()), 0);
  // A directory in the file's place makes the write fail even for root, which removing write
  // permission would not. The old file had to be moved away first, since mkdir fails on a name
  // that is taken.
  ASSERT_EQ(::mkdir((serviceHome() + "/redis.conf").c_str(), 0700), 0);
  // Both functions are tried because each has its own write and its own error return: redis in
  // startCommand, valkey in engineCommand.
  EXPECT_FALSE(startCommand(root(), "/k", kEnginePassword, engineService("redis", 6390)));
  EXPECT_FALSE(engineCommand(root(), "/k", kEnginePassword, engineService("valkey", 6390)));
}

TEST(ConfigQuote, EscapesExactlyFiveCharacters) {
  // The fourth case turns 7 characters into 12: four letters, three escapes of two characters and
  // the outer quotes. In the fifth, the space after \x01 also ends the hex escape, which would
  // otherwise take in any hex digits that followed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b", "\"/a/b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"$x 'y' \x01 é %", "\"$x 'y' \x01 é %\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(configQuote(in), want) << in;
  // Only the directory goes through configQuote: /d"q gains a backslash and outer quotes, while
  // the password p stays bare.
  EXPECT_EQ(redisConfig(6379, "/d\"q", "p"),
            "bind 127.0.0.1\nprotected-mode yes\nport 6379\ndaemonize no\nsupervised no\ndir \"/d\\\"q\"\n"
            "requirepass p\nappendonly yes\nlogfile \"\"\n");
}

TEST(MySQLSocket, NamedByTheIdAndGeneration) {
  auto s = engineService("mysql", 3306);
  // SHA-256("0123456789abcdef0123456789abcdef/") begins with these 4 bytes.
  const std::string first = "454b1fce";
  EXPECT_EQ(mysqlSocket("/r", s), "/r/run/" + first + ".sock");
  // The name must depend on the record alone, so that a client working it out separately finds the
  // server's socket.
  EXPECT_EQ(mysqlSocket("/r", s), mysqlSocket("/r", s));
  s.dataGeneration = "generation-1";
  EXPECT_EQ(mysqlSocket("/r", s), "/r/run/" + catalog::sha256Hex(kServiceID + "/generation-1").substr(0, 8) + ".sock");
  // "/r/run/" is 7 characters long, so the 8 digits of the digest start at index 7.
  EXPECT_NE(mysqlSocket("/r", s).substr(7, 8), first);
}

}  // namespace
}  // namespace vqx::control
