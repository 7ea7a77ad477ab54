// Backup, restore and rollback as a user meets them through the built vqx
// and `vqx daemon run`, run as the test account, on Debian's own Redis,
// PostgreSQL, MariaDB and Memcached from the kit's packages: the chosen
// point's keys, rows and data files come back exactly, a running service
// runs again and a stopped one stays stopped, and every generation stays
// on disk. Refusals before any change leave the service running; a backup
// whose data makes the kit's stand-in engine exit at start fails its
// isolated validation and changes nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// Every regular file below the directory with its SHA-256, by relative path.
std::map<std::string, std::string> checksums(const std::string& dir) {
  std::map<std::string, std::string> sums;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) sums[fs::relative(e.path(), dir).string()] = sha256File(e.path());
  }
  return sums;
}

// The file rows of a backup's manifest the same way.
std::map<std::string, std::string> manifestChecksums(const std::string& backupDir) {
  std::map<std::string, std::string> sums;
  auto manifest = parse(readFile(backupDir + "/manifest.json"));
  if (manifest.is_object() && manifest["files"].is_array()) {
    for (const auto& row : manifest["files"]) {
      if (!row.value("directory", false)) sums[row["path"]] = row.value("sha256", "");
    }
  }
  return sums;
}

// The rows of the named files only.
std::map<std::string, std::string> only(const std::map<std::string, std::string>& sums,
                                        const std::vector<std::string>& files) {
  std::map<std::string, std::string> kept;
  for (const auto& f : files) {
    if (auto it = sums.find(f); it != sums.end()) kept.insert(*it);
  }
  return kept;
}

