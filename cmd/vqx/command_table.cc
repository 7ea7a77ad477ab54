/*
 * Holds the table of command families and picks the one that answers an invocation. There are two
 * ways in: toolFor finds a program to run in place of the command line, and commandFor finds a
 * handler for vqx's own commands. routeCommand follows the second way: it looks up the family,
 * lends it a catalog client if it reads the catalog, and calls its handler under the signals the
 * family asks for. Adding a command means adding a table entry; the lookups themselves name no
 * command.
 */
#include "cmd/vqx/command_table.h"

#include <algorithm>
#include <csignal>
#include <optional>

#include "cmd/vqx/backups.h"
#include "cmd/vqx/bun.h"
#include "cmd/vqx/capture.h"
#include "cmd/vqx/catalog.h"
#include "cmd/vqx/commands.h"
#include "cmd/vqx/composer.h"
#include "cmd/vqx/daemon.h"
#include "cmd/vqx/dashboard.h"
#include "cmd/vqx/debug.h"
#include "cmd/vqx/dns.h"
#include "cmd/vqx/grammar.h"
#include "cmd/vqx/import.h"
#include "cmd/vqx/legacy.h"
#include "cmd/vqx/mail.h"
#include "cmd/vqx/mcp.h"
#include "cmd/vqx/node.h"
#include "cmd/vqx/parking.h"
#include "cmd/vqx/php.h"
#include "cmd/vqx/php_config.h"
#include "cmd/vqx/project_tasks.h"
#include "cmd/vqx/service.h"
#include "cmd/vqx/setup.h"
#include "cmd/vqx/sharing.h"
#include "cmd/vqx/startup.h"
#include "cmd/vqx/updates.h"
#include "cmd/vqx/web.h"
#include "internal/catalog/client.h"

