/*
 * Turns checked inputs into a new project directory for one of three templates. Data flows through
 * Builder::create: the inputs and both input files are checked first, then the destination and a
 * temporary work directory are made, then the matching recipe runs, and the record is written
 * last. Steps that can refuse come before the destination exists wherever possible, because that
 * directory is kept after a failure. Downloads go through fetch and programs through run, and each
 * hands over to a replacement function when one is set. The field tables tie JSON keys to struct
 * members for both the private input files and the record.
 */
#include "internal/templates/builder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/fields.h"
#include "internal/core/json.h"
#include "internal/core/private_files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/catalog/sha256.h"
#include "internal/http/url.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"
#include "vqx/build_info.h"

namespace vqx::templates {

namespace {

constexpr std::string_view kInvalidPrivateJSON = "invalid private template JSON file";
constexpr std::string_view kDatabaseRefused =
    "WordPress requires a named empty MySQL database on 127.0.0.1 and an explicit account password";
constexpr std::string_view kAdminRefused =
    "WordPress administrator requires a username, valid email, title and a password of at least 12 characters";

// Plain ASCII ranges, so the locale has no effect and bytes of 0x80 and above fail both tests.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The explicit length 3 is needed: built from the bare literal, the view would end at its leading
// NUL and search for nothing.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

// ^[A-Za-z0-9_][A-Za-z0-9_-]{0,63}$
bool isDatabaseName(std::string_view s) {
  // The limit of 64 covers the first character and up to 63 more. A leading '-' is refused here,
  // while the loop below accepts it at later positions.
  if (s.empty() || s.size() > 64 || !(isAlnum(s[0]) || s[0] == '_')) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9_.@-]{1,60}$
bool isAdminName(std::string_view s) {
  if (s.empty() || s.size() > 60) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != '@' && c != '-') return false;
  }
  return true;
}

// Both ends are included, and the length is counted in bytes.
bool sizeWithin(std::string_view s, std::size_t low, std::size_t high) { return s.size() >= low && s.size() <= high; }

// The one JSON object of a private input file, keys limited to the record's.
core::Result<core::Json> readPrivateObject(const std::string& path) {
  if (auto owned = web::ownedPath(path, false, true); !owned) return std::unexpected(owned.error());
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  auto text = core::readUpTo(fd->get(), kMaxPrivateJSON);
  if (!text) return std::unexpected(text.error());
  // Refusing duplicate keys means a second "password" cannot quietly take the place of the first.
  auto value = core::parseJSON(*text, {.maxBytes = kMaxPrivateJSON, .rejectDuplicateKeys = true});
  if (!value) return core::fail(std::string(kInvalidPrivateJSON));
  return value;
}

// The private input files: members they do not name are refused, and every
// fault of their form is the one refusal, which says nothing of their secrets.
std::string undefinedPrivateMember(const std::string&) { return std::string(kInvalidPrivateJSON); }

// The table is built once, on the first call, and lives until the process ends, so callers may
// keep the reference. The same holds for the other field tables here.
const core::Fields<Database>& databaseFields() {
  static const core::Fields<Database> table{
      {
          core::field("host", &Database::host),
          core::field("port", &Database::port),
          core::field("name", &Database::name),
          core::field("username", &Database::username),
          core::field("password", &Database::password),
      },
      undefinedPrivateMember};
  return table;
}

const core::Fields<Admin>& adminFields() {
  static const core::Fields<Admin> table{
      {
          core::field("username", &Admin::username),
          core::field("password", &Admin::password),
          core::field("email", &Admin::email),
          core::field("title", &Admin::title),
      },
      undefinedPrivateMember};
  return table;
}

template <class R>
Status readPrivate(const std::string& path, const core::Fields<R>& fields, R& target) {
  auto value = readPrivateObject(path);
  if (!value) return std::unexpected(value.error());
  auto record = fields.decode(*value, "private template file");
  if (!record) return core::fail(std::string(kInvalidPrivateJSON));
  target = std::move(*record);
  return {};
}

const core::Fields<Source>& sourceFields() {
  static const core::Fields<Source> table{
      core::field("url", &Source::url),
      core::field("sha256", &Source::sha256),
  };
  return table;
}

// These key names are the format of the written record; renaming one changes the file, not just
// the code.
const core::Fields<Record>& recordFields() {
  using core::Presence;
  static const core::Fields<Record> table{
      core::field("template", &Record::templateName),
      core::field("version", &Record::version),
      core::field("directory", &Record::directory),
      core::field("documentRoot", &Record::documentRoot),
      core::field("initialized", &Record::initialized),
      core::listField("sources", &Record::sources, sourceFields(), "template source", Presence::omitEmpty),
  };
  return table;
}