class Backups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    daemon_ = new VqxDaemon(dir_->sub("data"));
    ASSERT_TRUE(daemon_->start());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }

  static VqxDaemon& d() { return *daemon_; }
  static std::string root() { return daemon_->root(); }
  static json vqxJSON(const std::vector<std::string>& args) {
    auto all = args;
    all.push_back("--json");
    auto r = d().vqx(all);
    EXPECT_EQ(r.code, 0) << args[0] << " " << args[1] << ": " << r.err;
    return parse(r.out);
  }
  static json add(const std::string& kind, const std::string& name) {
    return vqxJSON({"service", "add", kind, "--name", name, "--port", std::to_string(freePort())})["data"];
  }
  static json registration(const std::string& name) {
    const json state = parse(readFile(root() + "/workspace.json"));
    for (const auto& s : state["services"]) {
      if (s["name"] == name) return s;
    }
    return json();
  }
  static std::string serviceDir(const json& s) { return root() + "/services/" + s["id"].get<std::string>(); }
  static std::string dataDir(const json& s) {
    std::string generation = s.value("dataGeneration", "");
    return serviceDir(s) + (generation.empty() ? "" : "/generations/" + generation) + "/data";
  }
  static std::string backupDir(const json& s, const std::string& id) {
    return root() + "/backups/" + s["id"].get<std::string>() + "/" + id;
  }
  static std::string status(const std::string& name) {
    return vqxJSON({"service", "info", name})["data"].value("status", "");
  }
  static std::string password(const std::string& name) {
    return vqxJSON({"service", "env", name})["data"]["password"];
  }
  static bool journalExists(const json& s) {
    return core::pathExists(root() + "/transactions/" + s["id"].get<std::string>() + ".json");
  }

  // A database behind a service: writes one value, reads it back, and names
  // the data files that hold it (relative to the data directory).
  struct Engine {
    std::string name;
    std::function<void(const std::string&)> write;
    std::function<std::string()> read;
    std::function<std::vector<std::string>()> valueFiles;
  };

  // The sequence every persistent engine goes through: a backup while it
  // runs, a change, a restore while it is stopped, a start, and a rollback
  // while it runs into a third generation. The files holding the value come
  // back byte for byte (the validation instance may rewrite the engine's
  // own files), and the first generation is never written again. Returns
  // the registration after the rollback.
  static json restoreAndRollBack(const Engine& e) {
    e.write("one");
    const auto files = e.valueFiles();
    EXPECT_FALSE(files.empty());
    auto backup = vqxJSON({"service", "backup", e.name});
    EXPECT_EQ(backup["message"], "Consistent backup saved; the service returned to its previous state.");
    const std::string first = backup["data"]["id"];
    EXPECT_EQ(status(e.name), "running");
    e.write("two");
    EXPECT_EQ(errorLine(d().vqx({"service", "rollback", e.name, "--yes"})),
              "vqx: there is no retained rollback snapshot for this service");

    const json original = registration(e.name);
    EXPECT_EQ(d().vqx({"service", "stop", e.name}).code, 0);
    // MariaDB's snapshot audits the stopped data with an instance of its
    // own, which rewrites the server's logs; the value's files stay.
    const auto originalFiles = only(checksums(dataDir(original)), files);
    EXPECT_EQ(originalFiles.size(), files.size());
    auto restoredRaw = d().vqx({"service", "restore", e.name, first, "--yes", "--json"});
    EXPECT_EQ(restoredRaw.code, 0) << restoredRaw.err;
    // The reply's members in alphabetical order.
    std::size_t at = 0;
    for (const char* key : {"\"restoredBackup\"", "\"retainedOriginal\"", "\"rollbackBackup\"", "\"service\""}) {
      auto found = restoredRaw.out.find(key, at);
      EXPECT_NE(found, std::string::npos) << key << " out of order in " << restoredRaw.out;
      at = found == std::string::npos ? at : found;
    }
    auto restored = parse(restoredRaw.out);
    EXPECT_EQ(restored["message"], "Backup restored. The previous data is retained.");
    const json& data = restored["data"];
    const json second = registration(e.name);
    EXPECT_EQ(data["service"], second);
    EXPECT_EQ(data["restoredBackup"], first);
    EXPECT_EQ(data["retainedOriginal"], dataDir(original));
    EXPECT_NE(second["dataGeneration"], original["dataGeneration"]);
    EXPECT_EQ(status(e.name), "stopped") << "a stopped service stays stopped";
    const auto backedUp = only(manifestChecksums(backupDir(second, first)), files);
    EXPECT_EQ(backedUp.size(), files.size());
    EXPECT_EQ(only(checksums(dataDir(second)), files), backedUp);
    EXPECT_NE(backedUp, originalFiles) << "the value changed between the backup and the restore";
    const std::string snapshot = data["rollbackBackup"];
    EXPECT_EQ(parse(readFile(serviceDir(second) + "/rollback.json")), (json{{"backupID", snapshot}}));
    // The snapshot taken at the restore's start holds the stopped data.
    EXPECT_EQ(only(manifestChecksums(backupDir(second, snapshot)), files), originalFiles);
    EXPECT_EQ(d().vqx({"service", "start", e.name}).code, 0);
    EXPECT_EQ(e.read(), "one");

    auto rolled = vqxJSON({"service", "rollback", e.name, "--yes"});
    EXPECT_EQ(rolled["message"], "Previous snapshot restored. Both data generations are retained.");
    const json third = registration(e.name);
    EXPECT_EQ(rolled["data"]["restoredBackup"], snapshot);
    EXPECT_EQ(status(e.name), "running") << "a running service runs again";
    EXPECT_EQ(e.read(), "two");
    EXPECT_EQ(parse(readFile(serviceDir(third) + "/rollback.json")),
              (json{{"backupID", rolled["data"]["rollbackBackup"]}}));
    for (const auto& s : {original, second, third}) {
      EXPECT_TRUE(fs::is_directory(dataDir(s))) << dataDir(s);
    }
    EXPECT_EQ(only(checksums(dataDir(original)), files), originalFiles);
    EXPECT_NE(third["dataGeneration"], second["dataGeneration"]);
    EXPECT_NE(third["dataGeneration"], original["dataGeneration"]);
    EXPECT_FALSE(journalExists(third));
    return third;
  }

  static inline TempDir* dir_ = nullptr;
  static inline VqxDaemon* daemon_ = nullptr;
};