namespace vqx::cli {

namespace {

using enum Cancellation;
using P = HelpPlace;

// Drops the command word, so a tool sees only its own arguments: {"php", "-v"} becomes {"-v"}. The
// min keeps an empty list from stepping past its end; it stays empty. Families that serve several
// programs pass args[0] separately, which is how `npm install` and `npx install` stay apart.
Words after(const Words& words) { return Words(words.begin() + std::min<std::size_t>(1, words.size()), words.end()); }

// Shared by routeCommand and by handlers that turn down their own words, so both cases read the
// same to the user.
Status unknownCommand() { return core::fail("unknown command; run vqx --help"); }

}  // namespace

// Built once, on the first call, and constant afterwards, so the pointers that commandFor and
// toolFor return into it stay valid. A family is reached through commandFor only if it has run,
// and through toolFor only if it has tool; bun, php, node and composer have both. Order matters
// when families share a word: commandFor takes the first one without actions, toolFor the first
// one with a tool.
const std::vector<CommandFamily>& commandTable() {
  static const std::vector<CommandFamily> table = {
      // ---- families with validators of their own, in the grammar's order ----
      {.name = "updates",
       .words = {"update"},
       .validate = validateUpdatesInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // The words are not passed on: `update` has no actions, and its options say all there is
         // to say.
         return updatesCommand(c, in.dataRoot, in.options, in.json);
       },
       .cancellation = interruptOrTerminate,
       .help = {{P::update, "update [--check] [--yes]", "Check and apply compatible updates in one plan"}}},
      {.name = "bun",
       .words = {"bun"},
       .validate = validateBunInvocation,
       .run = bunCommand,
       .catalog = true,
       .tool = [](const std::string& root, const Words& args) { return execBun(root, args[0], after(args)); },
       .managementWords = {"use", "list", "setup", "which", "isolate", "available", "unisolate"},
       .help = {{P::bun, "bun setup|available|list", "Install or list Bun versions"},
                {P::bun, "bun use|isolate VERSION", "Set the default Bun or pin it for this project"},
                {P::bun, "bun unisolate|which", "Remove the project's Bun pin, or print the selected Bun"},
                {P::bun, "bun [BUN ARGUMENTS...]", "Run the selected Bun"}}},
      {.name = "setup",
       .words = {"setup"},
       .validate = validateSetupInvocation,
       .run = [](const core::Context& c, const CommandInput& in) { return setupCommand(c, in.dataRoot, in.options); },
       .cancellation = interruptOrTerminate,
       .help = {{P::setup,
                 "setup [--mode production|development] [--yes]",
                 "Prepare this machine in one guided run",
                 {"[--php VERSION] [--node VERSION] [--bun VERSION] [--service KINDS] [--startup on|skip]"}}}},
      {.name = "mail",
       .words = {"mail"},
       .validate = validateMailInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // The words go in whole, with `mail` at index 0, so the action is at index 1 and the
         // service at index 2.
         return mailCommand(c, in.dataRoot, in.words, in.options, in.json);
       },
       .help = {{P::mail, "mail list SERVICE [--offset N]", "List messages held by a Mailpit service"},
                {P::mail, "mail show|headers|raw SERVICE MESSAGE_ID", "Show a message, its headers or its source"},
                {P::mail, "mail delete SERVICE MESSAGE_ID --yes", "Delete a message"}}},
      {.name = "dns",
       .words = {"dns"},
       .validate = validateDNSInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // No data root is passed, unlike in most entries here: the handler gets only the context,
         // words, options and output form.
         return dnsCommand(c, in.words, in.options, in.json);
       },
       .cancellation = interruptOrTerminate,
       .help = {{P::dns, "dns enable|disable|status", "Resolve .test names locally"}}},
      {.name = "parking",
       .words = {"park"},
       .validate = validateParkingInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // Runs under SIGINT and SIGTERM, so Ctrl-C during a sync reaches the handler as a
         // cancelled context instead of ending the process on the spot.
         return parkingCommand(c, in.dataRoot, in.words, in.options, in.json);
       },
       .cancellation = interruptOrTerminate,
       .help = {{P::park, "park add /absolute/folder [--no-autostart]", "Serve every project folder in it as a .test site"},
                {P::park, "park list", "List parked folders"},
                {P::park, "park sync [/absolute/folder]", "Refresh the sites of parked folders"},
                {P::park, "park remove /absolute/folder", "Stop parking a folder"}}},
      {.name = "php settings",
       .words = {"php"},
       .actions = {"extensions", "settings"},
       .validate = validatePHPConfig,
       .run = [](const core::Context& c, const CommandInput& in) {
         // Reached for `php extensions` and `php settings` alone; other php words go to the php
         // family further down. Both actions must also stand in that family's managementWords, or
         // toolFor would pass `php settings` to the PHP program as an argument. Hang-up is watched
         // as well, so closing the terminal also arrives as a cancellation.
         return phpConfigCommand(c, in.dataRoot, in.words, in.options, in.json);
       },
       .cancellation = interruptTerminateOrHangUp,
       .help = {{P::phpConfig,
                 "php extensions list|enable|disable [xdebug|spx]",
                 "List or toggle PHP extensions",
                 {"[--version VERSION|--site DOMAIN]"}},
                {P::phpConfig,
                 "php settings",
                 "Show or change PHP settings",
                 {"[--version VERSION|--site DOMAIN] [--memory 512M --upload 128M --timeout 60]"}}}},
      {.name = "sharing",
       .words = {"share"},
       .validate = validateSharingInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // The zone and subdomain of `share start` travel in the options; the words carry only the
         // action and the domain.
         return sharingCommand(c, in.dataRoot, in.words, in.options, in.json);
       },
       .cancellation = interruptOrTerminate,
       .help = {{P::share, "share list|zones", "List public links or Cloudflare zones"},
                {P::share, "share info|stop DOMAIN", "Show or stop a site's public link"},
                {P::share, "share start DOMAIN --yes", "Publish a site", {"[--zone ZONE] [--subdomain NAME]"}},
                {P::share, "share connect --credentials-file FILE", "Store a Cloudflare API token"}}},
      {.name = "capture",
       .words = {"capture"},
       .validate = validateCaptureInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // captureCommand checks the words and options again by itself, so it holds up even when
         // called without the validator. Of its actions, only `capture site` makes use of the
         // context.
         return captureCommand(c, in.dataRoot, in.words, in.options, in.json);
       },
       .cancellation = interruptOrTerminate,
       .help = {{P::capture, "capture enable|disable|status|sdk", "Collect diagnostics sent by PHP sites"},
                {P::capture, "capture list|show EVENT_ID", "List captured events or show one"},
                {P::capture, "capture clear --yes", "Delete captured events"},
                {P::capture, "capture site DOMAIN on|off", "Send a site's diagnostics to the collector, or not"}}},
      {.name = "import",
       .words = {"service"},
       .actions = {"detect", "import"},
       .validate = validateImportInvocation,
       .run = [](const core::Context&, const CommandInput& in) {
         // This family answers `service` only with detect or import as the second word. Every
         // other service action goes to the general service family further down.
         auto handled = runImportCommand(in.dataRoot, in.words, in.options, in.json);
         // No result means the import code did not take the words. That ends as an unknown
         // command; there is no second try with the general service family, because commandFor has
         // already settled on this one.
         return handled ? *handled : unknownCommand();
       },
       .help = {{P::serviceImport, "service detect [--include-stopped]", "Find local MySQL and PostgreSQL servers"},
                {P::serviceImport,
                 "service import mysql|postgresql",
                 "Import databases into a new service",
                 {"[--source-host HOST] [--source-port PORT] [--source-user USER] [--databases LIST|--all-databases]",
                  "[--dump FILE] [--app-user USER] [--name NAME] [--port PORT] [--trust-source]"}}}},
      {.name = "web",
       .words = {"web", "site", "sites"},
       .validate = validateWebInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // One handler serves `web`, `site` and `sites`, so it needs the command word at index 0
         // to tell them apart. Hang-up counts as a cancellation here too, next to interrupt and
         // terminate.
         return webCommand(c, in.dataRoot, in.words, in.options, in.json);
       },
       .cancellation = interruptTerminateOrHangUp,
       .help = {{P::web,
                 "web enable|configure",
                 "Enable or configure routing with HTTPS",
                 {"[--email ADDRESS] [--acme-ca URL|default] [--acme-root FILE] [--renew-interval DURATION]"}},
                {P::web, "web status|reload|trust|untrust|update|update-check", "Inspect, repair, trust or update the router"},
                {P::siteAdd,
                 "site add DOMAIN /absolute/root",
                 "Add a website",
                 {"[--type php|node|static|proxy] [--php VERSION] [--node VERSION] [--tls auto|local|off]",
                  "[--aliases LIST] [--entry FILE] [--upstream URL] [--env-file FILE] [--health-path PATH]"}},
                {P::sites, "sites", "List websites"},
                {P::siteForms, "site info|logs|start|stop|restart|remove DOMAIN", "Inspect or control one website"},
                {P::siteForms,
                 "site update DOMAIN",
                 "Change a website",
                 {"[--root DIR] [--php VERSION] [--node VERSION] [--health-path PATH|off]",
                  "[--health-status CODE] [--health-timeout SECONDS]"}},
                {P::siteForms, "site health DOMAIN", "Check a website's health now"},
                {P::siteForms,
                 "site create DOMAIN /absolute/root --template laravel|wordpress|phpmyadmin",
                 "Create a project from a template"}}},
      {.name = "backups",
       .words = {"backup"},
       .validate = validateBackupInvocation,
       .run = [](const core::Context&, const CommandInput& in) {
         // The context is left unnamed because backupCommand has no parameter for one, so setting
         // .cancellation on this entry would not reach it.
         return backupCommand(in.dataRoot, in.words, in.options, in.json);
       },
       .help = {{P::backup, "backup key FILE", "Create a recovery key file"},
                {P::backup,
                 "backup set PLAN",
                 "Schedule offsite backups",
                 {"--services LIST --endpoint URL --bucket NAME --prefix PREFIX --key-file FILE",
                  "--credentials-file FILE [--region REGION] [--at HH:MM] [--keep N] [--local-keep N]"}},
                {P::backup, "backup list|status|run|disable [PLAN]", "Inspect, run or disable backup plans"},
                {P::backup, "backup remote-list PLAN [--all-namespaces]", "List offsite backups"},
                {P::backup, "backup download PLAN OBJECT /absolute/new/directory", "Download an offsite backup"},
                {P::backup,
                 "backup recover OBJECT /absolute/new/directory",
                 "Recover an offsite backup without a plan",
                 {"--endpoint URL --bucket NAME --prefix PREFIX --key-file FILE --credentials-file FILE [--region "
                  "REGION]"}}}},
      {.name = "dashboard",
       .words = {"dashboard"},
       .validate = validateDashboardInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // The json flag is not forwarded, as dashboardCommand has no parameter for it.
         return dashboardCommand(c, in.dataRoot, in.words, in.options);
       },
       .help = {{P::dashboard, "dashboard [--port 7431]", "Open the private browser dashboard"}}},
      {.name = "tasks",
       .words = {"task", "tinker"},
       .validate = validateTaskInvocation,
       .run = [](const core::Context& c, const CommandInput& in) {
         // `task` and `tinker` share this handler and are told apart by the word at index 0, so
         // the words must not be passed through after().
         return taskCommand(c, in.dataRoot, in.words, in.options, in.json);
       },
       .cancellation = interruptOrTerminate,
       .help = {{P::tasks, "task list DOMAIN", "List a site's project tasks"},
                {P::tasks,
                 "task start|restart|stop|logs DOMAIN queue|scheduler|reverb|frontend|composer-install|npm-install",
                 "Control a project task",
                 {"[--port PORT] [--autostart on|off]"}},
                {P::tasks, "tinker DOMAIN", "Open Laravel Tinker for a site"}}},

      // ---- families judged by the grammar's core rules ----
      {.name = "mcp",
       .words = {"mcp"},
       .rule = mcpRule,
       .run = [](const core::Context&, const CommandInput& in) {
         // The handler takes no context, so a signal scope on this entry would have no effect on a
         // running `mcp serve`.
         return mcpCommand(in.dataRoot, in.words, in.options);
       },
       .help = {{P::mcp, "mcp config", "Print the MCP client configuration"},
                {P::mcp, "mcp serve [--allow-writes]", "Serve MCP on standard input and output"}}},
      {.name = "php",
       .words = {"php"},
       .rule = runtimeToolRule,
       .run = phpCommand,
       .catalog = true,
       .tool = [](const std::string& root, const Words& args) { return passthrough(root, "php", after(args)); },
       .managementWords = {"extensions", "settings", "use", "list", "which", "install", "isolate", "available",
                           "unisolate"},
       .help = {{P::php, "php install VERSION", "Quorvex-compatible shortcut: install PHP"},
                {P::php, "php use VERSION", "Quorvex-compatible shortcut: set the default PHP"},
                {P::php, "php available", "Quorvex-compatible shortcut: list installable PHP versions"},
                {P::php, "php list", "Quorvex-compatible shortcut: list installed runtimes"},
                {P::php, "php isolate VERSION", "Pin PHP for this project (.php-version)"},
                {P::php, "php unisolate", "Remove this project's PHP pin"},
                {P::php, "php [PHP ARGUMENTS...]", "Run the selected PHP"}}},
      {.name = "node",
       .words = {"node"},
       .rule = runtimeToolRule,
       .run = nodeCommand,
       .catalog = true,
       .tool = [](const std::string& root, const Words& args) { return execNode(root, args[0], after(args)); },
       .managementWords = {"use", "list", "which", "install", "isolate", "available", "unisolate"},
       .help = {{P::node, "node available|list", "List installable or installed Node.js versions"},
                {P::node, "node install|use|isolate VERSION", "Install, set the default or pin Node.js"},
                {P::node, "node unisolate|which", "Remove the project's pin, or print the selected Node.js"}}},
      {.name = "which",
       .words = {"which"},
       .rule = whichRule,
       .run = whichCommand,
       .catalog = true,
       .help = {{P::which, "which php|php-fpm", "Print the path of the selected PHP program"}}},
      {.name = "daemon",
       .words = {"daemon"},
       .rule = daemonRule,
       .run = daemonCommand,
       .help = {{P::daemon, "daemon start|run|stop|restart|status", "Control the background service manager"},
                {P::daemon, "daemon unit", "Print the daemon's systemd user unit"}}},
      {.name = "doctor",
       .words = {"doctor"},
       .rule = doctorRule,
       .run = doctorCommand,
       .help = {{P::doctor, "doctor", "Describe this computer, the account and the daemon"}}},
      {.name = "legacy",
       .words = {"legacy"},
       .rule = legacyRule,
       .run = [](const core::Context&, const CommandInput& in) {
         // Takes exactly two words: `legacy inspect` passes, while `legacy` and `legacy inspect
         // more` both end as unknown commands. Checking here keeps legacyInspect free of words
         // altogether.
         if (in.words.size() != 2 || in.word(1) != "inspect") return unknownCommand();
         return legacyInspect(in.json);
       },
       .help = {{P::legacy, "legacy inspect", "Show what an existing Quorvex configuration holds"}}},
      {.name = "catalog",
       .words = {"catalog"},
       .rule = catalogRule,
       .run = [](const core::Context& c, const CommandInput& in) {
         // The pointer may be dereferenced because this entry sets .catalog, which makes
         // routeCommand fill it in before the call. Without that flag it could be null. For a
         // plain `catalog`, word(1) is empty, and an empty kind lists every kind.
         return listCatalog(c, *in.catalog, in.word(1), in.preview, in.json);
       },
       .catalog = true,
       .help = {{P::catalog, "catalog [KIND]", "List the packages available for this computer"}}},
      {.name = "runtime",
       .words = {"runtime"},
       .rule = runtimeRule,
       .run = runtimeCommand,
       .catalog = true,
       .help = {{P::runtime, "runtime install php VERSION", "Install a PHP runtime line"},
                {P::runtime, "runtime default php VERSION", "Make an installed PHP version the default"}}},
      {.name = "service",
       .words = {"service"},
       .rule = serviceRule,
       .run = serviceCommand,
       .help = {{P::serviceAdd,
                 "service add KIND",
                 "Add a managed service",
                 {"[--name NAME] [--port PORT] [--version VERSION] [--autostart off]"}},
                {P::serviceForms, "service start|stop|restart SERVICE", "Control a service"},
                {P::serviceForms, "service logs|env SERVICE", "Show a service's log or connection settings"},
                {P::serviceForms, "service autostart SERVICE on|off", "Start a service with the daemon, or not"},
                {P::serviceForms, "service backup|backups SERVICE", "Back up a service, or list its backups"},
                {P::serviceForms, "service restore SERVICE BACKUP_ID --yes", "Replace a service's data with a backup"},
                {P::serviceForms,
                 "service backup-export SERVICE BACKUP_ID /absolute/new/directory",
                 "Export a portable backup"},
                {P::serviceForms,
                 "service backup-import /absolute/bundle --name NEW_NAME",
                 "Create a stopped service from a portable backup",
                 {"[--port PORT] [--secondary-port PORT]"}},
                {P::serviceChanges, "service update-check SERVICE", "Show compatible updates for a service"},
                {P::serviceChanges, "service update SERVICE [--version VERSION]", "Update a service within its line"},
                {P::serviceChanges,
                 "service rollback SERVICE --yes",
                 "Return to the data before the last restore or update"},
                {P::serviceChanges, "service recover SERVICE", "Finish or undo an interrupted service change"},
                {P::serviceChanges, "service remove SERVICE", "Remove a stopped service's registration"}}},
      {.name = "startup",
       .words = {"startup"},
       .rule = startupRule,
       .run = [](const core::Context&, const CommandInput& in) {
         // word(1) gives an empty action rather than reading past the end when `startup` stands
         // alone. Only --session-only is picked out of the options, so a new startup option has to
         // be added to this call to have any effect.
         return startupCommand(in.dataRoot, in.word(1), flagOn(in.options, "session-only"), in.json);
       },
       .help = {{P::startup, "startup enable [--session-only]", "Start the daemon at boot (or with the login session)"},
                {P::startup, "startup disable|status", "Stop starting the daemon at boot, or show the setting"}}},
      {.name = "composer",
       .words = {"composer"},
       .rule = composerRule,
       .run = [](const core::Context& c, const CommandInput& in) {
         // Serves the management words alone, such as `composer setup`. Anything else, `composer
         // install` for one, matches no management word and goes through .tool, which replaces the
         // command line with Composer.
         return composerCommand(c, in.dataRoot, in.words, in.json);
       },
       .tool = [](const std::string& root, const Words& args) { return execComposer(root, after(args)); },
       .managementWords = {"setup", "check-update", "self-update", "which"},
       .help = {{P::composer, "composer [ARGUMENTS...]", "Run verified Composer with selected PHP"},
                {P::composer, "composer setup|check-update|self-update|which", "Manage the Composer installation"}}},
      {.name = "runtimes",
       .words = {"runtimes"},
       .rule = listRule,
       .run = runtimesCommand,
       .help = {{P::runtimes, "runtimes", "List installed runtimes and defaults"}}},
      {.name = "services",
       .words = {"services"},
       .rule = listRule,
       .run = servicesCommand,
       .help = {{P::services, "services", "List services"}}},
      {.name = "self-update",
       .words = {"self-update"},
       .rule = selfUpdateRule,
       .run = selfUpdateCommand,
       .help = {{P::selfUpdate, "self-update [--check]", "Update the vqx executable from a signed release"}}},

      // ---- tools alone: always run in place of the command line ----
      {.name = "debug",
       .words = {"debug", "coverage"},
       .tool = [](const std::string& root, const Words& args) { return execDebugPHP(root, args[0], after(args)); },
       .help = {{P::debug, "debug [PHP ARGUMENTS...]", "Run this command with Xdebug on localhost:9003"},
                {P::debug, "coverage [PHP ARGUMENTS...]", "Run this command with Xdebug coverage enabled"}}},
      {.name = "bunx",
       .words = {"bunx"},
       .tool = [](const std::string& root, const Words& args) { return execBun(root, args[0], after(args)); },
       .help = {{P::bun, "bunx [ARGUMENTS...]", "Run a package with Bun's package executor"}}},
      {.name = "node tools",
       .words = {"npm", "npx", "corepack", "yarn", "yarnpkg", "pnpm", "pnpx"},
       .tool = [](const std::string& root, const Words& args) { return execNode(root, args[0], after(args)); },
       .help = {{P::node, "node|npm|npx [ARGUMENTS...]", "Run the selected Node.js tool"}}},
  };
  return table;
}

