#include "internal/dashboard/actions.h"

#include "internal/core/text.h"
#include "internal/mailbox/client.h"
#include "internal/web/share_options.h"
#include "internal/web/site.h"

namespace vqx::dashboard {
namespace {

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
    if (s.substr(i).starts_with(suffix)) {
      i += suffix.size();
      return digits(s, i, 1, 2) && i == s.size();
    }
  }
  return false;
}

// A domain exactly as the web part would store it.
bool siteDomain(std::string_view name) {
  auto normal = web::domain(name);
  return normal && *normal == name;
}

bool runtimeKind(std::string_view kind) { return kind == "php" || kind == "node" || kind == "bun"; }

// Canonical decimal from 0 to 10,000,000: no sign, no leading zeros.
bool mailOffset(std::string_view s) {
  if (s.empty() || s.size() > 8 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoll(std::string(s)) <= 10000000;
}

struct Step1 {
  std::vector<std::string> words;
  bool confirmName = false;
};

Result<Step1> firstStep(const Action& a) {
  const bool noRuntime = a.Kind.empty() && a.Version.empty() && !a.Preview;
  if (a.Scope == "mail") {
    if (!core::isValidName(a.Name) || a.ActionWord != "delete" || !mailbox::validID(a.Message) || !noRuntime)
      return core::fail("select one exact mail message");
    if (a.Confirm != a.Message) return core::fail("confirm this exact message before deletion");
    return Step1{{"mail", "delete", a.Name, a.Message, "--yes"}};
  }
  if (a.Scope == "site") {
    if (!siteDomain(a.Name) || !noRuntime) return core::fail("invalid website action");
    if (a.ActionWord == "start" || a.ActionWord == "health") return Step1{{"site", a.ActionWord, a.Name}};
    if (a.ActionWord == "stop" || a.ActionWord == "restart") return Step1{{"site", a.ActionWord, a.Name}, true};
    return core::fail("unsupported website action");
  }
  if (a.Scope == "share") {
    if (!siteDomain(a.Name) || !noRuntime || a.Confirm != a.Name)
      return core::fail("confirm the exact website before sharing or stopping its public link");
    if (auto ok = web::validateShareOptions(a.Zone, a.Subdomain, ""); !ok) return std::unexpected(ok.error());
    if (a.ActionWord == "stop") {
      if (!a.Zone.empty()) return core::fail("unexpected sharing options");
      return Step1{{"share", "stop", a.Name}};
    }
    if (a.ActionWord == "start") {
      std::vector<std::string> words = {"share", "start", a.Name, "--yes"};
      if (!a.Zone.empty()) words.insert(words.end(), {"--zone", a.Zone, "--subdomain", a.Subdomain});
      return Step1{std::move(words)};
    }
    return core::fail("unsupported sharing action");
  }
  if (a.Scope == "capture") {
    if (!noRuntime) return core::fail("invalid diagnostics action");
    if (a.ActionWord == "site") {
      if (!siteDomain(a.Name) || !a.Enabled || a.Confirm != a.Name) return core::fail("confirm the selected PHP site");
      return Step1{{"capture", "site", a.Name, *a.Enabled ? "on" : "off"}};
    }
    if (a.Name != "diagnostics") return core::fail("select diagnostics explicitly");
    if (a.ActionWord == "enable") return Step1{{"capture", "enable"}};
    if (a.ActionWord == "disable") return Step1{{"capture", "disable"}, true};
    if (a.ActionWord == "clear") return Step1{{"capture", "clear", "--yes"}, true};
    return core::fail("unsupported diagnostics action");
  }
  if (a.Scope == "runtime") {
    if (!a.Name.empty() || !runtimeKind(a.Kind) || !runtimeVersion(a.Version) || (a.Preview && a.Kind != "php"))
      return core::fail("invalid runtime selection");
    if (a.ActionWord != "install" && a.ActionWord != "use") return core::fail("unsupported runtime action");
    std::string action = a.ActionWord, version = a.Version;
    if (a.Kind == "bun" && action == "install") action = "setup";
    if (a.Kind == "bun" && version == "latest") version = "stable";
    std::vector<std::string> words = {a.Kind, action, version};
    if (a.Preview) {
      if (a.ActionWord != "install") return core::fail("preview applies only to installing PHP");
      words.push_back("--preview");
    }
    return Step1{std::move(words)};
  }
  if (a.Scope == "service") {
    if (!core::isValidName(a.Name) || !noRuntime) return core::fail("invalid service action");
    const auto& act = a.ActionWord;
    if (act == "start") return Step1{{"service", "start", a.Name}};
    if (act == "stop" || act == "restart" || act == "backup" || act == "update" || act == "rollback")
      return Step1{{"service", act, a.Name}, true};
    if (act == "restore") {
      if (!core::isValidName(a.Backup)) return core::fail("choose a valid backup");
      return Step1{{"service", "restore", a.Name, a.Backup}, true};
    }
    if (act == "autostart") {
      if (!a.Enabled) return core::fail("autostart requires an explicit setting");
      return Step1{{"service", "autostart", a.Name, *a.Enabled ? "on" : "off"}};
    }
    return core::fail("unsupported service action");
  }
  if (a.Scope == "backup-plan") {
    if (a.ActionWord != "run" || !core::isValidName(a.Name) || !noRuntime)
      return core::fail("unsupported backup-plan action");
    return Step1{{"backup", "run", a.Name}, true};
  }
  return core::fail("unsupported dashboard action");
}

}  // namespace

