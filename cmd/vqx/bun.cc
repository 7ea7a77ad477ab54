/*
 * Checks the `bun` management words and carries them out, and separately replaces the process with
 * Bun for everything else. validateBunInvocation judges version, word count and options against a
 * table of forms. bunCommand relies on those counts and passes each action to a runtime helper,
 * with one catalog client for those that need it. execBun is a path of its own that takes Bun's
 * arguments without any of these checks.
 */
#include "cmd/vqx/bun.h"

#include <map>
#include <set>

#include "cmd/vqx/catalog.h"
#include "cmd/vqx/commands.h"
#include "cmd/vqx/output.h"
#include "cmd/vqx/php.h"
#include "internal/catalog/client.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/runtimes/runtimes.h"
#include "internal/runtimes/selection.h"

namespace vqx::cli {

Status bunCommand(const core::Context&, const CommandInput& input) {
  const auto& action = input.word(1);
  const auto& root = input.dataRoot;
  auto found = catalogClient(input);
  if (!found) return std::unexpected(found.error());
  const auto& client = **found;
  if (action == "setup") {
    // A bare `bun setup` means latest, and `stable` is folded into it, so both install by the same
    // selector.
    std::string selector = input.words.size() > 2 ? runtimes::withoutV(input.word(2)) : "latest";
    if (selector == "stable") selector = "latest";
    return installRuntimeCommand(input, "bun", selector);
  }
  if (action == "available") return listCatalog(core::Context::background(), client, "bun", input.preview, input.json);
  if (action == "list") return listKind(input, "bun");
  if (action == "use") return printDefault(runtimes::setBunDefault(root, runtimes::withoutV(input.word(2)), client));
  if (action == "isolate" || action == "unisolate") return pinCommand(input, "bun");
  if (action == "which") return printPath(runtimes::bunExecutableWithClient(root, "", client));
  return core::fail("unknown bun management command");
}

// The word tells Bun from its package executor. The run is worked out inside the callback because
// it needs the directory that replaceProcess supplies.
Status execBun(const std::string& dataRoot, const std::string& word, const Words& arguments) {
  return replaceProcess([&](const std::string& directory) {
    return runtimes::bunRunIn(directory, dataRoot, word, arguments, core::processEnvironment(),
                              catalog::defaultClient());
  });
}

Claim validateBunInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "bun") return notClaimed();
  if (words.size() < 2) return claim(core::fail("missing Bun management command"));
  struct Form {
    std::size_t minWords, maxWords;
    std::set<std::string> options;
  };
  // Counts include `bun` and the action: `bun use 1.2.3` is 3 words and fits, `bun use` is 2 and
  // fails. An action added here must also join the bun family's managementWords, or toolFor hands
  // it to Bun itself.
  static const std::map<std::string, Form> forms = {
      {"setup", {2, 3, {"json", "preview"}}}, {"available", {2, 2, {"json", "preview"}}},
      {"list", {2, 2, {"json"}}},             {"use", {3, 3, {}}},
      {"isolate", {3, 3, {}}},                {"unisolate", {2, 2, {}}},
      {"which", {2, 2, {}}},
  };
  auto form = forms.find(words[1]);
  if (form == forms.end()) return claim(core::fail("unknown bun management command"));
  if (words[1] == "setup") {
    bool explicitVersion = words.size() > 2 && words[2] != "stable";
    if (explicitVersion && !core::matchesVersionSelector(runtimes::withoutV(words[2]))) {
      return claim(core::fail("use vqx bun setup [stable|VERSION]"));
    }
    // A missing version and `stable` both count as not explicit, so `bun setup stable --preview`
    // is refused.
    if (options.contains("preview") && !explicitVersion) {
      return claim(core::fail("Bun preview installation requires an explicit version"));
    }
  }
  if (words.size() < form->second.minWords || words.size() > form->second.maxWords) {
    return claim(core::fail("unexpected Bun management arguments"));
  }
  for (const auto& [name, value] : options) {
    if (!form->second.options.contains(name)) return claim(core::fail("--" + name + " is not supported by this Bun command"));
  }
  return claim();
}

}  // namespace vqx::cli
