// The two Cloudflare domains the sharing code writes into names: quick
// links get a random label under the first, and a tunnel's DNS target is
// its id under the second. Kept alone so programs that speak for those
// services can include it without the rest of the sharing package.
#pragma once

#include <string_view>

namespace vqx::sharing {

inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
inline constexpr std::string_view kTunnelServiceDomain = "cfargotunnel.com";

}  // namespace vqx::sharing