namespace {

// Compares whole words, so `site` does not answer for `sites`; each spelling has to be listed in
// the family.
bool answers(const CommandFamily& family, std::string_view word) {
  return std::ranges::find(family.words, word) != family.words.end();
}

// Runs the handler with a context that ends on the family's signals. The handler is called inside
// the block that owns the SignalContext, so the scope outlives each use of its context and is gone
// once the handler returns. A handler must therefore not keep the context for later.
template <class Handler>
Status withCancellation(Cancellation cancellation, Handler handler) {
  switch (cancellation) {
    case interruptOrTerminate: {
      core::SignalContext scope{SIGINT, SIGTERM};
      return handler(scope.context());
    }
    // SIGHUP is what a closing terminal sends. Watching it lets handlers that change sites or PHP
    // settings see a cancellation in that case too, instead of being cut off midway.
    case interruptTerminateOrHangUp: {
      core::SignalContext scope{SIGINT, SIGTERM, SIGHUP};
      return handler(scope.context());
    }
    // Leaves the switch for the background context below, with no signal scope set up. Signals
    // then keep whatever effect they already had on the process.
    case none:
      break;
  }
  return handler(core::Context::background());
}

}  // namespace

// Finds the family whose run handles these words. A family with actions beats a general one
// wherever it stands in the table: `service detect` goes to import and `service add` to service,
// `php settings` to the settings family and `php use` to php. Returns null for no words or an
// unanswered word; the pointer belongs to the table.
const CommandFamily* commandFor(const Words& words) {
  if (words.empty()) return nullptr;
  // Remembers the first family without actions, but the loop goes on, since a more exact match may
  // still follow.
  const CommandFamily* general = nullptr;
  for (const auto& family : commandTable()) {
    // Families without run are tools alone, such as npm or bunx. Skipping them makes `npm` an
    // unknown command here, though toolFor does find it.
    if (family.run == nullptr || !answers(family, words[0])) continue;
    // A family without actions takes any second word, or none. Later ones for the same word are
    // ignored, so the earlier table entry wins.
    if (family.actions.empty()) {
      if (general == nullptr) general = &family;
    } else if (words.size() > 1 && std::ranges::find(family.actions, words[1]) != family.actions.end()) {
      // A match on both words cannot be bettered, so the search ends. With one word, as in a bare
      // `service`, this branch is never reached and the general family answers.
      return &family;
    }
  }
  // Still null if no family with run answered the word, or if only families with actions did and
  // none of those actions matched.
  return general;
}

