// The runtime commands of the built vqx, run as the test account against the
// kit's signed catalog at the build's download origin: installs with their
// progress, listings, defaults, project pins and the catalog listing. One
// data root is shared by every case, so each kit package is installed once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/version.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RuntimeCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir;
    fs::create_directories(project());
    // The catalog the built vqx will see, read the same way.
    auto m = catalog::defaultClient().fetch(core::Context::background(), false);
    ASSERT_TRUE(m) << "the build's download origin serves no kit catalog: " << m.error().message;
    manifest_ = new catalog::Manifest(*m);
    // Two processes install different runtimes into the new data root at
    // once; both registrations must survive.
    std::thread other([] { bun_ = run({"runtime", "install", "bun", "stable"}, "", std::chrono::minutes(5)); });
    php_ = run({"php", "install", "8.2"}, "", std::chrono::minutes(5));
    other.join();
  }
  static void TearDownTestSuite() {
    delete manifest_;
    delete home_;
  }

  static std::string root() { return home_->sub("data"); }
  static std::string project() { return home_->sub("project/app"); }
  static VqxOutcome run(const std::vector<std::string>& args, const std::string& dir = "",
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto env = baseEnvironment();
    env.push_back("VQX_HOME=" + root());
    if (!dir.empty()) env.push_back("PWD=" + dir);
    return runVqx(args, env, dir, timeout);
  }
  static catalog::Package newest(const std::string& kind) {
    auto p = catalog::select(kind, "latest", "amd64", *manifest_);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : catalog::Package{};
  }
  static json parsed(const VqxOutcome& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
  // Every progress text of an install: "\rDownload N%" at most once per ten
  // percent, rising, ending at 100, then the line break.
  static void expectProgress(const std::string& err, const std::string& firstLine) {
    ASSERT_TRUE(err.starts_with(firstLine)) << err;
    std::string rest = err.substr(firstLine.size());
    ASSERT_TRUE(rest.ends_with("\rDownload 100%\n")) << rest;
    int lastTens = 0;
    for (std::size_t at = 0; (at = rest.find("\rDownload ", at)) != std::string::npos;) {
      at += 10;
      int percent = std::stoi(rest.substr(at));
      EXPECT_GT(percent / 10, lastTens) << rest;
      lastTens = percent / 10;
    }
  }

  static inline TempDir* home_ = nullptr;
  static inline catalog::Manifest* manifest_ = nullptr;
  static inline VqxOutcome php_, bun_;
};