Result<std::vector<std::string>> arguments(const Action& a) {
  auto step = firstStep(a);
  if (!step) return std::unexpected(step.error());
  if (!a.Message.empty() && a.Scope != "mail") return core::fail("unexpected message option");
  if ((!a.Zone.empty() || !a.Subdomain.empty()) && a.Scope != "share") return core::fail("unexpected sharing options");
  bool restore = a.Scope == "service" && a.ActionWord == "restore";
  bool enabledAllowed = (a.Scope == "service" && a.ActionWord == "autostart") || (a.Scope == "capture" && a.ActionWord == "site");
  if ((!a.Backup.empty() && !restore) || (a.Enabled && !enabledAllowed)) return core::fail("unexpected action option");
  if (step->confirmName && a.Confirm != a.Name)
    return core::fail("confirm the exact target name before this operation");
  auto words = std::move(step->words);
  if (a.Scope == "runtime" && a.ActionWord == "use") return words;
  if (a.Scope == "service" && (a.ActionWord == "restore" || a.ActionWord == "rollback")) words.push_back("--yes");
  words.push_back("--json");
  return words;
}

Result<std::vector<std::string>> readMessageArguments(const std::string& scope, const std::string& name,
                                                      const std::string& kind, bool preview, const std::string& id,
                                                      const std::string& offset) {
  const bool mailScope = scope == "mail-list" || scope == "mail-show" || scope == "mail-raw" || scope == "mail-headers";
  if ((!id.empty() || !offset.empty()) && !mailScope) return core::fail("unexpected mail option");
  auto unsupported = [] { return core::fail("unsupported dashboard read"); };
  const bool noExtras = kind.empty() && !preview && id.empty() && offset.empty();
  if (scope == "info" || scope == "backups" || scope == "update-check") {
    if (!core::isValidName(name) || !noExtras) return unsupported();
    return std::vector<std::string>{"service", scope, name, "--json"};
  }
  static const std::vector<std::pair<std::string, std::vector<std::string>>> plain = {
      {"plans", {"backup", "list"}},         {"sites", {"sites"}},       {"doctor", {"doctor"}},
      {"runtimes", {"runtimes"}},            {"services", {"services"}}, {"zones", {"share", "zones"}},
      {"shares", {"share", "list"}},         {"capture-events", {"capture", "list"}},
      {"capture-status", {"capture", "status"}}};
  for (const auto& [s, words] : plain) {
    if (scope != s) continue;
    if (!name.empty() || !noExtras) return unsupported();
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
      if (!id.empty() || (!offset.empty() && !mailOffset(offset))) return unsupported();
      return std::vector<std::string>{"mail", "list", name, "--offset", offset.empty() ? "0" : offset, "--json"};
    }
    if (!offset.empty() || !mailbox::validID(id)) return unsupported();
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
  if (!value || *value < 1024 || *value > 65535) return core::fail("dashboard port must be between 1024 and 65535");
  return static_cast<int>(*value);
}

}  // namespace vqx::dashboard