TEST_F(Backups, RedisComesBackExactlyAndASecondRollbackUndoesTheFirst) {
  const json service = add("redis", "cache");
  ASSERT_EQ(d().vqx({"service", "start", "cache"}).code, 0);
  const std::string pw = password("cache");
  auto cli = [&](std::vector<std::string> command) {
    command.insert(command.begin(),
                   {"/usr/bin/redis-cli", "-p", std::to_string(service["port"].get<int>()), "--no-auth-warning"});
    return clientOutput(command, {"REDISCLI_AUTH=" + pw});
  };
  // The append-only files; dump.rdb is rewritten by every clean stop.
  auto appendOnly = [&] {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dataDir(registration("cache")) + "/appendonlydir")) {
      files.push_back("appendonlydir/" + e.path().filename().string());
    }
    return files;
  };
  Engine redis{"cache", [&](const std::string& v) { EXPECT_EQ(cli({"SET", "k", v}), "OK"); },
               [&] { return cli({"GET", "k"}); }, appendOnly};
  const json third = restoreAndRollBack(redis);
  auto again = vqxJSON({"service", "rollback", "cache", "--yes"});
  EXPECT_EQ(cli({"GET", "k"}), "one") << "a second rollback returns to the state before the first";
  const json fourth = registration("cache");
  EXPECT_NE(fourth["dataGeneration"], third["dataGeneration"]);
  EXPECT_TRUE(fs::is_directory(dataDir(third)));
  EXPECT_EQ(parse(readFile(serviceDir(fourth) + "/rollback.json")),
            (json{{"backupID", again["data"]["rollbackBackup"]}}));

  // A restore whose engine package no longer verifies: one byte of an
  // installed file changed. Refused before any transaction; the service
  // keeps running.
  const std::string backup = again["data"]["restoredBackup"];
  const std::string package = root() + "/packages/" + fourth["packageID"].get<std::string>();
  const std::string victim = package + "/bin/redis-cli";
  ASSERT_TRUE(fs::is_regular_file(victim));
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  std::string bytes = readFile(victim);
  std::string changed = bytes;
  changed[changed.size() / 2] ^= 1;
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  writeFile(victim, changed, 0700);
  ASSERT_EQ(::chmod(victim.c_str(), st.st_mode & 07777), 0);
  auto refused = d().vqx({"service", "restore", "cache", backup, "--yes"});
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  writeFile(victim, bytes, 0700);
  ASSERT_EQ(::chmod(victim.c_str(), st.st_mode & 07777), 0);
  EXPECT_TRUE(errorLine(refused).starts_with("vqx: backup engine is unavailable or invalid: ")) << refused.err;
  EXPECT_FALSE(journalExists(fourth));
  EXPECT_EQ(status("cache"), "running");
  EXPECT_EQ(registration("cache"), fourth);
  EXPECT_EQ(d().vqx({"service", "stop", "cache"}).code, 0);
}

TEST_F(Backups, PostgreSQLRowsComeBack) {
  const json service = add("postgresql", "pg");
  ASSERT_EQ(d().vqx({"service", "start", "pg"}).code, 0);
  const std::string pw = password("pg");
  auto sql = [&](const std::string& statement) {
    return clientOutput({"/usr/lib/postgresql/15/bin/psql", "-X", "-w", "-h", "127.0.0.1", "-p",
                         std::to_string(service["port"].get<int>()), "-U", "vqx", "-d", "postgres", "-tAc", statement},
                        {"PGPASSWORD=" + pw});
  };
  Engine pg{"pg",
            [&](const std::string& v) {
              sql("CREATE TABLE IF NOT EXISTS t (v text)");
              sql("DELETE FROM t");
              EXPECT_EQ(sql("INSERT INTO t VALUES ('" + v + "')"), "INSERT 0 1");
            },
            [&] { return sql("SELECT string_agg(v, ',') FROM t"); },
            [&] { return std::vector<std::string>{sql("SELECT pg_relation_filepath('t')")}; }};
  restoreAndRollBack(pg);
  EXPECT_EQ(d().vqx({"service", "stop", "pg"}).code, 0);
}

