// Which local authority files are trusted and what reaches sudo; the
// trust store itself is exercised by tests/web through the real sudo.
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/result_text.h"

namespace vqx::web {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;


// Gives each test a Manager whose data root is a temporary directory and whose runCommand records
// a line instead of starting a program. Interactive calls are marked with a leading "! ", so a
// test can tell which ones may prompt. The lambda captures the fixture, so a copied Manager still
// records into the same calls_ and must not outlive it.
class LocalTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.root = dir_.sub("data");
    m_.uid = std::to_string(::geteuid());
    source_ = m_.root + "/web/storage/pki/authorities/local/root.crt";
    ASSERT_TRUE(workspace::ensure(m_.root + "/web/storage/pki/authorities/local"));
    m_.runCommand = [this](const core::Context&, bool interactive, const std::string& program,
                    const std::vector<std::string>& arguments) {
      std::string line = (interactive ? "! " : "") + program;
      for (const auto& a : arguments) line += " " + a;
      calls_.push_back(line);
      return Captured{"", core::ok()};
    };
  }
  // openssl req/x509 in the test directory; returns the named output.
  std::string openssl(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto r = core::run({.argv = args, .dir = dir_.path()}, {.timeout = 30s});
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function returning a string.
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
    return readFile(dir_.sub(output));
  }
  // NAME.key and NAME.crt stay in the test directory, where later openssl calls pick them up by
  // name.
  std::string selfSigned(const std::string& name, const std::string& extension) {
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=" + name, "-addext", extension},
                   name + ".crt");
  }

  testing::TempDir dir_;
  Manager m_;
  std::string source_;
  std::vector<std::string> calls_;
  core::Context bg_ = core::Context::background();
};

TEST_F(LocalTrustTest, OnlyOneSelfSignedAuthorityCertificateIsTrusted) {
  // source_ has not been written yet. Removal needs the source file as much as installation does,
  // because localTrust checks it before looking at install.
  for (bool install : {true, false}) {
    auto missing = m_.localTrust(bg_, install);
    EXPECT_TRUE(core::hasPrefix(testing::outcome(missing), "local CA is not available; add a --tls local site first: "))
        << testing::outcome(missing);
  }

  std::string authority = selfSigned("authority", "basicConstraints=critical,CA:TRUE");
  std::string leaf = selfSigned("leaf", "basicConstraints=critical,CA:FALSE");
  // An authority certificate whose signature is another key's.
  selfSigned("other", "basicConstraints=critical,CA:TRUE");
  // The extension is supplied when signing, so that the certificate passes the CA check and fails
  // on its signature alone.
  writeFile(dir_.sub("ca.ext"), "basicConstraints=critical,CA:TRUE\n");
  openssl({"req", "-new", "-key", "authority.key", "-subj", "/CN=authority", "-out", "authority.csr"}, "authority.csr");
  // The request carries authority's name and key but other.key signs it, so verifying the result
  // with its own public key fails.
  std::string foreignSigned = openssl({"x509", "-req", "-in", "authority.csr", "-CA", "other.crt", "-CAkey", "other.key",
                                       "-CAcreateserial", "-days", "2", "-extfile", "ca.ext", "-out", "resigned.crt"},
                                      "resigned.crt");
  ASSERT_FALSE(foreignSigned.empty());
  const std::string notOne = "local CA file is not one PEM certificate";
  const std::string notAuthority = "local CA is not a valid self-signed authority";
  // The first four contents fail in onePemCertificate. The damaged body is well-formed PEM that
  // does not parse as a certificate: onePemCertificate hands back a null pointer as success, and
  // localTrust's null test turns it into the authority error.
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"two certificates", authority + leaf, notOne},
      {"key after the certificate", authority + readFile(dir_.sub("authority.key")), notOne},
      {"key alone", readFile(dir_.sub("authority.key")), notOne},
      {"not PEM", "hello\n", notOne},
      {"end entity", leaf, notAuthority},
      {"signed by another key", foreignSigned, notAuthority},
      {"damaged body", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", notAuthority},
  };
  for (const auto& c : cases) {
    writeFile(source_, c.content, 0644);
    EXPECT_EQ(testing::outcome(m_.localTrust(bg_, true)), c.want) << c.name;
  }
  // Each refusal above came before the first command, so sudo was not reached.
  EXPECT_TRUE(calls_.empty());

  // Text before the block and white space after it are allowed.
  writeFile(source_, "subject=CN authority\n" + authority + "\n\n", 0644);
  ASSERT_EQ(testing::outcome(m_.localTrust(bg_, true)), "ok");
  ASSERT_EQ(testing::outcome(m_.localTrust(bg_, false)), "ok");
  std::string entry = m_.trustEntry();
  // The store update runs after both the copy and the removal. The entry is absent from the real
  // trust directory, as nothing was executed; localTrust accepts that ENOENT in both directions.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "! sudo /usr/bin/install -o root -g root -m 0644 -- " + source_ + " " + entry,
                        "! sudo /usr/sbin/update-ca-certificates", "! sudo /usr/bin/rm -f -- " + entry,
                        "! sudo /usr/sbin/update-ca-certificates"}));

  // One entry per account and data root.
  EXPECT_EQ(entry.size(), std::string("/usr/local/share/ca-certificates/vqx-").size() + m_.uid.size() + 1 + 16 + 4);
  EXPECT_TRUE(core::hasPrefix(entry, "/usr/local/share/ca-certificates/vqx-" + m_.uid + "-")) << entry;
  Manager second = m_;
  second.root += "2";
  EXPECT_NE(second.trustEntry(), entry);
  // Dropping the last 20 characters, 16 digits and ".crt", leaves the part that depends on the
  // account alone.
  EXPECT_EQ(second.trustEntry().substr(0, entry.size() - 20), entry.substr(0, entry.size() - 20));
}

