// What an MCP client may do: a fixed table of tools, each a fixed command
// line whose named string arguments are checked here and again by the
// command line's own parser and grammar.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::mcpserver {

// The schema and hints are JSON values held by value, so the full JSON
// header is needed here (its three includers read it anyway).
struct Tool {
  std::string name;
  std::string description;
  core::Json inputSchema;
  core::Json annotations;
  std::vector<std::string> command;
  std::vector<std::string> positionals;
  // Argument name to option name (without the dashes), in table order.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> required;
  bool destructive = false;
  bool readOnly = false;

  // The command line for the client's raw arguments text (empty or null:
  // none), ending in --json; the error text is the client's answer.
  Result<std::vector<std::string>> arguments(std::string_view raw) const;
};

struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<std::string> command;
  std::vector<std::pair<std::string, std::string>> options;
  bool readOnly = false;
  std::vector<std::string> positionals;
  bool destructive = false;
  bool openWorld = false;
};

// One tool with its schema and hints derived from the row.
Tool tool(const ToolSpec& spec);

// The table in its order: every row when writes are allowed, else only the
// read-only ones. Built afresh on every call.
std::vector<Tool> availableTools(bool allowWrites);

}  // namespace vqx::mcpserver