TEST_F(Backups, MariaDBRowsComeBack) {
  const json service = add("mariadb", "maria");
  ASSERT_EQ(d().vqx({"service", "start", "maria"}).code, 0);
  const std::string options = dir_->sub("maria.cnf");
  writeFile(options, "[client]\nuser=vqx\npassword=" + password("maria") + "\nprotocol=TCP\nhost=127.0.0.1\nport=" +
                         std::to_string(service["port"].get<int>()) + "\n");
  auto sql = [&](const std::string& statement) {
    return clientOutput({"/usr/bin/mariadb", "--defaults-file=" + options, "--batch", "--skip-column-names", "-e",
                         statement},
                        {});
  };
  Engine maria{"maria",
               [&](const std::string& v) {
                 // Changed in place: a deleted row would be purged into the
                 // table's file by whichever instance runs next.
                 EXPECT_EQ(sql("CREATE DATABASE IF NOT EXISTS d; CREATE TABLE IF NOT EXISTS d.t (id int PRIMARY "
                               "KEY, v char(3)); INSERT INTO d.t VALUES (1, '" + v +
                               "') ON DUPLICATE KEY UPDATE v = VALUES(v)"),
                           "");
               },
               [&] { return sql("SELECT GROUP_CONCAT(v) FROM d.t"); },
               [] { return std::vector<std::string>{"d/t.frm", "d/t.ibd"}; }};
  restoreAndRollBack(maria);
  EXPECT_EQ(d().vqx({"service", "stop", "maria"}).code, 0);
}

TEST_F(Backups, MemcachedAnswersWithItsOwnTexts) {
  // Stopped: each restart would wait for Memcached's once-a-second clock.
  add("memcached", "memo");
  auto backup = vqxJSON({"service", "backup", "memo"});
  EXPECT_EQ(backup["message"],
            "Configuration backup saved. Memcached entries are volatile and were discarded during the restart.");
  auto restored = vqxJSON({"service", "restore", "memo", backup["data"]["id"].get<std::string>(), "--yes"});
  EXPECT_EQ(restored["message"], "Memcached configuration restored. Cached entries were discarded.");
  auto rolled = vqxJSON({"service", "rollback", "memo", "--yes"});
  EXPECT_EQ(rolled["message"], "Previous Memcached configuration restored. Cached entries were discarded.");
  EXPECT_EQ(status("memo"), "stopped");
}

// The stand-in's exit switch is captured by a backup while the service is
// stopped; restoring that backup fails in the validation instance, before
// the switch, and the service runs on as it was.
TEST_F(Backups, ARestoreThatFailsIsolatedValidationChangesNothing) {
  const json service = add("meilisearch", "search");
  const std::string marker = dataDir(service) + "/vqx-standin-exit";
  writeFile(marker, "");
  auto backup = vqxJSON({"service", "backup", "search"});
  EXPECT_EQ(status("search"), "stopped");
  fs::remove(marker);
  ASSERT_EQ(d().vqx({"service", "start", "search"}).code, 0);

  auto refused = d().vqx({"service", "restore", "search", backup["data"]["id"].get<std::string>(), "--yes"});
  EXPECT_TRUE(errorLine(refused).starts_with("vqx: replacement data failed isolated validation: ")) << refused.err;
  EXPECT_EQ(registration("search"), service);
  EXPECT_EQ(status("search"), "running");
  EXPECT_FALSE(journalExists(service));
  EXPECT_FALSE(core::pathExists(serviceDir(service) + "/rollback.json"));
  std::vector<std::string> generations;
  for (const auto& e : fs::directory_iterator(serviceDir(service) + "/generations")) {
    generations.push_back(e.path().string());
  }
  ASSERT_EQ(generations.size(), 1u) << "the unused generation stays on disk";
  EXPECT_TRUE(core::pathExists(generations[0] + "/data/vqx-standin-exit"));
  EXPECT_EQ(d().vqx({"service", "stop", "search"}).code, 0);
}

}  // namespace
}  // namespace vqx::testing
