// The root side of local DNS: the two owned system units, installing and
// removing them, and the split-DNS route through systemd-resolved on the
// vqxdns link that sends only .test queries to the responder.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::localdns {

inline constexpr std::string_view kLinkName = "vqxdns";
inline constexpr std::string_view kLinkAlias = "VQX local DNS v1: only .test";

std::string responderUnitText(const std::string& helper);
std::string routeUnitText(const std::string& helper);

// Whether vqxdns exists and is ours; an error when it exists but is not.
Result<bool> ownedLink(const core::Context& context);
// An error when a route other than ours handles .test.
Status foreignDomains(std::string_view resolvectlDomains);
// An error when 127.0.0.2:53 is taken on TCP or UDP.
Status ensurePortAvailable();
Status removeCreatedLink(const core::Context& context, int index);
Status routeStart(const core::Context& context);
Status routeStop(const core::Context& context);

// Writes, starts and checks both units for this helper, a fresh install or an
// upgrade of ours; undoes its changes on failure. readiness bounds the wait
// for .test names to resolve.
Status install(const core::Context& context, const std::string& helper, const std::string& sha256,
               std::chrono::milliseconds readiness = std::chrono::seconds(10));
// Disables and deletes the units and the record of this helper.
Status remove(const core::Context& context, const std::string& helper);

}  // namespace vqx::localdns
