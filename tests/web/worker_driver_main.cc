// Test driver for site workers: a program that answers every invocation as
// vqx does (so the units it installs run the product's own worker mode
// under this executable's path), except a few test words that call the web
// manager's operations the way the apply step will:
//
//   apply ROOT STATE-FILE [OPTION...]
//                              the web apply step whose change makes the next
//                              state the file's (with the step's revision),
//                              the file without its sites being the initial
//                              state. Options:
//                              no-initial (no initial state), fail=TEXT (the
//                              runner call whose words contain TEXT fails with
//                              "injected failure"), cancel-after=TEXT (the
//                              context ends once the runner call whose words
//                              contain TEXT has returned), undo / undo-fails (a
//                              preparation whose undo is traced, or fails),
//                              report (the result as JSON, then in order the
//                              preparation, the user manager's stop and enable
//                              calls and the undo)
//   stage ROOT STATE-FILE      stage and start the new workers only (the
//                              candidates die with this process's record)
//   time-apply ROOT ROUNDS     applies that change nothing beside the router
//                              and package work they cannot avoid (for the
//                              apply benchmark)
//   reconcile ROOT             reconcile against the current generation
//   install-router ROOT        installRouter for the current generation
//   trust ROOT install|remove  LocalTrust
//   task ROOT DOMAIN KIND ACTION [fail=N|kill=N]
//                              a project task action; with fail=N the Nth
//                              runner call fails with "injected failure",
//                              with kill=N the driver kills itself with
//                              SIGKILL before that call. Prints "ok CALLS"
//                              (the runner calls made) or the error, then
//                              "call N PROGRAM ARGS..." for each call made
//   share-start ROOT DOMAIN PACKAGE ZONE SUBDOMAIN [kill=POINT]
//                              share start as the command runs it (the stored
//                              account token, the build's API origin); with
//                              kill=POINT the driver kills itself with SIGKILL
//                              at that step of the start. Prints "ok" and the
//                              status, or the error
//   update-helpers ROOT        the running helpers of an update snapshot of
//                              the data root: "KIND/LINE NAME PACKAGE" each
//   update-yes ROOT [COMMAND...]
//                              vqx update --yes --json with the real
//                              operations, COMMAND run just before the first
//                              runtime item is applied; "ok" or the error,
//                              then the report as compact JSON
//   update-work ROOT ID...     the work an update check cannot avoid, done
//                              directly (for the update benchmark): a full
//                              load of each package, one stable catalog
//                              fetch and one CLI feed check; its seconds
//   fetch ROOT DOMAIN PATH [NAME]
//                              one GET through the verified local-router
//                              transport: "STATUS BODY"; with NAME, for the
//                              site as if its domain were NAME
//
// Each word prints "ok" and any warnings, or "error: MESSAGE" (apply with
// report: then its report lines), and exits 0. The words' system commands
// run under the product's limits grown by VQX_TEST_SLOWDOWN.
// Test tooling only, never part of vqx.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/vqx/dispatcher.h"
#include "cmd/vqx/setup.h"
#include "cmd/vqx/updates.h"
#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/sharing/shares.h"
#include "internal/tasks/tasks.h"
#include "internal/web/account.h"
#include "internal/web/local_router.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"
#include "tests/web/scaled_commands.h"

