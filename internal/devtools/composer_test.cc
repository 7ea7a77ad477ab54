/*
 * Drives the installer against a local HTTPS download server and a temporary data root, so
 * requests, checksums and file modes are exercised for real. The fixture publishes a PHAR with its
 * checksum file and announces it; latest() turns that into an authenticated release, which
 * installRelease downloads, verifies and records in current.json. Within a test, later steps build
 * on the server rules and files that earlier ones left, so their order matters. The tests at the
 * end need neither server nor data root and check the JSON form, version ordering and time format.
 */
#include "internal/devtools/composer.h"

#include "internal/devtools/composer_use.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace vqx::devtools {
namespace {

using vqx::testing::background;
using vqx::testing::DownloadServer;
using Rule = DownloadServer::Rule;

// Keeps the entries in the order given, because latest() looks at the first stable one.
std::string versionsDocument(const std::vector<std::pair<std::string, std::string>>& stable) {
  // Starting from an explicit array makes an empty input serialise as [] and not as null, which
  // the "empty stable list" case relies on.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [version, path] : stable) {
    // The versions document's own hash is never trusted: give it a wrong one.
    list.push_back({{"version", version}, {"path", path}, {"sha256", std::string(64, 'e')}});
  }
  return nlohmann::json{{"stable", list}, {"preview", nlohmann::json::array()}}.dump();
}

// The one path form the installer accepts for a version; the refusal cases depart from it on
// purpose.
std::string pharPath(const std::string& version) { return "/download/" + version + "/composer.phar"; }

// The stand-in Composer service over HTTPS, serving PHARs that differ in one
// byte per version, and a data root.
class ComposerTest : public ::testing::Test {
 protected:
  // HTTPS is required here, since fetch refuses a plain HTTP origin.
  ComposerTest() : server_(DownloadServer::Options{.https = true}) {}

  // Publishes a release: its PHAR and a correct checksum file.
  std::string publish(const std::string& version) {
    // The version is part of the body, so two versions have different hashes and PHAR file names.
    // Publishing one version twice gives the same bytes, so a release obtained earlier still
    // matches a later publish.
    std::string phar = "<?php echo 'Composer " + version + "';\n" + std::string(4096, 'x');
    server_.setRule(pharPath(version), Rule{.body = phar});
    // Hash, spaces and file name, as sha256sum prints them; latest() refuses a file that lacks
    // either field.
    server_.setRule(pharPath(version) + ".sha256sum",
                    Rule{.body = catalog::sha256Hex(phar) + "  composer.phar\n"});
    return phar;
  }
  // Replaces the whole versions document, so the version announced last is the only one on offer.
  // The PHAR and its checksum have to be published separately.
  void announce(const std::string& version) {
    server_.setRule("/versions", Rule{.body = versionsDocument({{version, pharPath(version)}})});
  }

  // Builds a new installer on each call; what carries over between calls is the data root and the
  // server. All of them share one origin, so a release authenticated by one can be installed by
  // another.
  Composer installer() const {
    http::Options options;
    options.timeout = kComposerRequestLimit;
    // The server's certificate is unknown to the system's roots, so without this each request
    // would end as unreachable.
    options.trustRoots = server_.certificatePem();
    Composer c = newComposer(root_.path());
    c.client = http::Client(options);
    c.origin = server_.origin();
    return c;
  }

  // Returns an authenticated release whose PHAR is being served. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value; after a failure the caller gets an empty,
  // unauthenticated release.
  ComposerRelease latest(const std::string& version) {
    publish(version);
    announce(version);
    auto release = installer().latest(background());
    EXPECT_TRUE(release.has_value()) << release.error().message;
    return release.value_or(ComposerRelease{});
  }

  std::string dir() const { return root_.path() + "/tools/composer"; }
  // Version and hash both go into the name, which lets the files of several releases lie side by
  // side.
  std::string pharFile(const ComposerRelease& r) const { return dir() + "/" + r.version + "-" + r.sha256 + ".phar"; }

  vqx::testing::TempDir root_;
  DownloadServer server_;
};

