// Backups written by the snapshot's copy step and read back: Snapshots::read's
// refusals, the listing and new generations built from a backup. No engine
// runs; the services' data trees are written by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kBackupPassword(64, 'a');
// The closing newline is part of the content: copies and checksums are compared byte for byte.
const std::string kCredentials = R"({"username":"vqx","password":")" + kBackupPassword + "\"}\n";

// The name comes from the kind, so the two redis services share the name redis-db and differ only
// in id and port.
workspace::Service backupService(std::string id, const std::string& kind, int port) {
  return testing::serviceRecord(std::move(id), kind + "-db", kind, port, 0, false);
}

// Gives a test its own data root with four services: two of the same kind, so a backup can be put
// under the wrong one, a mariadb for the tablespace layout, and a memcached whose data directory
// stays empty.
class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = Manager::create(dir.path());
    redis = backupService(std::string(32, '1'), "redis", 6400);
    other = backupService(std::string(32, '2'), "redis", 6401);
    maria = backupService(std::string(32, '3'), "mariadb", 3307);
    memcached = backupService(std::string(32, '4'), "memcached", 11211);
    for (const auto& s : {redis, other, maria, memcached}) {
      auto data = dataDir(dir.path(), s);
      std::filesystem::create_directories(data);
      // create_directories leaves the modes to the umask, while the backup code wants private
      // directories. The walk goes up from data and sets 0700 on the levels below the root; it
      // ends only because the data path starts with the root's own text.
      for (auto d = data; d != dir.path(); d = core::dirName(d)) ::chmod(d.c_str(), 0700);
      writeFile(generationDir(dir.path(), s) + "/credentials.json", kCredentials);
      // Without files, memcached's snapshot has an empty inventory, a case of its own in several
      // tests.
      if (s.kind != "memcached") {
        std::filesystem::create_directories(data + "/db");
        // 14 bytes: 4 for the first line, 4 for the second and 6 for PING, line ends included. The
        // size checks below count on it.
        writeFile(data + "/appendonly.aof", "*1\r\n$4\r\nPING\r\n");
        writeFile(data + "/db/table.ibd", std::string(100'000, 'x'));
      }
    }
  }

  // A failure is reported but does not stop the test, since the fatal assertions need a function
  // that returns nothing. The caller then gets a Backup with an empty id. The error text is
  // evaluated only on failure, so a success never touches b.error().
  Backup take(const workspace::Service& s) {
    auto b = manager->snapshots().take(core::Context::background(), s);
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : Backup{};
  }
  std::string backupDir(const workspace::Service& s, const std::string& id) {
    return manager->snapshots().directory(s.id) + "/" + id;
  }
  // The text is parsed and written anew, and nlohmann::json sorts members by name, so their order
  // can change along with the edited value. The tests count on the reader going by values and not
  // by layout.
  void editManifest(const std::string& directory, const std::function<void(nlohmann::json&)>& edit) {
    auto j = nlohmann::json::parse(readFile(directory + "/manifest.json"));
    edit(j);
    writeFile(directory + "/manifest.json", j.dump());
  }

  // Declared before the manager, so it is destroyed after it: the directory outlasts the object
  // that works in it.
  TempDir dir;
  std::unique_ptr<Manager> manager;
  workspace::Service redis, other, maria, memcached;
};

// A restore's reply: its members in alphabetical order, the service whole.
TEST(RestoreReply, KeepsItsShape) {
  const workspace::Service service{.id = "s1", .name = "cache", .kind = "redis", .packageID = "redis-7",
                                   .version = "7.2.4", .compatibilityLine = "7.2", .port = 16379,
                                   .dataGeneration = "generation-" + std::string(32, 'a')};
  Restored r{.service = service, .restoredBackup = "b1", .rollbackBackup = "b2", .retainedOriginal = "/d/data"};
  // The whole text is compared, so a member added, renamed or moved fails. The service part is
  // built with the same toJson, so only its place in the reply is tested here.
  EXPECT_EQ(core::dumpCompact(toJson(r)),
            R"({"restoredBackup":"b1","retainedOriginal":"/d/data","rollbackBackup":"b2","service":)" +
                core::dumpCompact(workspace::toJson(service)) + "}");
}

