/*
 * Either prints a client configuration or runs the MCP server. With the word config, the printed
 * entry starts this same executable as mcp serve; otherwise the server answers on standard input
 * and output until serve returns. Both paths use the executable's own path and the --allow-writes
 * flag.
 */
#include "cmd/vqx/mcp.h"

#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "cmd/vqx/grammar.h"
#include "cmd/vqx/output.h"
#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/mcpserver/server.h"
#include "internal/runner/runner.h"

namespace vqx::cli {

dashboard::CallFunc mcpRunner(std::string executable) { return runner::mcpRunner(std::move(executable), checkedWords); }

Status mcpCommand(const std::string& dataRoot, const Words& words, const OptionMap& options) {
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  bool allowWrites = flagOn(options, "allow-writes");
  if (words.size() > 1 && words[1] == "config") {
    core::Json args = core::Json::array({"mcp", "serve"});
    if (allowWrites) args.push_back("--allow-writes");
    core::Json server = core::Json::object();
    server["command"] = *executable;
    server["args"] = std::move(args);
    // The client starts the server later from its own environment, so the data root in use now is
    // written into the entry.
    server["env"] = core::Json::object({{"VQX_HOME", dataRoot}});
    core::Json config = core::Json::object();
    config["mcpServers"]["vqx"] = std::move(server);
    return output(config, true);
  }
  // Created ahead of the server so that SIGINT and SIGTERM reach serve through this context.
  core::SignalContext signals{SIGINT, SIGTERM};
  // A client that goes away while an answer is written must not end us
  // before the running calls are stopped.
  std::signal(SIGPIPE, SIG_IGN);
  mcpserver::Server server{"0.7.0", allowWrites, mcpRunner(*executable)};
  return server.serve(signals.context(), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace vqx::cli