TEST_F(ComposerTest, LatestTakesTheFirstStableEntryAndTheChecksumFilesHash) {
  std::string phar = publish("2.8.10");
  announce("2.8.10");
  auto release = installer().latest(background());
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version, "2.8.10");
  EXPECT_EQ(release->path, "/download/2.8.10/composer.phar");
  // The versions document carries 64 times "e" as its hash, so this equality shows that the value
  // came from the checksum file.
  EXPECT_EQ(release->sha256, catalog::sha256Hex(phar));
  EXPECT_TRUE(release->authenticated());
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "VQX/1") << request.target;
  }
}

TEST_F(ComposerTest, LatestRefusesReleaseMetadataAndChecksumFaults) {
  // A well-formed hash that belongs to no PHAR. The accepting cases still succeed with it, because
  // latest() reads the checksum file but does not download the PHAR.
  const std::string hex = std::string(63, 'a') + "b";
  struct Case {
    std::string name, versions, checksum, error;
  };
  const std::string good = versionsDocument({{"2.8.10", pharPath("2.8.10")}});
  // Only the first stable entry counts: a valid 2.8.10 behind 3.0.0 does not rescue the document.
  // The first five cases fail on the versions document, so their checksum stays empty; the others
  // use a good document and vary the checksum file. An empty error means that latest() must
  // succeed.
  const std::vector<Case> cases = {
      {"3.x first, valid 2.x later", versionsDocument({{"3.0.0", pharPath("3.0.0")}, {"2.8.10", pharPath("2.8.10")}}),
       "", "unexpected Composer release identity"},
      {"path names another file",
       versionsDocument({{"2.8.10", "/download/2.8.10/installer.php"}, {"2.8.9", pharPath("2.8.9")}}), "",
       "unexpected Composer release identity"},
      {"two-part version", versionsDocument({{"2.8", pharPath("2.8")}}), "", "unexpected Composer release identity"},
      {"empty stable list", versionsDocument({}), "", "invalid official Composer release metadata"},
      {"not JSON", "<html>", "", "invalid official Composer release metadata"},
      {"upper-case hexadecimal", good, std::string(64, 'A') + "  composer.phar\n", "invalid official Composer checksum"},
      {"three fields", good, hex + "  composer.phar extra\n", "invalid official Composer checksum"},
      {"another file name", good, hex + "  installer.php\n", "invalid official Composer checksum"},
      {"hash alone", good, hex + "\n", "invalid official Composer checksum"},
      {"several spaces and a newline", good, hex + "   \t composer.phar\n\n", ""},
      {"no trailing newline", good, hex + " composer.phar", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rules are replaced in each round, so no case sees the answers of the one before.
    server_.setRule("/versions", Rule{.body = c.versions});
    server_.setRule(pharPath("2.8.10") + ".sha256sum", Rule{.body = c.checksum});
    auto release = installer().latest(background());
    if (c.error.empty()) {
      ASSERT_TRUE(release) << release.error().message;
      EXPECT_EQ(release->sha256, hex);
    } else {
      ASSERT_FALSE(release);
      EXPECT_EQ(release.error().message, c.error);
    }
  }
}

TEST_F(ComposerTest, FetchRefusesRedirectsStatusesAndOversizedOrCutBodies) {
  // One byte past the limit: 16 MiB is 16,777,216 bytes, so this is 16,777,217.
  const std::uint64_t over = kMaxPharBytes + 1;
  struct Case {
    std::string name;
    Rule rule;
    std::string error;
  };
  // The message tells where a fetch stopped. A redirect is refused by the client and so looks like
  // an unreachable service, not like a bad status. A declared length over the limit is refused
  // before the body is read, whereas an undeclared one is noticed only while reading and shares
  // its message with a body cut off after 10 of 1000 bytes.
  const std::vector<Case> cases = {
      {"redirect", Rule{.status = 302, .location = "/elsewhere"}, "could not reach the official Composer download service"},
      {"not found", Rule{.status = 404, .body = "missing"}, "official Composer download returned an unexpected response"},
      {"server error", Rule{.status = 500, .body = ""}, "official Composer download returned an unexpected response"},
      {"declared length over the limit", Rule{.body = std::string(over, 'p')},
       "official Composer download returned an unexpected response"},
      {"over the limit without a length", Rule{.body = std::string(over, 'p'), .omitLength = true},
       "Composer download is incomplete or too large"},
      {"cut off", Rule{.body = std::string(1000, 'p'), .truncateAt = 10}, "Composer download is incomplete or too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setRule("/download/2.8.10/composer.phar", c.rule);
    auto body = installer().fetch(background(), "/download/2.8.10/composer.phar", kMaxPharBytes);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, c.error);
  }
  // Exactly at the limit is accepted.
  server_.setRule("/exact", Rule{.body = std::string(kMaxChecksumBytes, 'p'), .omitLength = true});
  // 1024 bytes against a limit of 1024. With no declared length the check during reading has to
  // decide, so this catches a comparison that is off by one.
  auto exact = installer().fetch(background(), "/exact", kMaxChecksumBytes);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kMaxChecksumBytes);

  // The service's own certificate is not trusted by the system's roots,
  // nothing listens on a closed port, and plain HTTP is never used: all are
  // unreachable.
  Composer system = newComposer(root_.path());
  // Only the origin changes; the client keeps the system's roots and therefore rejects the
  // server's certificate.
  system.origin = server_.origin();
  Composer closed = installer();
  closed.origin = "https://127.0.0.1:1";
  Composer plain = installer();
  plain.origin = "http://127.0.0.1:" + std::to_string(server_.port());
  for (const Composer& c : {system, closed, plain}) {
    auto body = c.fetch(background(), "/versions", kMaxVersionsBytes);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "could not reach the official Composer download service");
  }
}

