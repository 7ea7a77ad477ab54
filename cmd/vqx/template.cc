/*
 * Turns a `site create` command line into a running site in stages that go from harmless to
 * lasting. The words and options are judged first, then the hostname and target directory are
 * checked for conflicts, then the runtimes and tools are resolved into the builder's options. Only
 * after the builder has made the project are version files written and the site added through
 * webCommand. That order means a failure before the last stage leaves no site registered, though
 * files may remain on disk.
 */
#include "cmd/vqx/template.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "cmd/vqx/web.h"
#include "internal/catalog/install.h"
#include "internal/core/text.h"
#include "internal/devtools/composer.h"
#include "internal/runtimes/site_runtime.h"
#include "internal/templates/builder.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"

namespace vqx::cli {

namespace {

constexpr std::string_view kCreateOptions[] = {"json", "template", "php", "node", "tls", "database-file", "admin-file"};

// Requires the path to be its own cleaned form, so "/home/u/blog/" and "/home/u/../blog" are
// refused rather than silently rewritten.
bool isCleanAbsolute(const std::string& path) { return path.starts_with("/") && core::cleanPath(path) == path; }

// The absolute path of an executable the installed package names.
Result<std::string> packageExecutable(const catalog::InstalledPackage& installed, const std::string& role) {
  auto it = installed.package.executables.find(role);
  // A role listed with an empty path counts as missing, since joining it would name the package
  // directory. Both uses in createSite replace this error with their own text.
  if (it == installed.package.executables.end() || it->second.empty()) return core::fail("");
  return core::joinPath(installed.dir, it->second);
}

// Gives back two things: the installed package as the result, and the runtime's registration
// through the last parameter. createSite needs the latter for the version, the ID and the
// compatibility line. It is written before the package is loaded, so it may be set even when the
// call fails.
Result<catalog::InstalledPackage> resolvedPackage(const core::Context& context, const std::string& dataRoot,
                                                  const std::string& kind, const std::string& selector,
                                                  runtimes::Registration& registration) {
  auto resolved = runtimes::resolveSiteRuntime(context, dataRoot, kind, selector, "");
  if (!resolved) return std::unexpected(resolved.error());
  registration = *resolved;
  return catalog::loadInstalled(dataRoot, registration.id);
}

// The verified Composer of the data root, installed first when there is none.
Result<std::string> managedComposer(const core::Context& context, const std::string& dataRoot) {
  auto composer = devtools::newComposer(dataRoot);
  auto installed = composer.installed();
  // Only ENOENT leads to an installation; any other error is returned, so a Composer that is
  // present but fails its lookup is not installed over. After installing, the lookup runs again so
  // that the path comes from the same source in both cases.
  if (!installed && installed.error().is(ENOENT)) {
    if (auto made = composer.install(context); !made) return std::unexpected(made.error());
    installed = composer.installed();
  }
  if (!installed) return std::unexpected(installed.error());
  return installed->path;
}

}  // namespace

// The first broken rule decides the message: word count and verbs, hostname, path, option names,
// template, then the rules that depend on the template. Unknown options are refused before the
// template is looked at, so a stray --port is reported even when --template is missing.
Status validateSiteCreate(const Words& words, const OptionMap& options) {
  if (words.size() != 4 || words[0] != "site" || words[1] != "create") {
    return core::fail("use vqx site create DOMAIN /absolute/new/path --template laravel|wordpress|phpmyadmin");
  }
  if (auto domain = web::domain(words[2]); !domain) return std::unexpected(domain.error());
  if (!isCleanAbsolute(words[3])) return core::fail("site creation requires a clean absolute new directory");
  for (const auto& [name, value] : options) {
    if (std::ranges::find(kCreateOptions, name) == std::end(kCreateOptions)) {
      return core::fail("--" + name + " is not valid when creating a site");
    }
  }
  const std::string tmpl = optionValue(options, "template");
  if (tmpl != "laravel" && tmpl != "wordpress" && tmpl != "phpmyadmin") {
    return core::fail("--template must be laravel, wordpress or phpmyadmin");
  }
  // Judged by presence, so leaving --tls out passes here and createSite chooses the mode.
  if (options.contains("tls")) {
    const std::string tls = optionValue(options, "tls");
    if (tls != "auto" && tls != "local" && tls != "off") return core::fail("--tls accepts auto, local or off");
  }
  if (options.contains("node") && tmpl != "laravel") return core::fail("--node applies only to the Laravel frontend build");
  if (tmpl == "wordpress") {
    // When both files are missing, the message names --database-file, as it is tried first.
    for (std::string name : {"database-file", "admin-file"}) {
      if (!options.contains(name) || !isCleanAbsolute(optionValue(options, name))) {
        return core::fail("WordPress requires --" + name + " with a clean absolute private JSON file");
      }
    }
  } else if (options.contains("database-file") || options.contains("admin-file")) {
    return core::fail("private database and administrator files apply only to WordPress");
  }
  return core::ok();
}

Status createSite(const core::Context& context, const std::string& dataRoot, const Words& words,
                  const OptionMap& options, bool json) {
  // Checked again here because the code below indexes words[2] and words[3] and relies on the
  // template being one of the three names.
  if (auto valid = validateSiteCreate(words, options); !valid) return valid;
  auto committed = web::stateFor(dataRoot);
  if (!committed) return core::fail("enable routing first with vqx web enable --email EMAIL");
  auto domain = web::domain(words[2]);
  if (!domain) return std::unexpected(domain.error());
  // Aliases count as taken too. The comparison uses the form returned by web::domain, not the word
  // as typed.
  for (const auto& site : committed->sites) {
    bool taken = site.domain == *domain;
    for (const auto& alias : site.aliases) taken = taken || alias == *domain;
    if (taken) return core::fail("that hostname is already registered");
  }
  const std::string& path = words[3];
  struct stat st{};
  // lstat does not follow links, so even a dangling symbolic link counts as existing. A failure
  // other than ENOENT, such as a parent that may not be searched, also refuses, because absence is
  // then unproven.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return core::fail("choose a new project directory; existing files are never replaced");
  }

