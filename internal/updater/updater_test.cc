/*
 * Checks how a signed update feed becomes a replaced executable, using a generated key, a fixed
 * clock and a local HTTP server. payload() and entry() build a valid manifest and releaseArchive()
 * the matching tar; the Feed fixture signs the manifest and has the client verify it into a
 * Release. Archives hands crafted tar streams to executable(), while Replacement serves feed and
 * archive and installs over a program in a temporary directory. A Release has to come out of
 * verify() or check() before executable() or installRelease() accepts it. Results are mostly
 * compared through outcome(), which gives "ok" or the error text, so rewording an updater message
 * breaks these tests.
 */
#include "internal/updater/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/archive.h"
#include "tests/support/download_server.h"
#include "tests/support/result_text.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DownloadServer;
using testing::outcome;
using testing::Signer;
using testing::TarBuilder;
using testing::TarMember;

using namespace std::chrono_literals;

// 2026-12-01T00:00:00Z, the clock of every client here.
constexpr std::int64_t kNowSeconds = 1796083200;
const SystemClock::time_point kNow = SystemClock::time_point(std::chrono::seconds(kNowSeconds));

// The offset is in seconds from the fixed clock, negative for the past: stamp(-3600) is one hour
// before kNow.
std::string stamp(std::int64_t offset) { return core::formatUTC(static_cast<std::time_t>(kNowSeconds + offset)); }

