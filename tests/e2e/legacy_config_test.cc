// legacy inspect through the built vqx: only member names are reported, the
// file is never followed through a link, a FIFO never blocks, and at most the
// first MiB is read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

class LegacyInspect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(home_.sub(".config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home_.sub(".config/vqx").c_str(), 0700), 0);
  }

  std::string config() const { return home_.sub(".config/vqx/config.json"); }

  VqxOutcome inspect(std::vector<std::string> extraEnv = {}, bool json = false) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "VQX_HOME=" + home_.sub("root")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> args = {"legacy", "inspect"};
    if (json) args.push_back("--json");
    return runVqx(args, env, home_.path(), std::chrono::seconds(10));
  }

  std::string report(const std::string& fields) const {
    return "{\n  \"action\": \"read-only\",\n  \"configuration\": \"" + config() + "\",\n  \"fields\": " + fields +
           ",\n  \"message\": \"Existing Quorvex configuration and Docker database volumes remain unchanged. "
           "Automatic migration is not enabled in this preview.\"\n}\n";
  }

  TempDir home_;
};

TEST_F(LegacyInspect, ReportsSortedNamesAndNoValues) {
  writeFile(config(), R"({"zeta": {"password": "hunter2"}, "Alpha": 1, "beta": null} trailing garbage)", 0644);
  for (bool json : {false, true}) {
    auto r = inspect({}, json);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, report("[\n    \"Alpha\",\n    \"beta\",\n    \"zeta\"\n  ]"));
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  }
}

TEST_F(LegacyInspect, RefusalsNeverShowValues) {
  // A file cut off inside a value, and one whose value runs past the first MiB.
  for (std::string text : {std::string(R"({"zeta": {"password": "hunter2)"),
                           R"({"token": "hunter2)" + std::string(1 << 20, 'x') + "\"}"}) {
    writeFile(config(), text);
    auto r = inspect();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vqx: invalid JSON")) << r.err.substr(0, 200);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err.substr(0, 200);
    EXPECT_LT(r.err.size(), 300u);
  }
}

TEST_F(LegacyInspect, EmptyObjectAndNullHaveNoFields) {
  for (std::string text : {"{}", "null"}) {
    writeFile(config(), text);
    auto r = inspect();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, report("[]")) << text;
  }
}

TEST_F(LegacyInspect, IgnoresXdgConfigHome) {
  writeFile(config(), R"({"home": 1})");
  TempDir other;
  ASSERT_EQ(::mkdir(other.sub("vqx").c_str(), 0700), 0);
  writeFile(other.sub("vqx/config.json"), R"({"elsewhere": 1})");
  auto r = inspect({"XDG_CONFIG_HOME=" + other.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, report("[\n    \"home\"\n  ]"));
}

TEST_F(LegacyInspect, ReadsOnlyTheFirstMebibyte) {
  const std::size_t mib = 1 << 20;
  // A complete object inside the first MiB, then more than a MiB of anything.
  writeFile(config(), R"({"kept": true})" + std::string(mib, 'x'));
  auto r = inspect();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, report("[\n    \"kept\"\n  ]"));

  // An object that only ends after the first MiB is cut off.
  std::string padding(mib, ' ');
  writeFile(config(), "{\"late\":" + padding + "1}");
  r = inspect();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unexpected end of input"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(LegacyInspect, RefusesWhatItCannotRead) {
  auto r = inspect();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vqx: open " + config() + ": no such file or directory\n");

  writeFile(home_.sub("real.json"), R"({"linked": 1})");
  ASSERT_EQ(::symlink(home_.sub("real.json").c_str(), config().c_str()), 0);
  r = inspect();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vqx: open " + config() + ": too many levels of symbolic links\n");
  ASSERT_EQ(::unlink(config().c_str()), 0);

  writeFile(config(), "[1, 2]");
  r = inspect();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("vqx: invalid JSON")) << r.err;
  ASSERT_EQ(::unlink(config().c_str()), 0);

  // Nobody writes to the FIFO: the command must end, not wait for a writer.
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  r = inspect();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vqx::testing
