// The command table: one row per command family of the command line. The
// tool test, the grammar, the routing and the help page all read it, so a
// family is added, moved or removed in one place.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vqx/command.h"
#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// A core rule of the grammar: judges one command form of a family that has
// no validator of its own and fills the options that form accepts.
using CoreRule = Status (*)(const Words& words, const OptionMap& options, std::set<std::string>& allowed);

// The signals that cancel the context a family's handler receives while it
// runs. With none the signals keep their default action (the process ends)
// and the context never ends.
enum class Cancellation { none, interruptOrTerminate, interruptTerminateOrHangUp };

// Where a line stands on the help page; the page is written in this order,
// and within one place in the order of the table.
enum class HelpPlace {
  setup, doctor, daemon, startup, selfUpdate, catalog, runtime, runtimes, php, debug, capture, mail, which,
  serviceAdd, update, bun, node, composer, phpConfig, web, siteAdd, sites, park, dns, siteForms, share,
  serviceImport, services, serviceForms, backup, serviceChanges, legacy, mcp, dashboard, tasks,
};

// One command form on the help page: "  vqx " and the form, the description
// at the page's column (on a line of its own when the form is too wide), then
// the continuation lines of options.
struct HelpLine {
  HelpPlace place;
  std::string_view form;
  std::string_view description;
  std::vector<std::string_view> more = {};
};

struct CommandFamily {
  // The family's name (the grammar reports its validators by it).
  std::string_view name;
  // The command words (first positional word) the family answers.
  std::vector<std::string_view> words;
  // When not empty: the family answers its words only with one of these as
  // second word, and takes them before a family without a list.
  std::vector<std::string_view> actions;
  // The family's own validator, asked by the grammar in table order; empty
  // when the grammar's core rule judges the family instead.
  FamilyValidator validate;
  CoreRule rule = nullptr;
  // Runs the command and prints its result; nullptr for a tool alone.
  Status (*run)(const core::Context& context, const CommandInput& input) = nullptr;
  Cancellation cancellation = Cancellation::none;
  // Whether run reads input.catalog.
  bool catalog = false;
  // Replaces the process with a tool for the raw arguments (the tool word
  // first); nullptr when the words are never a tool run.
  Status (*tool)(const std::string& dataRoot, const Words& arguments) = nullptr;
  // With a tool: second raw words that make the invocation a command of the
  // family instead of a tool run. Empty: always a tool run.
  std::vector<std::string_view> managementWords = {};
  std::vector<HelpLine> help = {};
};

// Every row: the families with validators in the order the grammar asks
// them, then the families judged by the core rules, then the tools alone.
const std::vector<CommandFamily>& commandTable();

// The family that runs the positional words; nullptr when none does.
const CommandFamily* commandFor(const Words& words);

// The family whose tool the raw arguments run; nullptr when they are not a
// tool run (nothing in them has been interpreted as an option).
const CommandFamily* toolFor(const std::vector<std::string>& args);

// Runs the positional words through their family (step "routing" of the
// dispatcher): the family's cancellation, its catalog client (the input's,
// or the build's default when the input has none) and its handler.
Status routeCommand(const CommandInput& input);

}  // namespace vqx::cli