// Without VQX_BUILD_DIR the path is relative, so the tests then have to be started from the build
// directory.
std::string buildFile(const std::string& name) {
  const char* dir = std::getenv("VQX_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/support/" + name;
}

// The program is read from disk on the first call only; later calls return the same string, so the
// reference stays valid for the whole run.
const std::string& staticProgram() {
  static const std::string bytes = testing::readFile(buildFile("vqx_release_standin"));
  return bytes;
}

// The version and architecture each appear twice and the digest is a directory of its own.
// verify() refuses a path that differs by one character, so this format has to change together
// with the updater's.
std::string archivePath(const std::string& version, const std::string& arch, const std::string& sha) {
  return fmt::format("releases/linux-cli/{}/{}/{}/vqx-{}-linux-{}.tar.gz", version, arch, sha, version, arch);
}

json entry(const std::string& arch, const std::string& version, const std::string& archive) {
  // Path, digest and size all come from the same bytes, so an entry agrees with itself until a
  // test edits one of them.
  std::string sha = catalog::sha256Hex(archive);
  return {{"arch", arch},
          {"version", version},
          {"archive", {{"path", archivePath(version, arch, sha)}, {"sha256", sha}, {"size", archive.size()}}}};
}

// A valid payload for version whose amd64 archive is these bytes.
json payload(const std::string& version, const std::string& archive = "amd64 archive") {
  // The lifetime runs from one hour before the clock to seven days after it, well inside the
  // 90-day limit. amd64 has to stay first and arm64 second, because the cases below edit
  // packages[0] and packages[1] by position.
  return {{"schemaVersion", 1},
          {"platform", "linux-cli"},
          {"version", version},
          {"generatedAt", stamp(-3600)},
          {"expiresAt", stamp(7 * 86400)},
          {"productionQualified", true},
          {"packages", {entry("amd64", version, archive), entry("arm64", version, "arm64 archive")}}};
}

// The default origin is only a placeholder for tests that verify documents in memory; tests that
// download pass the server's origin instead. The injected clock keeps every lifetime check
// independent of the real date. arch keeps its default, and the tests expecting amd64 rely on
// that.
Client clientFor(const Signer& signer, const std::string& origin = "http://127.0.0.1:9") {
  Client c;
  c.origin = origin;
  c.key = signer.publicKey();
  c.now = [] { return kNow; };
  return c;
}

// The release archive of a version with the given members under its top.
std::string top(const std::string& version = "0.7.1") { return "vqx-" + version + "-linux-amd64"; }

// The top directory carries the version and the program has mode 0755, both of which executable()
// insists on. The version passed here therefore has to be the one in the manifest.
std::string releaseArchive(const std::string& program, const std::string& version = "0.7.1") {
  return testing::gzip(TarBuilder().dir(top(version) + "/").file(top(version) + "/vqx", program, 0755).end().bytes());
}

// Holds one key pair and a client that trusts it. Every test gets a fresh pair, so nothing signed
// in one test verifies in another.
class Feed : public ::testing::Test {
 protected:
  // signer has to be declared before client: members are initialised in declaration order, and the
  // client copies its public key from here.
  Signer signer = Signer::generate();
  Client client = clientFor(signer);

  // The signature covers the exact text of this dump, so edits to the JSON have to be made before
  // signing.
  std::string sign(const json& p) { return signer.envelope(p.dump()); }
  // A verified release whose amd64 archive is these bytes.
  Release releaseOf(const std::string& archive, const std::string& running = "0.7.0") {
    // With the default running version 0.7.0 the result is an available update; passing "0.7.1"
    // gives a release that is verified but not newer. On failure an empty Release is returned and
    // the test goes on, because ASSERT macros cannot be used in a function that returns a value.
    auto r = client.verify(sign(payload("0.7.1", archive)), running);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Release{};
  }
};

// Each case changes one aspect of a valid payload and signs it afterwards, so the signature holds
// and the expected text names the rule that stopped it.
TEST_F(Feed, VerifyRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;  // "ok" or the error
    // Compared with updateAvailable only when verification succeeds; for refused cases it has no
    // effect.
    bool update = true;
  };
  const std::string lifetime = "update manifest has expired or has an invalid lifetime";
  const std::string invalidVersion = "invalid stable release version";
  const std::string invalidEntry = "invalid update architecture or archive";
  // Both entries are rebuilt along with the top-level version. Changing the version alone would
  // leave entries of another version, and valid versions such as 1.0.0 would then be refused for
  // their entries.
  auto setVersion = [](const std::string& v) {
    return [v](json& p) {
      p["version"] = v;
      p["packages"] = {entry("amd64", v, "a"), entry("arm64", v, "b")};
    };
  };
  // Limits are tried on both sides: 300 seconds ahead passes and 301 fails, 104857600 bytes pass
  // and 104857601 fail. Offsets are converted first: 02:05:00+02:00 is 00:05:00Z, exactly the 300
  // seconds allowed, and 19:00:01-05:00 on the day before is one second after the clock. A feed
  // whose expiry equals the clock has already expired. The long version is 4 + 29 = 33 characters.
  std::vector<Case> cases = {
      {"valid", [](json&) {}, "ok"},
      // lifetime
      {"generated 5 min ahead", [](json& p) { p["generatedAt"] = stamp(300); }, "ok"},
      {"generated 5 min 1 s ahead", [](json& p) { p["generatedAt"] = stamp(301); }, lifetime},
      {"span of 90 days",
       [](json& p) { p["generatedAt"] = stamp(-86400), p["expiresAt"] = stamp(89 * 86400); }, "ok"},
      {"span of 90 days 1 s",
       [](json& p) { p["generatedAt"] = stamp(-86400), p["expiresAt"] = stamp(89 * 86400 + 1); }, lifetime},
      {"expires now", [](json& p) { p["expiresAt"] = stamp(0); }, lifetime},
      {"expires before generated", [](json& p) { p["generatedAt"] = stamp(60), p["expiresAt"] = stamp(30); }, lifetime},
      {"offset read as its moment", [](json& p) { p["generatedAt"] = "2026-12-01T02:05:00+02:00"; }, "ok"},
      {"offset one second late", [](json& p) { p["generatedAt"] = "2026-12-01T02:05:01+02:00"; }, lifetime},
      {"negative offset", [](json& p) { p["expiresAt"] = "2026-11-30T19:00:01-05:00"; }, "ok"},
      {"fraction past now", [](json& p) { p["expiresAt"] = "2026-12-01T00:00:00.5Z"; }, "ok"},
      {"fraction at now", [](json& p) { p["expiresAt"] = "2026-12-01T00:00:00.000Z"; }, lifetime},
      {"not a date", [](json& p) { p["expiresAt"] = "tomorrow"; }, lifetime},
      // qualification
      {"schema 2", [](json& p) { p["schemaVersion"] = 2; }, "update is not a qualified Linux release"},
      {"platform", [](json& p) { p["platform"] = "linux"; }, "update is not a qualified Linux release"},
      {"not production", [](json& p) { p["productionQualified"] = false; }, "update is not a qualified Linux release"},
      {"three entries", [](json& p) { p["packages"].push_back(p["packages"][0]); },
       "update is not a qualified Linux release"},
      {"wrong type", [](json& p) { p["schemaVersion"] = "1"; }, "invalid update manifest"},
      {"size as text", [](json& p) { p["packages"][0]["archive"]["size"] = "13"; }, "invalid update manifest"},
      {"size beyond 64 bits", [](json& p) { p["packages"][0]["archive"]["size"] = UINT64_MAX; },
       "invalid update manifest"},
      {"payload not an object", [](json& p) { p = json::array({p}); }, "invalid update manifest"},
      {"packages not a list", [](json& p) { p["packages"] = p["packages"][0]; }, "invalid update manifest"},
      {"entry not an object", [](json& p) { p["packages"][1] = "arm64"; }, "invalid update manifest"},
      {"archive not an object", [](json& p) { p["packages"][0]["archive"] = 13; }, "invalid update manifest"},
      {"unknown member ignored", [](json& p) { p["packages"][0]["extra"] = 1; }, "ok"},
      {"null member read as empty", [](json& p) { p["platform"] = nullptr; }, "update is not a qualified Linux release"},
      {"null entry read as empty", [](json& p) { p["packages"][1] = nullptr; }, invalidEntry},
      {"null archive read as empty", [](json& p) { p["packages"][0]["archive"] = nullptr; }, invalidEntry},
      // versions against the running 0.7.0
      {"same version", setVersion("0.7.0"), "ok", false},
      {"older version", setVersion("0.6.9"), "ok", false},
      {"patch release", setVersion("0.7.1"), "ok", true},
      {"major release", setVersion("1.0.0"), "ok", true},
      {"v prefix", setVersion("v1.2.3"), invalidVersion},
      {"leading zero", setVersion("1.02.3"), invalidVersion},
      {"two numbers", setVersion("1.2"), invalidVersion},
      {"pre-release", setVersion("1.2.3-rc1"), invalidVersion},
      {"33 characters", setVersion("1.2." + std::string(29, '1')), invalidVersion},
      {"above 32 bits", setVersion("2147483648.0.0"), "parsing \"2147483648\": value out of range"},
      // entries
      {"two amd64", [](json& p) { p["packages"][1] = entry("amd64", "0.7.1", "b"); }, invalidEntry},
      {"arm64 of another version", [](json& p) { p["packages"][1] = entry("arm64", "0.7.2", "b"); }, invalidEntry},
      {"size 0", [](json& p) { p["packages"][0]["archive"]["size"] = 0; }, invalidEntry},
      {"size above 100 MiB", [](json& p) { p["packages"][0]["archive"]["size"] = 104857601; }, invalidEntry},
      {"size of 100 MiB", [](json& p) { p["packages"][0]["archive"]["size"] = 104857600; }, "ok"},
      {"upper-case digest",
       [](json& p) {
         // Still the same digest value, but only the lower-case spelling is accepted. The cast to
         // unsigned char is needed because toupper is undefined for negative char values.
         std::string sha = core::toLower(p["packages"][0]["archive"]["sha256"].get<std::string>());
         for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["packages"][0]["archive"]["sha256"] = sha;
       },
       invalidEntry},
      {"path off by one character",
       [](json& p) {
         // The damaged path belongs to the arm64 entry while the client is amd64, so this also
         // shows that the entry the client does not use is checked.
         std::string path = p["packages"][1]["archive"]["path"];
         path.back() = 'x';
         p["packages"][1]["archive"]["path"] = path;
       },
       "update archive identity mismatch"},
  };
  for (const auto& c : cases) {
    // A new payload for each case keeps one case's edit from leaking into the next.
    json p = payload("0.7.1");
    c.edit(p);
    auto r = client.verify(sign(p), "0.7.0");
    EXPECT_EQ(outcome(r), c.want) << c.name;
    // The result may only be dereferenced on success. A release that is not newer still counts as
    // verified and still carries its signed entry; only updateAvailable differs.
    if (r) {
      EXPECT_EQ(r->updateAvailable, c.update) << c.name;
      EXPECT_EQ(r->version, p["version"]) << c.name;
      EXPECT_EQ(r->architecture, "amd64");
      EXPECT_TRUE(r->isVerified());
      EXPECT_EQ(r->signedEntry().arch, "amd64");
      EXPECT_EQ(r->signedEntry().archive.sha256, p["packages"][0]["archive"]["sha256"]) << c.name;
    }
  }
}

