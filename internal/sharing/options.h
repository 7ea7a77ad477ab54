// The options of a share start, checked before anything is asked of
// Cloudflare: by the share command and by the tools that build share
// command lines.
#pragma once

#include <string_view>

#include "internal/core/error.h"

namespace vqx::sharing {

// Zone and subdomain come together, as a complete zone and one label; a
// credentials file is a clean absolute path and only for a named share.
Status validateShareOptions(std::string_view zone, std::string_view subdomain, std::string_view credentialsFile);

}  // namespace vqx::sharing
