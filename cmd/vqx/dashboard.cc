/*
 * Checks a dashboard invocation, then serves the dashboard on the loopback interface until it is
 * stopped. Startup goes from the checks to signal handling, the listening socket, the server with
 * its token, and finally the printed link. Commands called from the browser go through
 * dashboardRunner, which supplies the command line's own grammar as the check and
 * dashboardResponse as the reader of the output.
 */
#include "cmd/vqx/dashboard.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/vqx/grammar.h"
#include "internal/core/files.h"
#include "internal/dashboard/actions.h"
#include "internal/dashboard/server.h"
#include "internal/http/server.h"
#include "internal/runner/runner.h"

namespace vqx::cli {

Result<core::Json> dashboardResponse(const Words& words, std::string_view output) {
  // All three words count: php use 8.3 gets the fixed message and its output is not read, while
  // php list must yield JSON.
  if (words.size() == 3 && (words[0] == "php" || words[0] == "node" || words[0] == "bun") && words[1] == "use") {
    core::Json confirmation = core::Json::object();
    confirmation["message"] = "Default runtime updated.";
    return confirmation;
  }
  auto value = runner::singleJSONValue(output);
  if (!value) return core::fail("VQX returned an invalid dashboard response");
  return value;
}

dashboard::CallFunc dashboardRunner(std::string executable, std::string dataRoot) {
  return runner::dashboardRunner(std::move(executable), std::move(dataRoot), checkedWords, dashboardResponse);
}

Status dashboardCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                        const OptionMap& options) {
  if (::geteuid() == 0) return core::fail("run the dashboard as the unprivileged Linux account that owns VQX");
  if (auto claim = validateDashboardInvocation(words, options); !claim.error) return claim.error;
  auto port = dashboard::validPort(optionValue(options, "port"));
  if (!port) return std::unexpected(port.error());
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  core::SignalContext signals{SIGINT, SIGTERM};
  // Signals cancel a context derived from the caller's, so either source can end the server, which
  // is created with scope.context. The onSignal registration stays in a local until serve returns.
  auto scope = core::Context::withCancel(context);
  auto onSignal = signals.context().onCancel([cancel = scope.cancel] { cancel(); });
  // The port is bound before the link is printed, so a port already in use ends the command
  // without showing a link.
  auto listener = http::listenTCP4("127.0.0.1", *port);
  if (!listener) {
    return core::fail("dashboard could not listen locally; choose another --port: " + listener.error().message);
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  auto made = dashboard::Server::create(scope.context, origin, "0.7.0", dashboardRunner(*executable, dataRoot));
  if (!made) return std::unexpected(made.error());
  auto& [server, token] = *made;
  // The token follows a #, a part of the link that browsers do not send in the page request.
  std::string banner = "VQX dashboard\n\nOpen this private link within 10 minutes:\n" + origin + "/#" + token +
                       "\n\nFor a remote server, forward the same port over SSH:\nssh -L " + std::to_string(*port) +
                       ":127.0.0.1:" + std::to_string(*port) +
                       " your-server\n\nKeep this command running. Ctrl-C closes the dashboard; services keep running.\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // serve blocks, so without this flush a piped standard output could hold the link back.
  std::fflush(stdout);
  return server->serve(listener->get());
}

Claim validateDashboardInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "dashboard") return notClaimed();
  if (words.size() > 1) return claim(core::fail("use vqx dashboard [--port 7431]"));
  for (const auto& [name, value] : options) {
    if (name != "port") return claim(core::fail("--" + name + " is not valid for the dashboard"));
  }
  if (auto port = dashboard::validPort(optionValue(options, "port")); !port) return claim(std::unexpected(port.error()));
  return claim();
}

}  // namespace vqx::cli