// Works on the envelope around the manifest. The signature is made over the decoded payload text,
// not over its base64 form, which is why line breaks added to the base64 do no harm.
TEST_F(Feed, VerifyEnvelopeAndSignature) {
  const std::string body = payload("0.7.1").dump();
  const std::string good = core::base64Encode(body);
  const std::string sig = core::base64Encode(signer.sign(body));
  // The last base64 character of a one-byte text carries four spare bits.
  const std::string spare = "QR==";
  auto env = [](const std::string& p, const std::string& s) {
    return json{{"payload", p}, {"signature", s}}.dump();
  };
  // Breaks the text after every 20 characters and ends the last piece with CR LF too.
  auto wrapped = [](const std::string& t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); i += 20) out += t.substr(i, 20) + "\r\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string document;
    std::string want;
  };
  // The repeated members are written as raw text because a json object holds one value per key.
  // The last payload wins: if that is "{}", the signature made for the real body no longer fits.
  // The expected error is then about the signature rather than the manifest, so the signature is
  // judged before the payload's content.
  std::vector<Case> cases = {
      {"valid", env(good, sig), "ok"},
      {"line breaks inside the base64", env(wrapped(good), wrapped(sig)), "ok"},
      {"other white space", env(good + " ", sig), "invalid update payload"},
      {"repeated payload, last one signed",
       R"({"payload":")" + core::base64Encode("{}") + R"(","signature":")" + sig + R"(","payload":")" + good + R"("})",
       "ok"},
      {"repeated payload, first one signed",
       R"({"payload":")" + good + R"(","signature":")" + sig + R"(","payload":")" + core::base64Encode("{}") + R"("})",
       "invalid update signature"},
      {"not an object", "[]", "invalid update envelope"},
      {"not JSON", "{", "invalid update envelope"},
      {"two values", env(good, sig) + " {}", "invalid update envelope"},
      {"payload not a text", json{{"payload", 1}, {"signature", sig}}.dump(), "invalid update envelope"},
      {"signature null", json{{"payload", good}, {"signature", nullptr}}.dump(), "invalid update envelope"},
      {"payload spare bits", env(spare, sig), "invalid update payload"},
      {"signature spare bits", env(good, spare), "invalid update signature"},
      {"signature missing", json{{"payload", good}}.dump(), "invalid update signature"},
      {"signature of 63 bytes", env(good, core::base64Encode(signer.sign(body).substr(0, 63))),
       "invalid update signature"},
      {"another key", env(good, core::base64Encode(Signer::generate().sign(body))), "invalid update signature"},
      {"signed payload not JSON", signer.envelope("not json"), "invalid update manifest"},
      {"signed payload of two values", signer.envelope(body + body), "invalid update manifest"},
      {"signed payload not an object", signer.envelope("[1]"), "invalid update manifest"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(client.verify(c.document, "0.7.0")), c.want) << c.name;
}

TEST_F(Feed, VerifyVersionsAndArchitecture) {
  // Numbers are compared, not text: as text "0.10.0" would sort before "0.9.9". Each value_or
  // default is the opposite of the expected answer, so an error fails the check as well.
  EXPECT_EQ(newer("0.10.0", "0.9.9").value_or(false), true);
  EXPECT_EQ(newer("0.9.9", "0.10.0").value_or(true), false);
  EXPECT_EQ(newer("2147483647.0.0", "0.7.0").value_or(false), true);
  // The rule is on the running version: a pre-release suffix or a bare "dev" is refused even
  // though the offered release is valid.
  EXPECT_EQ(outcome(newer("0.7.1", "0.7.0-dev")),
            "this development build cannot update itself; install an official stable release");
  EXPECT_EQ(outcome(client.verify(sign(payload("0.7.1")), "dev")),
            "this development build cannot update itself; install an official stable release");

  // Works on a copy, so the fixture's client keeps its own architecture.
  Client other = client;
  other.arch = "riscv64";
  EXPECT_EQ(outcome(other.verify(sign(payload("0.7.1")), "0.7.0")), "this architecture has no VQX update");
  other.arch = "arm64";
  auto arm = other.verify(sign(payload("0.7.1")), "0.7.0");
  ASSERT_TRUE(arm) << arm.error().message;
  EXPECT_EQ(arm->architecture, "arm64");
  // The digest proves that the arm64 entry was picked rather than merely the first in the list.
  EXPECT_EQ(arm->signedEntry().archive.sha256, catalog::sha256Hex("arm64 archive"));
}

