/*
 * Runs the update command from its options to the final report. updatesCommand checks the
 * invocation, takes a lock unless only checking, and calls runUpdates with the real operations.
 * runUpdates takes a snapshot, builds a plan and asks for consent, then takes a second snapshot
 * that must equal the first before packages are installed and items applied. The report is filled
 * in along the way, so it also describes a run that stopped early.
 */
#include "cmd/vqx/updates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/vqx/arguments.h"
#include "cmd/vqx/output.h"
#include "cmd/vqx/setup.h"
#include "internal/core/file_lock.h"
#include "internal/workspace/daemon_log.h"

namespace vqx::cli {

namespace {

// Flushes at once so that the plan is visible before the prompt waits for an answer.
void writeUpdateText(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string planText(const updates::UpdatePlan& plan) {
  std::string text = "VQX update plan:\n";
  for (const auto& item : plan.updates) {
    text += fmt::format("  {}: {} -> {}\n    {}\n    Source: {}\n", item.name, item.current, item.available,
                        item.effect, item.source);
  }
  for (const auto& notice : plan.pending) text += fmt::format("  Pending: {}: {}\n", notice.component, notice.reason);
  return text;
}

}  // namespace

// Nothing is installed or applied until the plan is confirmed and the second snapshot agrees. On
// failure, report.completed names the items already applied; they are not rolled back here.
Status runUpdates(const core::Context& context, bool check, bool yes, bool json, SetupReader& input,
                  std::FILE* out, const updates::UpdateOperations& operations, updates::UpdateReport& report) {
  report.checkOnly = check;
  report.completed.clear();
  auto first = operations.snapshot(context);
  if (!first) return std::unexpected(first.error());
  report.planBuilt = true;
  if (auto planned = buildUpdatePlan(context, "amd64", *first, operations, report.plan); !planned) return planned;
  const updates::UpdatePlan& plan = report.plan;
  if (check) {
    // Pending notices are things the plan could not settle, so a plan without updates is still
    // incomplete while one remains.
    report.complete = plan.pending.empty();
    return core::ok();
  }
  if (!json) writeUpdateText(out, planText(plan));
  if (plan.updates.empty()) {
    report.complete = plan.pending.empty();
    return core::ok();
  }
  if (!yes) {
    auto answer = setupPrompt(context, input, out, "Apply this plan, including the listed interruptions? [y/N]", "no");
    if (!answer) return std::unexpected(answer.error());
    // Anything but "y" or "yes" cancels, including the default "no".
    if (*answer != "y" && *answer != "yes") return core::fail("update cancelled; no components changed");
  }
  report.confirmed = true;
  auto second = operations.snapshot(context);
  if (!second) return std::unexpected(second.error());
  // The prompt may wait for a long time, so the plan is dropped if the state it was built from has
  // changed.
  if (!sameUpdateSnapshot(*first, *second)) {
    return core::fail("installed components or running state changed after the plan; check again");
  }
  // Packages shared by several items are installed once: ids A, A, B lead to two installs. Items
  // without a package id are skipped. All installs come before the first apply, so a failed
  // download leaves the components on their old versions.
  std::set<std::string> installed;
  for (const auto& item : plan.updates) {
    if (item.package.id.empty() || !installed.insert(item.package.id).second) continue;
    if (context.done()) return std::unexpected(context.err());
    if (auto ok = operations.install(context, item.package); !ok) return ok;
  }
  for (const auto& item : plan.updates) {
    if (context.done()) return std::unexpected(context.err());
    Status applied;
    if (item.component == "cli") {
      applied = operations.applyCLI(context, plan.cli);
    } else if (item.component == "composer") {
      applied = plan.composer ? operations.applyComposer(context, *plan.composer)
                              : core::fail("Composer item without its release");
    } else {
      applied = operations.apply(context, item);
    }
    if (!applied) return std::unexpected(core::wrap(item.name, applied.error()));
    // Recorded only after success: if the third of four items fails, the list holds two names.
    report.completed.push_back(item.name);
  }
  report.complete = plan.pending.empty();
  return core::ok();
}

Status updatesCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options,
                      bool json) {
  if (auto claimed = validateUpdatesInvocation({"update"}, options); claimed.claimed && !claimed.error) {
    return claimed.error;
  }
  if (::geteuid() == 0) return core::fail("run vqx update as the normal Linux account that owns VQX");
  const bool check = flagOn(options, "check");
  const bool yes = flagOn(options, "yes");
  // Without --check or --yes a question must be asked, so standard input has to be a character
  // device such as a terminal; a pipe or regular file is refused.
  if (!check && !yes) {
    struct stat st {};
    if (::fstat(0, &st) != 0 || !S_ISCHR(st.st_mode)) {
      return core::fail(
          "update requires terminal confirmation; use --check to inspect or --yes to confirm the update plan");
    }
  }
  // Declared outside the block so that it is held until the command ends. A check changes nothing
  // and runs without it.
  core::FileLock lock;
  if (!check) {
    const std::string lockPath = dataRoot + "/updates.lock";
    auto lockFd = workspace::checkedLog(lockPath);
    if (!lockFd) return std::unexpected(lockFd.error());
    auto taken = core::tryLock(std::move(*lockFd), lockPath);
    if (!taken) {
      if (taken.error().is(EWOULDBLOCK)) return core::fail("another unified update is already running");
      return std::unexpected(taken.error());
    }
    lock = std::move(*taken);
  }
  updates::UpdateOperations operations = updates::realUpdateOperations(dataRoot);
  SetupReader reader(0);
  updates::UpdateReport report;
  Status ran = runUpdates(context, check, yes, json, reader, stderr, operations, report);
  // Copied into the report so that the JSON printed below also tells why a run failed.
  if (!ran) report.error = ran.error().message;
  if (json || check) {
    if (auto printed = output(toJson(report), true); !printed) return printed;
  } else if (ran) {
    std::fputs(report.complete ? "Installed VQX components are up to date.\n"
                               : "Updates finished with pending actions listed above.\n",
               stdout);
    std::fflush(stdout);
  }
  return ran;
}

// Leaves other commands unclaimed; for update, it claims the words and reports the first error
// found.
Claim validateUpdatesInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "update") return notClaimed();
  if (words.size() > 1) return claim(core::fail("use vqx update [--check] [--yes] [--json]"));
  for (const auto& [name, value] : options) {
    if (name != "check" && name != "yes" && name != "json") {
      return claim(core::fail("--" + name + " is not supported by update"));
    }
  }
  // With --json the plan text is not shown, so a prompt would ask for consent to something unseen.
  if (flagOn(options, "json") && !flagOn(options, "check") && !flagOn(options, "yes")) {
    return claim(core::fail(
        "update --json requires --check or --yes; --yes confirms the displayed plan and service interruptions"));
  }
  return claim();
}

}  // namespace vqx::cli