  const std::string tmpl = optionValue(options, "template");
  std::string tls = optionValue(options, "tls");
  // Resolved once here, so the builder, the added site and the printed address all use the same
  // mode.
  if (tls.empty()) tls = web::localDomain(*domain) ? "local" : "auto";
  std::string phpSelector = optionValue(options, "php");
  if (phpSelector.empty()) phpSelector = tmpl == "phpmyadmin" ? "8.3" : "8.5";

  runtimes::Registration php;
  auto phpPackage = resolvedPackage(context, dataRoot, "php", phpSelector, php);
  if (!phpPackage) return std::unexpected(phpPackage.error());
  auto phpProgram = packageExecutable(*phpPackage, "php");
  if (!phpProgram) return core::fail("managed PHP CLI is missing");
  templates::Options build{.templateName = tmpl,
                           .domain = *domain,
                           .destination = path,
                           .tls = tls,
                           .php = *phpProgram,
                           .phpVersion = php.version,
                           .databaseFile = optionValue(options, "database-file"),
                           .adminFile = optionValue(options, "admin-file")};

  // Filled only for Laravel, and read again only under the same condition when the version files
  // are written.
  runtimes::Registration node;
  if (tmpl == "laravel") {
    auto composer = managedComposer(context, dataRoot);
    if (!composer) return std::unexpected(composer.error());
    build.composer = *composer;
    std::string nodeSelector = optionValue(options, "node");
    if (nodeSelector.empty()) nodeSelector = "24";
    auto nodePackage = resolvedPackage(context, dataRoot, "node", nodeSelector, node);
    if (!nodePackage) return std::unexpected(nodePackage.error());
    // Each pair joins a role in the Node.js package to the build field that receives its path, so
    // both programs come from the same installed version.
    for (auto [role, out] : {std::pair{"node", &build.node}, {"npm", &build.npm}}) {
      auto program = packageExecutable(*nodePackage, role);
      if (!program) return core::fail(std::string("managed Node.js package has no ") + role);
      *out = *program;
    }
  }
  // Has to follow the lookups above, which fill in the program paths that are part of these
  // options.
  if (auto valid = templates::validate(build); !valid) return valid;

  std::fprintf(stderr, "Preparing %s privately. Public routing is enabled only after initialization.\n", tmpl.c_str());
  std::fflush(stderr);
  auto record = templates::newBuilder(dataRoot).create(context, build);
  if (!record) {
    return core::fail(record.error().message + ". No site was published. If created, inspect the private directory at " +
                      path + " before retrying");
  }
  // The file holds the compatibility line, while the site added below is bound to the exact
  // registration by php.id. A failed write returns before the site is added.
  if (auto s = workspace::atomicBytes(record->directory + "/.php-version", php.compatibilityLine + "\n", 0644); !s) {
    return s;
  }
  if (tmpl == "laravel") {
    if (auto s = workspace::atomicBytes(record->directory + "/.node-version", node.compatibilityLine + "\n", 0644); !s) {
      return s;
    }
  }

  OptionMap add = {{"type", "php"},      {"health-path", "/"}, {"health-status", "200"},
                   {"health-timeout", "30"}, {"php", php.id},    {"tls", tls}};
  if (json) add["json"] = "yes";
  // A failure here does not undo the project. The message gives its directory, because a second
  // `site create` with the same path would be refused as existing.
  if (auto added = webCommand(context, dataRoot, {"site", "add", *domain, record->documentRoot}, add, json); !added) {
    return core::fail("the project is initialized at " + record->directory +
                      " but routing could not complete: " + added.error().message);
  }
  if (!json) {
    std::string name = tmpl;
    // Plain ASCII arithmetic: 'l' (108) - 97 + 65 gives 'L' (76). It holds because the accepted
    // template names all start with a lowercase letter.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    std::fprintf(stderr, "%s is ready at %s://%s\n", name.c_str(), tls == "off" ? "http" : "https", domain->c_str());
  }
  return core::ok();
}

}  // namespace vqx::cli
