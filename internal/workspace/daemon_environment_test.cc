/*
 * Runs whole environments through the filter and compares the complete result, so a wrong order or
 * an extra entry fails as surely as a missing one. The data root is the same in all rows.
 */
#include "internal/workspace/daemon_environment.h"

#include <gtest/gtest.h>

namespace vqx::workspace {
namespace {

using Entries = std::vector<std::string>;

TEST(DaemonEnvironment, TakesOverOnlyTheAccountAndLocaleVariables) {
  struct Case {
    const char* name;
    Entries in;
    Entries want;
  };
  // The expected lists are sorted by name, as the result is. In the NUL row the explicit length 6
  // keeps the bytes "TZ=U", NUL and "T"; without it the string would end at "U" and the entry
  // would be accepted. The bare "TZ" has no '=' and is skipped too.
  const std::vector<Case> cases = {
      {"empty caller", {}, {"LANG=C.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin", "VQX_HOME=/home/a/data"}},
      {"fixed PATH and VQX_HOME, caller's LANG, no editor",
       {"PATH=/opt/bin", "LANG=de_DE.UTF-8", "EDITOR=vi", "VQX_HOME=/elsewhere", "HOME=/home/a", "USER=a",
        "LOGNAME=a", "LC_ALL=C", "LC_CTYPE=C", "TZ=UTC", "XDG_RUNTIME_DIR=/run/user/1000", "XDG_CONFIG_HOME=/x"},
       {"HOME=/home/a", "LANG=de_DE.UTF-8", "LC_ALL=C", "LC_CTYPE=C", "LOGNAME=a",
        "PATH=/usr/local/bin:/usr/bin:/bin", "TZ=UTC", "USER=a", "VQX_HOME=/home/a/data",
        "XDG_RUNTIME_DIR=/run/user/1000"}},
      {"an empty LANG replaces the default; the last entry wins; no '=' is skipped",
       {"LANG=", "HOME=/first", "HOME=/second", "USER"},
       {"HOME=/second", "LANG=", "PATH=/usr/local/bin:/usr/bin:/bin", "VQX_HOME=/home/a/data"}},
      {"a value with NUL is not passed on",
       {std::string("TZ=U\0TC", 6), "TZ"},
       {"LANG=C.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin", "VQX_HOME=/home/a/data"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemonEnvironment(c.in, "/home/a/data"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vqx::workspace
