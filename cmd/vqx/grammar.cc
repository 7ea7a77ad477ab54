/*
 * Decides whether a parsed command line is well formed before anything acts on it. Validators from
 * the command table are asked first, and the first to claim the words settles the matter;
 * otherwise the core rule for the first word is applied. A core rule checks the words and fills in
 * the option names it permits, and validateCoreRules then refuses every other option. Rules that
 * depend on option values check those themselves.
 */
#include "cmd/vqx/grammar.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "cmd/vqx/command_table.h"
#include "internal/core/text.h"

namespace vqx::cli {

namespace {

const char kUnexpected[] = "unexpected arguments; run vqx --help for this command's syntax";
const char kServiceKinds[] =
    "mysql, mariadb, postgresql, redis, valkey, mongodb, memcached, meilisearch, typesense, mailpit, minio, rustfs";

Status unexpected() { return core::fail(kUnexpected); }

// Text that does not parse as a number is refused like one out of range: 1023 fails, 1024 and
// 65535 pass.
bool isServicePort(std::string_view text) {
  auto v = core::parseInt(text);
  return v && *v >= 1024 && *v <= 65535;
}

// The match is exact and case-sensitive, with mariaDB as a second accepted spelling: mariaDB
// passes, MySQL does not.
bool isServiceKindWord(std::string_view word) {
  static const std::set<std::string_view> kinds = {"mysql",    "mariadb",     "mariaDB",   "postgresql", "redis",
                                                   "valkey",   "mongodb",     "memcached", "meilisearch", "typesense",
                                                   "mailpit",  "minio",       "rustfs"};
  return kinds.contains(word);
}

// Decides whether service add may take --secondary-port; kinds outside this list have a single
// listener.
bool hasSecondListener(std::string_view kind) {
  return kind == "minio" || kind == "rustfs" || kind == "mailpit" || kind == "typesense";
}

bool has(const OptionMap& options, const std::string& name) { return options.contains(name); }

}  // namespace

// As in the other core rules, w[0] has already been matched by validateCoreRules, and allowed
// arrives empty. A rule that returns success without filling it permits no options at all.
Status mcpRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 2 || (w[1] != "serve" && w[1] != "config")) {
    return core::fail("use vqx mcp serve|config [--allow-writes]");
  }
  allowed = {"allow-writes"};
  return {};
}

// php and node share their management forms.
Status runtimeToolRule(const Words& w, const OptionMap&, Allowed& allowed) {
  // The word count includes the tool name, so php use 8.3 has three words and php list has two.
  struct Form {
    std::size_t words;
    Allowed options;
  };
  static const std::map<std::string, Form> forms = {
      {"use", {3, {}}},      {"list", {2, {"json"}}},   {"which", {2, {}}},
      {"install", {3, {"json", "preview"}}}, {"isolate", {3, {}}}, {"unisolate", {2, {}}},
      {"available", {2, {"json", "preview"}}},
  };
  // With only the tool name there is no w[1] to look up; the end iterator sends that case to the
  // same error as an unknown action.
  auto form = w.size() > 1 ? forms.find(w[1]) : forms.end();
  if (form == forms.end()) return core::fail("unknown " + w[0] + " management command");
  if (w.size() != form->second.words) return unexpected();
  allowed = form->second.options;
  return {};
}

// allowed stays empty, so even --json is refused here.
Status whichRule(const Words& w, const OptionMap&, Allowed&) {
  if (w.size() != 2) return unexpected();
  static const std::set<std::string> tools = {"php",  "php-fpm",  "bun",  "bunx",    "node", "npm",
                                              "npx",  "corepack", "yarn", "yarnpkg", "pnpm", "pnpx"};
  if (!tools.contains(w[1])) return core::fail("use vqx which php|php-fpm|bun|bunx|node|npm|npx|corepack|yarn|yarnpkg|pnpm|pnpx");
  return {};
}

Status daemonRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 2) return unexpected();
  // These actions accept no options; only stop and status take --json.
  if (w[1] == "run" || w[1] == "start" || w[1] == "restart" || w[1] == "unit") return {};
  if (w[1] == "stop" || w[1] == "status") {
    allowed = {"json"};
    return {};
  }
  return core::fail("use vqx daemon start|run|stop|restart|status|unit");
}

Status doctorRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 1) return unexpected();
  allowed = {"json"};
  return {};
}

Status legacyRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 2) return unexpected();
  if (w[1] != "inspect") return core::fail("use vqx legacy inspect");
  allowed = {"json"};
  return {};
}