// A URL that does not parse gives an empty string, so callers must treat empty as no match.
// templateRedirect does so explicitly, since two bad URLs would otherwise compare equal.
std::string hostOf(const std::string& url) {
  auto parsed = http::parseUrl(url);
  return parsed ? parsed->host : std::string();
}

std::string schemeOf(const std::string& url) {
  auto parsed = http::parseUrl(url);
  return parsed ? parsed->scheme : std::string();
}

}  // namespace

Origins builtOrigins() {
  return {build::kPhpMyAdminWebsiteOrigin, build::kPhpMyAdminFilesOrigin, build::kWordPressAPIOrigin,
          build::kWordPressDownloadOrigin,  build::kCodeHostOrigin,        build::kCodeAssetOrigin};
}

std::string builtWPCLIDigest() { return build::kWPCLISHA256; }

// Accepts one kind of hop only: from the code host to its asset host, over https. A count of 3
// still passes and 4 is refused. An unparsable next URL has an empty scheme and fails the first
// test.
Status templateRedirect(const Origins& origins, const std::string& first, const std::string& next, int requests) {
  if (requests > 3 || schemeOf(next) != "https") return core::fail("untrusted template redirect");
  std::string codeHost = hostOf(origins.codeHost), assetHost = hostOf(origins.codeAsset);
  if (codeHost.empty() || assetHost.empty() || hostOf(first) != codeHost || hostOf(next) != assetHost) {
    return core::fail("unexpected template download redirect");
  }
  return {};
}

http::Options clientOptions(const Origins& origins) {
  http::Options o;
  o.timeout = kRequestTimeout;
  // The policy counts the requests itself; this only keeps it in charge.
  o.maxRedirects = 16;
  // The origins are captured by copy, because the policy outlives the argument it was made from.
  o.redirectPolicy = [origins](const std::string& first, const std::string& next, int requests) {
    return templateRedirect(origins, first, next, requests);
  };
  return o;
}

Builder newBuilder(const std::string& dataRoot) {
  Builder b;
  b.root = dataRoot;
  b.origins = builtOrigins();
  // The client keeps its own copy of the origins in its redirect policy. Assigning b.origins
  // afterwards does not change that policy; the client must then be rebuilt with clientOptions.
  b.httpClient = http::Client(clientOptions(b.origins));
  return b;
}

bool isTemplateVersion(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == start) return false;
    parts++;
    if (i == s.size()) return parts == 2 || parts == 3;
    if (s[i] != '.' || parts == 3) return false;
    i++;
  }
}

// Tests run in order and the first failure is the one reported. create relies on what passes here:
// a known template name, a clean absolute destination and an absolute PHP path.
Status validate(const Options& o) {
  if (auto d = web::domain(o.domain); !d) return std::unexpected(d.error());
  if (o.templateName != "laravel" && o.templateName != "wordpress" && o.templateName != "phpmyadmin") {
    return core::fail("choose laravel, wordpress or phpmyadmin");
  }
  // Requiring the cleaned form to equal the input matters later, when create compares the
  // destination with the data root as plain text.
  if (!o.destination.starts_with("/") || core::cleanPath(o.destination) != o.destination || o.destination == "/") {
    return core::fail("choose a clean absolute new project path");
  }
  if (o.tls != "auto" && o.tls != "local" && o.tls != "off") return core::fail("invalid template TLS mode");
  if (!o.php.starts_with("/") || !isTemplateVersion(o.phpVersion)) {
    return core::fail("template creation requires a verified managed PHP runtime");
  }
  // The final dot in "8.3." keeps out versions such as 8.30.1. It also means a two-part "8.3",
  // which passes isTemplateVersion, is refused for this template.
  if (o.templateName == "phpmyadmin" && !o.phpVersion.starts_with("8.3.")) {
    return core::fail("this phpMyAdmin release requires managed PHP 8.3");
  }
  if (o.templateName == "laravel" && (!o.composer.starts_with("/") || !o.node.starts_with("/") || !o.npm.starts_with("/"))) {
    return core::fail("Laravel requires managed Composer and Node.js");
  }
  if (o.templateName == "wordpress") {
    if (o.databaseFile.empty() || o.adminFile.empty()) {
      return core::fail("WordPress requires --database-file and --admin-file private JSON files");
    }
  } else if (!o.databaseFile.empty() || !o.adminFile.empty()) {
    return core::fail("database and administrator files apply only to WordPress");
  }
  return {};
}

Status privateJSON(const std::string& path, Database& target) { return readPrivate(path, databaseFields(), target); }

Status privateJSON(const std::string& path, Admin& target) { return readPrivate(path, adminFields(), target); }