namespace vqx::web {
namespace {

using namespace std::chrono_literals;

Result<State> readState(const std::string& path) {
  auto text = core::readFileNoFollow(path, 1 << 20);
  if (!text) return std::unexpected(text.error());
  auto json = core::parseJSON(*text);
  if (!json) return std::unexpected(json.error());
  return stateFromJson(*json);
}

bool isNew(const Site& site, const State& previous) {
  for (const auto& old : previous.sites) {
    if (old.id == site.id) return !(old.enabled && old.worker == site.worker);
  }
  return true;
}

// The apply step with the file's state as the change (and as the initial
// state without its sites), and the test options: the runner calls it fails, a cancellation,
// a preparation whose undo is traced (or fails).
Result<std::vector<std::string>> apply(Manager m, const std::string& stateFile,
                                       const std::vector<std::string>& options) {
  auto wanted = readState(stateFile);
  if (!wanted) return std::unexpected(wanted.error());
  auto trace = std::make_shared<std::vector<std::string>>();
  bool initial = true, report = false;
  std::vector<std::string> failing;
  Preparation preparation;
  auto cancellable = core::Context::withCancel(core::Context::background());
  std::string cancelAfter;
  for (const auto& option : options) {
    if (option == "no-initial") {
      initial = false;
    } else if (option == "report") {
      report = true;
    } else if (option.starts_with("fail=")) {
      failing.push_back(option.substr(5));
    } else if (option.starts_with("cancel-after=")) {
      cancelAfter = option.substr(13);
    } else if (option == "undo" || option == "undo-fails") {
      bool fails = option == "undo-fails";
      preparation = [trace, fails](Undo& undo) {
        trace->push_back("prepare");
        undo = [trace, fails]() -> Status {
          trace->push_back("undo");
          return fails ? core::fail("undo failed") : core::ok();
        };
        return core::ok();
      };
    } else {
      return core::fail("unknown apply option " + option);
    }
  }
  auto run = m.runCommand;
  m.runCommand = [run, trace, failing, cancelAfter, cancel = cancellable.cancel](
              const core::Context& ctx, bool interactive, const std::string& program,
              const std::vector<std::string>& arguments) {
    std::string line = program;
    for (const auto& a : arguments) line += " " + a;
    if (program == "systemctl" && arguments.size() > 1 && (arguments[1] == "stop" || arguments[1] == "enable")) {
      trace->push_back(line);
    }
    for (const auto& f : failing) {
      if (line.find(f) != std::string::npos) return Captured{"", core::fail("injected failure")};
    }
    auto result = run(ctx, interactive, program, arguments);
    if (!cancelAfter.empty() && line.find(cancelAfter) != std::string::npos) cancel();
    return result;
  };
  // As the first enable builds it: the router settings, no sites yet.
  State first = *wanted;
  first.sites.clear();
  auto applied = m.applyWithPreparation(
      cancellable.context,
      [&](State& next) {
        std::string revision = next.revision;
        next = *wanted;
        next.revision = revision;
        return core::ok();
      },
      initial ? std::optional<State>(first) : std::nullopt, preparation);
  std::vector<std::string> out;
  if (report) {
    out.push_back(core::dumpCompact(toJson(applied.result)));
    out.insert(out.end(), trace->begin(), trace->end());
  }
  if (!applied.status) {
    out.insert(out.begin(), "error: " + applied.status.error().message);
    return out;
  }
  out.insert(out.end(), applied.result.warnings.begin(), applied.result.warnings.end());
  out.insert(out.begin(), "ok");
  return out;
}

// Stages the state and starts its new workers, without committing.
Result<std::vector<std::string>> stage(const Manager& m, const std::string& stateFile) {
  auto ctx = core::Context::background();
  auto next = readState(stateFile);
  if (!next) return std::unexpected(next.error());
  if (auto s = m.setup(); !s) return std::unexpected(s.error());
  State previous;
  if (auto current = stateFor(m.root)) previous = *current;
  auto generation = m.stage(ctx, *next, previous);
  if (!generation) return std::unexpected(generation.error());
  for (const auto& site : next->sites) {
    if (!site.enabled || site.worker.empty() || !isNew(site, previous)) continue;
    if (auto s = m.installWorker(ctx, *generation, site); !s) return std::unexpected(s.error());
    if (auto s = m.ready(ctx, site); !s) return std::unexpected(s.error());
  }
  return std::vector<std::string>{"ok"};
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Applies that change nothing, in alternation with the work such an apply
// cannot avoid: three loads of the router package (adapt and validate of
// the stage, the router unit), the router program's adapt and validate of
// the generation, and one load of it into the router with its read-back.
Result<std::vector<std::string>> timeApply(const Manager& m, int rounds) {
  auto ctx = core::Context::background();
  std::vector<double> applies, direct;
  for (int i = 0; i < rounds; i++) {
    auto start = std::chrono::steady_clock::now();
    auto applied = m.applyWithPreparation(ctx, [](State&) { return core::ok(); }, std::nullopt, nullptr);
    if (!applied.status) return std::unexpected(applied.status.error());
    applies.push_back(millisecondsSince(start));

    auto current = stateFor(m.root);
    if (!current) return std::unexpected(current.error());
    std::string generation = m.webDirectory() + "/generations/" + current->revision;
    start = std::chrono::steady_clock::now();
    Result<catalog::InstalledPackage> package = core::fail("not loaded");
    for (int load = 0; load < 3; load++) {
      package = m.load(m.root, current->caddyPackageID);
      if (!package) return std::unexpected(package.error());
    }
    auto adapted = m.runRouter(ctx, *package, {"adapt", "--adapter", "caddyfile", "--config", generation + "/Caddyfile"});
    if (!adapted) return std::unexpected(adapted.error());
    auto validated = m.runRouter(ctx, *package, {"validate", "--config", generation + "/caddy.json"});
    if (!validated) return std::unexpected(validated.error());
    auto file = core::readFileNoFollow(generation + "/caddy.json", 8 << 20);
    if (!file) return std::unexpected(file.error());
    if (auto r = m.admin(ctx, "POST", "/load", *file); !r) return std::unexpected(r.error());
    if (auto r = m.admin(ctx, "GET", "/config/", std::nullopt); !r) return std::unexpected(r.error());
    direct.push_back(millisecondsSince(start));
  }
  char line[256];
  std::snprintf(line, sizeof line, "unchanged apply %.1f ms, its unavoidable work %.1f ms (medians of %d): ratio %.2f",
                median(applies), median(direct), rounds, median(applies) / median(direct));
  return std::vector<std::string>{"ok", line};
}

// One task action with a runner that fails or kills at the Nth call.
Result<std::vector<std::string>> taskAction(Manager m, const std::vector<std::string>& args) {
  int failAt = 0, killAt = 0;
  if (args.size() == 6 && args[5].starts_with("fail=")) failAt = std::stoi(args[5].substr(5));
  if (args.size() == 6 && args[5].starts_with("kill=")) killAt = std::stoi(args[5].substr(5));
  auto calls = std::make_shared<std::vector<std::string>>();
  auto run = m.runCommand;
  m.runCommand = [run, calls, failAt, killAt](const core::Context& ctx, bool interactive, const std::string& program,
                                       const std::vector<std::string>& arguments) {
    std::string line = "call " + std::to_string(calls->size() + 1) + " " + program;
    for (const auto& a : arguments) line += " " + a;
    calls->push_back(line);
    if (static_cast<int>(calls->size()) == killAt) ::kill(::getpid(), SIGKILL);
    if (static_cast<int>(calls->size()) == failAt) return Captured{"", core::fail("injected failure")};
    return run(ctx, interactive, program, arguments);
  };
  const tasks::Tasks tasks{Account(m)};
  auto outcome = tasks.taskAction(core::Context::background(), args[2], args[3], args[4], 0, "");
  std::vector<std::string> out{outcome ? "ok " + std::to_string(calls->size()) : "error: " + outcome.error().message};
  out.insert(out.end(), calls->begin(), calls->end());
  return out;
}

Result<std::vector<std::string>> word(const std::vector<std::string>& args) {
  auto m = newManager(args[1]);
  if (!m) return std::unexpected(m.error());
  testing::scaleCommandLimits(*m);
  auto ctx = core::Context::background();
  const std::string& w = args[0];
  if (w == "apply" && args.size() >= 3) return apply(*m, args[2], {args.begin() + 3, args.end()});
  if (w == "stage" && args.size() == 3) return stage(*m, args[2]);
  if (w == "task" && (args.size() == 5 || args.size() == 6)) return taskAction(*m, args);
  if (w == "share-start" && (args.size() == 6 || args.size() == 7)) {
    sharing::ShareStartSettings settings;
    std::string point = args.size() == 7 && args[6].starts_with("kill=") ? args[6].substr(5) : "";
    settings.step = [point](std::string_view at) {
      if (at == point) ::raise(SIGKILL);
    };
    auto status = sharing::Shares{Account(*m)}.startShareWith(ctx, args[2], sharing::newCFClient, args[3], args[4], args[5], "", settings);
    if (!status) return std::unexpected(status.error());
    return std::vector<std::string>{"ok", core::dumpCompact(sharing::toJson(*status))};
  }
  if (w == "update-helpers" && args.size() == 2) {
    auto snapshot = updates::snapshotUpdates(ctx, args[1], catalog::defaultClient());
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<std::string> out{"ok"};
    for (const auto& [line, helpers] : snapshot->helpers) {
      for (const auto& helper : helpers) out.push_back(line + " " + helper.name + " " + helper.packageID);
    }
    return out;
  }
  if (w == "update-yes") {
    std::string command;
    for (std::size_t i = 2; i < args.size(); ++i) command += (command.empty() ? "" : " ") + args[i];
    auto operations = updates::realUpdateOperations(args[1]);
    auto apply = operations.apply;
    auto ran = std::make_shared<bool>(false);
    operations.apply = [apply, command, ran](const core::Context& c, const updates::UpdateItem& item) -> Status {
      if (!*ran && item.component == "runtime" && !command.empty()) {
        *ran = true;
        // Its output is not part of the report.
        if (std::system((command + " >/dev/null").c_str()) != 0) return core::fail("the command before the apply failed");
      }
      return apply(c, item);
    };
    cli::SetupReader reader(0);
    updates::UpdateReport report;
    auto status = cli::runUpdates(ctx, false, true, true, reader, stderr, operations, report);
    return std::vector<std::string>{status ? "ok" : "error: " + status.error().message,
                                    core::dumpCompact(updates::toJson(report))};
  }
  if (w == "update-work" && args.size() >= 3) {
    auto start = std::chrono::steady_clock::now();
    auto client = catalog::defaultClient();
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (auto loaded = catalog::loadInstalled(client, args[1], args[i]); !loaded) return std::unexpected(loaded.error());
    }
    if (auto fetched = client.fetch(ctx, false); !fetched) return std::unexpected(fetched.error());
    if (auto checked = updater::newClient().check(ctx, "0.7.0"); !checked) return std::unexpected(checked.error());
    return std::vector<std::string>{"ok", std::to_string(millisecondsSince(start) / 1000)};
  }
  if (w == "time-apply" && args.size() == 3) return timeApply(*m, std::stoi(args[2]));
  if (w == "trust" && args.size() == 3) {
    if (auto s = m->localTrust(ctx, args[2] == "install"); !s) return std::unexpected(s.error());
    return std::vector<std::string>{"ok"};
  }
  auto current = stateFor(m->root);
  if (!current) return std::unexpected(current.error());
  if (w == "reconcile" && args.size() == 2) {
    auto warnings = m->reconcile(ctx, *current);
    warnings.insert(warnings.begin(), "ok");
    return warnings;
  }
  if (w == "install-router" && args.size() == 2) {
    if (auto s = m->installRouter(ctx, *current); !s) return std::unexpected(s.error());
    return std::vector<std::string>{"ok"};
  }
  // The wait for HTTPS of every local name of the committed state, the
  // given names added as aliases of its local sites, under the given limit.
  if (w == "await-https" && args.size() >= 3) {
    m->httpsLimit = std::chrono::milliseconds(std::stoi(args[2]));
    State state = *current;
    for (auto& site : state.sites) {
      if (site.tls == "local") site.aliases.insert(site.aliases.end(), args.begin() + 3, args.end());
    }
    auto warnings = m->awaitHttps(ctx, state, State{});
    warnings.insert(warnings.begin(), "ok");
    return warnings;
  }
  if (w == "fetch" && (args.size() == 4 || args.size() == 5)) {
    auto site = find(*current, args[2]);
    if (!site) return std::unexpected(site.error());
    if (args.size() == 5) site->domain = args[4];
    auto client = shareOriginTransport(m->root, *current, *site);
    if (!client) return std::unexpected(client.error());
    std::string scheme = site->tls == "off" ? "http" : "https";
    auto response = client->send(ctx, {.url = scheme + "://" + site->domain + args[3]});
    if (!response) return std::unexpected(response.error());
    return std::vector<std::string>{"ok", std::to_string(response->status) + " " + response->body};
  }
  return core::fail("unknown driver invocation");
}

}  // namespace
}  // namespace vqx::web

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::string w :
       {"apply", "stage", "time-apply", "reconcile", "install-router", "trust", "fetch", "await-https", "task", "share-start", "update-helpers",
        "update-work", "update-yes"}) {
    if (args.size() >= 2 && args[0] == w) {
      auto result = vqx::web::word(args);
      if (!result) {
        std::printf("error: %s\n", result.error().message.c_str());
        return 0;
      }
      for (const auto& line : *result) std::printf("%s\n", line.c_str());
      return 0;
    }
  }
  return vqx::cli::mainEntry(args);
}
