#include "internal/phpconfig/update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/phpconfig/package_fixture.h"
#include "internal/workspace/workspace.h"
#include "tests/support/context.h"
#include "tests/support/tempdir.h"

namespace vqx::phpconfig {
namespace {

const std::string kOther = std::string(32, 'b');
const std::string kNode = std::string(32, 'c');
const std::string kLast = std::string(32, 'd');
const std::string kOlder = std::string(32, 'e');

// A manifest whose PHP version is the package's, whatever it is.
std::string anyVersionManifest(const std::string& entries) {
  return R"({"phpAPI":"20220829","extensions":[)" + entries + "]}";
}

// A data root, packages of two PHP lines, and the web side of a routed
// configuration whose sites the test chooses; re-preparation is recorded.
class SettingsUpdate : public ::testing::Test {
 protected:
  SettingsUpdate()
      : php82_(manifestWith(xdebugEntry() + "," + spxEntry(false))),
        php83_(anyVersionManifest(xdebugEntry())),
        noXdebug_(anyVersionManifest(spxEntry(false))) {
    php83_.record.id = "php-8.3.4-linux-amd64";
    php83_.record.version = "8.3.4";
    php83_.record.compatibilityLine = "8.3";
    noXdebug_.record.id = "php-8.2.1-linux-amd64";
    noXdebug_.record.version = "8.2.1";
    web_.sites = [this]() -> Result<std::vector<SiteRef>> { return sites_; };
    web_.load = [this](const std::string&, const std::string& id) -> Result<catalog::InstalledPackage> {
      for (const Package* p : {&php82_, &php83_, &noXdebug_}) {
        if (p->record.id == id) return catalog::InstalledPackage{p->record, p->dir()};
      }
      return core::fail("package " + id + " is not installed");
    };
    web_.reprepare = [this](const core::Context&, const Change&, const Options& entry,
                            const std::vector<std::string>& affected, const Preparation& prepare) -> Status {
      reprepared_.push_back(affected);
      entries_.push_back(entry);
      // The settings lock is held across the apply.
      locked_ = !workspace::withLock(testing::background(), root_.path() + "/php-settings", [] { return Status{}; },
                                     std::chrono::milliseconds(50));
      Undo undo;
      if (auto prepared = prepare(undo); !prepared) return prepared;
      seenByStage_ = testing::readFile(settingsFile());
      if (!applyFails_) return {};
      auto undone = undo();
      Error failed{"site health check failed"};
      return std::unexpected(undone ? failed : core::join(failed, undone.error()));
    };
  }

  Change extension(const std::string& name, bool enable, Scope scope = Scope::line) const {
    return Change{.scope = scope, .package = php82_.record, .packageDir = php82_.dir(), .extension = name,
                  .enable = enable};
  }
  Change settings(Scope scope) const {
    return Change{.settings = true, .scope = scope, .package = php82_.record, .packageDir = php82_.dir()};
  }
  std::string settingsFile() const { return root_.path() + "/php-settings/settings.json"; }
  // Saves a memory limit in the defaults; the settings file as saved, empty
  // when the save failed.
  std::string savedDefaults() {
    Change first = settings(Scope::defaults);
    first.memory = "256M";
    auto saved = update(testing::background(), root_.path(), first, web_);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? testing::readFile(settingsFile()) : "";
  }
  State saved() const {
    auto s = read(root_.path());
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(State{});
  }