// The comparison is on the exact text, so member order matters: version comes first, unlike the
// alphabetical order a plain nlohmann::json object would give. An empty Release keeps the same
// three members with empty values.
TEST_F(Feed, ReleaseJsonShowsWhatWasVerified) {
  struct Case {
    std::string name;
    Release release;
    std::string want;
  } cases[] = {
      {"newer", releaseOf("a"), R"({"version":"0.7.1","architecture":"amd64","updateAvailable":true})"},
      {"same", releaseOf("a", "0.7.1"), R"({"version":"0.7.1","architecture":"amd64","updateAvailable":false})"},
      {"none", Release{}, R"({"version":"","architecture":"","updateAvailable":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::dumpCompact(toJson(c.release)), c.want) << c.name;
}

TEST_F(Feed, DocumentSizeLimit) {
  std::string document = sign(payload("0.7.1"));
  ASSERT_LT(document.size(), kMaxFeedBytes);
  // Trailing spaces are legal JSON white space, so the padded document is exactly at the limit and
  // still valid. One more space can then fail for its size alone.
  document.append(kMaxFeedBytes - document.size(), ' ');
  EXPECT_EQ(outcome(client.verify(document, "0.7.0")), "ok");
  EXPECT_EQ(outcome(client.verify(document + " ", "0.7.0")), "oversized update manifest");

  DownloadServer server;
  Client c = clientFor(signer, server.origin());
  server.setRule("/linux/v1/cli-stable.json", {.body = document});
  EXPECT_EQ(outcome(c.check(core::Context::background(), "0.7.0")), "ok");
  // Over HTTP the excess is caught by the download, before verify() sees the text, hence the
  // different message. The first rule declares the length and the second omits it, so the client
  // also has to count what it receives.
  server.setRule("/linux/v1/cli-stable.json", {.body = document + " "});
  EXPECT_EQ(outcome(c.check(core::Context::background(), "0.7.0")), "oversized update download");
  server.setRule("/linux/v1/cli-stable.json", {.body = document + " ", .omitLength = true});
  EXPECT_EQ(outcome(c.check(core::Context::background(), "0.7.0")), "oversized update download");
}

TEST(Request, OneGetWithItsHeadersAndNothingElse) {
  DownloadServer server;
  Client c = clientFor(Signer::generate(), server.origin());
  const auto ctx = core::Context::background();

  server.setRule("/a/b.json", {.body = "0123456789"});
  // The last argument is the largest body accepted, inclusive: ten bytes pass with a limit of 10.
  // The fallback "failed" cannot be mistaken for the expected body.
  EXPECT_EQ(c.request(ctx, "a/b.json", 10).value_or("failed"), "0123456789");
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].target, "/a/b.json");
  EXPECT_EQ(recorded[0].header("Accept-Encoding").value_or(""), "identity");
  EXPECT_EQ(recorded[0].header("User-Agent").value_or(""), "VQX-Linux-Updater/1");

  // A redirect is reported as an error and not followed; the zero hits on its target prove that no
  // second request was made.
  server.setRule("/moved", {.status = 302, .location = server.url("target")});
  server.setRule("/target", {.body = "x"});
  EXPECT_EQ(outcome(c.request(ctx, "moved", 10)), "update server returned HTTP 302");
  EXPECT_EQ(server.hits("/target"), 0);
  EXPECT_EQ(outcome(c.request(ctx, "missing", 10)), "update server returned HTTP 404");

  // An encoded body is refused instead of being decoded, while an explicit "identity" is treated
  // like no encoding at all.
  server.setRule("/gzip", {.body = "x", .contentEncoding = "gzip"});
  EXPECT_EQ(outcome(c.request(ctx, "gzip", 10)), "unexpected encoded update");
  server.setRule("/identity", {.body = "x", .contentEncoding = "identity"});
  EXPECT_EQ(outcome(c.request(ctx, "identity", 10)), "ok");

  // The declared length alone refuses the body: the server, holding it back,
  // sees the client hang up.
  server.setRule("/declared", {.body = std::string(100, 'x'), .declaredLength = 11, .stallAfter = 0});
  EXPECT_EQ(outcome(c.request(ctx, "declared", 10)), "oversized update download");
  EXPECT_TRUE(server.waitForClientHangUp(10s));

  // With no declared length the limit applies to the bytes as they arrive: eleven fail against 10
  // and pass against 11.
  server.setRule("/unsized", {.body = std::string(11, 'x'), .omitLength = true});
  EXPECT_EQ(outcome(c.request(ctx, "unsized", 10)), "oversized update download");
  EXPECT_EQ(c.request(ctx, "unsized", 11).value_or("failed"), std::string(11, 'x'));
}

TEST(Request, OriginAndPathRules) {
  const auto ctx = core::Context::background();
  // The origin is judged before the path, so an accepted origin meets the
  // path rule here without any connection being made.
  struct Case {
    std::string origin;
    std::string want;
  };
  std::vector<Case> origins = {
      {"https://downloads.example", "invalid update path"},
      {"https://downloads.example/", "invalid update path"},
      {"http://127.0.0.1", "invalid update path"},
      {"http://127.0.0.1:8080", "invalid update path"},
      {"http://127.0.0.2:8080", "invalid update path"},
      {"http://[::1]:8080", "invalid update path"},
      {"http://localhost:8080", "updates require HTTPS"},
      {"http://10.1.2.3", "updates require HTTPS"},
      {"http://[::2]", "updates require HTTPS"},
      {"ftp://downloads.example", "updates require HTTPS"},
      {"https://downloads.example/path", "invalid update origin"},
      {"https://downloads.example/?q=1", "invalid update origin"},
      {"https://downloads.example/#f", "invalid update origin"},
      {"https://user@downloads.example", "invalid update origin"},
      {"downloads.example", "invalid update origin"},
      {"", "invalid update origin"},
  };
  for (const auto& o : origins) {
    Client c = clientFor(Signer::generate(), o.origin);
    EXPECT_EQ(outcome(c.request(ctx, "../x", 10)), o.want) << o.origin;
  }

  DownloadServer server;
  Client c = clientFor(Signer::generate(), server.origin());
  // Refused are absolute and empty paths, empty segments, a trailing slash and dot segments.
  // "a/..b" shows that the rule is broader than the exact segment "..", since that name would not
  // climb anywhere.
  for (std::string path : std::vector<std::string>{"/abs", "a//b", "a/", "./a", "a/./b", "a/../b", "a/..b", "..", ""}) {
    EXPECT_EQ(outcome(c.request(ctx, path, 10)), "invalid update path") << path;
  }
  // The server's origin is acceptable here, so zero hits shows that the path is judged before
  // anything is sent.
  EXPECT_EQ(server.totalHits(), 0);
}

class Archives : public Feed {
 protected:
  // The release is signed for exactly these bytes, so the checksum passes and the outcome depends
  // on the archive's contents.
  std::string extract(const std::string& archive) { return outcome(executable(archive, releaseOf(archive))); }
  // Bytes 18 and 19 of an ELF header hold the machine number, low byte first in these
  // little-endian files: 183, which is arm64, becomes b7 00. The program is taken by value, so the
  // shared copy stays unchanged; it has to be at least 20 bytes long.
  static std::string withMachine(std::string program, std::uint16_t machine) {
    program[18] = static_cast<char>(machine & 0xff);
    program[19] = static_cast<char>(machine >> 8);
    return program;
  }
};

