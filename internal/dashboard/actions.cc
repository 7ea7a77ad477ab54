/*
 * Turns the requests of the dashboard into command lines, as lists of separate words, and refuses
 * those that do not fit a fixed form. An action goes through firstStep, which picks the branch of
 * its scope, checks the fields that branch uses and builds the leading words. arguments() then
 * refuses options that belong to other scopes, checks the confirmation where the step asks for it,
 * and adds the closing flags. Reads take a separate path through readMessageArguments, and
 * validPort stands alone. Nothing is run here, and the only lasting data is a constant table of
 * simple reads.
 */
#include "internal/dashboard/actions.h"

#include "internal/core/text.h"
#include "internal/mailbox/client.h"
#include "internal/sharing/options.h"
#include "internal/web/site.h"

namespace vqx::dashboard {
namespace {

// Reads a run of digits at i and leaves i behind it. The run must hold at least min digits and
// must not go on past max: for "123" with a max of 2 it takes "12", sees the 3 and returns false.
// i has moved even when the result is false, so callers give up at once.
bool digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < max) ++i, ++n;
  return n >= min && !(i < s.size() && s[i] >= '0' && s[i] <= '9');
}

// latest, or ^[0-9]{1,2}(\.[0-9]{1,3}){0,2}((alpha|beta|RC)[0-9]{1,2})?$
bool runtimeVersion(std::string_view s) {
  if (s == "latest") return true;
  std::size_t i = 0;
  if (!digits(s, i, 1, 2)) return false;
  for (int part = 0; part < 2 && i < s.size() && s[i] == '.'; ++part) {
    ++i;
    if (!digits(s, i, 1, 3)) return false;
  }
  if (i == s.size()) return true;
  for (std::string_view suffix : {"alpha", "beta", "RC"}) {
    // For "8.5.0RC2" i is 5 here and 7 after the suffix; digits() reads the 2 and i reaches 8, the
    // end. Anything left over is a refusal.
    if (s.substr(i).starts_with(suffix)) {
      i += suffix.size();
      return digits(s, i, 1, 2) && i == s.size();
    }
  }
  return false;
}

// A domain exactly as the web part would store it.
bool siteDomain(std::string_view name) {
  // A name that normalising would change is refused, not corrected, so the site that was confirmed
  // and the one in the command are spelled alike: "Shop.test" fails where "shop.test" passes.
  auto normal = web::domain(name);
  return normal && *normal == name;
}

bool runtimeKind(std::string_view kind) { return kind == "php" || kind == "node" || kind == "bun"; }