// Reads both files before judging either one's values. A member left at its default is caught by
// the limits below: port 0 is under 1024, and an empty text fails its comparison, name or length
// test.
core::Result<std::pair<Database, Admin>> loadWordPress(const Options& options) {
  Database db;
  Admin admin;
  if (auto s = privateJSON(options.databaseFile, db); !s) return std::unexpected(s.error());
  if (auto s = privateJSON(options.adminFile, admin); !s) return std::unexpected(s.error());
  // One message covers every database fault, so it tells neither which member failed nor its
  // value.
  if (db.host != "127.0.0.1" || db.port < 1024 || db.port > 65535 || !isDatabaseName(db.name) ||
      !sizeWithin(db.username, 1, 128) || !sizeWithin(db.password, 1, 4096) || hasLineBreakOrNul(db.username) ||
      hasLineBreakOrNul(db.password)) {
    return core::fail(std::string(kDatabaseRefused));
  }
  if (!web::isPlainEmail(admin.email) || !sizeWithin(admin.email, 1, 254) || hasLineBreakOrNul(admin.email) ||
      !isAdminName(admin.username) || !sizeWithin(admin.password, 12, 512) || hasLineBreakOrNul(admin.password) ||
      !sizeWithin(admin.title, 1, 200) || hasLineBreakOrNul(admin.title)) {
    return core::fail(std::string(kAdminRefused));
  }
  return std::pair{std::move(db), std::move(admin)};
}

// HOME and the tool caches all point into the work directory, so they vanish with it when create
// returns.
std::vector<std::string> environment(const std::string& workDir, const Options& o) {
  std::string path = "PATH=";
  // The managed directories come before the system ones, so their programs win a lookup by name.
  // With node at /opt/node/bin/node and PHP at /opt/php/bin/php the result is
  // PATH=/opt/node/bin:/opt/php/bin:/usr/bin:/bin; without node the first entry is left out.
  if (!o.node.empty()) path += core::dirName(o.node) + ":";
  path += core::dirName(o.php) + ":/usr/bin:/bin";
  return {
      "HOME=" + workDir,
      path,
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "COMPOSER_HOME=" + workDir + "/composer",
      "COMPOSER_CACHE_DIR=" + workDir + "/cache",
      "COMPOSER_NO_INTERACTION=1",
      "COMPOSER_ALLOW_SUPERUSER=0",
      "npm_config_cache=" + workDir + "/npm",
      "npm_config_update_notifier=false",
      "WP_CLI_CONFIG_PATH=" + workDir + "/wp-cli.yml",
      "WP_CLI_CACHE_DIR=" + workDir + "/wp-cache",
      "WP_CLI_PACKAGES_DIR=" + workDir + "/wp-packages",
  };
}

std::string randomString() { return core::randomHex(32); }

// Backslashes must be doubled before quotes are escaped; in the other order the backslash added
// for a quote would itself be doubled and the quote would end the literal. The text a\'b becomes
// a\\'b after the first loop and 'a\\\'b' in the end.
std::string phpString(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out = "'";
  for (char c : doubled) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string digest(std::string_view bytes) { return catalog::sha256Hex(bytes); }

std::string recordText(const Record& r) { return core::dumpIndented(recordFields().encode(r)); }

core::Result<std::string> Builder::fetch(const core::Context& ctx, const std::string& url, std::uint64_t limit) const {
  // The replacement's result is returned as it is, so it has to keep to the limit itself.
  if (fetcher) return fetcher(ctx, url, limit);
  http::Request request;
  request.url = url;
  // Asking for the identity encoding makes the received bytes the file itself, which is what a
  // length limit or a digest has to apply to.
  request.headers = {{"User-Agent", "VQX/1"}, {"Accept-Encoding", "identity"}};
  auto stream = httpClient.open(ctx, request);
  if (!stream) return core::fail("could not reach the official template source");
  auto declared = stream->contentLength();
  // A declared length over the limit is refused before any body is read. A response without a
  // declared length is accepted here and held to the limit by the loop below.
  if (stream->status() != 200 || (declared && *declared > limit)) {
    stream->close();
    return core::fail("official template source returned an unexpected response");
  }
  std::string body;
  char buf[64 * 1024];
  while (body.size() <= limit) {
    // Asks for at most one byte beyond the limit, which is enough to tell a full body from an
    // oversized one. With a limit of 10, a body of 10 bytes ends normally, while an eleventh byte
    // ends the loop and is refused after it.
    auto n = stream->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit + 1 - body.size())));
    if (!n) {
      stream->close();
      return core::fail("template download is incomplete or too large");
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  stream->close();
  if (body.size() > limit) return core::fail("template download is incomplete or too large");
  return body;
}