TEST_F(Archives, ExtractsOnlyASafeStaticExecutable) {
  const std::string t = top();
  const std::string& program = staticProgram();
  auto base = [&] { return TarBuilder().dir(t + "/"); };
  auto gz = [](TarBuilder& b) { return testing::gzip(b.end().bytes()); };
  // The top directory and the executable count as names too: 255 files make 257 names, the most
  // accepted, and 256 make 258.
  auto many = [&](int files) {
    TarBuilder b = base();
    b.file(t + "/vqx", program, 0755);
    for (int i = 0; i < files; i++) b.file(fmt::format("{}/f{:03}", t, i), "x");
    return gz(b);
  };
  struct Case {
    std::string name;
    std::string archive;
    std::string want;
  };
  // This message also covers repeated names, too many names and global PAX headers, not only names
  // that leave the top directory.
  const std::string unsafe = "unsafe update archive path";
  const std::string special = "update archive contains a link or special file";
  std::vector<Case> cases;
  // Each case starts from a builder that already holds the top directory; build adds the rest or
  // assigns a new builder to drop it. The end marker and compression are added afterwards.
  auto add = [&](std::string name, std::function<void(TarBuilder&)> build, std::string want) {
    TarBuilder b = base();
    build(b);
    cases.push_back({std::move(name), gz(b), std::move(want)});
  };
  auto exe = [&](TarBuilder& b) { b.file(t + "/vqx", program, 0755); };
  cases.push_back({"257 names", many(255), "ok"});
  cases.push_back({"258 names", many(256), unsafe});
  add("no top entry and an extra file", [&](TarBuilder& b) { b = TarBuilder(); exe(b); b.file(t + "/README", "r"); },
      "ok");
  add("repeated executable", [&](TarBuilder& b) { exe(b); exe(b); }, unsafe);
  // Both spellings name the same directory once the trailing slash is dropped, so the second
  // counts as a repeat.
  add("directory with and without slash", [&](TarBuilder& b) { b.dir(t + "/d/").dir(t + "/d"); exe(b); }, unsafe);
  // A valid executable precedes the bad name each time, so the archive is refused even though the
  // wanted file was already found.
  for (std::string name : std::vector<std::string>{"./" + t + "/vqx", "/abs", t + "/a/../b", t + "/x\\y", top("0.7.0") + "/vqx", ".", t + "//x"}) {
    add("name " + name, [&, name](TarBuilder& b) { exe(b); b.file(name, "x"); }, unsafe);
  }
  // A global header would apply to all entries after it and is refused. The two cases that follow
  // use headers for a single entry, whose long name replaces "short" and is accepted.
  add("global header", [&](TarBuilder& b) { b.pax({{"comment", "x"}}, 'g'); exe(b); }, unsafe);
  add("PAX name of the next entry", [&](TarBuilder& b) { b.pax({{"path", t + "/vqx"}}).file("short", program, 0755); },
      "ok");
  add("GNU long name of the next entry",
      [&](TarBuilder& b) { b.gnuLong('L', t + "/vqx").file("short", program, 0755); }, "ok");
  add("executable 0775", [&](TarBuilder& b) { b.file(t + "/vqx", program, 0775); }, "invalid update executable");
  add("empty executable", [&](TarBuilder& b) { b.file(t + "/vqx", "", 0755); }, "invalid update executable");
  // 0100755 is the regular-file type bit plus 0755. The mode field has to hold the permissions
  // alone, so this fails although the permissions are right.
  add("executable with file-type bits", [&](TarBuilder& b) { b.file(t + "/vqx", program, 0100755); },
      "invalid update executable");
  add("directory 0700", [&](TarBuilder& b) { b.dir(t + "/d", 0700); exe(b); }, "invalid archive directory mode");
  add("other file 0600", [&](TarBuilder& b) { exe(b); b.file(t + "/notes", "n", 0600); }, "unexpected update file mode");
  add("setuid executable", [&](TarBuilder& b) { b.file(t + "/vqx", program, 04755); }, special);
  add("sticky file", [&](TarBuilder& b) { exe(b); b.file(t + "/notes", "n", 01644); }, special);
  add("symbolic link", [&](TarBuilder& b) { exe(b); b.symlink(t + "/link", "vqx"); }, special);
  add("hard link", [&](TarBuilder& b) { exe(b); b.add({.name = t + "/hard", .type = '1', .linkName = t + "/vqx"}); },
      special);
  add("FIFO", [&](TarBuilder& b) { exe(b); b.add({.name = t + "/fifo", .type = '6'}); }, special);
  // Only the declared size is too large, one byte over 100 MiB, while the data is a single byte.
  // The refusal therefore comes from the header, before the content is read.
  add("over the total at its header",
      [&](TarBuilder& b) { exe(b); b.add({.name = t + "/big", .data = "x", .sizeField = 104857601}); },
      "expanded update exceeds its limit");
  add("no executable", [&](TarBuilder& b) { b.file(t + "/README", "r"); }, "update executable is missing");
  add("not ELF", [&](TarBuilder& b) { b.file(t + "/vqx", "#!/bin/sh\necho hi\n", 0755); },
      "update is not an ELF executable");
  // The file is otherwise the accepted program; only its machine number differs from the amd64
  // release it is packed in.
  add("arm64 executable", [&](TarBuilder& b) { b.file(t + "/vqx", withMachine(program, 183), 0755); },
      "update executable has the wrong architecture");
  add("dynamic executable",
      [&](TarBuilder& b) { b.file(t + "/vqx", testing::readFile(buildFile("vqx_release_standin_dynamic")), 0755); },
      "VQX updater requires the official static executable");
  add("damaged tar", [&](TarBuilder& b) { exe(b); b.add({.name = t + "/x", .data = "x", .corruptChecksum = true}); },
      "invalid tar header");

  for (const auto& c : cases) EXPECT_EQ(extract(c.archive), c.want) << c.name;

  // The bytes extracted are the executable's, also from a real tool's archive.
  std::string good = releaseArchive(program);
  EXPECT_EQ(executable(good, releaseOf(good)).value_or(""), program);
  testing::TempDir dir;
  // The mode of a newly created directory depends on the umask, and the directory mode is checked
  // during extraction, so it is set explicitly before tar records it.
  fs::create_directories(dir.sub(t));
  testing::writeFile(dir.sub(t + "/vqx"), program, 0755);
  testing::writeFile(dir.sub(t + "/LICENSE"), "license\n", 0644);
  ::chmod(dir.sub(t).c_str(), 0755);
  // -C makes the stored names start at the top directory instead of the temporary path. The
  // archive arrives on standard output, for which 64 MiB are allowed.
  auto tar = core::run({.argv = {"/bin/tar", "--format=pax", "-C", dir.path(), "-czf", "-", t}}, {.maxStdout = 64 << 20});
  ASSERT_TRUE(tar && tar->status.success()) << (tar ? tar->err : tar.error().message);
  EXPECT_EQ(executable(tar->out, releaseOf(tar->out)).value_or(""), program);
}

