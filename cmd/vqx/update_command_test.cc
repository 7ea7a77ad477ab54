/*
 * Runs runUpdates against a made-up host and checks what is planned, asked, installed and applied,
 * and in which order. CommandWorld supplies the snapshots and operation callbacks and writes
 * installs and applies to one log, while UpdateTerminal plays the user with a pipe for typed
 * answers and a memory stream for the screen. runWith joins the two for one run and returns status
 * and report together, because a failed run still leaves facts in the report. The grammar test
 * needs neither helper and calls validateUpdatesInvocation directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cmd/vqx/setup.h"
#include "cmd/vqx/updates.h"
#include "internal/core/context.h"

namespace vqx::cli {
namespace {

using updates::UpdateItem;
using updates::UpdateOperations;
using updates::UpdateReport;
using updates::UpdateSnapshot;

// The id is derived from kind and version, so "redis" and "7.0.15" give "redis-7.0.15". Log
// entries and the service status below spell such ids out and depend on this form.
catalog::Package commandPackage(const std::string& kind, const std::string& version, const std::string& line) {
  catalog::Package p;
  p.id = kind + "-" + version;
  p.kind = kind;
  p.version = version;
  p.compatibilityLine = line;
  p.architecture = "amd64";
  return p;
}

// A host with a PHP line and a Redis service one patch behind, an older
// Composer and a newer CLI release; every step is logged.
struct CommandWorld {
  UpdateSnapshot first;
  std::vector<UpdateSnapshot> later;  // what the next snapshots return
  std::vector<std::string> log;
  std::string failApply;  // the item name whose apply fails
  // Counts snapshot calls; 1 after a run means it ended before looking at the host a second time.
  int snapshots = 0;

  CommandWorld() {
    auto php = commandPackage("php", "8.3.5", "8.3");
    auto redis = commandPackage("redis", "7.0.14", "7.0");
    first.state.runtimes = {{php.id, "php", "8.3.5", "8.3"}};
    first.state.services = {{"r1", "cache", "redis", redis.id, "7.0.14", "7.0", 6379}};
    first.packages = {{php.id, php}, {redis.id, redis}};
    // The third value is the manager's candidate. It has to equal the id of the newest 7.0 package
    // in the catalog, or the service would become a pending notice instead of an update.
    first.services["r1"] = {"running", true, "redis-7.0.15", ""};
    first.composer = devtools::ComposerRelease{};
    first.composer->version = "2.8.8";
  }

  // The callbacks hold a pointer to this world, so it must outlive the returned operations and
  // stay where it is.
  UpdateOperations operations() {
    UpdateOperations ops;
    ops.snapshot = [this](const core::Context&) -> Result<UpdateSnapshot> {
      ++snapshots;
      // The first call returns first. Later calls return the front of later without removing it,
      // so one entry serves any number of repeats; with later empty the host looks unchanged.
      if (snapshots > 1 && !later.empty()) return later.front();
      return first;
    };
    ops.catalog = [](const core::Context&, bool) -> Result<catalog::Manifest> {
      catalog::Manifest m;
      m.packages = {commandPackage("php", "8.3.5", "8.3"), commandPackage("php", "8.3.6", "8.3"),
                    commandPackage("redis", "7.0.14", "7.0"), commandPackage("redis", "7.0.15", "7.0")};
      return m;
    };
    ops.checkCLI = [](const core::Context&) -> Result<updater::Release> {
      updater::Release r;
      r.version = "0.8.0";
      r.updateAvailable = true;
      return r;
    };
    ops.checkComposer = [](const core::Context&) -> Result<devtools::ComposerRelease> {
      devtools::ComposerRelease r;
      r.version = "2.8.9";
      return r;
    };
    ops.install = [this](const core::Context&, const catalog::Package& p) -> Status {
      log.push_back("install " + p.id);
      return core::ok();
    };
    // Logs before deciding to fail, so a refused step still shows up as the last entry.
    auto apply = [this](const std::string& name) -> Status {
      log.push_back("apply " + name);
      if (name == failApply) return core::fail("refused");
      return core::ok();
    };
    // apply is captured by value because the local lambda is gone once operations() returns; the
    // copies still reach the same log through this.
    ops.apply = [apply](const core::Context&, const UpdateItem& item) { return apply(item.name); };
    ops.applyComposer = [apply](const core::Context&, const devtools::ComposerRelease&) { return apply("Composer"); };
    ops.applyCLI = [apply](const core::Context&, const updater::Release&) { return apply("VQX CLI"); };
    return ops;
  }
};

// The write end stays open until destruction, so a run that asks a question nobody answered would
// block on the pipe instead of seeing end of input. Tests that type nothing therefore also rely on
// no question being asked.
struct UpdateTerminal {
  int fds[2] = {-1, -1};
  char* data = nullptr;
  std::size_t size = 0;
  // open_memstream allocates and grows data itself; the buffer belongs to this struct and is freed
  // in the destructor.
  std::FILE* screen = ::open_memstream(&data, &size);
  UpdateTerminal() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~UpdateTerminal() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    // Closed before the free, since closing flushes into the buffer and may still change data.
    std::fclose(screen);
    std::free(data);
  }
  void type(const std::string& text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), (ssize_t)text.size()); }
  std::string text() {
    // data and size are only up to date after a flush.
    std::fflush(screen);
    return std::string(data, size);
  }
};

struct RunOutcome {
  Status status;
  UpdateReport report;
};

RunOutcome runWith(CommandWorld& world, UpdateTerminal& terminal, bool check, bool yes, bool json) {
  SetupReader reader(terminal.fds[0]);
  RunOutcome outcome;
  auto ops = world.operations();
  outcome.status = runUpdates(core::Context::background(), check, yes, json, reader, terminal.screen, ops,
                              outcome.report);
  return outcome;
}

TEST(UpdateCommand, CheckOnlyPlansAndAsksNothing) {
  CommandWorld world;
  UpdateTerminal terminal;
  auto run = runWith(world, terminal, true, true, false);
  ASSERT_TRUE(run.status) << run.status.error().message;
  EXPECT_EQ(world.snapshots, 1);
  EXPECT_TRUE(world.log.empty());
  EXPECT_EQ(terminal.text(), "");
  auto j = toJson(run.report);
  EXPECT_EQ(j["checkOnly"], true);
  EXPECT_EQ(j["confirmed"], false);
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(j["completed"], core::Json::array());
  // One item each for php 8.3, Composer, the cache service and the CLI.
  EXPECT_EQ(j["plan"]["updates"].size(), 4u);
}

TEST(UpdateCommand, OnlyYesConfirmsAndTheQuestionShowsItsDefault) {
  // "Y" and "YES" show that case matters, "yess" that the whole word is compared, and the empty
  // line takes the default, which is no.
  for (const std::string answer : {"Y", "YES", "no", "", "yess"}) {
    SCOPED_TRACE(answer);
    CommandWorld world;
    UpdateTerminal terminal;
    terminal.type(answer + "\n");
    auto run = runWith(world, terminal, false, false, false);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message, "update cancelled; no components changed");
    EXPECT_EQ(world.snapshots, 1);
    EXPECT_TRUE(world.log.empty());
    EXPECT_FALSE(run.report.confirmed);
  }
  CommandWorld world;
  UpdateTerminal terminal;
  // Blanks around the answer are ignored.
  terminal.type("  yes \n");
  auto run = runWith(world, terminal, false, false, false);
  ASSERT_TRUE(run.status) << run.status.error().message;
  EXPECT_TRUE(run.report.confirmed);
  const std::string screen = terminal.text();
  // rfind with position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(screen.rfind("VQX update plan:\n  php 8.3: 8.3.5 -> 8.3.6\n    Update this installed runtime; preserve "
                         "defaults for other branches.\n    Source: VQX signed Cloudflare catalog\n",
                         0),
            0u)
      << screen;
  EXPECT_NE(screen.find("Apply this plan, including the listed interruptions? [y/N] [no]: "), std::string::npos);
}

TEST(UpdateCommand, PackagesInstallOnceBeforeItemsApplyInOrderAndAFailureStops) {
  CommandWorld world;
  world.failApply = "Composer";
  UpdateTerminal terminal;
  auto run = runWith(world, terminal, false, true, true);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message, "Composer: refused");
  // Redis is installed although its apply is never reached: both installs come before the first
  // apply, and the Composer failure then stops the cache and CLI steps.
  EXPECT_EQ(world.log, (std::vector<std::string>{"install php-8.3.6", "install redis-7.0.15", "apply php 8.3",
                                                 "apply Composer"}));
  EXPECT_EQ(run.report.completed, std::vector<std::string>{"php 8.3"});
  EXPECT_FALSE(run.report.complete);
  EXPECT_EQ(terminal.text(), "");  // JSON mode prints no plan text

  CommandWorld all;
  UpdateTerminal quiet;
  auto done = runWith(all, quiet, false, true, true);
  ASSERT_TRUE(done.status) << done.status.error().message;
  EXPECT_EQ(done.report.completed, (std::vector<std::string>{"php 8.3", "Composer", "cache", "VQX CLI"}));
  EXPECT_TRUE(done.report.complete);
}

TEST(UpdateCommand, ChangeAfterThePlanAppliesNothing) {
  CommandWorld world;
  UpdateSnapshot changed = world.first;
  // Only the running state differs, not a version or package, and that alone must stop the run.
  changed.services["r1"].state = "stopped";
  world.later = {changed};
  UpdateTerminal terminal;
  auto run = runWith(world, terminal, false, true, true);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message,
            "installed components or running state changed after the plan; check again");
  EXPECT_TRUE(run.report.confirmed);
  // An empty log means that not even the package installs were started.
  EXPECT_TRUE(world.log.empty());
}

TEST(UpdateCommand, FailedFirstSnapshotReportsNullLists) {
  CommandWorld world;
  auto ops = world.operations();
  ops.snapshot = [](const core::Context&) -> Result<UpdateSnapshot> { return core::fail("state file is not private"); };
  UpdateTerminal terminal;
  SetupReader reader(terminal.fds[0]);
  UpdateReport report;
  auto ran = runUpdates(core::Context::background(), true, false, true, reader, terminal.screen, ops, report);
  ASSERT_FALSE(ran);
  auto j = toJson(report);
  // A plan that was never built has null lists, unlike a built plan with nothing to do, whose
  // lists are empty arrays.
  EXPECT_TRUE(j["plan"]["updates"].is_null());
  EXPECT_TRUE(j["plan"]["pending"].is_null());
  EXPECT_EQ(j["completed"], core::Json::array());
}

TEST(UpdateCommand, GrammarRefusals) {
  struct Row {
    Words words;
    OptionMap options;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{"update", "now"}, {}, "use vqx update [--check] [--yes] [--json]"},
      {{"update"}, {{"name", "x"}}, "--name is not supported by update"},
      {{"update"}, {{"json", "yes"}},
       "update --json requires --check or --yes; --yes confirms the displayed plan and service interruptions"},
      {{"update"}, {{"json", "yes"}, {"check", "yes"}}, ""},
      {{"update"}, {{"json", "yes"}, {"yes", "yes"}}, ""},
  };
  for (const auto& row : rows) {
    auto claim = validateUpdatesInvocation(row.words, row.options);
    // A refused invocation is still claimed; the refusal travels in error.
    ASSERT_TRUE(claim.claimed);
    if (row.error.empty()) {
      // error is a status, so true here means there was no error.
      EXPECT_TRUE(claim.error);
    } else {
      ASSERT_FALSE(claim.error);
      EXPECT_EQ(claim.error.error().message, row.error);
    }
  }
}

}  // namespace
}  // namespace vqx::cli