TEST_F(RuntimeCommands, InstallsPrintProgressAndRegister) {
  auto php = newest("php"), bun = newest("bun");
  ASSERT_EQ(php_.code, 0) << php_.err;
  expectProgress(php_.err, "Downloading php " + php.version + " for Linux amd64\n");
  EXPECT_EQ(parsed(php_), (json{{"directory", root() + "/packages/" + php.id}, {"installed", php.version}}));
  EXPECT_EQ(php_.out.find("\"directory\""), php_.out.find('"'));  // directory first
  ASSERT_EQ(bun_.code, 0) << bun_.err;
  expectProgress(bun_.err, "Downloading bun " + bun.version + " for Linux amd64\n");
  EXPECT_EQ(parsed(bun_), (json{{"directory", root() + "/packages/" + bun.id}, {"installed", bun.version}}));

  // Both concurrent installs are registered and each is its kind's default.
  auto list = run({"php", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  json state = parsed(list);
  EXPECT_EQ(state["defaults"], (json{{"bun", bun.id}, {"php", php.id}}));
  ASSERT_EQ(state["installed"].size(), 2u) << list.out;
  for (const auto& p : {php, bun}) {
    json want = {{"id", p.id}, {"kind", p.kind}, {"version", p.version}, {"compatibilityLine", p.compatibilityLine}};
    EXPECT_TRUE(std::find(state["installed"].begin(), state["installed"].end(), want) != state["installed"].end())
        << list.out;
  }
  EXPECT_EQ(run({"runtimes", "--json"}).out, list.out);

  // Installed already: no download, no progress, the same result, and the
  // registration moves to the end of the list.
  auto again = run({"php", "install", php.compatibilityLine, "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "Downloading php " + php.version + " for Linux amd64\n\n");
  EXPECT_EQ(parsed(again), parsed(php_));
  list = run({"php", "list"});
  EXPECT_EQ(parsed(list)["installed"].back()["id"], php.id);

  // Selection failures name the selector and register nothing.
  auto stable = run({"runtime", "install", "php", "stable"});
  EXPECT_EQ(stable.code, 1);
  EXPECT_EQ(stable.err, "vqx: no published Linux php package matches \"stable\" for amd64\n");
  EXPECT_EQ(run({"php", "list"}).out, list.out);
}

TEST_F(RuntimeCommands, DefaultsAndProjectPins) {
  auto php = newest("php");
  const std::string line = php.compatibilityLine;
  auto use = run({"php", "use", line});
  ASSERT_EQ(use.code, 0) << use.err;
  EXPECT_EQ(use.out, "Default PHP is " + php.version + "\n");
  auto viaRuntime = run({"runtime", "default", "php", php.id});
  ASSERT_EQ(viaRuntime.code, 0) << viaRuntime.err;
  EXPECT_EQ(viaRuntime.out, use.out);
  auto missing = run({"php", "use", "v" + line});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "vqx: php v" + line + " is not installed uniquely; install the requested runtime first\n");

  const std::string pin = project() + "/.php-version";
  auto isolate = run({"php", "isolate", line}, project());
  ASSERT_EQ(isolate.code, 0) << isolate.err;
  EXPECT_EQ(isolate.out, "PHP " + line + " selected for this project.\n");
  EXPECT_EQ(readFile(pin), line + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(pin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An unregistered selector writes nothing; a parent's pin stays untouched.
  writeFile(home_->sub("project/.php-version"), "7.4\n", 0644);
  auto refused = run({"php", "isolate", "7.4"}, project());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(readFile(pin), line + "\n");
  auto unisolate = run({"php", "unisolate"}, project());
  ASSERT_EQ(unisolate.code, 0) << unisolate.err;
  EXPECT_EQ(unisolate.out + unisolate.err, "");
  EXPECT_FALSE(fs::exists(pin));
  EXPECT_TRUE(fs::exists(home_->sub("project/.php-version")));
  auto none = run({"php", "unisolate"}, project());
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out + none.err, "");

  // A link in place of the pin is refused and left.
  fs::create_symlink(home_->sub("project/.php-version"), pin);
  auto link = run({"php", "unisolate"}, project());
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "vqx: project PHP pin is not a regular file\n");
  EXPECT_TRUE(fs::is_symlink(pin));
  fs::remove(pin);
}

TEST_F(RuntimeCommands, CatalogListsWholeAmd64PackagesInCatalogOrder) {
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.at("id"));
    return out;
  };
  std::vector<std::string> all, php, connectors;
  for (const auto& p : manifest_->packages) {
    if (p.architecture != "amd64") continue;
    all.push_back(p.id);
    if (p.kind == "php") php.push_back(p.id);
    if (p.kind == "cloudflared") connectors.push_back(p.id);
  }
  auto every = run({"catalog"});
  ASSERT_EQ(every.code, 0) << every.err;
  json listed = parsed(every);
  EXPECT_EQ(ids(listed), all);
  // Whole records: the inventory of each package is part of it.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["files"].size(), manifest_->packages[0].files.size());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"catalog", "php"}, {"php", "available"}, {"php", "available", "--json"}}) {
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ids(parsed(r)), php) << args.back();
  }
  // A kind outside the runtime commands: only its own packages.
  ASSERT_FALSE(connectors.empty());
  auto connector = run({"catalog", "cloudflared"});
  ASSERT_EQ(connector.code, 0) << connector.err;
  EXPECT_EQ(ids(parsed(connector)), connectors);
}

}  // namespace
}  // namespace vqx::testing