TEST_F(Archives, SignedBytesAndReleaseState) {
  std::string good = releaseArchive(staticProgram());
  Release release = releaseOf(good);
  std::string changed = good;
  // Flipping one bit keeps the length, and the other damaged copy is one byte short. Both end in
  // the checksum error, not in a gzip or tar error.
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(outcome(executable(good.substr(0, good.size() - 1), release)), "update checksum differs from signed release");
  EXPECT_EQ(outcome(executable(changed, release)), "update checksum differs from signed release");
  // The two refusals have different causes behind one message: an empty Release was never
  // verified, and the other was verified against a running version that is already 0.7.1.
  EXPECT_EQ(outcome(executable(good, Release{})), "update must be verified and newer");
  EXPECT_EQ(outcome(executable(good, releaseOf(good, "0.7.1"))), "update must be verified and newer");
  // Copying a release keeps what verification gave it; nothing else can.
  Release copy = release;
  EXPECT_EQ(outcome(executable(good, copy)), "ok");
  // These bytes are properly signed, so the checksum passes and a later step has to fail. The
  // exact error text is left open.
  std::string notGzip = "not a gzip stream";
  EXPECT_NE(outcome(executable(notGzip, releaseOf(notGzip))), "ok");
}

// A gzip stream of a tar whose one 0644 file holds 100 MiB: its blocks run
// past the stream limit before the end-of-archive marker.
std::string oversizedStream() {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  auto feed = [&](const std::string& data, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buf[1 << 16];
    // A full output buffer means deflate may hold more output, so it is called again until it
    // leaves room. By then the whole input has been consumed, so data may be released on return.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  // bytes() is taken without end(), because an end-of-archive marker here would stop the reader
  // before the large file.
  feed(TarBuilder().dir(top() + "/").bytes(), Z_NO_FLUSH);
  // The declared size is exactly the limit, so it passes the header check that refuses 104857601.
  // Only the headers and padding around the data push the stream over.
  feed(testing::tarHeader({.name = top() + "/data", .sizeField = kMaxArchiveBytes}), Z_NO_FLUSH);
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 100; i++) feed(zeros, Z_NO_FLUSH);
  // Two zero blocks of 512 bytes form the tar end marker, and Z_FINISH completes the gzip stream.
  feed(std::string(1024, '\0'), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

TEST_F(Archives, TarStreamPastTheLimitIsTruncated) {
  std::string archive = oversizedStream();
  // The reader stops at the limit, so it sees a tar without its end and reports that, not a
  // message about size.
  EXPECT_EQ(extract(archive), "unexpected end of tar archive");
}

// Gives each test a directory holding an installed program, plus a server for feed and archive.
// serve() has to run before an install, since it sets both server rules and returns the verified
// Release.
class Replacement : public Feed {
 protected:
  // Explicit modes make the directory and program acceptable targets whatever the umask is; a
  // group-writable directory or program would be refused.
  void SetUp() override {
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    testing::writeFile(target, "old program\n", 0755);
  }

  // Serves a feed of version whose amd64 archive holds the static program.
  Release serve(const std::string& version, DownloadServer::Rule archiveRule = {},
                const std::string& program = staticProgram()) {
    // The archive and its path are kept so that tests can inspect the bytes and count downloads. A
    // caller's rule can add behaviour such as a pause, but its body is always replaced with this
    // archive. Serving again replaces the feed.
    archive = releaseArchive(program, version);
    json p = payload(version, archive);
    archivePathServed = "/" + p["packages"][0]["archive"]["path"].get<std::string>();
    server.setRule("/linux/v1/cli-stable.json", {.body = sign(p)});
    archiveRule.body = archive;
    server.setRule(archivePathServed, archiveRule);
    // The release is fetched over HTTP rather than verified in memory, so it is tied to this
    // server's origin, which a later install checks.
    auto r = client.check(core::Context::background(), "0.7.0");
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Release{};
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      if (core::hasPrefix(e.path().filename().string(), ".vqx-update-")) out.push_back(e.path());
    }
    // Directory iteration has no fixed order, so the names are sorted to allow comparison with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  ino_t inode(const std::string& path) const {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
  }
  // Starts from a release verified earlier, whereas client.install() fetches the feed itself.
  Result<Release> install(const Release& r) {
    return client.installRelease(core::Context::background(), "0.7.0", target, r);
  }

  // The order of these members matters: bin is built from dir, target from bin, and lockPath from
  // target.
  testing::TempDir dir;
  std::string bin = dir.sub("bin");
  std::string target = bin + "/vqx";
  std::string lockPath = target + ".update.lock";
  DownloadServer server;
  std::string archive;
  std::string archivePathServed;

 public:
  // The server picks its address when it is constructed, after the Feed base has already made the
  // client, so the origin is filled in here.
  Replacement() { client.origin = server.origin(); }
};

// Both ways of installing end in success without work when the feed offers the running version: no
// lock file is created, no archive is fetched and the program keeps its content.
TEST_F(Replacement, NoNewerReleaseTouchesNothing) {
  Release current = serve("0.7.0");
  auto r = client.install(core::Context::background(), "0.7.0", target);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->updateAvailable);
  EXPECT_EQ(outcome(install(current)), "ok");
  EXPECT_FALSE(fs::exists(lockPath));
  EXPECT_EQ(server.hits(archivePathServed), 0);
  EXPECT_EQ(testing::readFile(target), "old program\n");
}

