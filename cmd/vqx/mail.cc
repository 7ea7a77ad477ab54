/*
 * Checks the grammar of the mail commands and runs them against a registered Mailpit service.
 * validateMailInvocation judges words and options without loading any state. mailCommand loads the
 * workspace, resolves the service name to an id, asks for that service's environment over the
 * control protocol, builds a mailbox connection from the reply and prints what the mailbox request
 * returns. It reads the words by position, so it relies on the validator having accepted them
 * first.
 */
#include "cmd/vqx/mail.h"

#include <set>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/control/protocol.h"
#include "internal/core/text.h"
#include "internal/mailbox/client.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"

namespace vqx::cli {
namespace {

constexpr std::int64_t kMaxMailOffset = 10000000;

// An absent option gives 0, while nullopt means one was given that is not an integer from 0 to
// kMaxMailOffset inclusive, so a caller can tell the default from a bad value.
std::optional<std::int64_t> mailOffset(const OptionMap& options) {
  auto it = options.find("offset");
  if (it == options.end()) return 0;
  auto value = core::parseInt(it->second);
  if (!value || *value < 0 || *value > kMaxMailOffset) return std::nullopt;
  return value;
}

}  // namespace

Claim validateMailInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "mail") return notClaimed();
  // The count is tested first because words[2] exists only from three words on. A service name of
  // 128 bytes passes and one of 129 gets the usage text.
  if (words.size() < 3 || words[2].size() > 128 || words[2].starts_with("--"))
    return claim(core::fail("use vqx mail list SERVICE or vqx mail show|headers|raw|delete SERVICE MESSAGE_ID"));
  std::set<std::string> allowed = {"json"};
  const auto& action = words[1];
  if (action == "list") {
    if (words.size() != 3) return claim(core::fail("unexpected mail list arguments"));
    if (!mailOffset(options)) return claim(core::fail("invalid mail offset"));
    allowed.insert("offset");
  } else if (action == "show" || action == "headers" || action == "raw" || action == "delete") {
    if (words.size() != 4 || !mailbox::validID(words[3])) return claim(core::fail("select an exact mail message ID"));
    if (action == "delete") {
      auto yes = options.find("yes");
      if (yes == options.end() || yes->second != "yes")
        return claim(core::fail("confirm deletion of this message with --yes"));
      allowed.insert("yes");
    }
  } else {
    return claim(core::fail("unknown mail action"));
  }
  // By now the set holds json plus what the action added, so --offset is refused outside list and
  // --yes outside delete.
  for (const auto& [name, value] : options) {
    if (!allowed.contains(name)) return claim(core::fail("--" + name + " is not valid here"));
  }
  return claim();
}

Status mailCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                   const OptionMap& options, bool json) {
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  auto service = workspace::serviceByName(*state, words.at(2));
  if (!service) return std::unexpected(service.error());
  if (service->kind != "mailpit") return core::fail("select a registered Mailpit service");
  auto reply = control::sendContext(context, dataRoot, workspace::id(), "services.env",
                                    control::Arguments{{"service", service->id}});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok) return core::fail(reply->message);
  auto connection = mailbox::connectionFromJson(reply->data ? *reply->data : core::Json());
  if (!connection) return std::unexpected(connection.error());
  // A list has no fourth word and passes an empty message ID; the other actions have no offset and
  // pass 0.
  auto result = mailbox::request(context, words[1], words.size() > 3 ? words[3] : "", mailOffset(options).value_or(0),
                                 *connection);
  if (!result) return std::unexpected(result.error());
  return output(*result, json);
}

}  // namespace vqx::cli
