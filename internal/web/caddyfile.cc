#include "internal/web/caddyfile.h"

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/web/quoting.h"

namespace vqx::web {

namespace {

void line(std::string& out, std::string_view text) {
  out.append(text);
  out += '\n';
}

// The rolling JSON log block, inside the global options or a site.
void logBlock(std::string& out, std::string_view head, const std::string& file) {
  line(out, head);
  line(out, " output file " + caddyQuoted(file) + " {");
  line(out, " roll_size 10MiB");
  line(out, " roll_keep 5");
  line(out, " }");
  line(out, " format json");
  line(out, " }");
}

std::string siteAddresses(const Site& site) {
  std::string out;
  std::vector<std::string> names{site.domain};
  names.insert(names.end(), site.aliases.begin(), site.aliases.end());
  for (std::size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ", ";
    if (site.tls == "off") out += "http://";
    out += names[i];
  }
  return out;
}

// The punctuation a header name may hold besides the hyphen: the router
// refuses a request with any other character in a name.
constexpr std::string_view kNamePunctuation = "!#$%&'*+.^_`|~";

// Deletes every header whose name holds anything but letters, digits and
// hyphens, as common web servers do before they hand a request on. PHP-FPM
// and every upstream that reads headers the CGI way fold case and read "-",
// "_" and "." alike, so a visitor's X_Forwarded_For or X.Forwarded.Proto
// becomes the same variable as the header set here, and which of the two
// the application sees changes from request to request. A name of letters,
// digits and hyphens reads back as itself, and the router replaces or sets
// the forwarding headers in exactly that form; no list of spellings of a
// few names could be complete. The router matches these patterns as
// substrings of the name.
void dropUnusualNames(std::string& out) {
  for (char c : kNamePunctuation) line(out, std::string(" header_up -*") + c + '*');
}

// Inside an upstream block. On a share listener the share proxy's own
// forwarding headers reach the site instead of the router's, which cannot
// tell a private socket's client apart and would otherwise drop or replace
// them. On a public listener the router replaces the client's forwarded
// host, scheme and address with its own but would pass a claimed
// X-Forwarded-Port and a Forwarded header on untouched: the port becomes
// the listener's (the block's scheme decides it, as the router keeps its
// standard ports), and Forwarded, which nothing here checks, is dropped.
// On both, names a CGI reading could take for another header are dropped.
void forwardingHeaders(std::string& out, const Site& site, bool shareListener) {
  if (shareListener) {
    for (std::string_view name : {"X-Forwarded-Host", "X-Forwarded-Proto", "X-Forwarded-Port"}) {
      line(out, " header_up " + std::string(name) + " {http.request.header." + std::string(name) + "}");
    }
  } else {
    line(out, std::string(" header_up X-Forwarded-Port ") + (site.tls == "off" ? "80" : "443"));
    line(out, " header_up -Forwarded");
  }
  dropUnusualNames(out);
}

}  // namespace

std::string shareSocket(const std::string& dataRoot, const Site& site) {
  return core::joinPath(dataRoot, "web") + (site.tls == "off" ? "/run/share-http" : "/run/share-https");
}

void renderSiteHandlers(std::string& out, const Site& site, bool shareListener) {
  if (site.localOnly) {
    line(out, " @notLocal not remote_ip 127.0.0.0/8 ::1");
    line(out, " respond @notLocal 404");
  }
  line(out,
       " @private path_regexp private "
       R"((^|/)(\.[^/]+|composer\.(json|lock)|package(-lock)?\.json|yarn\.lock|pnpm-lock\.yaml|artisan|Dockerfile)(/|$))");
  line(out, " respond @private 404");
  line(out, " header -Server");
  line(out, " encode zstd gzip");
  line(out, " @artifact path *.php.* *.phtml *.phar *.sql *.sqlite *.sqlite3 *.db *~");
  line(out, " respond @artifact 404");
  if (site.kind == "node" || site.kind == "proxy") {
    std::string upstream = site.kind == "node" ? "127.0.0.1:" + std::to_string(site.port) : caddyQuoted(site.upstream);
    line(out, " reverse_proxy " + upstream + " {");
    forwardingHeaders(out, site, shareListener);
    line(out, " }");
  } else if (site.kind == "php") {
    std::string timeout = std::to_string(site.timeoutSeconds) + "s";
    line(out, " root * " + caddyQuoted(site.root));
    line(out, " php_fastcgi " + caddyQuoted("unix/" + site.socket) + " {");
    line(out, " dial_timeout 5s");
    line(out, " read_timeout " + timeout);
    line(out, " write_timeout " + timeout);
    forwardingHeaders(out, site, shareListener);
    line(out, " }");
    line(out, " file_server");
  } else if (site.kind == "static") {
    line(out, " root * " + caddyQuoted(site.root));
    line(out, " @source path *.php *.phtml *.phar *.php.bak *.sql *.sqlite *.sqlite3 *.db");
    line(out, " respond @source 404");
    line(out, " file_server");
  }
}

Result<std::string> render(const std::string& dataRoot, const State& state) {
  if (auto ok = validate(dataRoot, state); !ok) return std::unexpected(ok.error());
  std::string web = core::joinPath(dataRoot, "web");
  std::string out;
  line(out, "{");
  line(out, " admin " + caddyQuoted("unix/" + web + "/admin.sock|0600"));
  line(out, " persist_config off");
  line(out, " skip_install_trust");
  line(out, " grace_period 120s");
  line(out, " storage file_system {");
  line(out, " root " + caddyQuoted(web + "/storage"));
  line(out, " }");
  if (!state.email.empty()) line(out, " email " + caddyQuoted(state.email));
  if (!state.acmeCA.empty()) line(out, " acme_ca " + caddyQuoted(state.acmeCA));
  if (!state.acmeRoot.empty()) line(out, " acme_ca_root " + caddyQuoted(state.acmeRoot));
  logBlock(out, " log default {", web + "/logs/router.json");
  line(out, "}");

  for (const auto& site : state.sites) {
    if (!site.enabled) continue;
    line(out, "");
    line(out, siteAddresses(site) + " {");
    if (site.tls == "local") line(out, " tls internal");
    renderSiteHandlers(out, site);
    logBlock(out, " log {", web + "/logs/" + site.id + ".json");
    line(out, "}");

    // The same site for share proxies alone, on a socket in the private run
    // directory: only what arrives there may say which public name, scheme
    // and port the visitor used. Its one client already dropped the
    // visitor's own claims, and it is the user's choice to expose the site,
    // so the local-only guard (which cannot read a socket client's address
    // anyway) is left out.
    Site shared = site;
    shared.localOnly = false;
    line(out, "");
    line(out, std::string(site.tls == "off" ? "http://" : "https://") + site.domain + " {");
    line(out, " bind " + caddyQuoted("unix/" + shareSocket(dataRoot, site)));
    if (site.tls == "local") line(out, " tls internal");
    renderSiteHandlers(out, shared, true);
    logBlock(out, " log {", web + "/logs/" + site.id + ".json");
    line(out, "}");
  }
  return out;
}

Result<std::string> adjustJSON(std::string_view adapted, const State& state) {
  // nlohmann::json keeps object members in a std::map: byte order of keys.
  auto parsed = core::parseJSON(adapted, {.maxBytes = adapted.size(), .rejectDuplicateKeys = true});
  if (!parsed) return std::unexpected(core::wrap("router JSON from the adapter", parsed.error()));
  if (!parsed->is_object()) return core::fail("router JSON from the adapter: not a JSON object");
  nlohmann::json tree = core::sortedCopy(*parsed);
  if (!state.renewInterval.empty()) {
    nlohmann::json* node = &tree;
    for (const char* key : {"apps", "tls", "automation"}) {
      nlohmann::json& child = (*node)[key];
      if (!child.is_object()) child = nlohmann::json::object();
      node = &child;
    }
    (*node)["renew_interval"] = state.renewInterval;
  }
  return tree.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vqx::web