TEST_F(Replacement, ReplacesTheExecutableInOneRename) {
  serve("0.7.1");
  ino_t before = inode(target);
  auto r = client.install(core::Context::background(), "0.7.0", target);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->updateAvailable);
  EXPECT_EQ(r->version, "0.7.1");
  // The new file exists before the old one is replaced, so their inode numbers cannot coincide. A
  // different number shows that the file was swapped and not rewritten in place.
  EXPECT_NE(inode(target), before);
  EXPECT_EQ(testing::readFile(target), staticProgram());
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so the check also proves that none
  // of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(lockPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(temporaries().empty());
  auto ran = core::run({.argv = {target}});
  ASSERT_TRUE(ran && ran->status.success());
  EXPECT_EQ(ran->out, "vqx release stand-in " + target + "\n");
}

// A signed release whose executable does not start as that release (cut
// short, or another version) is refused before the rename, and its file goes.
TEST_F(Replacement, NewExecutableMustStartAsTheRelease) {
  const std::string& program = staticProgram();
  // Keeps the first half or the first 64 KiB, whichever is smaller. The ELF headers survive, so
  // the checks on the file's bytes pass and only starting it reveals the damage.
  const std::string truncated = program.substr(0, std::min<std::size_t>(program.size() / 2, 64 << 10));
  ASSERT_LT(truncated.size(), program.size());
  // want is a prefix of the message. The first one stops at the opening bracket because the reason
  // after it is not fixed here; the second packs a program that reports 0.7.1 into release 0.7.2.
  struct Case {
    std::string name, version, program, want;
  } cases[] = {
      {"cut short", "0.7.1", truncated, "the new VQX executable does not run as release 0.7.1 ("},
      {"another version", "0.7.2", program,
       "the new VQX executable does not run as release 0.7.2 (it reported \"VQX 0.7.1 linux amd64\\n\" as its version); "
       "the installed one was left unchanged"},
  };
  for (const auto& c : cases) {
    Release release = serve(c.version, {}, c.program);
    // The archive passes every check made on its bytes.
    ASSERT_EQ(outcome(executable(archive, release)), "ok") << c.name;
    auto r = install(release);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want) << c.name;
    EXPECT_NE(r.error().message.find("the installed one was left unchanged"), std::string::npos) << c.name;
    EXPECT_EQ(testing::readFile(target), "old program\n") << c.name;
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
}

// A process is gone once it no longer exists or is a zombie nobody reaped yet.
bool gone(pid_t pid) {
  std::string stat;
  if (auto read = core::readFileNoFollow("/proc/" + std::to_string(pid) + "/stat", 4096); read) stat = *read;
  else return true;
  // The line reads like "42 (name) Z 1 ...". The name may itself contain a bracket, so the last
  // ')' is searched for; two characters further on is the state letter, where Z marks a zombie.
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// A missing file gives an empty list, so callers can poll until the program has written it. Lines
// that are not numbers, such as the empty piece after the last newline, are skipped.
std::vector<pid_t> notedPids(const std::string& file) {
  std::vector<pid_t> out;
  auto text = core::readFileNoFollow(file, 4096);
  if (!text) return out;
  for (const auto& line : core::split(*text, '\n'))
    if (auto n = core::parseInt(line); n) out.push_back(static_cast<pid_t>(*n));
  return out;
}

// The --version check ends with its program: an answer written before the
// program exited counts though a child of it keeps the output open, and
// that child is ended; a self-update killed during the check takes the
// checked program with it.
TEST_F(Replacement, VersionCheckEndsWithItsProgram) {
  // The program run by the check is steered through the mode file beside it and notes process ids
  // in the other file. "fork" leaves a child holding the output open; "hang" keeps the program
  // itself running.
  const std::string mode = bin + "/release-standin-mode", pids = bin + "/release-standin-pids";
  Release release = serve("0.7.1");
  testing::writeFile(mode, "fork\n", 0644);
  auto r = install(release);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::readFile(target), staticProgram());
  auto held = notedPids(pids);
  ASSERT_EQ(held.size(), 1u);
  // The child ends independently of the install's return, so its end is polled for instead of
  // being expected at once.
  EXPECT_TRUE(testing::waitUntil([&] { return gone(held[0]); }, std::chrono::seconds(10)))
      << "the child that kept the output open was left running";

  // The first install replaced the program, so the old one is restored. The noted ids have to go
  // as well: otherwise the wait below would succeed at once with the id of the first run.
  testing::writeFile(target, "old program\n", 0755);
  testing::writeFile(mode, "hang\n", 0644);
  fs::remove(pids);
  pid_t updater = ::fork();
  ASSERT_GE(updater, 0);
  // The forked child leaves through _exit so that it does not run the fixture's destructors or the
  // rest of the test program, which belong to the parent.
  if (updater == 0) {
    (void)install(release);
    ::_exit(0);
  }
  // The result is only stored here; the updater is killed and reaped first, so a failed start
  // leaves no process behind when the assertion below ends the test.
  bool started = testing::waitUntil([&] { return !notedPids(pids).empty(); }, std::chrono::seconds(30));
  ::kill(updater, SIGKILL);
  int status = 0;
  ::waitpid(updater, &status, 0);
  ASSERT_TRUE(started) << "the check never ran";
  pid_t checked = notedPids(pids).front();
  EXPECT_TRUE(testing::waitUntil([&] { return gone(checked); }, std::chrono::seconds(10)))
      << "the checked program outlived the killed self-update";
  // If the expectation above failed, the hanging program would otherwise outlive the test.
  if (!gone(checked)) ::kill(checked, SIGKILL);
  // The check comes before the rename, so an update killed during it leaves the installed program
  // as it was.
  EXPECT_EQ(testing::readFile(target), "old program\n");
}