TEST_F(ComposerTest, InstalledReportsMissingAndDamagedInstallations) {
  // Nothing has created tools/composer yet, so the missing receipt must come through as ENOENT.
  auto fresh = installer().installed();
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().is(ENOENT)) << fresh.error().message;

  auto release = latest("2.8.10");
  auto installed = installer().installRelease(background(), release);
  ASSERT_TRUE(installed) << installed.error().message;
  auto ok = installer().installed();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->path, pharFile(release));
  EXPECT_EQ(ok->release.installedAt, installed->installedAt);
  // The confirmation by the service is not stored in the receipt, so a release read back from disk
  // cannot be handed to installRelease.
  EXPECT_FALSE(ok->release.authenticated());

  const std::string phar = pharFile(release);
  const std::string bytes = vqx::testing::readFile(phar);
  const std::string notPrivate = "Composer executable must be an owned private regular file";
  // Each damage has a repair that undoes it, so every case starts from the same valid installation
  // and shows one fault alone.
  struct Case {
    std::string name;
    std::function<void()> damage, repair;
    std::string error;  // empty: ENOENT
  };
  const std::string link = root_.path() + "/elsewhere.phar";
  // The changed byte turns the last "x" into "y" and keeps the size, so only the hash can reveal
  // it. The symbolic link points at the intact PHAR, which shows that the link itself is refused
  // whatever it leads to.
  const std::vector<Case> cases = {
      {"mode 0644", [&] { ::chmod(phar.c_str(), 0644); }, [&] { ::chmod(phar.c_str(), 0600); }, notPrivate},
      {"hard-linked elsewhere", [&] { ASSERT_EQ(::link(phar.c_str(), link.c_str()), 0); },
       [&] { ::unlink(link.c_str()); }, notPrivate},
      {"one byte changed", [&] { vqx::testing::writeFile(phar, bytes.substr(0, bytes.size() - 1) + "y"); },
       [&] { vqx::testing::writeFile(phar, bytes); }, "installed Composer does not match its official checksum"},
      {"symbolic link", [&] {
         // The PHAR has to move away first, because a link cannot be created under a name that
         // exists.
         std::filesystem::rename(phar, link);
         std::filesystem::create_symlink(link, phar);
       },
       [&] {
         // Removes the link and not its target, so the PHAR can then move back to its own name.
         std::filesystem::remove(phar);
         std::filesystem::rename(link, phar);
       },
       "open " + phar + ": too many levels of symbolic links"},
      {"PHAR missing", [&] { std::filesystem::rename(phar, link); }, [&] { std::filesystem::rename(link, phar); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto result = installer().installed();
    ASSERT_FALSE(result);
    if (c.error.empty()) {
      EXPECT_TRUE(result.error().is(ENOENT)) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.error);
    }
    c.repair();
    // Proves that the repair worked; otherwise a leftover fault could decide the next case.
    ASSERT_TRUE(installer().installed());
  }

  // Receipts that name no valid release.
  const std::string receipt = dir() + "/current.json";
  const std::string good = vqx::testing::readFile(receipt);
  // A major version other than 2, a path that belongs to another version, and a path with a parent
  // step. The PHAR stays intact throughout, so the receipt alone causes the refusal.
  for (const auto& [version, path] : std::vector<std::pair<std::string, std::string>>{
           {"3.0.0", pharPath("3.0.0")}, {"2.8.10", pharPath("2.8.9")}, {"2.8.10", "/download/2.8.10/../x.phar"}}) {
    // Parsed from the good receipt each time, so hash and time stay valid and no change carries
    // over.
    auto doc = nlohmann::json::parse(good);
    doc["version"] = version;
    doc["path"] = path;
    vqx::testing::writeFile(receipt, doc.dump());
    auto result = installer().installed();
    ASSERT_FALSE(result) << version << " " << path;
    EXPECT_EQ(result.error().message, "invalid Composer installation receipt");
  }
}

