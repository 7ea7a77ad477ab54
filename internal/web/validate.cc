// The validation of a whole web state. The router's configuration is rendered
// from a state only after it passes here, so these rules are also what keeps
// the rendered text free of injected directives.
#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <set>

#include "internal/core/text.h"
#include "internal/web/site.h"
#include "internal/web/unsafe.h"
#include "internal/web/url.h"

namespace vqx::web {

namespace {

// The refusal in validate spells out 1000 as text, so a change here needs a change to that message
// too.
constexpr std::size_t kMaxSites = 1000;

// RFC 5322 atext, with UTF-8 letters as mail parsers accept them.
bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  // strchr also matches the NUL that ends its set, so NUL has to be ruled out separately.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

// dot-atom: atoms of atext joined by single dots.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != s.npos) return false;
  for (char c : s) {
    if (c != '.' && !isAtext(static_cast<unsigned char>(c))) return false;
  }
  // isAtext passes each byte from 0x80 up on its own, so whether those bytes form proper UTF-8 is
  // settled here.
  return core::isValidUTF8(s);
}

}  // namespace

// Splits at the last "@". A second one falls into the local part, where isAtext refuses it, so
// "a@b@c" fails. Braces are atext, so "{a}@b" passes here and validateEmail refuses it through
// hasUnsafe.
bool isPlainEmail(std::string_view s) {
  auto at = s.rfind('@');
  if (at == s.npos) return false;
  return isDotAtom(s.substr(0, at)) && isDotAtom(s.substr(at + 1));
}

namespace {

// A duration text: one or more decimal numbers (a fraction allowed), each
// followed by h, m, s, ms, us or ns. The total in seconds.
std::optional<double> parseDuration(std::string_view s) {
  // Cuts one number and its unit off the front per round: "1m30s" adds 60 and then 30 to give 90,
  // and "1.5h" gives 5400. Signs are not scanned, so "-5s" has no digits and fails, as does a bare
  // "5" without a unit.
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    }
    if (digits == 0) return std::nullopt;
    double value = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s = s.substr(i);
    // The whole run of letters is taken before comparing, so "5ms" is not read as 5 minutes with a
    // stray "s".
    std::size_t u = 0;
    while (u < s.size() && s[u] >= 'a' && s[u] <= 'z') u++;
    std::string_view unit = s.substr(0, u);
    s = s.substr(u);
    double scale;
    if (unit == "h") scale = 3600;
    else if (unit == "m") scale = 60;
    else if (unit == "s") scale = 1;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "us") scale = 1e-6;
    else if (unit == "ns") scale = 1e-9;
    else return std::nullopt;
    total += value * scale;
    // A very long run of digits can overflow to infinity.
    if (!std::isfinite(total)) return std::nullopt;
  }
  return total;
}

bool isLoopbackLiteral(const std::string& host) {
  unsigned char b[16];
  if (::inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), b) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, loopback, 16) == 0;
  }
  return false;
}

// Requiring a path to equal its cleaned form lets validateRoot compare paths as plain text.
bool isCleanAbsolute(std::string_view p) { return !p.empty() && p[0] == '/' && core::cleanPath(p) == p; }

Status validateEmail(const std::string& email) {
  if (email.empty()) return {};
  if (!isPlainEmail(email) || hasUnsafe(email)) return core::fail("use a plain valid ACME contact email address");
  if (hasUnquotable(email)) return core::fail("ACME contact email cannot contain backslashes or control characters");
  return {};
}

// All three settings are optional, but the root certificate and the renewal interval are refused
// unless acmeCA is set too.
Status validateAcme(const State& state) {
  if (!state.acmeCA.empty()) {
    auto url = parseURL(state.acmeCA);
    if (!url || url->scheme != "https" || url->host.empty() || url->hasUser || url->hasFragment ||
        hasUnsafe(state.acmeCA)) {
      return core::fail("the ACME directory must be an HTTPS URL");
    }
    if (hasUnquotable(state.acmeCA)) {
      return core::fail("the ACME directory cannot contain backslashes or control characters");
    }
  }
  if (!state.acmeRoot.empty()) {
    if (state.acmeCA.empty() || state.acmeRoot[0] != '/' || hasUnsafe(state.acmeRoot)) {
      return core::fail("an ACME root certificate requires a custom HTTPS ACME directory");
    }
    if (hasUnquotable(state.acmeRoot)) {
      return core::fail("the ACME root certificate path cannot contain backslashes or control characters");
    }
  }
  if (!state.renewInterval.empty()) {
    auto seconds = parseDuration(state.renewInterval);
    // Both bounds are inclusive: "5s" and "1h" (3600) pass, "4999ms" does not.
    if (!seconds || *seconds < 5 || *seconds > 3600 || state.acmeCA.empty()) {
      return core::fail("a custom CA renewal interval must be between 5s and 1h");
    }
  }
  return {};
}

Status validateRoot(const std::string& dataRoot, const std::string& root) {
  if (!isCleanAbsolute(root) || hasUnsafe(root)) return core::fail("site root must be a clean absolute directory");
  if (hasUnquotable(root)) return core::fail("site root cannot contain backslashes or control characters");
  // Neither directory may contain the other. The added "/" makes the test compare whole
  // components: with data in /srv/vqx, a root of /srv is refused while /srv/vqx-site is not. "/"
  // needs its own test, because adding a slash would turn it into "//".
  if (root == "/" || root == dataRoot || dataRoot.starts_with(root + "/") || root.starts_with(dataRoot + "/")) {
    return core::fail("site root must not expose VQX data or its ancestors");
  }
  return {};
}

