/*
 * Pins the exact text of the systemd unit and the errors that refuse to render one. The whole-unit
 * case compares against a text built by the test support code, while the quoting cases search for
 * single lines or call systemdQuote directly. Refusals are matched by message, so rewording an
 * error breaks these tests. The last test creates a real symbolic link under HOME and needs that
 * folder to be writable.
 */
#include "internal/startup/unit_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/core/text.h"
#include "tests/support/startup_unit.h"

namespace vqx::startup {
namespace {

const std::string& kTemporaryMessage = testing::kStartupNeedsPersistentStorage;

TEST(UnitText, WholeUnit) {
  auto text = systemdUnit("/home/ann/.local/bin/vqx", "/home/ann/.local/share/vqx-server");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, testing::expectedStartupUnit("/home/ann/.local/bin/vqx", "/home/ann/.local/share/vqx-server"));
  EXPECT_EQ(kUnitHeader.size(), 46u);
}

TEST(UnitText, QuotingOfExecutableAndDataRoot) {
  auto text = systemdUnit("/home/a/b$in%x/vqx", "/home/a/da%ta$root");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The "%" is doubled because systemd reads it as the start of a specifier; the "$" stays single
  // on both lines.
  EXPECT_NE(text->find("ExecStart=\"/home/a/b$in%%x/vqx\" daemon run\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Environment=\"VQX_HOME=/home/a/da%%ta$root\"\n"), std::string::npos) << *text;
}

TEST(UnitText, QuoteEscapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"/a b", "\"/a b\""},
      {"/q\"uo\\te", "\"/q\\\"uo\\\\te\""},
      {"/t\tv\vb\bf\fa\a", "\"/t\\tv\\vb\\bf\\fa\\a\""},
      {"/esc\x1b\x7f", "\"/esc\\x1b\\x7f\""},
      {"/bad\xff", "\"/bad\\xff\""},
      {"/caf\xc3\xa9/\xe6\x97\xa5", "\"/caf\xc3\xa9/\xe6\x97\xa5\""},
      {"/nb\xc2\xa0sp", "\"/nb\\u00a0sp\""},
      {"/bom\xef\xbb\xbf", "\"/bom\\ufeff\""},
      {"/pu\xf3\xb0\x80\x80", "\"/pu\\U000f0000\""},
      {"/unassigned\xcd\xb8", "\"/unassigned\\u0378\""},
      {"/format\xf0\x9b\xb2\xa0", "\"/format\\U0001bca0\""},
      {"/c1\xc2\x85", "\"/c1\\u0085\""},
      {"/%$", "\"/%%$\""},
  };
  for (const auto& c : cases) {
    auto q = systemdQuote(c.in);
    ASSERT_TRUE(q.has_value()) << c.in;
    EXPECT_EQ(*q, c.want) << core::quote(c.in);
  }
  // The explicit length 4 keeps the embedded NUL; built from the bare literal, the string would
  // end at "/a" and be accepted.
  for (std::string bad : {std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)}) {
    auto q = systemdQuote(bad);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message, "systemd paths must not contain line breaks or NUL");
  }
}

TEST(UnitText, Refusals) {
  struct Case {
    std::string exec, root, want;
  };
  const std::vector<Case> cases = {
      {"vqx", "/home/a/data", "systemd requires absolute executable and data paths"},
      {"/home/a/vqx", "", "systemd requires absolute executable and data paths"},
      {"/tmp/vqx", "/home/a/data", kTemporaryMessage},
      {"/home/a/vqx", "/run/user/1000/vqx", kTemporaryMessage},
      {"/home/a/vqx", "/dev/shm", kTemporaryMessage},
      {"/home/a/vqx", "/var/tmp//x/../y", kTemporaryMessage},
      {"/home/a/vqx", "/var/run", kTemporaryMessage},
      {"/home/a/v\nqx", "/home/a/data", "systemd paths must not contain line breaks or NUL"},
      {"/home/a/vqx", "/home/a/da\nta", "invalid VQX_HOME"},
  };
  for (const auto& c : cases) {
    auto text = systemdUnit(c.exec, c.root);
    ASSERT_FALSE(text.has_value()) << c.exec << " " << c.root;
    EXPECT_EQ(text.error().message, c.want) << c.exec << " " << c.root;
  }
  // Sibling names that only begin with the same letters are persistent.
  EXPECT_TRUE(persistentStartupPath("/tmpdata/vqx").has_value());
  EXPECT_TRUE(persistentStartupPath("/running/vqx").has_value());
}

TEST(UnitText, SymbolicLinkIntoTemporaryStorageIsRefused) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::string link = std::string(home) + "/vqx-unit-link-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink("/tmp", link.c_str()), 0);
  // The link's own path lies under HOME, so the refusal has to come from resolving it. The link is
  // removed before the assertions because a failing ASSERT leaves the function at once.
  auto st = persistentStartupPath(link);
  ::unlink(link.c_str());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, kTemporaryMessage);
}

}  // namespace
}  // namespace vqx::startup