TEST_F(ComposerTest, InstallReleaseAcceptsOnlyAuthenticatedReleasesAndMovesForward) {
  auto release = latest("2.8.10");
  auto first = installer().installRelease(background(), release);
  ASSERT_TRUE(first) << first.error().message;
  const std::string receipt = dir() + "/current.json";
  struct stat st {};
  ASSERT_EQ(::stat(pharFile(release).c_str(), &st), 0);
  // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, so none
  // of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(receipt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A release read back from the receipt, or one built by hand, is refused.
  auto decoded = releaseFromJson(nlohmann::ordered_json::parse(vqx::testing::readFile(receipt)));
  ASSERT_TRUE(decoded);
  // The copy keeps its confirmation and still reports authenticated(). It must be refused because
  // its hash no longer equals the confirmed one.
  ComposerRelease edited = release;
  edited.sha256 = std::string(64, 'c');
  Composer elsewhere = installer();
  // Nothing listens there. Getting the plan error and not the unreachable one shows that the
  // origin is compared before any request is made.
  elsewhere.origin = "https://127.0.0.1:1";
  for (const auto& [installerToUse, candidate] :
       std::vector<std::pair<Composer, ComposerRelease>>{{installer(), *decoded}, {installer(), edited},
                                                        {elsewhere, release}}) {
    auto refused = installerToUse.installRelease(background(), candidate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Composer update plan is not an authenticated official release; check again");
  }

  // The same release again: downloaded, but nothing is written.
  const std::string before = vqx::testing::readFile(receipt);
  // Counted beforehand because the first installation has already fetched this path.
  const int downloads = server_.hits(release.path);
  auto again = installer().installRelease(background(), release);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->installedAt, first->installedAt);
  EXPECT_EQ(server_.hits(release.path), downloads + 1);
  EXPECT_EQ(vqx::testing::readFile(receipt), before);

  // Without its PHAR the same release is installed again.
  std::filesystem::remove(pharFile(release));
  Composer later = installer();
  // A fixed clock on a whole second: the expected time has no fraction, and it differs from the
  // first installation's, so the receipt must have been written anew.
  later.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000)); };
  auto repaired = later.installRelease(background(), release);
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->installedAt, "2033-05-18T03:33:20Z");
  ASSERT_TRUE(installer().installed());

  // A newer release adds its PHAR beside the old one; an older one is refused.
  auto newer = latest("2.10.0");
  // 2.10.0 follows 2.8.10 because 10 is greater than 8; compared as text it would come first and
  // be refused.
  ASSERT_TRUE(installer().installRelease(background(), newer));
  EXPECT_TRUE(std::filesystem::exists(pharFile(release)));
  EXPECT_EQ(installer().installed()->release.version, "2.10.0");
  // latest() authenticates 2.9.5 properly, so the refusal below can only come from comparing it
  // with the recorded 2.10.0.
  auto older = latest("2.9.5");
  auto downgrade = installer().installRelease(background(), older);
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().message, "a newer Composer release is already installed; check for updates again");
  EXPECT_FALSE(std::filesystem::exists(pharFile(older)));
}