// Files a killed update left beside the executable go with the next update;
// a live update's (locked) file, a directory and another account's names stay.
TEST_F(Replacement, KilledUpdatesLeftoversAreRemovedFirst) {
  Release release = serve("0.7.1");
  // One leftover is incomplete and private, the other complete and executable: neither mode nor
  // content saves an abandoned file.
  testing::writeFile(bin + "/.vqx-update-0123456789abcdef", "half a program", 0600);
  testing::writeFile(bin + "/.vqx-update-fedcba9876543210", staticProgram(), 0755);
  testing::writeFile(bin + "/.vqx-update-live", "being written", 0600);
  fs::create_directories(bin + "/.vqx-update-directory");
  testing::writeFile(bin + "/vqx-update-unrelated", "x", 0600);
  // live holds the lock until the test ends. It has to stay in scope during the install, or the
  // file would look abandoned and be removed.
  auto live = core::lockMade(bin + "/.vqx-update-live");
  ASSERT_TRUE(live) << live.error().message;
  auto r = install(release);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::readFile(target), staticProgram());
  // The list also proves that the install left no temporary file of its own.
  EXPECT_EQ(temporaries(), (std::vector<std::string>{bin + "/.vqx-update-directory", bin + "/.vqx-update-live"}));
  EXPECT_TRUE(fs::exists(bin + "/vqx-update-unrelated"));
}

// Each unsuitable state is undone before the next is set up, so each refusal has a single cause.
TEST_F(Replacement, RefusesUnsafeTargetsBeforeDownloading) {
  Release release = serve("0.7.1");
  EXPECT_EQ(outcome(client.installRelease(core::Context::background(), "0.7.0", "bin/vqx", release)),
            "update target must be absolute");

  ::chmod(bin.c_str(), 0775);
  EXPECT_EQ(outcome(install(release)), "executable directory must not be a symlink or publicly writable");
  ::chmod(bin.c_str(), 0755);

  const std::string owned =
      "VQX must be a regular executable owned by this account; install it in ~/.local/bin before using self-update";
  // A second hard link is enough for refusal, even though the file itself is regular, owned and
  // has the right mode.
  ASSERT_EQ(::link(target.c_str(), dir.sub("second").c_str()), 0);
  EXPECT_EQ(outcome(install(release)), owned);
  ::unlink(dir.sub("second").c_str());
  ::chmod(target.c_str(), 0775);
  EXPECT_EQ(outcome(install(release)), owned);
  ::chmod(target.c_str(), 0755);
  fs::rename(target, bin + "/real");
  fs::create_symlink("real", target);
  EXPECT_EQ(outcome(install(release)), owned);
  // Removes the symbolic link itself, not the program it points to, which then gets its name back.
  fs::remove(target);
  fs::rename(bin + "/real", target);
  // None of the refusals so far got as far as creating the lock file, which the next steps create
  // themselves.
  EXPECT_FALSE(fs::exists(lockPath));

  // An existing lock file has to be private: 0644 is refused, and the same file with mode 0600
  // gets past this check.
  testing::writeFile(lockPath, "", 0644);
  EXPECT_EQ(outcome(install(release)), "unsafe update lock");
  ::chmod(lockPath.c_str(), 0600);

  // The lock is taken through a separate descriptor in this same process and still has to stop the
  // installer.
  auto fd = core::openFile(lockPath, O_RDWR);
  ASSERT_TRUE(fd);
  auto held = core::tryLock(std::move(*fd), lockPath);
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome(install(release)), "another VQX update is already running");
  held->reset();

  // serve() fetched the feed, but no refused install went on to request the archive.
  EXPECT_EQ(server.hits(archivePathServed), 0);
  EXPECT_EQ(testing::readFile(target), "old program\n");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(Replacement, ExecutableSwappedDuringTheDownload) {
  // The server stops after 100 bytes of the archive, holding the install in the middle of its
  // download. Waiting for that pause ensures that the original program was already examined before
  // it is swapped.
  Release release = serve("0.7.1", {.pauseAfter = 100});
  auto pending = std::async(std::launch::async, [&] { return install(release); });
  ASSERT_TRUE(server.waitForPauses(1, 30s));
  testing::writeFile(dir.sub("other"), "another program\n", 0755);
  fs::rename(dir.sub("other"), target);
  server.resume();
  EXPECT_EQ(outcome(pending.get()), "VQX executable changed during its update");
  // The file that was swapped in is kept: the update gives up instead of overwriting a program it
  // did not examine.
  EXPECT_EQ(testing::readFile(target), "another program\n");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(Replacement, ReleaseMustStillAuthenticateBeforeTheRename) {
  Release release = serve("0.7.1");
  // The first reading is the first validation; every later one is a day
  // after the feed expired.
  auto readings = std::make_shared<std::atomic<int>>(0);
  Client late = client;
  // The increment returns the old count, so only the first call gets kNow. Later calls get 192
  // hours more, eight days, while the feed expires after seven. The counter is shared through a
  // pointer so that copies of this function keep counting together.
  late.now = [readings] { return (*readings)++ == 0 ? kNow : kNow + std::chrono::hours(24 * 8); };
  EXPECT_EQ(outcome(late.installRelease(core::Context::background(), "0.7.0", target, release)),
            "update manifest has expired or has an invalid lifetime");
  // One hit shows that the first validation passed and the archive was downloaded, so the refusal
  // came from the later validation.
  EXPECT_EQ(server.hits(archivePathServed), 1);
  EXPECT_EQ(testing::readFile(target), "old program\n");
  EXPECT_TRUE(temporaries().empty());

  // A release kept from another download service, or changed since, is refused.
  Client elsewhere = client;
  elsewhere.origin = "https://downloads.example";
  EXPECT_EQ(outcome(elsewhere.validateRelease("0.7.0", release)),
            "update plan has no authenticated release from this download service");
  EXPECT_EQ(outcome(client.validateRelease("0.7.0", Release{})),
            "update plan has no authenticated release from this download service");
  // Only the visible version is altered; the signed data inside still says 0.7.1, and the two are
  // compared.
  Release changed = release;
  changed.version = "0.7.2";
  EXPECT_EQ(outcome(client.validateRelease("0.7.0", changed)),
            "VQX release changed since the update plan was prepared; check again");
  EXPECT_EQ(outcome(client.validateRelease("0.6.0", release)), "ok");  // still newer: the same answer
  // For a program already at 0.7.1 the same feed no longer means an update, so the answer differs
  // from the stored one and the plan is refused.
  EXPECT_EQ(outcome(client.validateRelease("0.7.1", release)),
            "VQX release changed since the update plan was prepared; check again");
}

}  // namespace
}  // namespace vqx::updater
