/*
 * Tests the two halves of the health options separately: the messages of validation, and the
 * fields that applying changes. Validation rows are independent of each other, while the apply
 * test carries one site through successive calls, so its steps depend on their order.
 */
#include "cmd/vqx/health.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

TEST(HealthOptions, Validation) {
  // Two layers answer in these rows. A timeout of "0" or "99999999999" is stopped while the option
  // is read and gives "invalid --health-timeout", while "121" is a proper number and fails the
  // limit of 120 seconds. With both values "0", the status is reported because it is read first.
  struct Case {
    OptionMap options;
    bool newSite;
    std::string error;
  } cases[] = {
      {{}, true, ""},
      {{{"health-path", "/up"}}, true, ""},
      {{{"health-status", "204"}}, true, "specify --health-path when configuring a new site's health check"},
      {{{"health-timeout", "5"}}, true, "specify --health-path when configuring a new site's health check"},
      // An existing site is judged with the path "/" standing in for its own.
      {{{"health-status", "204"}}, false, ""},
      {{{"health-status", "+204"}}, false, ""},
      {{{"health-status", "404"}}, false, "health status must be a successful HTTP status from 200 to 299"},
      {{{"health-status", "0"}}, false, "invalid --health-status"},
      {{{"health-status", "-204"}}, false, "invalid --health-status"},
      {{{"health-status", "2O4"}}, false, "invalid --health-status"},
      {{{"health-timeout", "0"}}, false, "invalid --health-timeout"},
      {{{"health-timeout", "99999999999"}}, false, "invalid --health-timeout"},
      {{{"health-timeout", "121"}}, false, "health timeout must be between 1 and 120 seconds"},
      {{{"health-status", "0"}, {"health-timeout", "0"}}, false, "invalid --health-status"},
      {{{"health-path", "off"}}, true, ""},
      {{{"health-path", "off"}, {"health-timeout", "5"}}, false,
       "--health-path off cannot be combined with a health status or timeout"},
      {{{"health-path", "off"}, {"health-status", "200"}}, true,
       "--health-path off cannot be combined with a health status or timeout"},
      {{{"health-path", "up"}, {"health-status", "200"}}, true,
       "health path must be an absolute local path without a query, fragment or URL"},
  };
  // The label lists the options and the kind of site, since the same options can be valid for an
  // existing site and refused for a new one.
  for (const auto& c : cases) {
    auto ok = validateHealthOptions(c.options, c.newSite);
    std::string shown;
    for (const auto& [k, v] : c.options) shown += k + "=" + v + " ";
    EXPECT_EQ(ok ? "" : ok.error().message, c.error) << shown << (c.newSite ? "(new)" : "(existing)");
  }
}

TEST(HealthOptions, Apply) {
  // Non-zero start values make an untouched field distinguishable from a reset one.
  web::Site site{.healthPath = "/old", .healthStatus = 201, .healthTimeout = 30};
  applyHealthOptions(site, {{"health-status", "204"}});
  EXPECT_EQ(site.healthPath, "/old");
  EXPECT_EQ(site.healthStatus, 204);
  EXPECT_EQ(site.healthTimeout, 30);

  // The status is not given here, so the 204 from the previous call must survive.
  applyHealthOptions(site, {{"health-path", "/ready"}, {"health-timeout", "7"}});
  EXPECT_EQ(site.healthPath, "/ready");
  EXPECT_EQ(site.healthStatus, 204);
  EXPECT_EQ(site.healthTimeout, 7);

  // Turning the check off also clears the status and timeout, although neither option is given.
  applyHealthOptions(site, {{"health-path", "off"}});
  EXPECT_EQ(site.healthPath, "");
  EXPECT_EQ(site.healthStatus, 0);
  EXPECT_EQ(site.healthTimeout, 0);

  // An option that has nothing to do with health must not bring the path back.
  applyHealthOptions(site, {{"json", "yes"}});
  EXPECT_EQ(site.healthPath, "");
}

}  // namespace
}  // namespace vqx::cli