TEST_F(ComposerTest, NothingIsWrittenBeforeTheDownloadPassesItsChecksum) {
  auto release = latest("2.8.10");
  // Swapped after latest() has fixed the expected hash, so the download no longer matches it.
  server_.setRule(release.path, Rule{.body = "<?php tampered"});
  auto result = installer().installRelease(background(), release);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Composer download failed its official SHA-256 check");
  // Not even the directory exists, so it is created only after the checksum has passed.
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/tools"));

  // A receipt whose version is not Composer 2 blocks an install and stays.
  publish("2.8.10");
  // The directories are made by hand and limited to their owner, like private ones, so that the
  // receipt's version is what stops the installation.
  std::filesystem::create_directories(dir());
  std::filesystem::permissions(root_.path() + "/tools", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir(), std::filesystem::perms::owner_all);
  vqx::testing::writeFile(dir() + "/current.json", R"({"version":"1.10.0","path":"x","sha256":"y"})");
  // The correct PHAR is served again, so the download passes and the recorded version is what gets
  // judged.
  auto blocked = installer().installRelease(background(), release);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "invalid current Composer version");
  EXPECT_FALSE(std::filesystem::exists(pharFile(release)));
}

TEST_F(ComposerTest, ConcurrentInstallsOfOneReleaseWriteItOnce) {
  auto release = latest("2.8.10");
  // Counts the calls of the clock and makes each one return another second, starting at
  // 1,700,000,001, so a second stamp would be visible.
  std::atomic<int> clock{0};
  auto install = [&](Result<ComposerRelease>& out) {
    Composer c = installer();
    c.now = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + ++clock)); };
    out = c.installRelease(background(), release);
  };
  Result<ComposerRelease> a, b;
  std::thread t1(install, std::ref(a)), t2(install, std::ref(b));
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  // Both threads download, because that happens before the lock is taken.
  EXPECT_EQ(server_.hits(release.path), 2);
  // Only the thread that gets the lock first stamps a time. The other then finds the same release
  // installed and returns it, hence the equal installedAt below.
  EXPECT_EQ(clock.load(), 1);
  EXPECT_EQ(a->installedAt, b->installedAt);
}

TEST_F(ComposerTest, CheckUpdateCountsTheReceiptAndRefusesADamagedPhar) {
  // Publishes and announces without installing, so the first check finds an empty data root.
  latest("2.8.4");
  auto fresh = checkUpdate(background(), installer());
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->installed, "");
  EXPECT_EQ(fresh->available, "2.8.4");
  EXPECT_TRUE(fresh->updateAvailable);

  auto release = installer().install(background());
  ASSERT_TRUE(release) << release.error().message;
  auto current = checkUpdate(background(), installer());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->installed, "2.8.4");
  EXPECT_FALSE(current->updateAvailable);

  // Only the PHAR is missing: the receipt's version still counts.
  latest("2.8.5");
  // The server now offers 2.8.5 while the receipt still says 2.8.4.
  ASSERT_TRUE(std::filesystem::remove(pharFile(*release)));
  auto missing = checkUpdate(background(), installer());
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->installed, "2.8.4");
  EXPECT_TRUE(missing->updateAvailable);

  // Written with mode 0600 so that the file passes the mode check and fails on its hash.
  vqx::testing::writeFile(pharFile(*release), "<?php echo 'other';\n", 0600);
  auto damaged = checkUpdate(background(), installer());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "installed Composer does not match its official checksum");
}

