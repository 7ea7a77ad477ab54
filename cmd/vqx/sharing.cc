/*
 * Checks and runs the share commands, which publish local sites through Cloudflare. The same check
 * serves the validator and the command itself, so an invocation is judged by one set of rules in
 * both places. After the check, the command opens the web account for the data root, passes the
 * action to sharing::Shares and prints the result as JSON. The first error ends the command and is
 * returned unchanged.
 */
#include "cmd/vqx/sharing.h"

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/core/text.h"
#include "internal/runtimes/site_runtime.h"
#include "internal/sharing/shares.h"
#include "internal/web/account.h"
#include "internal/web/generations.h"
#include "internal/web/site.h"

namespace vqx::cli {

namespace {

// The options each action accepts.
const std::set<std::string>& allowedOptions(const std::string& action) {
  // Built once and returned by reference. An action without a set of its own gets the plain one;
  // unknown actions are refused before this is asked.
  static const std::set<std::string> plain = {"json"};
  static const std::set<std::string> start = {"json", "yes", "zone", "subdomain", "credentials-file"};
  static const std::set<std::string> connect = {"json", "credentials-file"};
  if (action == "start") return start;
  if (action == "connect") return connect;
  return plain;
}

// Needs at least the command word in words, since a single word is taken to mean that the action
// is missing. Words are checked before stray options, so "share start" without a hostname reports
// the hostname first, whatever options follow.
Status checkSharing(const Words& words, const OptionMap& options) {
  if (words.size() == 1) return core::fail("use vqx share list|connect|zones|start|stop|info");
  const std::string& action = words[1];
  if (action == "list" || action == "zones") {
    if (words.size() != 2) return core::fail("unexpected sharing arguments");
  } else if (action == "info" || action == "stop" || action == "start") {
    if (words.size() != 3) return core::fail("specify the site's local hostname");
    auto domain = web::domain(words[2]);
    // The hostname must already be in the form web::domain returns. A spelling that would be
    // changed is refused rather than corrected.
    if (!domain || *domain != words[2]) return core::fail("use the site's exact local hostname");
    if (action == "start") {
      auto yes = options.find("yes");
      // The option must be present and say yes or true; --yes with another value does not confirm
      // publishing.
      if (yes == options.end() || (yes->second != "yes" && yes->second != "true")) {
        return core::fail("sharing publishes this site to the Internet; add --yes to confirm");
      }
      if (auto s = sharing::validateShareOptions(optionValue(options, "zone"), optionValue(options, "subdomain"),
                                             optionValue(options, "credentials-file"));
          !s) {
        return s;
      }
    }
  } else if (action == "connect") {
    if (words.size() != 2) return core::fail("use vqx share connect --credentials-file /private/token");
    std::string file = optionValue(options, "credentials-file");
    // Refuses a relative path and one that core::cleanPath would rewrite.
    if (!file.starts_with("/") || core::cleanPath(file) != file) {
      return core::fail("choose an absolute private Cloudflare token file");
    }
  } else {
    return core::fail("unknown sharing action");
  }
  // Runs for every action that passed its own checks. For example, --zone is accepted by start but
  // refused by list.
  const auto& allowed = allowedOptions(action);
  for (const auto& [name, value] : options) {
    if (!allowed.contains(name)) return core::fail("--" + name + " is not valid for this sharing command");
  }
  return core::ok();
}

}  // namespace

// Leaves other commands to other validators; a share invocation is claimed even when it is wrong,
// so its error is the one reported.
Claim validateSharingInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "share") return notClaimed();
  return claim(checkSharing(words, options));
}

Status sharingCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                      const OptionMap& options, bool json) {
  (void)json;  // every result is a record or a list, printed as JSON either way
  // Repeating the check here guarantees that words[1], and words[2] for info, stop and start,
  // exist before they are read below.
  if (auto s = checkSharing(words, options); !s) return s;
  auto account = web::newAccount(dataRoot);
  if (!account) return std::unexpected(account.error());
  const sharing::Shares links{*account};
  const std::string& action = words[1];
  if (action == "list") {
    auto shares = links.shares(context);
    if (!shares) return std::unexpected(shares.error());
    return output(sharing::toJson(*shares), true);
  }
  if (action == "zones" || action == "connect") {
    // Both actions produce zones, so connecting also prints the zones it returned.
    auto zones = action == "zones"
                     ? links.sharingZones(context)
                     : links.connectSharing(context, optionValue(options, "credentials-file"), sharing::newCFClient);
    if (!zones) return std::unexpected(zones.error());
    return output(sharing::toJson(*zones), true);
  }
  Result<sharing::ShareStatus> status;
  if (action == "info") {
    status = links.shareInfo(context, words[2]);
  } else if (action == "stop") {
    status = links.stopShare(context, words[2], sharing::newCFClient);
  } else if (action == "start") {
    // Without routing there is nothing to share: say so before a download.
    if (auto committed = web::stateFor(dataRoot); !committed && committed.error().is(ENOENT)) {
      return std::unexpected(committed.error());
    }
    // The connector is resolved before anything of the share is touched.
    auto connector = runtimes::resolveSiteRuntime(context, dataRoot, "cloudflared", "", "");
    if (!connector) return std::unexpected(connector.error());
    // Passes on the id of the connector resolved above, so a failure to resolve it has already
    // ended the command.
    status = links.startShare(context, words[2], sharing::newCFClient, connector->id, optionValue(options, "zone"),
                                 optionValue(options, "subdomain"), optionValue(options, "credentials-file"));
  } else {
    // checkSharing has already refused other actions; this branch keeps status from being used
    // without a value.
    return core::fail("unknown sharing action");
  }
  if (!status) return std::unexpected(status.error());
  return output(sharing::toJson(*status), true);
}

}  // namespace vqx::cli