// Follows one backup from hand-written files through its records on disk to what read returns,
// then does the same in short for the two kinds whose manifests differ.
TEST_F(Backups, SnapshotWritesTheRecordsItsReaderAccepts) {
  auto b = take(redis);
  ASSERT_FALSE(b.id.empty());
  EXPECT_TRUE(core::isLowerHex(b.id, 32));
  EXPECT_EQ(b.path, backupDir(redis, b.id));
  // The two data files give 14 + 100,000 = 100,014; directories, credentials and the records
  // themselves do not count.
  EXPECT_EQ(b.bytes, 14 + 100'000);
  EXPECT_EQ(b.version, "1.0.0");
  EXPECT_EQ(b.method, "clean-shutdown-physical");
  // Twenty characters, as in 2026-01-02T03:04:05Z. The listing sorts these texts directly, so a
  // changing width would break its newest-first order.
  ASSERT_EQ(b.createdAt.size(), 20u);
  EXPECT_EQ(b.createdAt.back(), 'Z');

  auto summary = readFile(b.path + "/summary.json");
  EXPECT_EQ(summary, core::dumpIndented(toJson(b)));
  auto manifestText = readFile(b.path + "/manifest.json");
  EXPECT_NE(manifestText.back(), '\n');
  // ordered_json keeps members as they were written, so the row comparison below also fixes their
  // order; plain json would put sha256 before size.
  auto manifest = nlohmann::ordered_json::parse(manifestText);
  EXPECT_FALSE(manifest.contains("mysqlDataLayout"));
  EXPECT_EQ(manifest["credentialsSHA256"], catalog::sha256Hex(kCredentials));
  // Rows rise by path, with a directory ahead of its contents, which is the order the reader
  // insists on. The directory row has neither size nor checksum.
  EXPECT_EQ(manifest["files"].dump(),
            R"([{"path":"appendonly.aof","size":14,"sha256":")" + catalog::sha256Hex("*1\r\n$4\r\nPING\r\n") +
                R"("},{"path":"db","directory":true},{"path":"db/table.ibd","size":100000,"sha256":")" +
                catalog::sha256Hex(std::string(100'000, 'x')) + R"("}])");
  EXPECT_EQ(readFile(b.path + "/credentials.json"), kCredentials);
  // The empty name stands for the backup directory itself. The mask keeps the set-id and sticky
  // bits, so the mode must be exactly 0700.
  for (const auto& name : {"", "/data", "/data/db"}) {
    struct stat st;
    ASSERT_EQ(::stat((b.path + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
  }

  auto read = manager->snapshots().read(redis, b.id);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->directory, b.path);
  // Equality with what take returned shows that no field is lost on the way through JSON.
  EXPECT_EQ(read->manifest.backup, b);
  EXPECT_EQ(read->manifest.service, redis);

  auto mariaBackup = take(maria);
  auto mariaManifest = nlohmann::json::parse(readFile(mariaBackup.path + "/manifest.json"));
  // The reader refuses a backup of this kind without exactly this value, while the redis manifest
  // above must not have the member at all.
  EXPECT_EQ(mariaManifest["mysqlDataLayout"], "relative-self-contained-v1");
  EXPECT_TRUE(manager->snapshots().read(maria, mariaBackup.id));

  auto cache = take(memcached);
  EXPECT_EQ(cache.method, "ephemeral-configuration");
  // An empty inventory is written as null, not as an empty array, and the reader has to accept
  // that form.
  EXPECT_TRUE(nlohmann::json::parse(readFile(cache.path + "/manifest.json"))["files"].is_null());
  EXPECT_TRUE(manager->snapshots().read(memcached, cache.id));
}

// Each case takes a fresh backup, damages one thing and expects the exact message of the check
// meant to catch it, so a refusal for some other reason also fails. The table reads everything as
// redis; the mariadb cases follow it.
TEST_F(Backups, ReadBackupRefusals) {
  const std::string kPrivate = "service directory must be private, owned by this user, and not a symbolic link";
  const std::string kForeign = "backup belongs to a different service or unsupported format";
  const std::string kUnsafe = "unsafe backup inventory";
  // Narrows an edit to the inventory: rows turns an edit of the files array into one of the whole
  // manifest, and editing turns that into a change on disk. f is captured by copy because the
  // parameter is gone when the case runs.
  auto rows = [](std::function<void(nlohmann::json&)> f) {
    return [f](nlohmann::json& m) { f(m["files"]); };
  };
  struct Case {
    std::string name;
    workspace::Service* service;
    std::function<std::string(const Backup&)> damage;  // returns the id to read
    // The word MANIFEST in this text is replaced by the manifest's path, known only once take has
    // chosen an id.
    std::string want;
  };
  auto same = [](const Backup& b) { return b.id; };
  // Returns the unchanged id, so the read gets past the id check and meets the edited manifest.
  auto editing = [&](std::function<void(nlohmann::json&)> f) {
    return [&, f](const Backup& b) {
      editManifest(b.path, f);
      return b.id;
    };
  };
  std::vector<Case> cases = {
      {"31 characters", &redis, [](const Backup& b) { return b.id.substr(1); }, "invalid backup identity"},
      {"33 characters", &redis, [](const Backup& b) { return b.id + "0"; }, "invalid backup identity"},
      {"uppercase digit", &redis,
       [](const Backup& b) {
         auto id = b.id;
         // Puts an A in place of the first letter. If the id has digits only, find_first_of gives
         // npos and min falls back to the last position. Either way the length stays 32 and one
         // character is not lower-case hex.
         id[std::min(id.find_first_of("abcdef"), id.size() - 1)] = 'A';
         return id;
       },
       "invalid backup identity"},
      {"group-readable directory", &redis,
       [](const Backup& b) {
         ::chmod(b.path.c_str(), 0750);
         return b.id;
       },
       kPrivate},
      {"data is a link", &redis,
       [](const Backup& b) {
         // The real directory keeps its content and mode under another name, so the link itself is
         // the only reason left to refuse.
         std::filesystem::rename(b.path + "/data", b.path + "/real");
         ::symlink("real", (b.path + "/data").c_str());
         return b.id;
       },
       kPrivate},
      {"no manifest", &redis,
       [](const Backup& b) {
         ::unlink((b.path + "/manifest.json").c_str());
         return b.id;
       },
       "open " + std::string("MANIFEST") + ": no such file or directory"},
      {"another service's backup", &other, same, kForeign},
      {"other method", &redis, editing([](nlohmann::json& m) { m["backup"]["method"] = "ephemeral-configuration"; }),
       kForeign},
      {"other version", &redis, editing([](nlohmann::json& m) { m["backup"]["version"] = "7.0.16"; }), kForeign},
      {"negative bytes", &redis, editing([](nlohmann::json& m) { m["backup"]["bytes"] = -1; }), kForeign},
      {"service not valid", &redis, editing([](nlohmann::json& m) { m["service"]["port"] = 0; }),
       "invalid service metadata in backup"},
      {"parent row", &redis, editing(rows([](nlohmann::json& f) { f[0]["path"] = "../x"; })), kUnsafe},
      {"absolute row", &redis, editing(rows([](nlohmann::json& f) { f[0]["path"] = "/x"; })), kUnsafe},
      {"uncleaned row", &redis, editing(rows([](nlohmann::json& f) { f[2]["path"] = "db//table.ibd"; })), kUnsafe},
      {"file row without checksum", &redis, editing(rows([](nlohmann::json& f) { f[0].erase("sha256"); })), kUnsafe},
      {"rows out of order", &redis, editing(rows([](nlohmann::json& f) { std::swap(f[0], f[1]); })), kUnsafe},
      {"duplicate rows", &redis, editing(rows([](nlohmann::json& f) { f[1] = f[0]; })), kUnsafe},
      {"100,000 nested lists in a member never read", &redis,
       [](const Backup& b) {
         auto text = readFile(b.path + "/manifest.json");
         // Dropping the opening brace of the old text and putting a new member in front keeps the
         // JSON well formed: {"x":[[...]], and then the original members. No code asks for x, so
         // the refusal has to come from the parser's depth limit.
         writeFile(b.path + "/manifest.json",
                   R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "," + text.substr(1));
         return b.id;
       },
       "JSON nesting is too deep"},
      {"edited credentials", &redis,
       [](const Backup& b) {
         // The added space leaves the JSON's meaning as it was; the checksum covers bytes, so it
         // still differs.
         writeFile(b.path + "/credentials.json", kCredentials + " ");
         return b.id;
       },
       "backup credentials checksum differs"},
  };
  for (auto& c : cases) {
    auto b = take(*c.service);
    if (c.service == &other) {
      // Copied into the other service's backups, it keeps its own identity.
      std::filesystem::create_directories(manager->snapshots().directory(redis.id));
      // The path now matches redis and the id matches the directory's name, so only the service
      // identity inside the manifest is left to give the backup away.
      std::filesystem::rename(b.path, backupDir(redis, b.id));
      // The path follows the move, so the damage step works on the new place.
      b.path = backupDir(redis, b.id);
    }
    auto id = c.damage(b);
    auto r = manager->snapshots().read(redis, id);
    ASSERT_FALSE(r) << c.name;
    auto want = c.want;
    // The 8 is the length of the word MANIFEST. Wanted texts without it pass through unchanged.
    if (auto at = want.find("MANIFEST"); at != std::string::npos) want.replace(at, 8, b.path + "/manifest.json");
    EXPECT_EQ(r.error().message, want) << c.name;
  }

  auto m = take(maria);
  // mariadb counts as a MySQL kind here, and a manifest without the layout member is refused
  // before the data tree is looked at.
  editManifest(m.path, [](nlohmann::json& j) { j.erase("mysqlDataLayout"); });
  EXPECT_EQ(manager->snapshots().read(maria, m.id).error().message,
            "MySQL backup has no verified self-contained tablespace layout");
  auto planted = take(maria);
  // A .isl file holds the path of a tablespace kept outside the data directory. The manifest is
  // untouched, so the refusal comes from the look at the tree. Only the start of the message is
  // compared.
  writeFile(planted.path + "/data/db/t.isl", "/elsewhere/t.ibd");
  EXPECT_TRUE(manager->snapshots().read(maria, planted.id).error().message.starts_with("MySQL has persisted settings"));
}

TEST_F(Backups, ListingNewestFirstAndSkippingIncompleteBackups) {
  // No snapshot has been taken yet, so the service's backup directory does not exist; that is an
  // empty list and not an error.
  auto none = manager->snapshots().list(redis);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  workspace::State state;
  // The operation finds the service by name in the saved state, while list is handed the record
  // itself. Only redis is saved, because the other redis service has the same name.
  state.services = {redis};
  ASSERT_TRUE(workspace::save(dir.path(), state));
  auto reply = manager->answer(core::Context::background(),
                               Request{"r", "services.backups", Arguments{{"service", redis.name}}});
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Saved backups");
  ASSERT_TRUE(reply.data);
  EXPECT_EQ(core::dumpCompact(*reply.data), "[]");

  auto a = take(redis), b = take(redis), c = take(redis);
  // Snapshots taken in a row can fall within one second, so their times are set by hand. Only the
  // summary changes, since the listing does not read the manifest.
  auto setCreated = [&](const Backup& backup, const std::string& at) {
    auto copy = backup;
    copy.createdAt = at;
    ASSERT_TRUE(workspace::atomic(backup.path + "/summary.json", toJson(copy)));
  };
  setCreated(a, "2026-01-02T03:04:05Z");
  setCreated(b, "2026-01-02T03:04:05Z");
  setCreated(c, "2026-03-01T00:00:00Z");
  // This name is not 32 hex digits, so the listing passes over it instead of failing on a missing
  // summary.
  std::filesystem::create_directories(manager->snapshots().directory(redis.id) + "/notes");
  // A complete backup that loses its summary looks to the listing like one that never finished.
  auto incomplete = take(redis);
  ::unlink((incomplete.path + "/summary.json").c_str());

  auto list = manager->snapshots().list(redis);
  ASSERT_TRUE(list) << list.error().message;
  reply = manager->answer(core::Context::background(), Request{"r", "services.backups", Arguments{{"service", redis.name}}});
  ASSERT_TRUE(reply.ok) << reply.message;
  ASSERT_EQ(reply.data->size(), 3u);
  // The operation and the direct call have to agree, here on the newest entry.
  EXPECT_EQ((*reply.data)[0], toJson((*list)[0]));
  EXPECT_EQ((*list)[0].createdAt, "2026-03-01T00:00:00Z");
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, c.id);
  // Two backups share a creation time, so their order depends on the directory listing; a set
  // compares them without fixing it.
  std::set<std::string> same{(*list)[1].id, (*list)[2].id};
  EXPECT_EQ(same, (std::set<std::string>{a.id, b.id}));

  auto foreign = take(other);
  // The id still equals the directory's name, but the summary names the other service. The whole
  // listing fails instead of leaving the entry out.
  std::filesystem::rename(foreign.path, backupDir(redis, foreign.id));
  auto mislabelled = manager->snapshots().list(redis);
  ASSERT_FALSE(mislabelled);
  EXPECT_EQ(mislabelled.error().message, "backup summary identity differs");
}

// A file system with no room at all.
struct Full : FileSystemSpace {
  // Members not named are zero, so there are no free blocks and the free space is 0 whatever the
  // block size.
  Result<struct statfs> query(const std::string&) const override { return (struct statfs){.f_bsize = 4096}; }
};

// A snapshot whose process was killed during its copy is known by its
// marker and removed at the next start; complete snapshots, and the
// incomplete ones kept on purpose, stay. The id is told before the
// directory exists, and a refusal there takes no snapshot.
TEST_F(Backups, ASnapshotKilledDuringItsCopyIsRemovedAtTheNextStart) {
  Backup kept = take(redis);
  std::string told;
  auto named = manager->snapshots().take(core::Context::background(), redis, {}, [&](const std::string& id) -> Status {
    told = id;
    EXPECT_FALSE(core::pathExists(backupDir(redis, id)));
    return {};
  });
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(told, named->id);
  // removeIncomplete knows an unfinished copy by this marker, so one left behind in a finished
  // snapshot would put that snapshot at risk at the next start.
  EXPECT_FALSE(core::pathExists(named->path + "/" + std::string(kIncompleteMarker)));
  auto refused = manager->snapshots().take(core::Context::background(), redis, {},
                                           [](const std::string&) -> Status { return core::fail("no record"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no record");

  // SIGKILL cannot be caught, so no destructor or cleanup runs, as when a daemon is killed. The
  // hook is set before the fork so the child inherits it. The parent holds it too and must not
  // take a snapshot until it is cleared below.
  manager->options().snapshotCopy.beforeFile = [](const BackupEntry& e) {
    if (e.path == "db/table.ibd") ::kill(::getpid(), SIGKILL);
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child gets as far as _exit only if the hook did not fire; the parent then sees a normal
  // exit and fails. _exit ends the child without running the test program's exit handlers.
  if (child == 0) {
    (void)manager->snapshots().take(core::Context::background(), redis);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "killed during the copy";
  manager->options().snapshotCopy = {};
  const std::string all = manager->snapshots().directory(redis.id);
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(all)) out.insert(e.path().filename());
    return out;
  };
  // The kept one, the named one and the killed one. The refused snapshot made no directory, or
  // there would be four.
  ASSERT_EQ(names().size(), 3u) << "the killed copy's directory";
  ASSERT_TRUE(manager->snapshots().removeIncomplete(redis.id));
  EXPECT_EQ(names(), (std::set<std::string>{kept.id, named->id}));
  EXPECT_TRUE(manager->snapshots().read(redis, kept.id));
  EXPECT_TRUE(manager->snapshots().removeIncomplete(std::string(32, '9'))) << "a service without backups";
}

// A snapshot killed while its directory is being made, before or after the
// directory takes its id, leaves nothing the next start keeps: a new
// manager's start removes it, so the backup plan that had named the
// snapshot finds it gone and stops counting it as a local copy. What an
// earlier version's kill left under an id without the marker goes too;
// the copy retained on purpose stays.
TEST_F(Backups, ASnapshotKilledAsItsDirectoryIsMadeIsRemovedAtTheNextStart) {
  workspace::State state;
  state.services = {redis};
  // pruneScheduledBackup looks the service up in the saved state and answers false when it is
  // missing, so without this the check on its answer below would fail.
  ASSERT_TRUE(workspace::save(dir.path(), state));
  const Backup kept = take(redis);
  const std::string all = manager->snapshots().directory(redis.id);
  // Has data and credentials but neither marker nor summary, and must survive. The directory made
  // next has no marker either and must go, so the cleanup has to look at what a directory holds.
  const std::string retained = all + "/" + std::string(32, 'e');
  std::filesystem::create_directories(retained + "/data");
  writeFile(retained + "/credentials.json", kCredentials);
  const std::string legacy = all + "/" + std::string(32, 'f');
  std::filesystem::create_directory(legacy);
  writeFile(legacy + "/" + std::string(workspace::kWritePrefix) + "12345", "");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(all)) out.insert(e.path().filename());
    return out;
  };

  // The id travels through a file because the child has its own memory: a variable set in its
  // callback would never reach the parent.
  const std::string record = dir.path() + "/named";
  for (const std::string step : {"directory", "placed"}) {
    SCOPED_TRACE(step);
    // This hook sits in the parent's options as well; the manager that holds it takes no snapshot
    // outside the child.
    manager->options().snapshotStepHook = [step](std::string_view at) {
      if (at == step) ::kill(::getpid(), SIGKILL);
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The plan's record of the snapshot, written before its directory.
      (void)manager->snapshots().take(core::Context::background(), redis, {}, [&](const std::string& id) -> Status {
        writeFile(record, id);
        return {};
      });
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed at " << step;
    const std::string id = readFile(record);
    ASSERT_TRUE(core::isLowerHex(id, 32));
    // The kept, the retained and the legacy directory plus the killed snapshot's make four, in
    // both rounds.
    ASSERT_EQ(names().size(), 4u) << "the killed snapshot's directory";

    // A second manager on the same root has none of the hooks set above, as after a restart of the
    // daemon.
    auto started = Manager::create(dir.path());
    ASSERT_TRUE(started->snapshots().removeIncomplete(redis.id));
    EXPECT_EQ(names(), (std::set<std::string>{kept.id, std::string(32, 'e')}));
    // Prune answers true when the directory is already gone, which lets the plan drop its record.
    // False would mean that the snapshot is kept, and the plan would go on counting it.
    auto pruned = started->pruneScheduledBackup(core::Context::background(), redis.id, id);
    ASSERT_TRUE(pruned) << pruned.error().message;
    EXPECT_TRUE(*pruned) << "the named snapshot is still there to be counted";
    // The cleanup removed this directory, and the next round counts on four again. It is empty
    // this time, so the second round also covers a bare directory without a marker.
    std::filesystem::create_directory(legacy);
  }
  // The last hook would kill the test process itself if a later step in it reached that point.
  manager->options().snapshotStepHook = [](std::string_view) {};
  EXPECT_TRUE(manager->snapshots().read(redis, kept.id));
}

// A caller's mark goes into the backup while it is still incomplete, with
// its manifest and before its summary, so a complete backup always holds
// it; a mark that cannot be written leaves an incomplete backup that is
// never listed and that the next start removes.
TEST_F(Backups, AMarkIsWrittenWhileTheSnapshotIsIncomplete) {
  // The accepted round comes first, so the refused one runs beside one complete backup: the list
  // must hold one entry both times.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "written");
    std::string id;
    bool incomplete = false;
    auto taken = manager->snapshots().take(core::Context::background(), redis, {}, {}, [&](const Backup& b) -> Status {
      id = b.id;
      // This state lasts only while the callback runs, so it is recorded here and checked after
      // take has returned.
      incomplete = core::pathExists(b.path + "/" + std::string(kIncompleteMarker)) &&
                   core::pathExists(b.path + "/manifest.json") && !core::pathExists(b.path + "/summary.json");
      // The file is written in both rounds, so the refusal comes from the returned status alone.
      writeFile(b.path + "/mark", id);
      if (refused) return core::fail("mark refused");
      return {};
    });
    EXPECT_TRUE(incomplete);
    const std::string path = backupDir(redis, id);
    auto listed = manager->snapshots().list(redis);
    ASSERT_TRUE(listed) << listed.error().message;
    if (!refused) {
      ASSERT_TRUE(taken) << taken.error().message;
      EXPECT_EQ(readFile(path + "/mark"), id);
      EXPECT_TRUE(manager->snapshots().read(redis, id));
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().id, id);
      continue;
    }
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "mark refused");
    EXPECT_EQ(listed->size(), 1u) << "only the marked backup";
    ASSERT_TRUE(Manager::create(dir.path())->snapshots().removeIncomplete(redis.id));
    EXPECT_FALSE(core::pathExists(path));
  }
}

TEST_F(Backups, ACancelledCrampedOrUnfinishedSnapshotIsNeverListed) {
  Full full;
  // The options now point at a local object, so the pointer has to be dropped before the test
  // ends; the reset after the checks does that.
  manager->options().snapshotCopy.space = &full;
  auto cramped = manager->snapshots().take(core::Context::background(), redis);
  ASSERT_FALSE(cramped);
  EXPECT_TRUE(cramped.error().message.starts_with("not enough free disk space")) << cramped.error().message;
  manager->options().snapshotCopy = {};

  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  // Cancels at the first file, when the copy has already made its data directory but has not
  // finished.
  manager->options().snapshotCopy.beforeFile = [cancel = cancel](const BackupEntry&) { cancel(); };
  auto cancelled = manager->snapshots().take(ctx, redis);
  ASSERT_FALSE(cancelled);
  // The caller gets the context's own error, so a cancelled snapshot can be told from a failed
  // copy.
  EXPECT_EQ(cancelled.error().message, ctx.err().message);
  manager->options().snapshotCopy = {};

  // Both left a backup directory behind: the cramped one without data/,
  // the cancelled one with part of it; neither has a summary.
  std::vector<std::string> left;
  // The failed calls returned no id, so the leftovers are found by walking the directory. It holds
  // nothing else, as no snapshot of this service succeeded.
  for (const auto& e : std::filesystem::directory_iterator(manager->snapshots().directory(redis.id))) left.push_back(e.path());
  ASSERT_EQ(left.size(), 2u);
  int withData = 0;
  for (const auto& d : left) {
    EXPECT_FALSE(core::pathExists(d + "/summary.json"));
    withData += core::pathExists(d + "/data");
    // An unfinished directory cannot be read even when it is named by its id, so it cannot become
    // the source of a restore.
    EXPECT_FALSE(manager->snapshots().read(redis, core::baseName(d)));
  }
  EXPECT_EQ(withData, 1);
  auto list = manager->snapshots().list(redis);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());

  // The credentials' copy, written after the data's, cannot be written: a
  // directory holds its name. The snapshot fails, complete data and all.
  const std::string others = manager->snapshots().directory(other.id);
  // The test does not know the new id in advance, so the hook goes through all backups of this
  // service; it had none before, so there is just the one being made. create_directories accepts a
  // directory that already exists, so running once per file does no harm.
  manager->options().snapshotCopy.beforeFile = [others](const BackupEntry&) {
    for (const auto& e : std::filesystem::directory_iterator(others))
      std::filesystem::create_directories(e.path() / "credentials.json");
  };
  EXPECT_FALSE(manager->snapshots().take(core::Context::background(), other));
  manager->options().snapshotCopy = {};
  for (const auto& e : std::filesystem::directory_iterator(others)) {
    // The data is there in full, so the missing summary alone keeps this backup out of the list.
    EXPECT_TRUE(core::pathExists(e.path().string() + "/data/db/table.ibd"));
    EXPECT_FALSE(core::pathExists(e.path().string() + "/summary.json"));
  }
  list = manager->snapshots().list(other);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
}

TEST_F(Backups, NewGenerationFromABackup) {
  auto b = take(redis);
  auto read = manager->snapshots().read(redis, b.id);
  ASSERT_TRUE(read) << read.error().message;
  auto current = redis;
  // autoStart is changed only on the live service, the package and version only in the manifest,
  // so the result shows which side each is taken from. The port is the same in both.
  current.autoStart = true;
  auto manifest = read->manifest;
  manifest.service.packageID = "redis-7.0.16-amd64";
  manifest.service.version = "7.0.16";
  auto next = manager->snapshots().makeGeneration(core::Context::background(), read->directory, current, manifest);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(next->dataGeneration.starts_with("generation-"));
  // The prefix "generation-" is 11 characters long; 32 lower-case hex digits must follow.
  EXPECT_TRUE(core::isLowerHex(next->dataGeneration.substr(11), 32));
  EXPECT_EQ(next->packageID, "redis-7.0.16-amd64");
  EXPECT_EQ(next->version, "7.0.16");
  EXPECT_TRUE(next->autoStart);
  EXPECT_EQ(next->port, redis.port);
  auto data = dataDir(dir.path(), *next);
  EXPECT_EQ(readFile(data + "/db/table.ibd"), std::string(100'000, 'x'));
  EXPECT_EQ(readFile(generationDir(dir.path(), *next) + "/credentials.json"), kCredentials);
  EXPECT_TRUE(validateServiceDirs(*manager, *next));
  struct stat st;
  // The directory that holds the generations must be private too, not only the new one in it.
  ASSERT_EQ(::stat(core::dirName(generationDir(dir.path(), *next)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Damages a backup after it has been read and expects makeGeneration to notice by itself. The
// service's existing generations must stay in place, with one unfinished directory added.
TEST_F(Backups, NewGenerationRefusesAChangedBackup) {
  struct Case {
    std::string name;
    const workspace::Service* service;
    std::function<void(const std::string& backupDir)> damage;
    std::string want;
    // True where the refusal comes only after data was copied; a data directory must then be found
    // among the generations.
    bool dataCopied;
  };
  std::vector<Case> cases = {
      {"edited credentials", &redis,
       [](const std::string& d) { writeFile(d + "/credentials.json", kCredentials + " "); },
       "backup credentials changed while restoring", true},
      // The inventory is compared before the credentials are read.
      {"one file more", &redis,
       [](const std::string& d) {
         writeFile(d + "/data/extra", "");
         writeFile(d + "/credentials.json", "edited");
       },
       "backup inventory differs", false},
      {"one file less", &redis, [](const std::string& d) { ::unlink((d + "/data/appendonly.aof").c_str()); },
       "backup inventory differs", false},
      {"same size, other content", &redis,
       [](const std::string& d) { writeFile(d + "/data/db/table.ibd", std::string(100'000, 'y')); },
       "backup file checksum differs; existing data is unchanged", true},
      // An empty tree recorded as null is an empty inventory, not none.
      {"planted file in an empty backup", &memcached,
       [](const std::string& d) { writeFile(d + "/data/planted", "x"); }, "backup inventory differs", false},
  };
  for (const auto& c : cases) {
    auto b = take(*c.service);
    auto read = manager->snapshots().read(*c.service, b.id);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    // The damage comes after a successful read, so the manifest in memory describes the old
    // content and the files on disk no longer match it.
    c.damage(b.path);
    // Failed generations of earlier cases are still there, so the count before the call is the
    // base to compare with. A service may have no generations directory yet, and the iterator
    // would throw on it, hence the check first.
    auto before = std::filesystem::exists(serviceDir(dir.path(), c.service->id) + "/generations")
                      ? std::distance(std::filesystem::directory_iterator(serviceDir(dir.path(), c.service->id) +
                                                                          "/generations"),
                                      {})
                      : 0;
    auto next = manager->snapshots().makeGeneration(core::Context::background(), read->directory, *c.service, read->manifest);
    ASSERT_FALSE(next) << c.name;
    // The message tells which comparison refused: a file added or removed shows in the inventory,
    // while content of the same size shows only in its checksum.
    EXPECT_EQ(next.error().message, c.want) << c.name;
    // The failed generation stays with what it got, never with credentials.
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(serviceDir(dir.path(), c.service->id) + "/generations"))
      made.push_back(e.path());
    // Exactly one more: a refusal neither removes its own attempt nor touches the older ones.
    ASSERT_EQ(made.size(), static_cast<std::size_t>(before) + 1) << c.name;
    std::sort(made.begin(), made.end());
    bool any = false;
    for (const auto& g : made) {
      EXPECT_FALSE(core::pathExists(g + "/credentials.json")) << c.name << ": " << g;
      any = any || core::pathExists(g + "/data");
    }
    if (c.dataCopied) {
      EXPECT_TRUE(any) << c.name;
    }
  }
}

// The manifest is JSON: a name it cannot hold byte for byte would be saved
// altered, and the backup then refused by every restore.
TEST_F(Backups, ANameTheManifestCannotHoldRefusesTheSnapshot) {
  // The byte FF never occurs in UTF-8, so no JSON string can hold this name as it is. The hex
  // escape ends at the dot, which leaves t, that byte and .ibd.
  writeFile(dataDir(dir.path(), redis) + "/db/t\xff.ibd", "abc");
  auto refused = manager->snapshots().take(core::Context::background(), redis);
  ASSERT_FALSE(refused);
  // Such a name is refused with the same message as an inventory that is too large.
  EXPECT_EQ(refused.error().message, "database snapshot inventory exceeds its limit");
  auto list = manager->snapshots().list(redis);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace vqx::control
