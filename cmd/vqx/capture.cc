/*
 * Checks the capture words and carries them out: switching the diagnostics collector on or off,
 * reading or clearing its events, and attaching it to a PHP site. checkCapture is the common gate;
 * validateCaptureInvocation and captureCommand both run it, so the code behind it indexes the
 * words without checking again. Enabling writes the configuration, starts the daemon and polls
 * until the collector listens. Attaching a site demands that same listening state first.
 */
#include "cmd/vqx/capture.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/vqx/daemon.h"
#include "cmd/vqx/output.h"
#include "internal/capture/collector.h"
#include "internal/capture/store.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"

namespace vqx::cli {
namespace {

using namespace std::chrono_literals;

// At one poll every 200 ms, 6 s allows for roughly 30 status reads.
constexpr auto kReadyWait = 6s;
constexpr auto kReadyPoll = 200ms;

Status checkCapture(const Words& words, const OptionMap& options) {
  if (words.size() == 1) return core::fail("use vqx capture enable|disable|status|sdk|list|show EVENT_ID|clear --yes");
  const auto& action = words[1];
  if (action == "enable" || action == "disable" || action == "status" || action == "sdk" || action == "list") {
    if (words.size() != 2) return core::fail("unexpected capture arguments");
  } else if (action == "show") {
    if (words.size() != 3 || !core::isLowerHex(words[2], 32)) return core::fail("specify an exact capture event ID");
  } else if (action == "clear") {
    if (words.size() != 2 || !flagOn(options, "yes")) {
      return core::fail("use vqx capture clear --yes to delete recorded diagnostics");
    }
  } else if (action == "site") {
    if (words.size() != 4 || (words[3] != "on" && words[3] != "off")) {
      return core::fail("use vqx capture site DOMAIN on|off");
    }
    // Only the verdict is used here; the parsed domain is dropped, and attachCapture later looks
    // the site up by the typed text.
    if (auto domain = web::domain(words[2]); !domain) return std::unexpected(domain.error());
  } else {
    return core::fail("unknown capture action");
  }
  // --json goes with every action and --yes with clear alone, so `capture list --yes` fails
  // instead of having its option ignored.
  for (const auto& [name, value] : options) {
    if (name == "json" || (name == "yes" && action == "clear")) continue;
    return core::fail("--" + name + " is not valid here");
  }
  return core::ok();
}

// The configuration is written before the daemon starts, so a fresh collector can find it. A
// failed start or a timeout does not undo it: capture stays configured.
Status enableCapture(const std::string& dataRoot, bool json) {
  if (auto sdk = capture::configure(dataRoot, true); !sdk) return std::unexpected(sdk.error());
  if (auto s = startDaemonTo(dataRoot, stderr); !s) return s;
  // The daemon's collector picks the configuration up on its next cycle.
  // Deliberately not cancellable: an interrupted wait would only hide
  // whether the collector came up.
  const auto until = std::chrono::steady_clock::now() + kReadyWait;
  // The status is read before the deadline is tested, so there is at least one read and each sleep
  // is followed by another.
  for (;;) {
    auto status = capture::status(dataRoot);
    if (!status) return std::unexpected(status.error());
    if ((*status)["listening"] == true) return output(*status, json);
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kReadyPoll);
  }
  return core::fail(
      "capture is configured but its private collector did not become ready; inspect vqx daemon status and the "
      "capture socket");
}

Status attachCapture(const core::Context& context, const std::string& dataRoot, const std::string& domain, bool on,
              bool json) {
  // Only attaching needs a listening collector. `off` skips the check, so a site can be detached
  // while capture is down.
  if (on) {
    auto status = capture::status(dataRoot);
    if (!status) return std::unexpected(status.error());
    if ((*status)["enabled"] != true || (*status)["listening"] != true) {
      return core::fail("run vqx capture enable before attaching diagnostics to a site");
    }
  }
  auto manager = web::newManager(dataRoot);
  if (!manager) return std::unexpected(manager.error());
  auto applied = manager->applyWithPreparation(
      context,
      [&](web::State& next) -> Status {
        // The domain exactly as typed: a site is found by its stored name.
        auto found = web::find(next, domain);
        if (!found) return std::unexpected(found.error());
        if (found->kind != "php") return core::fail("automatic capture requires a PHP site");
        // The flag has to be set on the entry inside next.sites, since next is the state being
        // applied; the entry is matched by id.
        for (auto& site : next.sites) {
          if (site.id != found->id) continue;
          site.capture = on;
          // A new worker is what carries the SDK in, or leaves it out.
          if (site.enabled) return manager->prepareRuntime(site);
          return core::ok();
        }
        return core::ok();
      },
      std::nullopt, nullptr);
  if (!applied.status) return applied.status;
  return output(web::toJson(applied.result), json);
}

}  // namespace

Status captureCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                      const OptionMap& options, bool json) {
  if (auto s = checkCapture(words, options); !s) return s;
  const auto& action = words[1];
  if (action == "enable") return enableCapture(dataRoot, json);
  if (action == "disable") {
    // Only the configuration changes: neither a daemon stop nor a clear follows.
    if (auto sdk = capture::configure(dataRoot, false); !sdk) return std::unexpected(sdk.error());
    core::Json out = core::Json::object();
    out["enabled"] = false;
    out["message"] = "Capture disabled. Recorded diagnostics remain available.";
    return output(out, json);
  }
  if (action == "status" || action == "sdk") {
    auto status = capture::status(dataRoot);
    if (!status) return std::unexpected(status.error());
    if (action == "status") return output(*status, json);
    if ((*status)["enabled"] != true) return core::fail("run vqx capture enable before including its SDK");
    return output((*status)["sdk"], json);
  }
  if (action == "list") {
    auto summaries = capture::summaries(dataRoot);
    if (!summaries) return std::unexpected(summaries.error());
    core::Json list = core::Json::array();
    for (const auto& s : *summaries) list.push_back(capture::toJson(s));
    return output(list, json);
  }
  if (action == "show") {
    auto event = capture::show(dataRoot, words[2]);
    if (!event) return std::unexpected(event.error());
    return printMessage(capture::eventText(*event));
  }
  if (action == "clear") {
    if (auto s = capture::clear(dataRoot); !s) return s;
    core::Json out = core::Json::object();
    out["cleared"] = true;
    return output(out, json);
  }
  // Only `site` is left here, because checkCapture has refused unknown actions and anything but on
  // or off in words[3].
  return attachCapture(context, dataRoot, words[2], words[3] == "on", json);
}

Claim validateCaptureInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "capture") return notClaimed();
  return claim(checkCapture(words, options));
}

}  // namespace vqx::cli