// Canonical decimal from 0 to 10,000,000: no sign, no leading zeros.
bool mailOffset(std::string_view s) {
  // Eight characters are as many as 10000000 has. The cap also keeps the number far inside the
  // range of std::stoll, which throws on overflow.
  if (s.empty() || s.size() > 8 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoll(std::string(s)) <= 10000000;
}

// What firstStep hands to arguments(): the words so far, without --json, and whether confirm must
// still be compared with the name.
struct Step1 {
  std::vector<std::string> words;
  bool confirmName = false;
};

// Each branch checks the fields it uses, and some also check their own confirmation. Options
// foreign to the scope, such as a backup on a website action, may pass here and are caught in
// arguments(), so the result is not ready to run by itself.
Result<Step1> firstStep(const Action& a) {
  // Every scope except runtime requires this, so a stray kind, version or preview is refused, not
  // ignored.
  const bool noRuntime = a.kind.empty() && a.version.empty() && !a.preview;
  if (a.scope == "mail") {
    if (!core::isValidName(a.name) || a.actionWord != "delete" || !mailbox::validID(a.message) || !noRuntime)
      return core::fail("select one exact mail message");
    // The confirmation is the message id and not the mailbox name, so it is checked here and
    // confirmName stays false.
    if (a.confirm != a.message) return core::fail("confirm this exact message before deletion");
    return Step1{{"mail", "delete", a.name, a.message, "--yes"}};
  }
  if (a.scope == "site") {
    if (!siteDomain(a.name) || !noRuntime) return core::fail("invalid website action");
    if (a.actionWord == "start" || a.actionWord == "health") return Step1{{"site", a.actionWord, a.name}};
    if (a.actionWord == "stop" || a.actionWord == "restart") return Step1{{"site", a.actionWord, a.name}, true};
    return core::fail("unsupported website action");
  }
  if (a.scope == "share") {
    if (!siteDomain(a.name) || !noRuntime || a.confirm != a.name)
      return core::fail("confirm the exact website before sharing or stopping its public link");
    if (auto ok = sharing::validateShareOptions(a.zone, a.subdomain, ""); !ok) return std::unexpected(ok.error());
    if (a.actionWord == "stop") {
      if (!a.zone.empty()) return core::fail("unexpected sharing options");
      return Step1{{"share", "stop", a.name}};
    }
    if (a.actionWord == "start") {
      std::vector<std::string> words = {"share", "start", a.name, "--yes"};
      // The two options are added only with a zone, and as a pair; --json follows them later in
      // arguments().
      if (!a.zone.empty()) words.insert(words.end(), {"--zone", a.zone, "--subdomain", a.subdomain});
      return Step1{std::move(words)};
    }
    return core::fail("unsupported sharing action");
  }
  if (a.scope == "capture") {
    if (!noRuntime) return core::fail("invalid diagnostics action");
    if (a.actionWord == "site") {
      // enabled is read only after it is known to be present. An absent value must be refused and
      // not taken as "off".
      if (!siteDomain(a.name) || !a.enabled || a.confirm != a.name) return core::fail("confirm the selected PHP site");
      return Step1{{"capture", "site", a.name, *a.enabled ? "on" : "off"}};
    }
    // The remaining actions have no target of their own, so the name must be this fixed word. It
    // also gives disable and clear something for confirm to match.
    if (a.name != "diagnostics") return core::fail("select diagnostics explicitly");
    if (a.actionWord == "enable") return Step1{{"capture", "enable"}};
    if (a.actionWord == "disable") return Step1{{"capture", "disable"}, true};
    if (a.actionWord == "clear") return Step1{{"capture", "clear", "--yes"}, true};
    return core::fail("unsupported diagnostics action");
  }
  if (a.scope == "runtime") {
    if (!a.name.empty() || !runtimeKind(a.kind) || !runtimeVersion(a.version) || (a.preview && a.kind != "php"))
      return core::fail("invalid runtime selection");
    if (a.actionWord != "install" && a.actionWord != "use") return core::fail("unsupported runtime action");
    std::string action = a.actionWord, version = a.version;
    // Bun uses other words: install with latest becomes "bun setup stable". The later test of
    // preview looks at a.actionWord, which this does not change.
    if (a.kind == "bun" && action == "install") action = "setup";
    if (a.kind == "bun" && version == "latest") version = "stable";
    std::vector<std::string> words = {a.kind, action, version};
    if (a.preview) {
      if (a.actionWord != "install") return core::fail("preview applies only to installing PHP");
      words.push_back("--preview");
    }
    return Step1{std::move(words)};
  }
  if (a.scope == "service") {
    if (!core::isValidName(a.name) || !noRuntime) return core::fail("invalid service action");
    const auto& act = a.actionWord;
    if (act == "start") return Step1{{"service", "start", a.name}};
    // The second member makes arguments() demand that confirm repeat the service name; start and
    // autostart go through without it.
    if (act == "stop" || act == "restart" || act == "backup" || act == "update" || act == "rollback")
      return Step1{{"service", act, a.name}, true};
    if (act == "restore") {
      if (!core::isValidName(a.backup)) return core::fail("choose a valid backup");
      return Step1{{"service", "restore", a.name, a.backup}, true};
    }
    if (act == "autostart") {
      if (!a.enabled) return core::fail("autostart requires an explicit setting");
      return Step1{{"service", "autostart", a.name, *a.enabled ? "on" : "off"}};
    }
    return core::fail("unsupported service action");
  }
  if (a.scope == "backup-plan") {
    if (a.actionWord != "run" || !core::isValidName(a.name) || !noRuntime)
      return core::fail("unsupported backup-plan action");
    return Step1{{"backup", "run", a.name}, true};
  }
  return core::fail("unsupported dashboard action");
}

}  // namespace

