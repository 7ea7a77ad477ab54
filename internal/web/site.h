// The routed web configuration of one data root: the web State with its
// Site records, their JSON form, the validation of a whole state and the
// host-name and path rules the web part trusts. Everything here is pure or
// read-only; nothing changes a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::web {

// The longest Unix socket path the web side creates or accepts; the
// system's own limit is 108 bytes with the final NUL.
inline constexpr std::size_t kMaxSocketPath = 100;
// The largest certificate-authority file the local router's trust reads.
inline constexpr std::size_t kMaxAuthorityFile = 1 << 20;

// One routed website. Fields a kind does not use stay empty and are not
// checked for that kind. JSON keys are given beside each field; every key but
// id, domain, kind, tls and enabled is left out when empty, zero or false.
struct Site {
  std::string id;                    // id: 32 lowercase hexadecimal characters
  std::string domain;                // domain: primary host name, normalised
  std::vector<std::string> aliases;  // aliases: further host names
  std::string kind;                  // kind: "static", "php", "node" or "proxy"
  std::string root;                  // root: document root, or Node project directory
  std::string tls;                   // tls: "auto", "local" or "off"
  bool enabled = false;              // enabled
  bool localOnly = false;            // localOnly: answer only this machine
  bool capture = false;              // capture: PHP diagnostics SDK prepended
  std::string packageID;             // packageID: the runtime package (PHP, Node)
  std::string runtimeVersion;        // runtimeVersion
  std::string runtimeLine;           // runtimeLine
  std::string worker;                // worker: 32-hex worker id (PHP, Node)
  std::string socket;                // socket: PHP FastCGI socket path
  int port = 0;                      // port: Node loopback port
  std::string entry;                 // entry: Node server script, relative to Root
  std::string environmentFile;       // environmentFile: absolute private file
  std::string upstream;              // upstream: proxy target URL
  std::string memoryLimit;           // memoryLimit: PHP, such as 256M
  std::string uploadLimit;           // uploadLimit: PHP, such as 64M
  int timeoutSeconds = 0;            // timeoutSeconds: 1 to 600 (PHP, Node)
  int workers = 0;                   // workers: 1 to 128 (PHP, Node)
  std::string healthPath;            // healthPath: "" for no health check
  int healthStatus = 0;              // healthStatus: 0 for the default (200)
  int healthTimeout = 0;             // healthTimeoutSeconds: 0 for the default (10)

  bool operator==(const Site&) const = default;
};

// The whole routed configuration, stored as state.json of a generation.
struct State {
  int schemaVersion = 1;        // schemaVersion
  std::string revision;         // revision: the generation's 32-hex name; "" before staging
  std::string caddyPackageID;   // caddyPackageID: the router package
  std::string email;            // email: ACME contact, left out when empty
  std::string acmeCA;           // acmeCA: custom ACME directory URL, left out when empty
  std::string acmeRoot;         // acmeRoot: its root certificate file, left out when empty
  std::string renewInterval;    // renewInterval: duration text, left out when empty
  std::vector<Site> sites;      // sites, in the order the commands keep them

  bool operator==(const State&) const = default;
};

// JSON forms, keys in the order of the records above. The decoders ignore
// keys they do not know, read absent and null keys as the zero value and
// refuse a key of the wrong type; they check no rule (Validate does).
core::Json toJson(const Site& site);
core::Json toJson(const State& state);
Result<Site> siteFromJson(const core::Json& value);
Result<State> stateFromJson(const core::Json& value);

// The normalised (lower-cased) host name, or an error: IP literals,
// surrounding white space, names over 253 bytes, a single label other than
// "localhost" and labels outside letters, digits and inner hyphens are refused.
Result<std::string> domain(std::string_view name);

// One bare e-mail address, local@domain, and nothing else: no display name,
// angle brackets, comment, quoted local part or surrounding space.
bool isPlainEmail(std::string_view s);

// True for a name that resolves only on this machine: "localhost" or a name
// ending with .localhost, .test, .internal, .local or .home.arpa (the suffix
// alone counts). Compares the text as given, without lower-casing.
bool localDomain(std::string_view name);

// Accepts a path the web part may trust: clean and absolute, no symbolic link
// from the path up to "/", no element writable by group or others (a
// root-owned sticky directory other than "/" may be crossed), and the path
// itself owned by the effective user, a directory exactly when `directory`
// is set, else a regular file with one link; with `secret` it may have no
// group or other permission bits. A missing element gives the file system's
// error unchanged (errno ENOENT).
Status ownedPath(const std::string& path, bool directory, bool secret);

// Accepts only clean absolute paths outside temporary storage (/tmp,
// /var/tmp, /run, /var/run, /dev/shm). Lexical: links are not resolved.
Status persistent(const std::string& path);

// Judges only the health settings: an absolute local path of at most 2048
// bytes without query, fragment or URL form; a status from 200 to 299; a
// time-out from 1 to 120 seconds; no status or time-out without a path.
Status validateHealth(const Site& site);

// Checks a whole state for the data root, rule by rule in a fixed order; the
// first rule broken decides the message. Looks at text only: whether roots
// and files exist is checked where a worker is staged.
Status validate(const std::string& dataRoot, const State& state);

// A copy of the first site whose domain or id equals the name exactly
// (aliases are not searched), or "site %q does not exist".
Result<Site> find(const State& state, std::string_view name);

// The router's system unit: "vqx-web-<effective uid>.service".
std::string routerUnit();

// The FastCGI socket of a PHP worker: <data root>/web/run/<worker>.sock.
std::string workerSocket(const std::string& dataRoot, std::string_view worker);

// A free loopback TCP port that the system assigned; nothing reserves it.
Result<int> allocatePort();

}  // namespace vqx::web