Status validateUpstream(const std::string& upstream) {
  const char* message = "proxy upstream must be an HTTP loopback address with an explicit port";
  auto url = parseURL(upstream);
  // The port is tested for presence and for digits, since parseURL accepts a bare colon. The path
  // must be empty, so even a trailing "/" is refused.
  if (!url || url->scheme != "http" || url->hasUser || !url->path.empty() || url->hasQuery || url->hasFragment ||
      !url->hasPort || url->port.empty() || !isLoopbackLiteral(url->host) || hasUnsafe(upstream)) {
    return core::fail(message);
  }
  if (hasUnquotable(upstream)) return core::fail("proxy upstream cannot contain backslashes or control characters");
  auto port = core::parseInt(url->port);
  if (!port || *port < 1 || *port > 65535) return core::fail("invalid proxy port");
  return {};
}

bool isNodeEntry(const std::string& entry) {
  // The entry is a relative path that does not climb out of its starting directory. The slash in
  // "../" keeps a name such as "..x.js" allowed.
  return !hasUnsafe(entry) && !entry.starts_with("/") && core::cleanPath(entry) == entry && entry != "." &&
         entry != ".." && !entry.starts_with("../");
}

// The sets one state's sites share: ids, host names, worker ids, Node ports.
struct Seen {
  // hosts holds domains and aliases alike, and workers is shared by PHP and Node sites.
  std::set<std::string> ids, hosts, workers;
  std::set<int> ports;
};

// Common checks come first, then each kind returns once its own fields are done: proxy after the
// upstream, static after the root, PHP and Node after the worker fields. The enabled flag is not
// consulted here, so disabled sites also occupy their host names and ports.
Status validateSite(const std::string& dataRoot, const Site& site, Seen& seen) {
  if (site.capture && site.kind != "php") return core::fail("automatic diagnostics require a PHP site");
  if (auto health = validateHealth(site); !health) return health;
  // insert reports false for a value already in the set, which is how duplicates are found here
  // and for host names, workers and ports below.
  if (!core::isLowerHex(site.id, 32) || !seen.ids.insert(site.id).second) return core::fail("invalid or duplicate site ID");

  std::vector<std::string> names{site.domain};
  names.insert(names.end(), site.aliases.begin(), site.aliases.end());
  for (const auto& name : names) {
    auto normal = domain(name);
    // The name must already be in the form domain returns, so a second spelling of one host cannot
    // get past the duplicate test.
    if (!normal || *normal != name || !seen.hosts.insert(name).second) {
      return core::fail("invalid or duplicate site hostname");
    }
    if (site.tls == "auto" && localDomain(name)) return core::fail("local names require --tls local, not public ACME");
  }
  if (site.tls != "auto" && site.tls != "local" && site.tls != "off") return core::fail("TLS must be auto, local or off");
  if (site.kind != "static" && site.kind != "php" && site.kind != "node" && site.kind != "proxy") {
    return core::fail("site type must be static, php, node or proxy");
  }
  if (site.kind == "proxy") return validateUpstream(site.upstream);
  if (auto root = validateRoot(dataRoot, site.root); !root) return root;
  if (site.kind == "static") return {};

  if (!core::isValidName(site.packageID) || !core::isLowerHex(site.worker, 32) || !seen.workers.insert(site.worker).second) {
    return core::fail("invalid worker or authenticated runtime selection");
  }
  if (!site.environmentFile.empty() && (site.environmentFile[0] != '/' || hasUnsafe(site.environmentFile))) {
    return core::fail("environment file must be an absolute private file");
  }
  if (site.timeoutSeconds < 1 || site.timeoutSeconds > 600 || site.workers < 1 || site.workers > 128) {
    return core::fail("timeout must be 1..600 seconds and worker count 1..128");
  }
  if (site.kind == "php") {
    // The socket path is derived, not chosen: it must equal what workerSocket gives for this data
    // root and worker.
    if (!core::matchesSizeLimit(site.memoryLimit) || !core::matchesSizeLimit(site.uploadLimit) ||
        site.socket != workerSocket(dataRoot, site.worker) || site.socket.size() > kMaxSocketPath) {
      return core::fail("invalid PHP limits or socket path; use a shorter persistent VQX_HOME");
    }
    return {};
  }
  if (!isNodeEntry(site.entry) || site.port < 1024 || site.port > 65535 || !seen.ports.insert(site.port).second) {
    return core::fail("invalid Node entry or duplicate private port");
  }
  return {};
}

}  // namespace

Status validate(const std::string& dataRoot, const State& state) {
  if (state.schemaVersion != 1 || (!state.revision.empty() && !core::isLowerHex(state.revision, 32)) ||
      !core::isValidName(state.caddyPackageID)) {
    return core::fail("invalid web configuration identity");
  }
  // The router's global options name paths below the data root.
  if (hasUnsafe(dataRoot) || hasUnquotable(dataRoot)) {
    return core::fail("the VQX data root cannot contain braces, line breaks, backslashes or control characters");
  }
  if (auto email = validateEmail(state.email); !email) return email;
  if (auto acme = validateAcme(state); !acme) return acme;
  if (state.sites.size() > kMaxSites) return core::fail("this workspace supports at most 1000 sites");
  // Starts empty on each call, so duplicates are looked for within this one state.
  Seen seen;
  for (const auto& site : state.sites) {
    if (auto ok = validateSite(dataRoot, site, seen); !ok) return ok;
  }
  return {};
}

}  // namespace vqx::web
