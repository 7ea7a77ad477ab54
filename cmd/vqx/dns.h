// dns enable, disable and status: local .test name resolution.
#pragma once

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Claims every invocation whose command word is dns.
Claim validateDNSInvocation(const Words& words, const OptionMap& options);

// Runs the action, then prints the local DNS status.
Status dnsCommand(const core::Context& context, const Words& words, const OptionMap& options, bool json);

}  // namespace vqx::cli