Status catalogRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() > 2) return core::fail("catalog accepts at most one runtime or service kind");
  if (w.size() == 2) {
    const auto& kind = w[1];
    // Runtimes are not service kinds, so they are matched separately; either group is enough.
    bool runtime = kind == "php" || kind == "node" || kind == "bun" || kind == "caddy" || kind == "cloudflared";
    if (!runtime && !isServiceKindWord(kind)) {
      return core::fail(std::string("use vqx catalog [php|node|bun|caddy|SERVICE_KIND]; services: ") + kServiceKinds);
    }
  }
  allowed = {"json", "preview"};
  return {};
}

Status runtimeRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 4) return unexpected();
  // The runtime is checked before the action, so runtime install node 20 gets the message that
  // points to the node commands.
  if (w[2] != "php" && w[2] != "bun") {
    return core::fail("use vqx runtime install|default php|bun VERSION, or vqx node install|use VERSION");
  }
  if (w[1] == "install") {
    allowed = {"json", "preview"};
    return {};
  }
  // Setting a default takes no options, unlike install.
  if (w[1] == "default") return {};
  return core::fail("use vqx runtime install|default php|bun VERSION");
}

namespace {

// Option values are checked here, before validateCoreRules checks the option names. Each has()
// must come before its at(), which throws when the name is absent.
Status serviceAdd(const Words& w, const OptionMap& options, Allowed& allowed) {
  if (w.size() != 3) return unexpected();
  const auto& kind = w[2];
  if (!isServiceKindWord(kind)) return core::fail(std::string("supported services: ") + kServiceKinds);
  // Refused here to give the specific reason: redis with --secondary-port hears about its single
  // listener, not just that the option is invalid.
  if (has(options, "secondary-port") && !hasSecondListener(kind)) {
    return core::fail("this service has only one listener and does not accept --secondary-port");
  }
  if (has(options, "port") && !isServicePort(options.at("port"))) {
    return core::fail("choose a service port from 1024 to 65535");
  }
  if (has(options, "autostart") && options.at("autostart") != "on" && options.at("autostart") != "off") {
    return core::fail("--autostart accepts on or off");
  }
  if (has(options, "name") && !core::isValidName(options.at("name"))) {
    return core::fail(
        "service name must start with a letter or number and use at most 64 letters, numbers, dots, underscores or "
        "hyphens");
  }
  allowed = {"json", "name", "port", "secondary-port", "version", "autostart"};
  return {};
}

Status serviceRestoreOrRollback(const Words& w, const OptionMap& options, Allowed& allowed) {
  // restore names a service and a backup, four words in all; rollback names only the service,
  // three words.
  bool restore = w[1] == "restore";
  if (w.size() != (restore ? 4u : 3u)) return unexpected();
  // Being present is not enough: the stored value must be exactly yes. This comes before the
  // backup ID check, so a missing confirmation is reported first.
  if (!has(options, "yes") || options.at("yes") != "yes") {
    return core::fail(
        "restore and rollback replace the service's current data; review its backup first, then add --yes to "
        "confirm");
  }
  // w[3] exists only for restore, so the restore test must come first. A path fails because a
  // valid name cannot contain a slash.
  if (restore && !core::isValidName(w[3])) {
    return core::fail("specify a backup ID from vqx service backups, not a filesystem path");
  }
  allowed = {"json", "yes"};
  return {};
}

}  // namespace

// A missing action becomes an empty string, which matches no branch and ends at the unknown action
// error.
Status serviceRule(const Words& w, const OptionMap& options, Allowed& allowed) {
  const std::string action = w.size() > 1 ? w[1] : "";
  static const std::set<std::string> oneService = {"start", "stop",    "restart", "info",    "logs",        "env",
                                                   "backup", "backups", "remove",  "recover", "update-check"};
  if (action == "add") return serviceAdd(w, options, allowed);
  if (action == "list") {
    if (w.size() != 2) return unexpected();
    allowed = {"json"};
    return {};
  }
  // Every action in this set takes one service name and at most --json, so a new action of that
  // shape only needs an entry in the set.
  if (oneService.contains(action)) {
    if (w.size() != 3) return unexpected();
    allowed = {"json"};
    return {};
  }
  if (action == "update") {
    if (w.size() != 3) return unexpected();
    allowed = {"json", "version"};
    return {};
  }
  if (action == "restore" || action == "rollback") return serviceRestoreOrRollback(w, options, allowed);
  if (action == "autostart") {
    if (w.size() != 4) return unexpected();
    if (w[3] != "on" && w[3] != "off") return core::fail("use vqx service autostart SERVICE on|off");
    allowed = {"json"};
    return {};
  }
  if (action == "backup-export") {
    if (w.size() != 5) return unexpected();
    // The destination is only required to begin with a slash; whether it exists is not examined
    // here.
    if (!core::isValidName(w[3]) || !w[4].starts_with("/")) {
      return core::fail("use vqx service backup-export SERVICE BACKUP_ID /absolute/new/directory");
    }
    allowed = {"json"};
    return {};
  }
  if (action == "backup-import") {
    if (w.size() != 3) return unexpected();
    // A name is mandatory for an import, whereas service add can do without --name.
    if (!w[2].starts_with("/") || !has(options, "name") || !core::isValidName(options.at("name"))) {
      return core::fail("use vqx service backup-import /absolute/bundle --name NEW_NAME [--port PORT]");
    }
    if (has(options, "port") && !isServicePort(options.at("port"))) {
      return core::fail("choose a service port from 1024 to 65535");
    }
    allowed = {"json", "name", "port", "secondary-port"};
    return {};
  }
  return core::fail("unknown service action");
}

