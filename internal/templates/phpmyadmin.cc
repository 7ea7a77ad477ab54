/*
 * Installs the phpMyAdmin release that the configured website currently announces. The version in
 * the metadata determines the archive address, the checksum beside that archive is fetched before
 * the archive itself, and nothing is unpacked until the digest matches. After extraction come the
 * local configuration, a private temporary directory and the removal of the setup pages. The
 * record is filled in last, so a step that fails returns with it unchanged.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/templates/archives.h"
#include "internal/templates/builder.h"
#include "internal/workspace/workspace.h"

namespace vqx::templates {

namespace {

// The same limit of 1,048,576 bytes bounds the download and the JSON parser.
constexpr std::uint64_t kVersionLimit = 1 << 20;
constexpr std::uint64_t kChecksumLimit = 4096;
constexpr std::uint64_t kArchiveLimit = std::uint64_t{64} << 20;

// Cookie authentication encrypts with this secret, for which phpMyAdmin 5.2 wants exactly 32
// bytes, hence the cut. It is drawn anew on each call.
std::string configFile() {
  return "<?php\n"
         "$cfg['blowfish_secret'] = " + phpString(randomString().substr(0, 32)) + ";\n"
         "$i = 1;\n"
         "$cfg['Servers'][$i]['auth_type'] = 'cookie';\n"
         "$cfg['Servers'][$i]['host'] = '127.0.0.1';\n"
         "$cfg['Servers'][$i]['port'] = '3306';\n"
         "$cfg['Servers'][$i]['AllowNoPassword'] = false;\n"
         "$cfg['AllowArbitraryServer'] = false;\n"
         "$cfg['TempDir'] = __DIR__ . '/.vqx-private/tmp';\n"
         "$cfg['SendErrorReports'] = 'never';\n";
}

// mkdir that accepts a directory already there.
Status makeDirectory(const std::string& path) {
  // Created for the owner alone, because session and upload data may land below it.
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Saved at once, since the lstat below may overwrite errno.
  int err = errno;
  struct stat st{};
  // lstat does not follow links, so a symbolic link of that name is refused even when it leads to
  // a directory.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(core::pathError("mkdir", path, err));
}

}  // namespace

Status Builder::phpmyadmin(const core::Context& ctx, Record& record, const Options& o) const {
  auto metadata = fetch(ctx, origins.phpMyAdminWebsite + "/home_page/version.json", kVersionLimit);
  if (!metadata) return std::unexpected(metadata.error());
  std::string version;
  if (auto parsed = core::parseJSON(*metadata, {.maxBytes = kVersionLimit}); parsed && parsed->is_object()) {
    auto v = parsed->find("version");
    if (v != parsed->end() && v->is_string()) version = v->get<std::string>();
  }
  // Metadata that is not JSON, or has no version string, leaves the version empty and ends here
  // too. The trailing dot matters: "5.2.1" passes, "5.2" and "5.20.1" do not.
  if (!isTemplateVersion(version) || !version.starts_with("5.2.")) {
    return core::fail("official phpMyAdmin release requires a new compatibility review");
  }

  std::string name = "phpMyAdmin-" + version + "-all-languages";
  std::string release = origins.phpMyAdminFiles + "/phpMyAdmin/" + version + "/" + name + ".tar.gz";
  auto checksum = fetch(ctx, release + ".sha256", kChecksumLimit);
  if (!checksum) return std::unexpected(checksum.error());
  std::string expected;
  {
    auto text = core::trimSpace(*checksum);
    expected = text.substr(0, text.find_first_of(" \t\r\n\v\f"));
  }
  if (!core::isLowerHex(expected, 64)) return core::fail("invalid official phpMyAdmin checksum");

  auto archive = fetch(ctx, release, kArchiveLimit);
  if (!archive) return std::unexpected(archive.error());
  if (digest(*archive) != expected) return core::fail("phpMyAdmin failed its official SHA-256 verification");
  if (auto s = extractTar(*archive, o.destination, name); !s) return s;

  if (auto s = workspace::atomicBytes(o.destination + "/config.inc.php", configFile(), 0600); !s) return s;
  if (auto s = makeDirectory(o.destination + "/.vqx-private"); !s) return s;
  if (auto s = makeDirectory(o.destination + "/.vqx-private/tmp"); !s) return s;
  std::error_code ec;
  // A release without a setup directory is no error, because remove_all then just removes nothing.
  std::filesystem::remove_all(o.destination + "/setup", ec);
  if (ec) return std::unexpected(core::Error{"remove " + o.destination + "/setup: " + ec.message(), ec.value()});

  record.version = version;
  record.sources = {{release, expected}};
  return {};
}

}  // namespace vqx::templates