core::Result<std::string> Builder::run(const core::Context& ctx, const std::string& workDir, const std::string& label,
                                       const std::string& program, const Options& options,
                                       const std::vector<std::string>& args, const std::string& input) const {
  auto env = environment(workDir, options);
  // The replacement is called before the absolute path check, with the same environment and
  // directory a real process would get.
  if (runner) return runner(ctx, program, args, options.destination, env, input);
  auto failed = [&] { return core::fail(label + " failed; the private project is retained for inspection"); };
  // Only an absolute program: nothing is looked up in PATH.
  if (!program.starts_with("/")) return failed();
  core::SpawnOptions spawn;
  spawn.argv = {program};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = std::move(env);
  spawn.dir = options.destination;
  spawn.newProcessGroup = true;
  core::RunOptions limits;
  limits.timeout = kProgramTimeout;
  limits.context = ctx;
  limits.maxStdout = kMaxProgramOutput;
  limits.grace = kProgramGrace;
  limits.input = input;
  // Error output shares the buffer and the size limit of normal output, so a caller that parses
  // the result may find warnings in it.
  limits.stderrMode = core::RunOptions::Stderr::merge;
  auto r = core::run(std::move(spawn), limits);
  // A program that could not start, exited with an error, ran out of time or was cancelled gives
  // the same message, without any of its output.
  if (!r || !r->status.success() || r->timedOut || r->cancelled) return failed();
  // Cut output counts as failure even though the program succeeded, so no caller works on a
  // partial result.
  if (r->outTruncated) return core::fail(label + " returned too much output");
  return std::move(r->out);
}

core::Result<Record> Builder::create(const core::Context& ctx, const Options& o) const {
  if (auto s = validate(o); !s) return std::unexpected(s.error());
  if (auto s = web::ownedPath(core::dirName(o.destination), true, false); !s) return std::unexpected(s.error());
  // The added slash makes this a test of whole path parts. With the root /srv/vqx, both
  // /srv/vqx/site and /srv are refused, but /srv/vqx-site is allowed.
  if (o.destination == root || o.destination.starts_with(root + "/") || root.starts_with(o.destination + "/")) {
    return core::fail("project must be outside the VQX data directory");
  }
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link counts as existing. Any error other
  // than ENOENT is refused too, because it leaves open whether the path is free.
  if (::lstat(o.destination.c_str(), &st) == 0 || errno != ENOENT) {
    return core::fail("the project path already exists; choose a new directory");
  }
  Database database;
  Admin admin;
  // Loaded before the destination is made, so a faulty input file leaves no directory behind.
  if (o.templateName == "wordpress") {
    auto loaded = loadWordPress(o);
    if (!loaded) return std::unexpected(loaded.error());
    std::tie(database, admin) = std::move(*loaded);
  }

  // From here on the destination exists, and is never removed.
  if (auto s = core::makePrivateDirectory(o.destination); !s) return std::unexpected(s.error());
  // The document root starts as the project directory itself; a recipe that serves a subdirectory
  // has to change it.
  Record record{.templateName = o.templateName, .directory = o.destination, .documentRoot = o.destination};
  std::string tools = root + "/tools", templates = tools + "/templates";
  if (auto s = workspace::ensure(tools); !s) return std::unexpected(s.error());
  if (auto s = workspace::ensure(templates); !s) return std::unexpected(s.error());
  std::string workDir = templates + "/create-XXXXXX";
  // mkdtemp replaces the six X characters inside workDir's own buffer, so the string holds the
  // real path from here on.
  if (::mkdtemp(workDir.data()) == nullptr) return std::unexpected(core::pathError("mkdtemp", workDir, errno));
  // Set up directly after mkdtemp so that every later return removes the directory. Removal errors
  // are ignored and leave create's result unchanged. A killed process runs no destructor and
  // leaves the directory in place.
  struct RemoveWork {
    std::string path;
    ~RemoveWork() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeWork{workDir};
  if (::chmod(workDir.c_str(), 0700) != 0) return std::unexpected(core::pathError("chmod", workDir, errno));
  // An empty YAML mapping at the path environment gives as WP_CLI_CONFIG_PATH; it has to exist
  // before a recipe runs WP-CLI.
  if (auto s = workspace::atomicBytes(workDir + "/wp-cli.yml", "{}\n", 0600); !s) return std::unexpected(s.error());

  Status made;
  if (o.templateName == "laravel") {
    made = laravel(ctx, workDir, record, o);
  } else if (o.templateName == "phpmyadmin") {
    made = phpmyadmin(ctx, record, o);
  } else {
    made = wordpress(ctx, workDir, record, o, database, admin);
  }
  if (!made) return std::unexpected(made.error());

  // Set only once the recipe has succeeded. The record is written after that, so a failed recipe
  // returns before this step writes one.
  record.initialized = true;
  if (auto s = workspace::atomicBytes(o.destination + "/" + std::string(kRecordName), recordText(record), 0600); !s) {
    return std::unexpected(s.error());
  }
  return record;
}

}  // namespace vqx::templates