  testing::TempDir root_;
  Package php82_, php83_, noXdebug_;
  std::vector<SiteRef> sites_;
  WebSide web_;
  std::vector<std::vector<std::string>> reprepared_;
  std::vector<Options> entries_;
  bool locked_ = false;
  bool applyFails_ = false;
  std::string seenByStage_;
};

TEST_F(SettingsUpdate, WithoutSitesSavesTheScopeEntryOnly) {
  ASSERT_TRUE(update(testing::background(), root_.path(), extension("xdebug", true), web_));
  Change limits = settings(Scope::defaults);
  limits.memory = "1G";
  limits.timeout = 0;
  ASSERT_TRUE(update(testing::background(), root_.path(), limits, web_));
  // Values not given stay; a false switch stays and overrides.
  Change upload = settings(Scope::defaults);
  upload.upload = "64M";
  ASSERT_TRUE(update(testing::background(), root_.path(), upload, web_));
  Change off = extension("xdebug", false, Scope::site);
  off.siteID = kSite;
  ASSERT_TRUE(update(testing::background(), root_.path(), off, web_));

  State want;
  want.defaults = {.memory = "1G", .upload = "64M", .timeout = 0};
  want.versions["8.2"] = {.extensions = {{"xdebug", true}}};
  want.sites[kSite] = {.extensions = {{"xdebug", false}}};
  EXPECT_EQ(saved(), want);
  EXPECT_TRUE(reprepared_.empty());
}

TEST_F(SettingsUpdate, RefusedChangesWriteNothing) {
  const std::string before = savedDefaults();
  ASSERT_FALSE(before.empty());

  struct Case {
    std::string name;
    Change change;
    std::vector<SiteRef> sites;
    std::string error;
  };
  Change bigUpload = settings(Scope::line);
  bigUpload.upload = "-1";
  std::vector<Case> cases = {
      {"module the package marks unavailable", extension("spx", true), {},
       "spx is unavailable for PHP 8.2.36: Debian does not package SPX"},
      {"an affected site's own package lacks the module", extension("xdebug", true),
       {{kSite, "php", "8.2", php82_.record.id}, {kOther, "php", "8.2", noXdebug_.record.id}},
       "xdebug is unavailable for PHP 8.2.1: this PHP package does not include it"},
      {"an affected site's package is gone", extension("xdebug", true), {{kSite, "php", "8.2", "php-gone"}},
       "package php-gone is not installed"},
      {"limit against the settings rules", bigUpload, {}, "upload must be a size such as 128M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sites_ = c.sites;
    auto result = update(testing::background(), root_.path(), c.change, web_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(testing::readFile(settingsFile()), before);
  }
  sites_.clear();
  web_.sites = []() -> Result<std::vector<SiteRef>> { return core::fail("web state is damaged"); };
  auto unreadable = update(testing::background(), root_.path(), extension("xdebug", true), web_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "web state is damaged");
  EXPECT_EQ(testing::readFile(settingsFile()), before);
  EXPECT_TRUE(reprepared_.empty());
}

TEST_F(SettingsUpdate, ReachesExactlyTheAffectedSites) {
  sites_ = {{kSite, "php", "8.2", php82_.record.id},
            {kOther, "php", "8.3", php83_.record.id},
            {kNode, "node", "8.2", "node-22"},
            {kLast, "php", "8.2", php82_.record.id}};
  // A line's extension switch: the PHP sites of that line, in state order.
  ASSERT_TRUE(update(testing::background(), root_.path(), extension("xdebug", true), web_));
  // A site's settings: that site only, with its entry for the limits.
  Change site = settings(Scope::site);
  site.siteID = kLast;
  site.memory = "1G";
  ASSERT_TRUE(update(testing::background(), root_.path(), site, web_));
  // Limits of the defaults or of a line reach no site.
  for (Scope scope : {Scope::defaults, Scope::line}) {
    Change limits = settings(scope);
    limits.memory = "512M";
    ASSERT_TRUE(update(testing::background(), root_.path(), limits, web_));
  }
  ASSERT_EQ(reprepared_.size(), 2u);
  EXPECT_EQ(reprepared_[0], (std::vector<std::string>{kSite, kLast}));
  EXPECT_EQ(reprepared_[1], (std::vector<std::string>{kLast}));
  EXPECT_EQ(entries_[1].memory, "1G");
  EXPECT_TRUE(locked_);
  // The preparation saved the new settings before the workers were staged.
  EXPECT_NE(seenByStage_.find("\"1G\""), std::string::npos) << seenByStage_;
  State got = saved();
  EXPECT_EQ(got.defaults.memory, "512M");
  EXPECT_EQ(got.versions["8.2"], (Options{.memory = "512M", .extensions = {{"xdebug", true}}}));
  EXPECT_EQ(got.sites[kLast].memory, "1G");
}

TEST_F(SettingsUpdate, AnApplyThatDoesNotCommitRestoresThePreviousSettings) {
  const std::string before = savedDefaults();
  ASSERT_FALSE(before.empty());

  sites_ = {{kSite, "php", "8.2", php82_.record.id}};
  applyFails_ = true;
  auto failed = update(testing::background(), root_.path(), extension("xdebug", true), web_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "site health check failed");
  EXPECT_NE(seenByStage_, before);
  EXPECT_EQ(testing::readFile(settingsFile()), before);
}

// Ctrl-C, SIGTERM or a closed terminal cancel the command's context. The
// apply runs under it, so one cancelled while it waits for a new worker or
// its health gate stops its candidates and restores the previous settings,
// instead of the process ending with the new settings saved and no site
// running them; a change cancelled before it took the settings lock reads
// and writes nothing.
TEST_F(SettingsUpdate, TheCallersCancellationReachesTheApply) {
  const std::string before = savedDefaults();
  ASSERT_FALSE(before.empty());
  sites_ = {{kSite, "php", "8.2", php82_.record.id}};

  auto command = core::Context::withCancel(testing::background());
  int applies = 0;
  web_.reprepare = [&](const core::Context& ctx, const Change&, const Options&, const std::vector<std::string>&,
                       const Preparation& prepare) -> Status {
    ++applies;
    Undo undo;
    if (auto prepared = prepare(undo); !prepared) return prepared;
    command.cancel();  // the signal arrives while the apply waits
    if (!ctx.done()) return core::fail("the apply was not cancelled");
    if (auto undone = undo(); !undone) return undone;
    return std::unexpected(ctx.err());
  };
  for (int attempt : {1, 2}) {
    auto result = update(command.context, root_.path(), extension("xdebug", true), web_);
    ASSERT_FALSE(result) << attempt;
    EXPECT_EQ(result.error().message, "context canceled") << attempt;
    EXPECT_EQ(testing::readFile(settingsFile()), before) << attempt;
    EXPECT_EQ(applies, 1) << attempt;
  }
}

}  // namespace
}  // namespace vqx::phpconfig
