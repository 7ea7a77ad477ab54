/*
 * Installs one PHP package and then resolves its program four times against the same data root.
 * The steps build on each other: no saved settings, then line and site settings, then a settings
 * file cut down to a single brace, then a program name the package lacks. The damaged file is
 * still in place for the last call, so a missing program is an error whatever state the settings
 * are in.
 */
#include "internal/runtimes/php_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "internal/phpconfig/settings.h"
#include "internal/runtimes/registration.h"
#include "internal/runtimes/small_catalog_test.h"
#include "tests/support/tempdir.h"

namespace vqx::runtimes {
namespace {

TEST(ConfiguredPHP, TheSelectedProgramWithTheSettingsArguments) {
  vqx::testing::TempDir home;
  SmallCatalog small;
  small.add("php", "8.3.9", "8.3");
  small.publish();
  const std::string root = home.sub("data");
  // installRuntime writes its progress to the given stream but leaves closing it to the caller.
  std::FILE* quiet = std::fopen("/dev/null", "w");
  auto installed = installRuntime(core::Context::background(), small.client(), root, "php", "8.3", false, quiet);
  std::fclose(quiet);
  ASSERT_TRUE(installed) << installed.error().message;

  auto plain = configuredPHPExecutableIn(home.path(), root, "php", "", small.client());
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_TRUE(plain->settings);
  EXPECT_EQ(plain->packageDirectory, installed->directory);
  EXPECT_EQ(plain->executable, installed->directory + "/bin/php");
  EXPECT_TRUE(plain->arguments.empty());

  phpconfig::State state;
  // The memory limit belongs to the 8.3 line and the timeout to one site, so the two expected
  // options show both levels merged for that site.
  state.versions["8.3"].memory = "1G";
  state.sites[std::string(32, 'a')].timeout = 30;
  ASSERT_TRUE(phpconfig::save(root, state));
  auto site = configuredPHPExecutableIn(home.path(), root, "php", std::string(32, 'a'), small.client());
  ASSERT_TRUE(site && site->settings);
  EXPECT_EQ(site->arguments,
            (std::vector<std::string>{"-d", "memory_limit=1G", "-d", "max_execution_time=30"}));

  // A damaged settings file still names the program, with the error beside it.
  vqx::testing::writeFile(root + "/php-settings/settings.json", "{", 0600);
  auto damaged = configuredPHPExecutableIn(home.path(), root, "php", "", small.client());
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_FALSE(damaged->settings);
  EXPECT_EQ(damaged->executable, installed->directory + "/bin/php");

  auto lacking = configuredPHPExecutableIn(home.path(), root, "php-fpm", "", small.client());
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().message, "package lacks php-fpm");
}

}  // namespace
}  // namespace vqx::runtimes
