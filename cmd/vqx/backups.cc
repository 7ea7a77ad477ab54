/*
 * Validates and runs the backup commands. Validation checks the words first, then the options
 * against the set that the chosen action allows, and claims only invocations whose first word is
 * "backup". The command step relies on that having passed, since it indexes the words without
 * checking their count. Creating a key and recovering a bundle are done directly in this process,
 * while the remaining actions are sent on as named backup-plans requests.
 */
#include "cmd/vqx/backups.h"

#include <csignal>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "cmd/vqx/send.h"
#include "internal/backupplan/plans.h"
#include "internal/core/context.h"
#include "internal/core/text.h"

namespace vqx::cli {

namespace {

constexpr std::string_view kInvalidBackup = "invalid backup command; run vqx --help";

// The path must already be in its cleaned form; one that cleaning would change is refused, not
// corrected.
bool cleanAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/' && core::cleanPath(path) == path;
}

// Reports the first missing name in list order, and treats an empty value as missing. The format
// must contain "%s", or the replace throws: "backup set requires --%s" becomes "backup set
// requires --bucket".
Status requireValues(const OptionMap& options, std::initializer_list<const char*> names, std::string_view format) {
  for (const char* name : names) {
    if (optionValue(options, name).empty()) {
      std::string message(format);
      message.replace(message.find("%s"), 2, name);
      return core::fail(message);
    }
  }
  return {};
}

Status cleanFiles(const OptionMap& options) {
  for (const char* name : {"credentials-file", "key-file"})
    if (!cleanAbsolute(optionValue(options, name))) return core::fail(std::string("--") + name + " requires a clean absolute path");
  return {};
}

// An omitted region becomes "auto"; the other fields are passed on as given, and validate judges
// them afterwards.
backupplan::Destination destinationOf(const OptionMap& options) {
  std::string region = optionValue(options, "region");
  return {optionValue(options, "endpoint"), region.empty() ? "auto" : region, optionValue(options, "bucket"),
          optionValue(options, "prefix")};
}

// The limit of three digits is checked before the conversion, so std::stoi cannot overflow. "365"
// and "007" pass, while "0", "366" and "1000" do not.
bool countInRange(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(text);
  return n >= 1 && n <= 365;
}

Status validateSet(const OptionMap& options) {
  if (auto s = requireValues(options, {"services", "endpoint", "bucket", "prefix", "credentials-file", "key-file"},
                             "backup set requires --%s");
      !s)
    return s;
  // Spaces around each entry are ignored for this check only; the option's text is later sent on
  // unchanged.
  for (const auto& entry : core::split(optionValue(options, "services"), ','))
    if (!core::isValidName(core::trimSpace(entry)))
      return core::fail("--services accepts comma-separated service names or IDs");
  if (auto s = cleanFiles(options); !s) return s;
  // The time and both keep counts are optional, so they are checked only when given.
  if (std::string at = optionValue(options, "at"); !at.empty() && !backupplan::parseTimeOfDay(at))
    return core::fail("--at requires HH:MM in UTC");
  for (const char* name : {"keep", "local-keep"}) {
    std::string value = optionValue(options, name);
    if (!value.empty() && !countInRange(value)) return core::fail(std::string("--") + name + " must be between 1 and 365");
  }
  return destinationOf(options).validate();
}

Status validateRecover(const Words& words, const OptionMap& options) {
  if (words.size() != 4 || !cleanAbsolute(words[3]))
    return core::fail(
        "use vqx backup recover OBJECT /absolute/new/bundle --endpoint HTTPS_ORIGIN --bucket BUCKET --prefix PREFIX "
        "--credentials-file FILE --key-file FILE");
  if (auto s = requireValues(options, {"endpoint", "bucket", "prefix", "credentials-file", "key-file"},
                             "backup recover requires --%s");
      !s)
    return s;
  if (auto s = cleanFiles(options); !s) return s;
  return destinationOf(options).validate();
}

// The verdict on a backup invocation; allowed collects the options the
// command accepts besides json.
Status validateWords(const Words& words, const OptionMap& options, std::set<std::string>& allowed) {
  if (words.size() < 2) return core::fail(std::string(kInvalidBackup));
  const std::string& action = words[1];
  if (action == "key") {
    // Leaves allowed empty, so a key command takes no option but json.
    if (words.size() != 3 || !cleanAbsolute(words[2])) return core::fail("use vqx backup key /absolute/new/key");
    return {};
  }
  if (action == "list") {
    if (words.size() != 2) return core::fail(std::string(kInvalidBackup));
    return {};
  }
  if (action == "recover") {
    allowed = {"endpoint", "region", "bucket", "prefix", "credentials-file", "key-file"};
    return validateRecover(words, options);
  }
  static const std::set<std::string> named = {"status", "run", "disable", "set", "remote-list"};
  // A download has five words: backup, download, the name, the object and the destination. The
  // other named actions stop after the name.
  std::size_t want = action == "download" ? 5 : 3;
  if (!named.contains(action) && action != "download") return core::fail(std::string(kInvalidBackup));
  if (words.size() != want || !core::isValidName(words[2])) return core::fail(std::string(kInvalidBackup));
  if (action == "remote-list") allowed = {"all-namespaces"};
  if (action == "download" && !cleanAbsolute(words[4]))
    return core::fail("backup download destination must be a clean absolute path to a new directory");
  if (action == "set") {
    allowed = {"services", "at", "keep", "local-keep", "endpoint", "region", "bucket", "prefix", "credentials-file",
               "key-file"};
    return validateSet(options);
  }
  return {};
}

}  // namespace

