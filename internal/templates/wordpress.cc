/*
 * Installs WordPress into a project directory against an existing empty database. A PHP script
 * first confirms that the database has no tables, then the release is chosen from the offered
 * upgrades and unpacked against its checksum inventory. WP-CLI is accepted only with a pinned
 * digest, and it creates the administrator after the configuration is written. The database is not
 * changed until all downloads have been accepted. Passwords reach the programs through standard
 * input, and the version is recorded only after the final check.
 */
#include <nlohmann/json.hpp>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/templates/archives.h"
#include "internal/templates/builder.h"
#include "internal/workspace/workspace.h"
#include "vqx/build_info.h"

namespace vqx::templates {

namespace {

// 2 MiB for the offers and 4 MiB for the inventory. Both values also bound the JSON parser.
constexpr std::uint64_t kOffersLimit = 2 << 20;
constexpr std::uint64_t kInventoryLimit = 4 << 20;
constexpr std::uint64_t kZipLimit = std::uint64_t{64} << 20;
constexpr std::uint64_t kWPCLILimit = std::uint64_t{32} << 20;
// Names one fixed release. It has to change together with the pinned digest, or the check after
// the download fails.
constexpr std::string_view kWPCLIPath = "/wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar";

// Reads the database record from standard input, so that its password is
// on no command line, and only counts the tables of the named database.
constexpr std::string_view kPreflight = R"php(<?php
try {
  $in = json_decode(stream_get_contents(STDIN), true, 512, JSON_THROW_ON_ERROR);
} catch (Throwable $e) {
  fwrite(STDERR, "Database preflight failed.\n");
  exit(1);
}
try {
  $pdo = new PDO(
    'mysql:host=127.0.0.1;port=' . (int)$in['port'] . ';dbname=' . $in['name'] . ';charset=utf8mb4',
    $in['username'], $in['password'],
    [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_TIMEOUT => 10]);
  $count = $pdo->prepare('SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ?');
  $count->execute([$in['name']]);
  if ((int)$count->fetchColumn() !== 0) {
    fwrite(STDERR, "Database is not empty.\n");
    exit(2);
  }
  echo "EMPTY\n";
  exit(0);
} catch (Throwable $e) {
  fwrite(STDERR, "Database preflight failed.\n");
  exit(1);
}
)php";

std::string siteAddress(const Options& o) { return (o.tls == "off" ? "http://" : "https://") + o.domain; }

// The order matters at the end: ABSPATH must be defined before the last line uses it, and
// wp-settings.php reads the constants, so it is loaded after all of them.
std::string wpConfig(const Options& o, const Database& db) {
  std::string out = "<?php\n";
  auto define = [&](std::string_view key, std::string_view value) {
    // Both parts pass through phpString, so a password such as db-se'cret becomes 'db-se\'cret'
    // and cannot end the PHP string early.
    out += "define(" + phpString(key) + ", " + phpString(value) + ");\n";
  };
  define("DB_NAME", db.name);
  define("DB_USER", db.username);
  define("DB_PASSWORD", db.password);
  // Uses the same loopback address as the preflight script, so WordPress connects to the server
  // that was checked. db.host has no effect here.
  define("DB_HOST", "127.0.0.1:" + std::to_string(db.port));
  define("DB_CHARSET", "utf8mb4");
  define("DB_COLLATE", "");
  define("WP_HOME", siteAddress(o));
  define("WP_SITEURL", siteAddress(o));
  define("WP_ENVIRONMENT_TYPE", "production");
  for (auto key : {"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT", "SECURE_AUTH_SALT",
                   "LOGGED_IN_SALT", "NONCE_SALT"}) {
    // A new value for each key, so no two of the eight share one.
    define(key, randomString());
  }
  out +=
      "define('WP_DEBUG', false);\n"
      "define('DISALLOW_FILE_EDIT', true);\n"
      "$table_prefix = 'wp_';\n"
      "if (!defined('ABSPATH')) { define('ABSPATH', __DIR__ . '/'); }\n"
      "require_once ABSPATH . 'wp-settings.php';\n";
  return out;
}

// The first upgrade offer of a release whose full download is exactly the
// official release address, as (version, address).
std::optional<std::pair<std::string, std::string>> chooseOffer(const core::Json& offers, const Origins& origins) {
  auto list = offers.find("offers");
  if (list == offers.end() || !list->is_array()) return std::nullopt;
  for (const auto& offer : *list) {
    // An unsuitable offer is skipped and does not fail the whole list, so a later one can still be
    // chosen.
    if (!offer.is_object()) continue;
    auto response = offer.find("response");
    auto version = offer.find("version");
    auto packages = offer.find("packages");
    if (response == offer.end() || !response->is_string() || *response != "upgrade") continue;
    // Checked before the version goes into an address. A suffix as in "6.9.1-beta" is refused
    // here.
    if (version == offer.end() || !version->is_string() || !isTemplateVersion(version->get<std::string>())) continue;
    if (packages == offer.end() || !packages->is_object()) continue;
    auto full = packages->find("full");
    if (full == packages->end() || !full->is_string()) continue;
    std::string v = version->get<std::string>();
    std::string release = origins.wordPressDownload + "/release/wordpress-" + v + ".zip";
    // The address is rebuilt from the configured origin and must match in full, so the metadata
    // can choose a version but not a different host or path.
    if (full->get<std::string>() == release) return std::pair{v, release};
  }
  return std::nullopt;
}

}  // namespace