TEST_F(ComposerTest, FirstUseInstallsOnceAndADamagedPharIsNeverReplaced) {
  latest("2.8.4");
  vqx::testing::TempDir out;
  std::FILE* err = std::fopen(out.sub("err").c_str(), "w+");
  ASSERT_NE(err, nullptr);
  auto first = installedOnFirstUse(installer(), err);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->release.version, "2.8.4");
  // Must find the first installation and print nothing; the text compared at the end holds the
  // message just once.
  auto again = installedOnFirstUse(installer(), err);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, first->path);

  vqx::testing::writeFile(first->path, "<?php echo 'other';\n", 0600);
  int before = server_.totalHits();
  auto damaged = installedOnFirstUse(installer(), err);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "installed Composer does not match its official checksum");
  // An unchanged count shows that damage is reported without contacting the service.
  EXPECT_EQ(server_.totalHits(), before);
  // Closing flushes the stream, so the file is complete when it is read next.
  std::fclose(err);
  EXPECT_EQ(vqx::testing::readFile(out.sub("err")), "Downloading and verifying Composer from 127.0.0.1.\n");
}

TEST(ComposerReleaseRecord, KeyOrderAndRefusals) {
  ComposerRelease release;
  release.version = "2.8.4";
  release.path = "/download/2.8.4/composer.phar";
  release.sha256 = std::string(64, 'a');
  release.installedAt = "2026-12-01T10:00:00Z";
  const auto json = toJson(release);
  // Compared as text because the order of the keys matters here, not only their values.
  EXPECT_EQ(core::dumpCompact(json), R"({"version":"2.8.4","path":"/download/2.8.4/composer.phar","sha256":")" +
                                         std::string(64, 'a') + R"(","installedAt":"2026-12-01T10:00:00Z"})");
  auto back = releaseFromJson(json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(toJson(*back), json);

  // Absent, null and unknown members are accepted. With two wrong members "version" is reported
  // even though "path" comes first in the text, so the order of checking is fixed and does not
  // follow the input.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", ""},
      {R"({"version":null,"extra":[1]})", ""},
      {R"("2.8.4")", "invalid JSON: Composer release must be an object, not string"},
      {R"({"version":2})", "invalid JSON: member \"version\" must be a string, not number"},
      {R"({"path":["a"],"version":2})", "invalid JSON: member \"version\" must be a string, not number"},
      {R"({"sha256":{}})", "invalid JSON: member \"sha256\" must be a string, not object"},
      {R"({"installedAt":false})", "invalid JSON: member \"installedAt\" must be a string, not boolean"},
  };
  for (const auto& [text, error] : cases) {
    auto r = releaseFromJson(core::Json::parse(text));
    EXPECT_EQ(r ? "" : r.error().message, error) << text;
  }
}

TEST(ComposerVersions, OlderComparesPartsAsNumbers) {
  struct Case {
    const char *a, *b;
    bool older;
  };
  // Leading zeros do not count, so 2.08.1 is not older than 2.8.1. The last pair has parts too
  // large for a 64-bit integer, so a comparison that converts them to one would fail here.
  for (const auto& c : std::vector<Case>{{"2.8.9", "2.8.10", true},
                                          {"2.8.10", "2.8.9", false},
                                          {"2.9.5", "2.10.0", true},
                                          {"2.10.0", "2.9.5", false},
                                          {"2.8.10", "2.8.10", false},
                                          {"2.08.1", "2.8.1", false},
                                          {"2.99999999999999999999.0", "2.100000000000000000000.0", true}}) {
    EXPECT_EQ(composerOlder(c.a, c.b), c.older) << c.a << " " << c.b;
  }
  // 1,500,000,000 ns are 1.5 s; of the fraction .500000000 only .5 remains.
  EXPECT_EQ(formatInstalledAt(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'500'000'000))),
            "1970-01-01T00:00:01.5Z");
}

}  // namespace
}  // namespace vqx::devtools
