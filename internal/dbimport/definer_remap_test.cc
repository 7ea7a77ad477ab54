/*
 * Checks the remapper from the outside: rows of SQL text go in, and the copied text, the clause
 * count and the error message are compared with what each row expects. The first three tests work
 * in memory, with a reader that can cut the text into small reads, so that a word split between
 * two reads can be tried at will. The third drives the SQL mode guard on its own and then through
 * the remapper. The last works on real files and keeps changing one connection and one set of
 * copies, so its steps depend on their order.
 */
#include "internal/dbimport/definer_remap.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/bounded_output.h"
#include "internal/dbimport/import_client.h"
#include "tests/support/context.h"
#include "tests/support/tempdir.h"

namespace vqx::dbimport {
namespace {

namespace fs = std::filesystem;

// Hands out a text in reads of at most `block` bytes, counting the reads.
class TextReader final : public catalog::ByteReader {
 public:
  // The default block of 1 MiB is larger than any text used here, so the reader itself splits a
  // case only when the case asks for a smaller block.
  explicit TextReader(std::string text, std::size_t block = 1 << 20) : text_(std::move(text)), block_(block) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Reads at the end of the text count as well, so an unchanged count shows that the reader was
    // not called at all.
    ++reads;
    // At the end of the text the remainder is 0 and the read returns 0, which tells the caller
    // that the input is over. at_ never passes the size, so the subtraction cannot wrap.
    n = std::min({n, block_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string text_;
  std::size_t block_;
  std::size_t at_ = 0;
};

// What one run leaves behind to compare. The count is filled in also when the run failed, and
// error stays empty when the status is good.
struct Remapped {
  std::string out;
  std::size_t count = 0;
  std::string error;
};

// Runs one text through the remapper in memory. The output bound of 1 GiB is far above any case
// here, so an expected error comes from reading the SQL and not from a full output.
Remapped remap(const std::string& in, std::string_view owner = "vqx_import_abc", std::size_t block = 1 << 20) {
  TextReader reader(in, block);
  core::BoundedOutput out(1 << 30);
  auto r = remapMySQLDefiners(testing::background(), reader, out, owner);
  return {out.bytes(), r.count, r.status ? "" : r.status.error().message};
}

// The clause as it reads after a run with the default owner of remap(); the two names have to be
// changed together.
const std::string kOwner = "DEFINER='vqx_import_abc'@'127.0.0.1'";

TEST(DefinerRemap, RewritesOnlyClausesOfDefinitions) {
  // A row that must pass untouched repeats its input as the output with a count of 0. The long
  // rows pin the word limit: after 1025 x the word is full, so CREATE starts a new word and its
  // clause is rewritten. After 1024 x the letter C still belongs to the long word, the next one is
  // REATE, and the clause stays as it was.
  struct Case {
    std::string in, out;
    std::size_t count;
  } cases[] = {
      // Routines as the dump writes them.
      {"DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE `one`()\nSELECT 1 ;;\nDELIMITER ;\n",
       "DELIMITER ;;\nCREATE " + kOwner + " PROCEDURE `one`()\nSELECT 1 ;;\nDELIMITER ;\n", 1},
      {"CREATE OR REPLACE ALGORITHM=UNDEFINED DEFINER='a'@'%' VIEW v AS SELECT 1;",
       "CREATE OR REPLACE ALGORITHM=UNDEFINED " + kOwner + " VIEW v AS SELECT 1;", 1},
      {"create algorithm=merge definer = 'a' @ 'h' view v", "create algorithm=merge " + kOwner + " view v", 1},
      {"CREATE ALGORITHM=TEMPTABLE DEFINER=\"a\"@\"h\" VIEW v", "CREATE ALGORITHM=TEMPTABLE " + kOwner + " VIEW v", 1},
      // Triggers and events: CREATE and the clause in two versioned comments.
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH "
       "ROW SET NEW.a = 1 */;;",
       "/*!50003 CREATE*/ /*!50017 " + kOwner + "*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = "
                                                 "1 */;;",
       1},
      {"/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`localhost`*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY DO "
       "SELECT 1 */ ;;",
       "/*!50106 CREATE*/ /*!50117 " + kOwner + "*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1 */ ;;", 1},
      // A view: the opening comment's clause is rewritten, SQL SECURITY DEFINER is not.
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
       "/*!50001 VIEW `cheap` AS select 1 */;",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 " + kOwner +
           " SQL SECURITY DEFINER */\n/*!50001 VIEW `cheap` AS select 1 */;",
       1},
      // Not clauses: a column, a string, a comment, after ";", another statement.
      {"CREATE TABLE t (DEFINER int, b int);", "CREATE TABLE t (DEFINER int, b int);", 0},
      {"CREATE TABLE DEFINER (a int);", "CREATE TABLE DEFINER (a int);", 0},
      {"INSERT INTO t VALUES ('CREATE DEFINER=`a`@`b`');", "INSERT INTO t VALUES ('CREATE DEFINER=`a`@`b`');", 0},
      {"CREATE /* DEFINER=`a`@`b` */ TABLE t;", "CREATE /* DEFINER=`a`@`b` */ TABLE t;", 0},
      {"CREATE; DEFINER=`a`@`b`", "CREATE; DEFINER=`a`@`b`", 0},
      {"CREATE x DEFINER=`a`@`b`", "CREATE x DEFINER=`a`@`b`", 0},
      {"CREATE -- x\n DEFINER=`a`@`b`", "CREATE -- x\n " + kOwner, 1},
      {"CREATE # DEFINER=`a`@`b`\nTABLE", "CREATE # DEFINER=`a`@`b`\nTABLE", 0},
      // "--" is a comment only before white space or a control byte.
      {"CREATE --x DEFINER=`a`@`b`", "CREATE --x DEFINER=`a`@`b`", 0},
      {"SELECT 1 --\tDEFINER\n", "SELECT 1 --\tDEFINER\n", 0},
      {"SELECT 1 --", "SELECT 1 --", 0},
      // Inside a versioned comment "#" and "--" are ordinary bytes.
      {"/*!50003 CREATE # */ DEFINER=`a`@`b`", "/*!50003 CREATE # */ " + kOwner, 1},
      // "/*/" does not close a plain comment.
      {"CREATE /*/ DEFINER=`a`@`b` */ DEFINER=`a`@`b`", "CREATE /*/ DEFINER=`a`@`b` */ " + kOwner, 1},
      // Without "=", the word comes back in upper case with its white space.
      {"CREATE definer  PROCEDURE", "CREATE DEFINER  PROCEDURE", 0},
      // Quotes: doubled, escaped, and none of that in backticks.
      {"CREATE DEFINER='o''b\\'x'@'h\\\\' P", "CREATE " + kOwner + " P", 1},
      {"CREATE DEFINER=\"a\"\"b\"@`h``x` P", "CREATE " + kOwner + " P", 1},
      {"CREATE DEFINER=`a\\`@`h` P", "CREATE " + kOwner + " P", 1},
      {"SELECT 'it''s \\' DEFINER', `a``b`, \"x\\\"\";", "SELECT 'it''s \\' DEFINER', `a``b`, \"x\\\"\";", 0},
      // The CREATE flag: kept by the view words, cleared by others.
      {"CREATE TEMPORARY DEFINER=`a`@`b`", "CREATE TEMPORARY " + kOwner, 1},
      {"CREATE OR REPLACE DEFINER=`a`@`b` FUNCTION f() RETURNS int RETURN 1; CREATE DEFINER=`a`@`b` PROCEDURE p()",
       "CREATE OR REPLACE " + kOwner + " FUNCTION f() RETURNS int RETURN 1; CREATE " + kOwner + " PROCEDURE p()", 2},
      // A word over 1025 bytes continues as the next word.
      {"CREATE " + std::string(1025, 'x') + "DEFINER=`a`@`b`", "CREATE " + std::string(1025, 'x') + "DEFINER=`a`@`b`",
       0},
      {std::string(1025, 'x') + "CREATE DEFINER=`a`@`b`", std::string(1025, 'x') + "CREATE " + kOwner, 1},
      {std::string(1024, 'x') + "CREATE DEFINER=`a`@`b`", std::string(1024, 'x') + "CREATE DEFINER=`a`@`b`", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto r = remap(c.in);
    EXPECT_EQ(r.error, "") << c.in;
    EXPECT_EQ(r.out, c.out) << c.in;
    // Catches a clause that is replaced without being counted, or counted without being replaced,
    // which the text alone would not show.
    EXPECT_EQ(r.count, c.count) << c.in;
  }
  // The owner's quotes are doubled.
  EXPECT_EQ(remap("CREATE DEFINER=`a`@`b`", "o'k").error, "invalid import owner");
  // Digits, the dollar sign and the hyphen are accepted in an owner name and come out unchanged
  // between the quotes.
  EXPECT_EQ(remap("CREATE DEFINER=`a`@`b`", "app$1-x").out, "CREATE DEFINER='app$1-x'@'127.0.0.1'");
}

TEST(DefinerRemap, EndsOfInputAndLimits) {
  // Expected when the user or the host does not start with a quote, and also when the input ends
  // right after the equals sign. A quoted user that is not followed by @ gets the shorter account
  // message instead.
  const std::string kUnquoted = "DEFINER must contain quoted user and host names for safe import";
  // The header limit counts from the D of DEFINER to the last quote of the host. Everything but
  // the u's takes 14 bytes there: 8 for the word and the equals sign, 2 quotes around the user,
  // the @ and 3 for the host. So 4082 u's make exactly 4096 bytes and 4083 make one too many. In
  // the row of spaces, 7 + 4090 is already 4097 before the equals sign is reached.
  struct Case {
    std::string in, error;
  } cases[] = {
      {"SELECT 'abc", "unterminated quoted SQL value"},
      {"SELECT `abc``", "unterminated quoted SQL value"},
      {"SELECT 'abc\\", "unterminated SQL escape"},
      {"SELECT /* abc *", "unterminated SQL comment"},
      {"SELECT /*/", "unterminated SQL comment"},
      {"CREATE DEFINER=CURRENT_USER PROCEDURE p()", kUnquoted},
      {"CREATE DEFINER=root@localhost PROCEDURE p()", kUnquoted},
      {"CREATE DEFINER=`root`@localhost", kUnquoted},
      {"CREATE DEFINER=", kUnquoted},
      {"CREATE DEFINER=`root`", "invalid DEFINER account"},
      {"CREATE DEFINER=`root` x", "invalid DEFINER account"},
      {"CREATE DEFINER=`root`@`h", "unterminated quoted SQL value"},
      {"CREATE DEFINER", ""},
      {"SELECT 1 # no line feed", ""},
      // 4096 bytes of header pass, 4097 do not.
      {"CREATE DEFINER=`" + std::string(4096 - 14, 'u') + "`@`h`", ""},
      {"CREATE DEFINER=`" + std::string(4096 - 13, 'u') + "`@`h`", "SQL account header exceeds import limit"},
      {"CREATE DEFINER" + std::string(4090, ' ') + "=`u`@`h`", "SQL account header exceeds import limit"},
  };
  for (const auto& c : cases) {
    auto r = remap(c.in);
    // Only the start of the input is printed on a mismatch, which keeps the 4 KB rows out of the
    // test log.
    EXPECT_EQ(r.error, c.error) << c.in.substr(0, 60);
  }
  // A failure reports the clauses before it.
  auto r = remap("CREATE DEFINER=`a`@`b` P; CREATE DEFINER=CURRENT_USER P");
  EXPECT_EQ(r.error, kUnquoted);
  EXPECT_EQ(r.count, 1u);
}

TEST(DefinerRemap, TheSQLModeGuardReadsTheWholeDump) {
  const std::string kRefused =
      "MySQL dumps containing NO_BACKSLASH_ESCAPES or ANSI_QUOTES need a reviewed vendor migration; no DEFINER "
      "mapping was applied";
  // At 200 KiB this fills more than three reads of 64 KiB, so a mode name placed behind it arrives
  // in a later read than the start of the text.
  const std::string big(200 << 10, 'x');
  // The split row puts 65531 x before the name, so the first read ends with ANSI_ and the second
  // begins with QUOTES. With a block of 4 the dotless i is cut in half: its lead byte ends the
  // first read and its second byte opens the next. A guard that looked at each read alone would
  // miss both.
  struct Case {
    std::string in;
    std::size_t block;
    bool refused;
  } cases[] = {
      {"/*!40101 SET SQL_MODE='ansi_quotes' */;", 1 << 20, true},
      {"INSERT INTO t VALUES ('uses Ansi_Quotes here');", 1 << 20, true},
      {"-- NO_BACKSLASH_ESCAPES\n", 1 << 20, true},
      {big.substr(0, (64 << 10) - 5) + "ANSI_QUOTES" + big, 64 << 10, true},  // split across two reads
      {"ANSI-QUOTES", 1 << 20, false},
      {"ANS\xc4\xb1_QUOTES", 1 << 20, true},         // ı upper-cases to I
      {"ANS\xc4", 4, false},                         // a lone lead byte
      {"ANS\xc4\xb1_QUOTES", 4, true},               // the letter split across two reads
      {"NO_BACK\xc5\xbfLASH_ESCAPES", 1 << 20, true},  // ſ upper-cases to S
      {"ANSI QUOTES NO_BACKSLASH", 1 << 20, false},
  };
  for (const auto& c : cases) {
    TextReader reader(c.in, c.block);
    ImportSQLModeReader guard(reader);
    std::string seen;
    std::string error;
    char buf[64 << 10];
    for (;;) {
      auto n = guard.read(buf, sizeof buf);
      if (!n) {
        error = n.error().message;
        break;
      }
      if (*n == 0) break;
      seen.append(buf, *n);
    }
    EXPECT_EQ(error, c.refused ? kRefused : "") << c.in.substr(0, 40);
    // The bytes of a refused case are not compared, since reads before the refusal may already
    // have been handed on. An accepted case must come through byte for byte, including the lone
    // lead byte at the end of the input.
    if (!c.refused) {
      EXPECT_EQ(seen, c.in);
      continue;
    }
    // A refusal keeps refusing without reading further.
    const int reads = reader.reads;
    // The guard has to answer from its own memory here, as the reader count taken before this call
    // must still hold after it.
    auto again = guard.read(buf, sizeof buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, kRefused);
    EXPECT_EQ(reader.reads, reads);
  }
  // Through the remapper: nothing after the refusal is written.
  auto r = remap("CREATE DEFINER=`a`@`b` P;" + big + "ANSI_QUOTES", "vqx_import_abc", 64 << 10);
  EXPECT_EQ(r.error, kRefused);
  // With full reads of 64 KiB the first three carry 196608 bytes and the name sits in the fourth.
  // The replaced clause adds only 21 bytes, so the output stays below the 204800 bytes of big.
  EXPECT_LT(r.out.size(), big.size());
  EXPECT_EQ(r.out.find("ANSI"), std::string::npos);
}

TEST(DefinerRemap, TheCopyFileBesideTheDump) {
  testing::TempDir dir;
  fs::create_directories(dir.sub("import"));
  ImportConnection c;
  c.kind = "mysql";
  c.user = "app";
  c.directory = dir.sub("import");
  testing::writeFile(dir.sub("import/shop.dump.sql"), "CREATE DEFINER=`root`@`localhost` PROCEDURE p() SELECT 1;\n");
  auto r = c.remappedMySQLDump(testing::background(), dir.sub("import/shop.dump.sql"));
  // Stops the test here on failure, because the checks that follow read and reuse r.path.
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.path, dir.sub("import/shop.dump.sql.restricted.sql"));
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(testing::readFile(r.path), "CREATE DEFINER='app'@'127.0.0.1' PROCEDURE p() SELECT 1;\n");
  // The copy holds the same data as the dump, so the group and others must have no access to it.
  EXPECT_EQ(fs::status(r.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // An existing copy is left as it is.
  testing::writeFile(r.path, "kept");
  auto again = c.remappedMySQLDump(testing::background(), dir.sub("import/shop.dump.sql"));
  EXPECT_FALSE(again.status);
  // The path is empty on this failure, so a caller cannot take the older file for a fresh copy.
  EXPECT_EQ(again.path, "");
  EXPECT_EQ(testing::readFile(r.path), "kept");

  // An invalid owner reads nothing; a failure keeps the partial copy.
  fs::remove(r.path);
  c.user = "not valid";
  auto invalid = c.remappedMySQLDump(testing::background(), dir.sub("import/shop.dump.sql"));
  ASSERT_FALSE(invalid.status);
  EXPECT_EQ(invalid.status.error().message, "invalid import owner");
  EXPECT_EQ(testing::readFile(r.path), "");
  fs::remove(r.path);
  c.user = "app";
  testing::writeFile(dir.sub("import/bad.sql"), "CREATE DEFINER=`a`@`b` P; CREATE DEFINER=CURRENT_USER Q");
  auto bad = c.remappedMySQLDump(testing::background(), dir.sub("import/bad.sql"));
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.count, 1u);
  // The partial copy stays on disk under the name a second try would use, so it has to be removed
  // before that try can succeed.
  EXPECT_TRUE(fs::exists(dir.sub("import/bad.sql.restricted.sql")));

  // A cancelled request reads no further.
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  // Without this the copy left by the failed run above would make the call fail for that reason,
  // and the cancellation would go untested.
  fs::remove(dir.sub("import/bad.sql.restricted.sql"));
  auto cancelled = c.remappedMySQLDump(ctx, dir.sub("import/bad.sql"));
  ASSERT_FALSE(cancelled.status);
  EXPECT_EQ(cancelled.status.error().message, "context canceled");
}

}  // namespace
}  // namespace vqx::dbimport