// Sources are added to the record as each download is accepted, so after a failure it may already
// hold some. The caller must not take a filled source list as success.
Status Builder::wordpress(const core::Context& ctx, const std::string& workDir, Record& record, const Options& o,
                          const Database& db, const Admin& admin) const {
  std::string preflight = workDir + "/database-preflight.php";
  if (auto s = workspace::atomicBytes(preflight, kPreflight, 0600); !s) return s;
  core::Json input = {{"host", db.host}, {"port", db.port}, {"name", db.name}, {"username", db.username},
                      {"password", db.password}};
  auto empty = run(ctx, workDir, "WordPress empty-database preflight", o.php, o, {preflight}, core::dumpCompact(input));
  if (!empty) return std::unexpected(empty.error());
  // A failed script has already returned above. This catches one that ended normally but printed
  // something else; trimming removes the newline after EMPTY.
  if (core::trimSpace(*empty) != "EMPTY") {
    return core::fail("WordPress requires an empty accessible database; no database changes were made");
  }

  auto offersText = fetch(ctx, origins.wordPressAPI + "/core/version-check/1.7/", kOffersLimit);
  if (!offersText) return std::unexpected(offersText.error());
  auto offers = core::parseJSON(*offersText, {.maxBytes = kOffersLimit});
  if (!offers || !offers->is_object()) return core::fail("invalid official WordPress version metadata");
  auto chosen = chooseOffer(*offers, origins);
  if (!chosen) return core::fail("no authenticated stable WordPress release was offered");
  // These are references into chosen, which must stay alive for the rest of the method.
  const auto& [version, release] = *chosen;

  auto inventoryText =
      fetch(ctx, origins.wordPressAPI + "/core/checksums/1.0/?version=" + version + "&locale=en_US", kInventoryLimit);
  if (!inventoryText) return std::unexpected(inventoryText.error());
  std::map<std::string, std::string> inventory;
  {
    auto parsed = core::parseJSON(*inventoryText, {.maxBytes = kInventoryLimit});
    const std::string invalid = "invalid official WordPress checksum inventory";
    if (!parsed || !parsed->is_object()) return core::fail(invalid);
    auto sums = parsed->find("checksums");
    // An empty inventory would give nothing to compare the files with, and the upper bound matches
    // the archive's own limit on files.
    if (sums == parsed->end() || !sums->is_object() || sums->empty() || sums->size() > kMaxArchiveFiles) {
      return core::fail(invalid);
    }
    for (auto it = sums->begin(); it != sums->end(); ++it) {
      if (!it.value().is_string()) return core::fail(invalid);
      inventory[it.key()] = it.value().get<std::string>();
    }
  }

  auto zip = fetch(ctx, release, kZipLimit);
  if (!zip) return std::unexpected(zip.error());
  if (auto s = extractZip(*zip, o.destination, "wordpress", inventory); !s) return s;
  // This digest documents the archive that was used. What the files are compared with is the
  // inventory.
  record.sources.push_back({release, digest(*zip)});

  std::string wpcliURL = origins.codeHost + std::string(kWPCLIPath);
  auto wpcli = fetch(ctx, wpcliURL, kWPCLILimit);
  if (!wpcli) return std::unexpected(wpcli.error());
  if (digest(*wpcli) != pinnedWPCLI) return core::fail("WP-CLI failed its pinned official SHA-256 verification");
  // Kept in the work directory, outside the document root, so it does not become part of the site.
  std::string phar = workDir + "/wp-cli.phar";
  if (auto s = workspace::atomicBytes(phar, *wpcli, 0600); !s) return s;
  record.sources.push_back({wpcliURL, pinnedWPCLI});

  // Must exist before the next step, because WP-CLI loads it to find the database.
  if (auto s = workspace::atomicBytes(o.destination + "/wp-config.php", wpConfig(o, db), 0600); !s) return s;

  std::string path = "--path=" + o.destination;
  // The prompt option makes WP-CLI read the administrator's password from standard input, given as
  // the last argument here. Plugins and themes are skipped so that their code does not run during
  // the installation.
  if (auto r = run(ctx, workDir, "WordPress administrator initialization", o.php, o,
                   {phar, path, "--no-color", "--skip-plugins", "--skip-themes", "--skip-packages", "core", "install",
                    "--url=" + siteAddress(o), "--title=" + admin.title, "--admin_user=" + admin.username,
                    "--admin_email=" + admin.email, "--skip-email", "--prompt=admin_password"},
                   admin.password + "\n");
      !r) {
    return std::unexpected(r.error());
  }
  // Asks WordPress itself afterwards: is-installed reports through its exit status, so an
  // installation that did not take effect becomes an error here.
  if (auto r = run(ctx, workDir, "WordPress installation verification", o.php, o,
                   {phar, path, "--skip-plugins", "--skip-themes", "--skip-packages", "core", "is-installed"});
      !r) {
    return std::unexpected(r.error());
  }
  record.version = version;
  return {};
}

}  // namespace vqx::templates
