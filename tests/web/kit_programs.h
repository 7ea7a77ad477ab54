// The catalog kit's Caddy and PHP packages, installed once per test program
// into a data root of the running account from the stand-in download server.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/process.h"
#include "internal/web/caddyfile.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace vqx::web {

inline std::string buildDir() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return b ? b : "";
}
inline std::string sourceDir() {
  const char* s = std::getenv("VQX_SOURCE_DIR");
  return s ? s : "";
}

// A 32-hex identifier (site, worker, revision) made from a number.
inline std::string hex(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

// Installs the kit's caddy and php packages once for every test.
class KitPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string kit = buildDir() + "/catalog-kit";
    if (!std::filesystem::exists(kit + "/linux/v1/catalog-stable.json")) {
      GTEST_SKIP() << "the catalog kit packages are not built (fixture catalog_packages)";
    }
    home_ = new testing::TempDir();
    testing::DownloadServer server(testing::DownloadServer::Options{.root = kit});
    catalog::Client client = catalog::defaultClient();
    client.baseURL = server.origin();
    auto manifest = client.fetch(core::Context::background(), false);
    ASSERT_TRUE(manifest) << manifest.error().message;
    for (auto [kind, slot] : {std::pair{"caddy", &caddy_}, std::pair{"php", &php_}}) {
      auto package = catalog::select(kind, "latest", "amd64", *manifest);
      ASSERT_TRUE(package) << package.error().message;
      auto dir = catalog::install(client, core::Context::background(), root(), *package);
      ASSERT_TRUE(dir) << dir.error().message;
      auto loaded = catalog::loadInstalled(client, root(), package->id);
      ASSERT_TRUE(loaded) << loaded.error().message;
      *slot = new catalog::InstalledPackage(*loaded);
    }
  }
  static void TearDownTestSuite() {
    delete caddy_;
    delete php_;
    delete home_;
  }
  void SetUp() override {
    if (!caddy_ || !php_) GTEST_SKIP() << "kit packages are not installed";
  }

  static std::string root() { return home_->sub("data"); }
  static std::string program(const catalog::InstalledPackage& p, const std::string& role) {
    return p.dir + "/" + p.package.executables.at(role);
  }
  // Private configuration and data directories, so the router never reads
  // or writes the account's own.
  static std::vector<std::string> environment() {
    return {"HOME=" + home_->path(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home_->sub("config"),
            "XDG_DATA_HOME=" + home_->sub("xdg-data"), "LANG=C.UTF-8"};
  }
  static core::RunResult runProgram(std::vector<std::string> argv) {
    core::SpawnOptions o{.argv = std::move(argv), .env = environment(), .dir = home_->path()};
    auto r = core::run(o, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : core::RunResult{};
  }

  // Renders, adapts and corrects the state as a generation would.
  static std::string adaptedJSON(const State& state, const std::string& name) {
    auto caddyfile = render(root(), state);
    EXPECT_TRUE(caddyfile) << caddyfile.error().message;
    std::string file = home_->sub(name + ".Caddyfile");
    testing::writeFile(file, caddyfile.value_or(""));
    auto adapted = runProgram({program(*caddy_, "caddy"), "adapt", "--adapter", "caddyfile", "--config", file});
    EXPECT_EQ(adapted.status.code, 0) << adapted.err;
    auto json = adjustJSON(adapted.out, state);
    EXPECT_TRUE(json) << json.error().message;
    return json.value_or("");
  }

  static inline testing::TempDir* home_ = nullptr;
  static inline catalog::InstalledPackage* caddy_ = nullptr;
  static inline catalog::InstalledPackage* php_ = nullptr;
};


}  // namespace vqx::web
