#include "cmd/vqx/help.h"

#include "vqx/build_info.h"

namespace vqx::cli {

namespace {
constexpr const char kHelp[] = R"(VQX for Linux

  vqx setup [--mode production|development] [--yes]
                                                    Prepare this machine in one guided run
      [--php VERSION] [--node VERSION] [--bun VERSION] [--service KINDS] [--startup on|skip]
  vqx doctor                                        Describe this computer, the account and the daemon
  vqx daemon start|run|stop|restart|status          Control the background service manager
  vqx daemon unit                                   Print the daemon's systemd user unit
  vqx startup enable [--session-only]               Start the daemon at boot (or with the login session)
  vqx startup disable|status                        Stop starting the daemon at boot, or show the setting
  vqx self-update [--check]                         Update the vqx executable from a signed release
  vqx catalog [KIND]                                List the packages available for this computer
  vqx runtime install php VERSION                   Install a PHP runtime line
  vqx runtime default php VERSION                   Make an installed PHP version the default
  vqx runtimes                                      List installed runtimes and defaults
  vqx php install VERSION                           Quorvex-compatible shortcut: install PHP
  vqx php use VERSION                               Quorvex-compatible shortcut: set the default PHP
  vqx php available                                 Quorvex-compatible shortcut: list installable PHP versions
  vqx php list                                      Quorvex-compatible shortcut: list installed runtimes
  vqx php isolate VERSION                           Pin PHP for this project (.php-version)
  vqx php unisolate                                 Remove this project's PHP pin
  vqx php [PHP ARGUMENTS...]                        Run the selected PHP
  vqx debug [PHP ARGUMENTS...]                      Run PHP with Xdebug debugging on localhost:9003
  vqx coverage [PHP ARGUMENTS...]                   Run PHP with Xdebug coverage
  vqx capture enable|disable|status|sdk             Collect diagnostics sent by PHP sites
  vqx capture list|show EVENT_ID                    List captured events or show one
  vqx capture clear --yes                           Delete captured events
  vqx capture site DOMAIN on|off                    Send a site's diagnostics to the collector, or not
  vqx mail list SERVICE [--offset N]                List messages held by a Mailpit service
  vqx mail show|headers|raw SERVICE MESSAGE_ID      Show a message, its headers or its source
  vqx mail delete SERVICE MESSAGE_ID --yes          Delete a message
  vqx which php|php-fpm                             Print the path of the selected PHP program
  vqx service add KIND                              Add a managed service
      [--name NAME] [--port PORT] [--version VERSION] [--autostart off]
  vqx update [--check] [--yes]                      Check and apply compatible updates in one plan
  vqx bun setup|available|list                      Install or list Bun versions
  vqx bun use|isolate VERSION                       Set the default Bun or pin it for this project
  vqx bun unisolate|which                           Remove the project's Bun pin, or print the selected Bun
  vqx bun [BUN ARGUMENTS...]                        Run the selected Bun
  vqx bunx [ARGUMENTS...]                           Run a package with Bun's package executor
  vqx node available|list                           List installable or installed Node.js versions
  vqx node install|use|isolate VERSION              Install, set the default or pin Node.js
  vqx node unisolate|which                          Remove the project's pin, or print the selected Node.js
  vqx node|npm|npx [ARGUMENTS...]                   Run the selected Node.js tool
  vqx composer setup|check-update|self-update|which
                                                    Manage the Composer installation
  vqx composer [COMPOSER ARGUMENTS...]              Run Composer with the selected PHP
  vqx php extensions list|enable|disable [xdebug|spx]
                                                    List or toggle PHP extensions
      [--version VERSION|--site DOMAIN]
  vqx php settings                                  Show or change PHP settings
      [--memory SIZE] [--upload SIZE] [--timeout SECONDS] [--version VERSION|--site DOMAIN]
  vqx web enable|configure                          Enable or configure routing with HTTPS
      [--email ADDRESS] [--acme-ca URL] [--acme-root FILE]
  vqx web status|disable|reload|logs                Inspect or control the router
  vqx site add DOMAIN /absolute/root                Add a website
      [--type php|node|static|proxy] [--php VERSION] [--node VERSION] [--tls auto|local]
      [--aliases LIST] [--entry FILE] [--upstream URL] [--env-file FILE] [--health-path PATH]
  vqx sites                                         List websites
  vqx park add /absolute/folder [--no-autostart]    Serve every project folder in it as a .test site
  vqx park list                                     List parked folders
  vqx park sync [/absolute/folder]                  Refresh the sites of parked folders
  vqx park remove /absolute/folder                  Stop parking a folder
  vqx dns enable|disable|status                     Resolve .test names locally
  vqx site info|logs|start|stop|restart|remove DOMAIN
                                                    Inspect or control one website
  vqx site update DOMAIN                            Change a website
      [--root DIR] [--php VERSION] [--node VERSION] [--health-path PATH|off]
      [--health-status CODE] [--health-timeout SECONDS]
  vqx site health DOMAIN                            Check a website's health now
  vqx site create DOMAIN /absolute/root --template laravel|wordpress|phpmyadmin
                                                    Create a project from a template
  vqx share list|zones                              List public links or Cloudflare zones
  vqx share info|stop DOMAIN                        Show or stop a site's public link
  vqx share start DOMAIN --yes                      Publish a site
      [--zone ZONE] [--subdomain NAME]
  vqx share connect --credentials-file FILE         Store a Cloudflare API token
  vqx service detect [--include-stopped]            Find local MySQL and PostgreSQL servers
  vqx service import mysql|postgresql               Import databases into a new service
      [--source-host HOST] [--source-port PORT] [--source-user USER] [--databases LIST|--all-databases]
      [--dump FILE] [--app-user USER] [--name NAME] [--port PORT] [--trust-source]
  vqx services                                      List services
  vqx service start|stop|restart SERVICE            Control a service
  vqx service logs|env SERVICE                      Show a service's log or connection settings
  vqx service autostart SERVICE on|off              Start a service with the daemon, or not
  vqx service backup|backups SERVICE                Back up a service, or list its backups
  vqx service restore SERVICE BACKUP_ID --yes       Replace a service's data with a backup
  vqx service backup-export SERVICE BACKUP_ID /absolute/new/directory
                                                    Export a portable backup
  vqx service backup-import /absolute/bundle --name NEW_NAME
                                                    Create a stopped service from a portable backup
      [--port PORT] [--secondary-port PORT]
  vqx backup key FILE                               Create a recovery key file
  vqx backup set PLAN                               Schedule offsite backups
      --services LIST --endpoint URL --bucket NAME --key-file FILE --credentials-file FILE
      [--region REGION] [--prefix PREFIX] [--at HH:MM] [--keep N] [--local-keep N]
  vqx backup list|status|run|disable [PLAN]         Inspect, run or disable backup plans
  vqx backup remote-list PLAN [--all-namespaces]    List offsite backups
  vqx backup download PLAN OBJECT /absolute/new/directory
                                                    Download an offsite backup
  vqx backup recover OBJECT /absolute/new/directory
                                                    Recover an offsite backup without a plan
      --endpoint URL --bucket NAME --key-file FILE --credentials-file FILE [--region REGION] [--prefix PREFIX]
  vqx service update-check SERVICE                  Show compatible updates for a service
  vqx service update SERVICE [--version VERSION]    Update a service within its line
  vqx service rollback SERVICE --yes                Return to the data before the last restore or update
  vqx service recover SERVICE                       Finish or undo an interrupted service change
  vqx service remove SERVICE                        Remove a stopped service's registration
  vqx legacy inspect                                Show what an existing Quorvex configuration holds
  vqx mcp config                                    Print the MCP client configuration
  vqx mcp serve [--allow-writes]                    Serve MCP on standard input and output
  vqx dashboard [--port 7431]                       Open the private browser dashboard
  vqx task list DOMAIN                              List a site's project tasks
  vqx task start|restart|stop|logs DOMAIN queue|scheduler|reverb|frontend|composer-install|npm-install
                                                    Control a project task
      [--port PORT] [--autostart on|off]
  vqx tinker DOMAIN                                 Open Laravel Tinker for a site

--json gives scriptable output; --preview lists and installs PHP prereleases.
Service kinds: mysql, mariadb, postgresql, redis, valkey, mongodb, memcached,
meilisearch, typesense, mailpit, minio, rustfs.
Data defaults to ~/.local/share/vqx-server; VQX_HOME can select another private root.
Services bind to loopback and run as the unprivileged account.
)";
}  // namespace

void writeHelp(std::FILE* out) {
  std::fputs(kHelp, out);
  if (!build::productionQualified()) {
    std::fputs("This is a development build, not a qualified production release.\n", out);
  }
}

}  // namespace vqx::cli
