/*
 * Installs a Laravel application into the destination by running Composer, artisan and npm in
 * turn, then checks what they left behind. The first step that fails ends the sequence with its
 * error, and files already written stay. The record gets its version and document root only at the
 * end, after the frontend manifest exists and the framework's version has been read from
 * Composer's receipt.
 */
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/templates/builder.h"
#include "internal/workspace/workspace.h"

namespace vqx::templates {

namespace {

// Only "off" gives an http address; "local" and "auto" both give https. APP_KEY stays empty until
// artisan key:generate fills it in.
std::string envFile(const Options& o) {
  std::string scheme = o.tls == "off" ? "http" : "https";
  return "APP_NAME=Laravel\n"
         "APP_ENV=production\n"
         "APP_KEY=\n"
         "APP_DEBUG=false\n"
         "APP_URL=" + scheme + "://" + o.domain + "\n"
         "LOG_CHANNEL=stderr\n"
         "LOG_LEVEL=warning\n"
         "DB_CONNECTION=sqlite\n"
         "SESSION_DRIVER=database\n"
         "CACHE_STORE=database\n"
         "QUEUE_CONNECTION=database\n"
         "MAIL_MAILER=log\n";
}

// Composer's record of what it installed, as Composer 2 writes it: the
// laravel/framework entry's version without its one leading "v", or "".
core::Result<std::string> frameworkVersion(const std::string& text) {
  // The parser's own size bound is lifted because the caller has already capped the text at 64
  // MiB.
  auto value = core::parseJSON(text, {.maxBytes = std::string::npos});
  if (!value || !value->is_object()) return core::fail("invalid installed Laravel dependency receipt");
  auto packages = value->find("packages");
  if (packages == value->end() || !packages->is_array()) return core::fail("invalid installed Laravel dependency receipt");
  for (const auto& p : *packages) {
    if (!p.is_object()) return core::fail("invalid installed Laravel dependency receipt");
    auto name = p.find("name");
    auto version = p.find("version");
    if (name == p.end() || !name->is_string() || *name != "laravel/framework") continue;
    if (version == p.end() || !version->is_string()) return core::fail("invalid installed Laravel dependency receipt");
    std::string v = version->get<std::string>();
    // "v11.9.2" becomes "11.9.2".
    if (v.starts_with("v")) v.erase(0, 1);
    return v;
  }
  // A missing framework is no error here; the empty version goes to the caller's isTemplateVersion
  // check.
  return std::string();
}

}  // namespace

Status Builder::laravel(const core::Context& ctx, const std::string& workDir, Record& record, const Options& o) const {
  const std::string& dest = o.destination;
  // With --no-scripts the project's own setup commands do not run, so the steps below do that work
  // explicitly.
  if (auto r = run(ctx, workDir, "Laravel package installation", o.php, o,
                   {o.composer, "create-project", "--no-interaction", "--prefer-dist", "--no-dev", "--no-scripts",
                    "--no-plugins", "laravel/laravel", dest});
      !r) {
    return std::unexpected(r.error());
  }
  // Has to come before artisan, which reads this file and writes the key into it.
  if (auto s = workspace::atomicBytes(dest + "/.env", envFile(o), 0600); !s) return s;
  // The environment selects SQLite, so the empty database file must exist before migrate runs.
  if (auto s = workspace::atomicBytes(dest + "/database/database.sqlite", "", 0600); !s) return s;
  const std::string init = "Laravel application initialization";
  // --force is needed because APP_ENV is production, where artisan otherwise asks for
  // confirmation.
  for (const auto& args : {std::vector<std::string>{"artisan", "key:generate", "--force", "--no-interaction"},
                           std::vector<std::string>{"artisan", "package:discover", "--no-interaction"},
                           std::vector<std::string>{"artisan", "migrate", "--force", "--no-interaction"}}) {
    if (auto r = run(ctx, workDir, init, o.php, o, args); !r) return std::unexpected(r.error());
  }
  // npm ci fails without a lock file.
  std::string install = core::pathExists(dest + "/package-lock.json") ? "ci" : "install";
  if (auto r = run(ctx, workDir, "Laravel frontend dependencies", o.npm, o, {install, "--no-audit", "--no-fund"}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run(ctx, workDir, "Laravel frontend build", o.npm, o, {"run", "build"}); !r) {
    return std::unexpected(r.error());
  }
  // A zero exit status from npm is not taken as proof of a build.
  if (!core::pathExists(dest + "/public/build/manifest.json")) {
    return core::fail("Laravel frontend build did not produce its production manifest");
  }
  auto fd = core::openForRead(dest + "/vendor/composer/installed.json");
  if (!fd) return std::unexpected(fd.error());
  auto text = core::readAll(fd->get(), std::size_t{64} << 20);
  if (!text) return std::unexpected(text.error());
  auto version = frameworkVersion(*text);
  if (!version) return std::unexpected(version.error());
  if (!isTemplateVersion(*version)) return core::fail("Laravel framework version could not be verified");
  record.version = *version;
  record.documentRoot = dest + "/public";
  return {};
}

}  // namespace vqx::templates
