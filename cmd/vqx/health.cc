/*
 * Checks the health options of a site command and copies them onto a site. Validation settles the
 * allowed combinations first, then fills a scratch site and leaves the limits to
 * web::validateHealth. Applying parses the same text again without reporting errors, so it must
 * follow a successful validation.
 */
#include "cmd/vqx/health.h"

#include <climits>
#include <optional>

#include "internal/core/text.h"

namespace vqx::cli {

namespace {

// A decimal integer that fits an int, or nothing.
std::optional<int> decimal(const std::string& text) {
  auto v = core::parseInt(text);
  // Tested before the cast, so a number outside int yields nothing instead of a changed value.
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

Status validateHealthOptions(const OptionMap& options, bool newSite) {
  bool path = options.contains("health-path");
  bool status = options.contains("health-status");
  bool timeout = options.contains("health-timeout");
  if (!path && !status && !timeout) return {};
  if (path && options.at("health-path") == "off") {
    if (status || timeout) return core::fail("--health-path off cannot be combined with a health status or timeout");
    return {};
  }
  if (newSite && !path) return core::fail("specify --health-path when configuring a new site's health check");

  // An existing site's stored path is not known here; "/" stands for it.
  web::Site scratch;
  scratch.healthPath = path ? options.at("health-path") : "/";
  // Status comes first, so it is the one named when both values are bad.
  for (auto [name, field] : {std::pair{"health-status", &scratch.healthStatus},
                             std::pair{"health-timeout", &scratch.healthTimeout}}) {
    auto it = options.find(name);
    if (it == options.end()) continue;
    auto value = decimal(it->second);
    // Zero is refused even when given explicitly, as 0 is what "off" leaves in these fields.
    if (!value || *value <= 0) return core::fail(std::string("invalid --") + name);
    *field = *value;
  }
  return web::validateHealth(scratch);
}

// Options that are absent leave their fields as they were; "off" resets all three.
void applyHealthOptions(web::Site& site, const OptionMap& options) {
  if (auto it = options.find("health-path"); it != options.end()) {
    if (it->second == "off") {
      site.healthPath.clear();
      site.healthStatus = 0;
      site.healthTimeout = 0;
      return;
    }
    site.healthPath = it->second;
  }
  // Unparsable text would silently become 0 here.
  if (auto it = options.find("health-status"); it != options.end()) site.healthStatus = decimal(it->second).value_or(0);
  if (auto it = options.find("health-timeout"); it != options.end()) {
    site.healthTimeout = decimal(it->second).value_or(0);
  }
}

}  // namespace vqx::cli