// The order of checks decides which refusal is shown: first those of the scope, then foreign
// options, and the confirmation by name last. A service stop with a backup set therefore reports
// the option even when the confirmation is right.
Result<std::vector<std::string>> arguments(const Action& a) {
  auto step = firstStep(a);
  if (!step) return std::unexpected(step.error());
  if (!a.message.empty() && a.scope != "mail") return core::fail("unexpected message option");
  if ((!a.zone.empty() || !a.subdomain.empty()) && a.scope != "share") return core::fail("unexpected sharing options");
  bool restore = a.scope == "service" && a.actionWord == "restore";
  bool enabledAllowed = (a.scope == "service" && a.actionWord == "autostart") || (a.scope == "capture" && a.actionWord == "site");
  if ((!a.backup.empty() && !restore) || (a.enabled && !enabledAllowed)) return core::fail("unexpected action option");
  if (step->confirmName && a.confirm != a.name)
    return core::fail("confirm the exact target name before this operation");
  auto words = std::move(step->words);
  // This is the one action returned without --json: "node use 22" is already complete.
  if (a.scope == "runtime" && a.actionWord == "use") return words;
  // confirm has matched the name by now, so --yes is added for these two; it must come before
  // --json to keep the documented word order of the tests.
  if (a.scope == "service" && (a.actionWord == "restore" || a.actionWord == "rollback")) words.push_back("--yes");
  words.push_back("--json");
  return words;
}

Result<std::vector<std::string>> readMessageArguments(const std::string& scope, const std::string& name,
                                                      const std::string& kind, bool preview, const std::string& id,
                                                      const std::string& offset) {
  const bool mailScope = scope == "mail-list" || scope == "mail-show" || scope == "mail-raw" || scope == "mail-headers";
  // Checked before the scope is looked up, so a mail option on an unrelated or unknown scope gives
  // this message and not the general one.
  if ((!id.empty() || !offset.empty()) && !mailScope) return core::fail("unexpected mail option");
  auto unsupported = [] { return core::fail("unsupported dashboard read"); };
  const bool noExtras = kind.empty() && !preview && id.empty() && offset.empty();
  if (scope == "info" || scope == "backups" || scope == "update-check") {
    if (!core::isValidName(name) || !noExtras) return unsupported();
    return std::vector<std::string>{"service", scope, name, "--json"};
  }
  // Reads that take no input at all. The scope is only a key here; the words can differ from it,
  // as "plans" becomes "backup list".
  static const std::vector<std::pair<std::string, std::vector<std::string>>> plain = {
      {"plans", {"backup", "list"}},         {"sites", {"sites"}},       {"doctor", {"doctor"}},
      {"runtimes", {"runtimes"}},            {"services", {"services"}}, {"zones", {"share", "zones"}},
      {"shares", {"share", "list"}},         {"capture-events", {"capture", "list"}},
      {"capture-status", {"capture", "status"}}};
  for (const auto& [s, words] : plain) {
    if (scope != s) continue;
    if (!name.empty() || !noExtras) return unsupported();
    // The table is constant and shared by all calls, so --json goes onto a copy.
    auto out = words;
    out.push_back("--json");
    return out;
  }
  if (scope == "catalog") {
    if (!name.empty() || !runtimeKind(kind) || (preview && kind != "php") || !id.empty() || !offset.empty())
      return unsupported();
    std::vector<std::string> out = {kind, "available", "--json"};
    if (preview) out.push_back("--preview");
    return out;
  }
  if (mailScope) {
    if (!core::isValidName(name) || !kind.empty() || preview) return unsupported();
    if (scope == "mail-list") {
      // An absent offset is allowed and becomes "0" below, while a given one must be in canonical
      // form. An id has no meaning for a list and is refused.
      if (!id.empty() || (!offset.empty() && !mailOffset(offset))) return unsupported();
      return std::vector<std::string>{"mail", "list", name, "--offset", offset.empty() ? "0" : offset, "--json"};
    }
    if (!offset.empty() || !mailbox::validID(id)) return unsupported();
    // Dropping the five characters of "mail-" leaves the command word, so "mail-headers" gives
    // "headers". mailScope has already limited the scope to known values.
    return std::vector<std::string>{"mail", scope.substr(5), name, id, "--json"};
  }
  if (scope == "capture-event") {
    if (!core::isLowerHex(name, 32) || !noExtras) return unsupported();
    return std::vector<std::string>{"capture", "show", name, "--json"};
  }
  return unsupported();
}

Result<int> validPort(std::string_view text) {
  if (text.empty()) return 7431;
  auto value = core::parseInt(text);
  // The range is checked on the 64-bit value, so the cast to int below cannot lose anything.
  // parseInt accepts a plus sign, hence "+8080" is port 8080.
  if (!value || *value < 1024 || *value > 65535) return core::fail("dashboard port must be between 1024 and 65535");
  return static_cast<int>(*value);
}

}  // namespace vqx::dashboard