// Untrust also takes away the links the trust-store update made for the
// entry, which the update itself leaves behind dangling, and no other link:
// not those of the account's other data roots, of other accounts (whose
// authority may share the subject hash) or of the system's authorities.
TEST_F(LocalTrustTest, UntrustRemovesTheLinksOfItsEntryAndNoOthers) {
  namespace fs = std::filesystem;
  // Removal validates the source as well, so a proper authority has to be in place first.
  writeFile(source_, selfSigned("authority", "basicConstraints=critical,CA:TRUE"), 0644);
  const std::string certs = dir_.sub("certs");
  ASSERT_TRUE(workspace::ensure(certs));
  // entryLinks searches this directory, so the system's own links are neither read nor removed.
  m_.trustLinks = certs;
  // The removal runs as given, without sudo: the entry does not exist, and
  // the links are the test's.
  m_.runCommand = [this](const core::Context&, bool, const std::string& program,
                         const std::vector<std::string>& arguments) {
    // The interactive flag is not recorded here, so the expected lines below have no "! ".
    std::string line = program;
    for (const auto& a : arguments) line += " " + a;
    calls_.push_back(line);
    if (program == "sudo" && arguments.front() == "/usr/bin/rm") {
      // The arguments already form a complete command line starting with /usr/bin/rm. Its -f makes
      // the absent entry no error, while the links are really deleted.
      auto r = core::run({.argv = arguments}, {.timeout = 30s});
      if (!r || !r->status.success()) return Captured{"", core::fail("rm failed")};
    }
    return Captured{"", core::ok()};
  };
  const std::string local = "/usr/local/share/ca-certificates/";
  const std::string entry = m_.trustEntry();
  const std::string ours = fs::path(entry).stem().string();
  const std::string digits = ours.substr(ours.rfind('-') + 1);
  // Same digits, next account number: for account 1000 the names differ just in 1000 and 1001, so
  // a match on the digits alone would be caught.
  const std::string otherAccount = "vqx-" + std::to_string(::geteuid() + 1) + "-" + digits;
  Manager secondRoot = m_;
  secondRoot.root += "2";
  const std::string otherRoot = fs::path(secondRoot.trustEntry()).stem().string();
  // The three links to remove cover the forms entryLinks knows: NAME.pem to the entry, a hash link
  // by relative name, and a hash link by full path. 3fa2c3d1.1 shares their hash but leads to
  // another account, so the target has to decide, not the link's name.
  struct Link {
    std::string name, target;
    bool kept;
  } links[] = {
      {ours + ".pem", entry, false},
      {"3fa2c3d1.0", ours + ".pem", false},
      {"3fa2c3d1.2", certs + "/" + ours + ".pem", false},
      {"3fa2c3d1.1", otherAccount + ".pem", true},
      {otherAccount + ".pem", local + otherAccount + ".crt", true},
      {otherRoot + ".pem", local + otherRoot + ".crt", true},
      {"5b1e0a7c.0", otherRoot + ".pem", true},
      {"ISRG_Root_X1.pem", "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt", true},
      {"4042bcee.0", "ISRG_Root_X1.pem", true},
  };
  // The bundle is a regular file; reading it as a link fails, and entryLinks passes over it.
  std::set<std::string> kept = {"ca-certificates.crt"};
  writeFile(certs + "/ca-certificates.crt", "bundle\n", 0644);
  for (const auto& l : links) {
    // The targets need not exist, since entryLinks compares the text of a link without following
    // it.
    fs::create_symlink(l.target, certs + "/" + l.name);
    if (l.kept) kept.insert(l.name);
  }

  ASSERT_EQ(testing::outcome(m_.localTrust(bg_, false)), "ok");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(certs)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
  // One rm takes the entry and its links together, before the update. The links are expected in
  // name order, which entryLinks takes over from listDirectory.
  EXPECT_EQ(calls_, (std::vector<std::string>{"sudo /usr/bin/rm -f -- " + entry + " " + certs + "/3fa2c3d1.0 " + certs +
                                                  "/3fa2c3d1.2 " + certs + "/" + ours + ".pem",
                                              "sudo /usr/sbin/update-ca-certificates"}));
}

}  // namespace
}  // namespace vqx::web