// Decides whether the arguments belong to an outside program rather than to vqx. `php -v` gives
// the php family and its tool, while `php use 8.3` gives null because `use` is a management word,
// leaving it to commandFor. Takes the raw arguments, not parsed words and options, so that flags
// meant for the program reach it as typed.
const CommandFamily* toolFor(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  for (const auto& family : commandTable()) {
    // Passes over families without a tool. The php settings family also answers `php` and stands
    // earlier in the table, so without this test it would be picked in place of the real php
    // family.
    if (family.tool == nullptr || !answers(family, args[0])) continue;
    // Only the argument right after the command counts. A bare `bun` has none and runs Bun; `php
    // script.php list` runs PHP, because `list` comes too late to be a management word. Families
    // with no management words, such as npm, always run their tool.
    bool managed = args.size() >= 2 && std::ranges::find(family.managementWords, args[1]) != family.managementWords.end();
    // The first family with a tool for this word decides, either way. A second one sharing the
    // word would never be looked at.
    return managed ? nullptr : &family;
  }
  return nullptr;
}

// Carries out an invocation that vqx handles itself and returns the handler's status. It does not
// judge words or options; as command.h says, the grammar has passed them before a handler is
// reached. It does not look for tools either, so toolFor has to be asked separately.
Status routeCommand(const CommandInput& input) {
  const auto* family = commandFor(input.words);
  if (family == nullptr) return unknownCommand();
  // Building the client does no network work, but only the families that
  // read the catalog pay for it.
  std::optional<catalog::Client> client;
  // A copy, because input is const and the catalog pointer may have to be filled in. The caller's
  // input stays as it was.
  CommandInput routed = input;
  // A client that the caller already supplied is kept, so the default one is built only when the
  // family reads the catalog and none was given.
  if (family->catalog && routed.catalog == nullptr) {
    client = catalog::defaultClient();
    // Points into the local optional, so client must stay alive and unchanged until the handler
    // has returned. Both live to the end of this function, which is long enough since the call
    // below waits for its result.
    routed.catalog = &*client;
  }
  // The lambda holds family and routed by reference, which works because withCancellation calls it
  // before returning and does not store it. The signal scope opens only now, so it covers the
  // handler and not the lookup or the building of the client.
  return withCancellation(family->cancellation,
                          [&](const core::Context& context) { return family->run(context, routed); });
}

}  // namespace vqx::cli
