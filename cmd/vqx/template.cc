#include "cmd/vqx/template.h"

#include "internal/web/site.h"

namespace vqx::cli {

Status validateSiteCreate(const Words& words, const OptionMap&) {
  if (words.size() != 4 || words[0] != "site" || words[1] != "create") {
    return core::fail("use vqx site create DOMAIN /absolute/root --template NAME");
  }
  if (auto domain = web::Domain(words[2]); !domain) return std::unexpected(domain.error());
  if (!words[3].starts_with("/")) return core::fail("site root must be an absolute path");
  return core::ok();
}

Status createSite(const core::Context&, const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("site templates are not available in this build");
}

}  // namespace vqx::cli
