#include "internal/templates/builder.h"

namespace vqx::templates {

Status Builder::wordpress(const core::Context&, const std::string&, Record&, const Options&, const Database&,
                          const Admin&) const {
  return core::fail("the WordPress template is not available in this build");
}

}  // namespace vqx::templates