// Declines other commands with notClaimed, which is distinct from claiming one and finding it
// invalid.
Claim validateBackupInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "backup") return notClaimed();
  std::set<std::string> allowed;
  if (auto s = validateWords(words, options, allowed); !s) return claim(s);
  allowed.insert("json");
  // The map is sorted, so with several unsuitable options the alphabetically first is named.
  for (const auto& [name, value] : options)
    if (!allowed.contains(name)) return claim(core::fail("--" + name + " is not valid for this backup command"));
  return claim();
}

// Call only after validateBackupInvocation has accepted the same words and options.
Status backupCommand(const std::string& dataRoot, const Words& words, const OptionMap& options, bool json) {
  const std::string& action = words[1];
  // Both print their object as indented JSON in either mode.
  (void)json;
  if (action == "key") {
    if (auto s = backupplan::generateKey(words[2]); !s) return s;
    core::Json out = core::Json::object();
    out["created"] = true;
    out["note"] = "Keep a secure copy off this server. Losing this key makes encrypted backups unrecoverable.";
    out["path"] = words[2];
    return output(out, true);
  }
  if (action == "recover") {
    // Ties the recovery to a context built for SIGINT and SIGTERM, which lasts until this branch
    // returns.
    core::SignalContext signals({SIGINT, SIGTERM});
    auto s = backupplan::recover(signals.context(), dataRoot, optionValue(options, "credentials-file"),
                                 optionValue(options, "key-file"), destinationOf(options), words[2], words[3]);
    if (!s) return s;
    core::Json out = core::Json::object();
    out["authenticated"] = true;
    out["containsCredentials"] = true;
    out["next"] = "vqx service backup-import this-directory --name restored";
    out["path"] = words[3];
    return output(out, true);
  }
  // Options and words share one argument map. They cannot collide, because name, object and
  // destination are not accepted as options for these actions. The json option is left out, as it
  // travels as its own parameter.
  std::map<std::string, std::string> arguments;
  for (const auto& [name, value] : options)
    if (name != "json") arguments[name] = value;
  // Only list has no third word and so sends no name.
  if (words.size() >= 3) arguments["name"] = words[2];
  if (action == "download") {
    arguments["object"] = words[3];
    arguments["destination"] = words[4];
  }
  // The action becomes part of the request name, so "run" is sent as "backup-plans.run".
  return send(dataRoot, "backup-plans." + action, arguments, json);
}

}  // namespace vqx::cli
