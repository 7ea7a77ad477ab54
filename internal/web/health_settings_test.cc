/*
 * Pins the texts that health settings and results produce. One table feeds validateHealth a path,
 * status and timeout and compares the error message, with an empty one for acceptance; the other
 * compares the compact JSON of a HealthResult as a string, so key order and time format count too.
 */
#include "internal/web/site.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/web/health.h"

namespace vqx::web {
namespace {

// The raw path is judged before the decoded one, which decides the message: a raw tab is refused
// as not local, while %09 passes the first check, decodes to a tab and is refused as an invalid
// character. The longest path allowed is 2048 bytes, the slash included.
TEST(ValidateHealth, JudgesPathStatusAndTimeout) {
  const std::string notLocal = "health path must be an absolute local path without a query, fragment or URL";
  const std::string badChar = "health path contains an invalid character";
  struct Case {
    std::string path;
    int status, timeout;
    std::string error;
  } cases[] = {
      {"", 0, 0, ""},
      {"", 204, 0, "health status and timeout require a health path"},
      {"", 0, 5, "health status and timeout require a health path"},
      {"/", 0, 0, ""},
      {"/healthz", 204, 10, ""},
      {"/a%20b/c", 0, 0, ""},
      {"/" + std::string(2047, 'a'), 0, 0, ""},
      {"/" + std::string(2048, 'a'), 0, 0, notLocal},
      {"healthz", 0, 0, notLocal},
      {"//host/path", 0, 0, notLocal},
      {"http://host/path", 0, 0, notLocal},
      {"/up?", 0, 0, notLocal},
      {"/up?full=1", 0, 0, notLocal},
      {"/up#top", 0, 0, notLocal},
      {"/a\\b", 0, 0, notLocal},
      {std::string("/a\0b", 4), 0, 0, notLocal},
      {"/a\rb", 0, 0, notLocal},
      {"/a\nb", 0, 0, notLocal},
      {"/a\tb", 0, 0, notLocal},
      {"/a%zz", 0, 0, notLocal},
      {"/a%2", 0, 0, notLocal},
      {"/a%09b", 0, 0, badChar},
      {"/a%5Cb", 0, 0, badChar},
      {"/a%7F", 0, 0, badChar},
      {"/caf\xc3\xa9", 0, 0, ""},
      {"/", 199, 0, "health status must be a successful HTTP status from 200 to 299"},
      {"/", 200, 0, ""},
      {"/", 299, 0, ""},
      {"/", 300, 0, "health status must be a successful HTTP status from 200 to 299"},
      {"/", 0, 1, ""},
      {"/", 0, 120, ""},
      {"/", 0, 121, "health timeout must be between 1 and 120 seconds"},
      {"/", 0, -1, "health timeout must be between 1 and 120 seconds"},
  };
  for (const auto& c : cases) {
    // The fields not named keep their defaults; validateHealth reads just these three.
    auto ok = validateHealth(Site{.healthPath = c.path, .healthStatus = c.status, .healthTimeout = c.timeout});
    EXPECT_EQ(ok ? "" : ok.error().message, c.error) << c.path << " " << c.status << " " << c.timeout;
  }
}

TEST(HealthResultJson, LeavesOutStatusesThatAreZero) {
  // These seconds are 2026-12-01T00:00:00Z. The extra 500 ms show that the fraction is written as
  // ".5", without trailing zeros.
  const auto checked = std::chrono::system_clock::time_point(std::chrono::seconds(1796083200)) +
                       std::chrono::milliseconds(500);
  struct Case {
    std::string name;
    HealthResult result;
    std::string want;
  } cases[] = {
      {"not configured", {.domain = "app.test", .checkedAt = checked},
       R"({"domain":"app.test","configured":false,"healthy":false,"checkedAt":"2026-12-01T00:00:00.5Z"})"},
      {"no answer", {.domain = "app.test", .configured = true, .expectedStatus = 204, .checkedAt = checked},
       R"({"domain":"app.test","configured":true,"healthy":false,"expectedStatus":204,)"
       R"("checkedAt":"2026-12-01T00:00:00.5Z"})"},
      {"healthy",
       {.domain = "app.test", .configured = true, .healthy = true, .expectedStatus = 200, .receivedStatus = 200,
        .checkedAt = checked},
       R"({"domain":"app.test","configured":true,"healthy":true,"expectedStatus":200,"receivedStatus":200,)"
       R"("checkedAt":"2026-12-01T00:00:00.5Z"})"},
  };
  // In "no answer" the expected 204 is kept and the received 0 left out, while false booleans are
  // still written.
  for (const auto& c : cases) EXPECT_EQ(core::dumpCompact(toJson(c.result)), c.want) << c.name;
}

}  // namespace
}  // namespace vqx::web