// disable passes every test with allowed still empty, so it takes no options.
Status startupRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 2) return unexpected();
  if (w[1] == "enable") {
    allowed = {"session-only"};
  } else if (w[1] == "status") {
    allowed = {"json"};
  } else if (w[1] != "disable") {
    return core::fail("use vqx startup enable|disable|status");
  }
  return {};
}

Status composerRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 2 || (w[1] != "setup" && w[1] != "check-update" && w[1] != "self-update" && w[1] != "which")) {
    return core::fail("use vqx composer setup|check-update|self-update|which");
  }
  allowed = {"json"};
  return {};
}

Status listRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 1) return unexpected();
  allowed = {"json"};
  return {};
}

Status selfUpdateRule(const Words& w, const OptionMap&, Allowed& allowed) {
  if (w.size() != 1) return unexpected();
  allowed = {"json", "check"};
  return {};
}

// Built once, on the first call, from the table entries that have a validator. Table order is
// kept, and it matters because the first validator to claim an invocation wins.
const std::vector<Family>& familyValidators() {
  static const std::vector<Family> families = [] {
    std::vector<Family> list;
    for (const auto& family : commandTable()) {
      if (family.validate) list.push_back({family.name, family.validate});
    }
    return list;
  }();
  return families;
}

// Needs at least one word, since words[0] is read without a check; validateInvocationWith ensures
// that. A table entry can answer to several first words, and the first entry with a rule that
// lists the word is used.
Status validateCoreRules(const Words& words, const OptionMap& options) {
  CoreRule rule = nullptr;
  for (const auto& family : commandTable()) {
    if (family.rule && std::ranges::find(family.words, words[0]) != family.words.end()) {
      rule = family.rule;
      break;
    }
  }
  if (rule == nullptr) return core::fail("unknown command; run vqx --help");
  Allowed allowed;
  if (auto ok = rule(words, options, allowed); !ok) return ok;

  // php and node share runtimeToolRule, which permits --preview for install and available.
  // Removing it here makes php install 8.3 --preview valid and node install 20 --preview an error.
  if (words[0] == "node") allowed.erase("preview");
  for (const auto& [name, value] : options) {
    if (!allowed.contains(name)) return core::fail("--" + name + " is not valid for this command");
  }
  // Runs after the name check, so only commands that permit the option get here. With --port 9000
  // a secondary port of 9000 is refused; without --port the comparison is with 0, which the range
  // already excludes.
  if (has(options, "secondary-port")) {
    auto secondary = core::parseInt(options.at("secondary-port"));
    auto primary = has(options, "port") ? core::parseInt(options.at("port")) : std::nullopt;
    if (!secondary || *secondary < 1024 || *secondary > 65535 || *secondary == primary.value_or(0)) {
      return core::fail("choose a secondary port from 1024 to 65535, different from the primary port");
    }
  }
  return {};
}

// A claimed verdict is final even when it is a success, so the core rules never see that
// invocation. They run only when no family claims it.
Status validateInvocationWith(const std::vector<Family>& families, const Words& words, const OptionMap& options) {
  if (words.empty()) return core::fail("missing command");
  for (const auto& family : families) {
    auto verdict = family.validate(words, options);
    if (verdict.claimed) return verdict.error;
  }
  return validateCoreRules(words, options);
}

// Applies the same parsing and rules as the command line to a raw argument list. The options are
// validated but not returned; the caller gets the words alone.
Result<Words> checkedWords(const std::vector<std::string>& arguments) {
  auto invocation = parseOptions(arguments);
  if (!invocation) return std::unexpected(invocation.error());
  if (auto valid = validateInvocation(invocation->words, invocation->options); !valid)
    return std::unexpected(valid.error());
  return std::move(invocation->words);
}

Status validateInvocation(const Words& words, const OptionMap& options) {
  return validateInvocationWith(familyValidators(), words, options);
}

}  // namespace vqx::cli
