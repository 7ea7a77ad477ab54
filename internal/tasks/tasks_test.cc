// Task ids, unit texts, the project folder search and the checks of stored
// records and units, against files of the running account.
#include "internal/tasks/tasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::tasks {
namespace {

using testing::outcome;
using testing::writeFile;
using web::Site;

// These 32 lowercase hexadecimal digits are a form the record check accepts, while the same digits
// in capitals are refused further down. The expected ids are digests over this text, so changing
// it means computing them again.
const std::string kSite = "0123456789abcdef0123456789abcdef";

TEST(TaskIdentity, KnownAnswerAndDistinctness) {
  // The id can never change once tasks exist: the site id's text, a zero
  // byte and the kind.
  EXPECT_EQ(taskID(kSite, "queue"), "6cefe6dac79ee8ff9e0328fecc51018e");
  EXPECT_EQ(taskID(kSite, "npm-install"), "84ec3d9be4efc356255bc2b860460c54");
  // New string objects with the same text must give the same id, so it depends on the characters
  // alone.
  EXPECT_EQ(taskID(kSite, "queue"), taskID(std::string(kSite), std::string("queue")));
  // One input varies at a time, first the kind and then the site, so each is shown to count by
  // itself.
  EXPECT_NE(taskID(kSite, "queue"), taskID(kSite, "scheduler"));
  EXPECT_NE(taskID(kSite, "queue"), taskID(std::string(32, 'f'), "queue"));
  // The unit name is plain joining: a two-letter id passes through unchecked, so validation has to
  // happen elsewhere.
  EXPECT_EQ(taskUnit("ab"), "vqx-task-ab.service");
}

TEST(TaskUnitText, LineByLine) {
  // Root, package and digest stay unset here, and the expected text shows no trace of them. The
  // digest could not be in it, being taken over this very text.
  ProjectTask queue{.id = taskID(kSite, "queue"), .siteID = kSite, .domain = "app.test", .kind = "queue"};
  // A space, a percent sign, a dollar sign and quotes all mean something to systemd in ExecStart.
  // There the path becomes da%%ta $$x \"q\" inside double quotes, while the Workspace comment line
  // keeps it as it is.
  const std::string root = "/home/u/da%ta $x \"q\"";
  // The space makes the quotes necessary, and 100% must come out as 100%%, or systemd would read
  // the percent sign as the start of a specifier.
  const std::string exe = "/opt/v q/100%/vqx";
  // The command goes through env -i, so the program starts with only the two variables written
  // there. RestartPreventExitStatus=78 lets a program end for good under Restart=always by exiting
  // with 78.
  EXPECT_EQ(taskUnitBytes(root, exe, "/home/u", "/home/u/.config", queue),
            "# Managed by VQX web.\n"
            "# Workspace: /home/u/da%ta $x \"q\"\n"
            "[Unit]\n"
            "Description=VQX queue for app.test\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "[Service]\n"
            "Type=exec\n"
            "ExecStart=/usr/bin/env -i \"HOME=/home/u\" \"XDG_CONFIG_HOME=/home/u/.config\" \"/opt/v q/100%%/vqx\" "
            "internal-project-task \"/home/u/da%%ta $$x \\\"q\\\"\" \"6cefe6dac79ee8ff9e0328fecc51018e\"\n"
            "Restart=always\n"
            "RestartPreventExitStatus=78\n"
            "RestartSec=3\n"
            "KillSignal=SIGTERM\n"
            "KillMode=control-group\n"
            "TimeoutStartSec=infinity\n"
            "TimeoutStopSec=300\n"
            "SendSIGKILL=no\n"
            "UMask=0077\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "LimitNOFILE=65536\n"
            "SyslogIdentifier=vqx-task-6cefe6dac79ee8ff9e0328fecc51018e\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // An install runs once and ends, so this kind gets Type=oneshot and Restart=no.
  // RemainAfterExit=yes keeps the unit active after its process has finished; the queue unit above
  // has no such line.
  ProjectTask npm{.id = taskID(kSite, "npm-install"), .siteID = kSite, .domain = "node.test", .kind = "npm-install"};
  EXPECT_EQ(taskUnitBytes("/srv/data", "/usr/local/bin/vqx", "/home/u", "/home/u/.config", npm),
            "# Managed by VQX web.\n"
            "# Workspace: /srv/data\n"
            "[Unit]\n"
            "Description=VQX npm-install for node.test\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=/usr/bin/env -i \"HOME=/home/u\" \"XDG_CONFIG_HOME=/home/u/.config\" \"/usr/local/bin/vqx\" "
            "internal-project-task \"/srv/data\" \"84ec3d9be4efc356255bc2b860460c54\"\n"
            "Restart=no\n"
            "RestartPreventExitStatus=78\n"
            "RestartSec=3\n"
            "KillSignal=SIGTERM\n"
            "KillMode=control-group\n"
            "TimeoutStartSec=infinity\n"
            "TimeoutStopSec=300\n"
            "SendSIGKILL=no\n"
            "UMask=0077\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "LimitNOFILE=65536\n"
            "SyslogIdentifier=vqx-task-84ec3d9be4efc356255bc2b860460c54\n"
            "RemainAfterExit=yes\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(TaskRecord, JsonKeysInOrderWithOmissions) {
  // environmentFile, port and autoStart keep their defaults. The first two vanish from the JSON,
  // while autoStart is still written as false.
  ProjectTask task{.id = "i", .siteID = "s", .domain = "d", .kind = "queue", .root = "/r", .packageID = "p",
                   .enabled = true, .unitSHA256 = "h"};
  // The dumped text is compared, not the parsed value, so the order of the keys is part of the
  // check.
  EXPECT_EQ(toJson(task).dump(),
            R"({"id":"i","siteID":"s","domain":"d","kind":"queue","root":"/r","packageID":"p","enabled":true,)"
            R"("autoStart":false,"unitSHA256":"h"})");
  // The two omitted fields are filled before the round trip, so reading them back is covered too.
  task.environmentFile = "/e";
  task.port = 8080;
  auto back = taskFromJson(toJson(task));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, task);
  // The status pairs are given with SubState first and must come out sorted by key, with
  // ActiveState leading.
  TaskRow row{.task = task, .status = {{"SubState", "running"}, {"ActiveState", "active"}}, .unitValid = true,
              .problem = "gone"};
  core::Json json = toJson(row);
  // A vector keeps the order in which the keys are met; a set would hide a change of order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"problem", "status", "task", "unitValid"}));
  EXPECT_EQ(json["status"].dump(), R"({"ActiveState":"active","SubState":"running"})");
  // An empty problem leaves its key out altogether instead of writing an empty string.
  row.problem.clear();
  EXPECT_FALSE(toJson(row).contains("problem"));
}

// Gives each test a temporary data root, configuration directory and project folder. GoogleTest
// builds a new fixture object per test, so records and units stored by one are not seen by the
// next.
class TaskFiles : public ::testing::Test {
 protected:
  // manager_ gets its root and configuration paths first, because the directories created after
  // that are asked of it and of the Tasks built from it.
  void SetUp() override {
    manager_.root = dir_.sub("data");
    manager_.config = dir_.sub("config");
    ASSERT_TRUE(workspace::ensure(tasks().taskDirectory()));
    ASSERT_TRUE(workspace::ensure(manager_.userUnitDirectory()));
    project_ = dir_.sub("project");
    ASSERT_TRUE(workspace::ensure(project_ + "/public"));
  }

  // Builds a record that loadTask accepts as it stands, with the id derived from the same site and
  // kind it names. Tests then spoil one field. The digest only has the right length: loadTask does
  // not compare it with a unit, which is left to checkTaskUnit.
  ProjectTask record(const std::string& kind) {
    return ProjectTask{.id = taskID(kSite, kind), .siteID = kSite, .domain = "app.test", .kind = kind,
                       .root = project_, .packageID = "php-8.2.7-linux-amd64", .enabled = true,
                       .unitSHA256 = std::string(64, 'a')};
  }
  // The id in the file name is passed apart from the record, so a test can store one that claims
  // another id. A failed assertion here leaves only this helper, not the calling test.
  void store(const std::string& id, const core::Json& value) {
    ASSERT_TRUE(workspace::atomic(tasks().taskDirectory() + "/" + id + ".json", value));
  }

  Tasks tasks() const { return Tasks{web::Account(manager_)}; }

  testing::TempDir dir_;
  web::Manager manager_;
  std::string project_;
};

TEST_F(TaskFiles, ProjectRootIsTheSiteRootOrTheFolderAbovePublic) {
  // The marker sits one level above the site's root, so finding it depends on the step up from
  // public.
  writeFile(project_ + "/artisan", "<?php\n", 0644);
  Site site{.root = project_ + "/public"};
  EXPECT_EQ(outcome(taskProjectRoot("queue", site)), "ok");
  EXPECT_EQ(taskProjectRoot("queue", site).value_or(""), project_);
  // Only a last element of exactly "public" reaches the folder above.
  ASSERT_TRUE(workspace::ensure(project_ + "/web"));
  EXPECT_EQ(outcome(taskProjectRoot("scheduler", Site{.root = project_ + "/web"})),
            "this project does not contain an owned artisan file");
  // The kind selects the marker file: artisan is present, but frontend asks for package.json,
  // which neither folder has.
  EXPECT_EQ(outcome(taskProjectRoot("frontend", site)), "this project does not contain an owned package.json file");
  // Here the marker lies in the site's root itself, so that folder is the answer and not the one
  // above.
  writeFile(project_ + "/public/composer.json", "{}\n", 0644);
  EXPECT_EQ(taskProjectRoot("composer-install", site).value_or(""), project_ + "/public");

  // Markers that do not count: a link, a second hard link, a folder others
  // may write to.
  struct Case {
    std::string name;
    // Puts an artisan file into the given new folder in a way that must not count. The first two
    // cases link to the project's own artisan, which was accepted above, so only the kind of link
    // can cause the refusal. After the hard link case that file has two links itself and would no
    // longer pass.
    std::function<void(const std::string& folder)> make;
  } cases[] = {
      {"symbolic link", [&](const std::string& f) { std::filesystem::create_symlink(project_ + "/artisan", f + "/artisan"); }},
      {"hard link", [&](const std::string& f) { std::filesystem::create_hard_link(project_ + "/artisan", f + "/artisan"); }},
      {"group-writable folder",
       [&](const std::string& f) {
         // The file is an ordinary one with mode 0644; only the folder's 0775, set afterwards, is
         // at fault.
         writeFile(f + "/artisan", "<?php\n", 0644);
         ::chmod(f.c_str(), 0775);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a folder of its own, since a second artisan could not be created beside the
    // first. The names case0, case1 and so on do not end in public, so no folder above is
    // considered.
    const std::string folder = dir_.sub("case" + std::to_string(n++));
    ASSERT_TRUE(workspace::ensure(folder));
    c.make(folder);
    EXPECT_EQ(outcome(taskProjectRoot("queue", Site{.root = folder})),
              "this project does not contain an owned artisan file")
        << c.name;
  }
}

TEST_F(TaskFiles, StoredRecordsAreRefusedUnlessTheyAreTheirOwn) {
  ProjectTask queue = record("queue");
  store(queue.id, toJson(queue));
  LoadedTask good = tasks().loadTask(queue.id);
  EXPECT_EQ(outcome(good.status), "ok");
  // identified is separate from the status: it tells whether the record was recognised as this
  // id's own, even when something else about it fails.
  EXPECT_TRUE(good.identified);
  EXPECT_EQ(good.task, queue);

  const std::string invalid = "invalid project task record";
  // The edits are made to a second kind, so that the queue's valid id and kind can be put into it.
  // Each is well formed alone, but the id no longer equals the one derived from site and kind.
  ProjectTask scheduler = record("scheduler");
  struct Case {
    std::string name;
    std::function<void(core::Json&)> edit;
  } cases[] = {
      {"id copied from another task", [&](core::Json& j) { j["id"] = queue.id; }},
      {"kind edited", [](core::Json& j) { j["kind"] = "queue"; }},
      {"unknown kind", [](core::Json& j) { j["kind"] = "worker"; }},
      {"63-character digest", [](core::Json& j) { j["unitSHA256"] = std::string(63, 'a'); }},
      {"site id in capitals", [](core::Json& j) { j["siteID"] = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"package id with a slash", [](core::Json& j) { j["packageID"] = "../php"; }},
      {"port as text", [](core::Json& j) { j["port"] = "8080"; }},
  };
  for (const auto& c : cases) {
    // Every case starts again from the valid JSON and overwrites the same file, so exactly one
    // edit is judged at a time.
    core::Json j = toJson(scheduler);
    c.edit(j);
    store(scheduler.id, j);
    LoadedTask loaded = tasks().loadTask(scheduler.id);
    EXPECT_EQ(outcome(loaded.status), invalid) << c.name;
    EXPECT_FALSE(loaded.identified) << c.name;
  }
  // Three characters are swapped for "../", so the text keeps its 32 characters and only its
  // content can be refused.
  EXPECT_EQ(outcome(tasks().loadTask("../" + queue.id.substr(3)).status), "invalid project task identity");
  // A record that was never stored gives ENOENT, which lets a caller tell an absent task from a
  // damaged one.
  EXPECT_EQ(tasks().loadTask(taskID(kSite, "reverb")).status.error().code, ENOENT);

  // A record whose project folder went is still this data root's own: it
  // comes back identified, with the folder's error.
  ProjectTask moved = record("reverb");
  // This folder is only named, never created, so the lookup of the project fails with ENOENT.
  moved.root = dir_.sub("gone");
  store(moved.id, toJson(moved));
  LoadedTask away = tasks().loadTask(moved.id);
  EXPECT_TRUE(away.identified);
  EXPECT_EQ(away.status.error().code, ENOENT);
  EXPECT_EQ(away.task, moved);
}

TEST_F(TaskFiles, UnitsMustCarryTheRecordedDigestAndThisDataRoot) {
  ProjectTask task = record("queue");
  const std::string text = taskUnitBytes(manager_.root, "/usr/bin/vqx", "/home/u", manager_.config, task);
  // The digest is set after the text was made, which works because the text does not contain it.
  task.unitSHA256 = catalog::sha256Hex(text);
  const std::string path = manager_.userUnitDirectory() + "/" + taskUnit(task.id);
  // No unit has been written yet, and that shows as ENOENT rather than as an external change.
  EXPECT_EQ(tasks().checkTaskUnit(task).error().code, ENOENT);
  writeFile(path, text, 0600);
  EXPECT_EQ(outcome(tasks().checkTaskUnit(task)), "ok");
  std::string changed = text;
  // The text ends in "default.target" and a newline, so this turns the final t into T. The length
  // stays the same, and only the digest can reveal the edit.
  changed[changed.size() - 2] = 'T';
  writeFile(path, changed, 0600);
  EXPECT_EQ(outcome(tasks().checkTaskUnit(task)),
            "project task unit was changed externally; no process was stopped or replaced");
  const std::string foreign = taskUnitBytes(dir_.sub("other"), "/usr/bin/vqx", "/home/u", manager_.config, task);
  writeFile(path, foreign, 0600);
  // Recording the foreign text's own digest makes that comparison succeed, so the refusal must
  // come from the data root named in the unit.
  task.unitSHA256 = catalog::sha256Hex(foreign);
  EXPECT_EQ(outcome(tasks().checkTaskUnit(task)),
            "this systemd unit belongs to another workspace; its services were left untouched");
}

}  // namespace
}  // namespace vqx::tasks
