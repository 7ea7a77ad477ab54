// The mail command's grammar: usage, then by action, the delete confirmation
// and the offset before the option check.
#include "cmd/vqx/mail.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

// Each row goes through validateMailInvocation alone, so no workspace or running service is
// needed. The exact error text is compared, which shows not just that a row is refused but which
// check refused it.
TEST(MailGrammar, FormsAndRefusals) {
  // Sixteen letters and digits, a length validID accepts; the rows with 15 and 65 characters are
  // refused, as is a 16-character one containing a dot.
  const std::string id = "AbCdEfGh12345678";
  const std::string usage = "use vqx mail list SERVICE or vqx mail show|headers|raw|delete SERVICE MESSAGE_ID";
  struct Case {
    Words words;
    OptionMap options;
    std::string error;  // "" when valid
  };
  // Rows with two faults pin the order of the checks: offset ten together with bogus reports the
  // offset, and a delete with bogus but no yes reports the missing confirmation. The offsets
  // 10000000 and 10000001 sit on either side of the limit.
  const std::vector<Case> cases = {
      {{"mail", "list", "mail"}, {}, ""},
      {{"mail", "list", "mail"}, {{"offset", "+25"}, {"json", "yes"}}, ""},
      {{"mail", "list", "mail"}, {{"offset", "10000000"}}, ""},
      {{"mail", "show", "mail", id}, {{"json", "yes"}}, ""},
      {{"mail", "raw", "mail", id}, {}, ""},
      {{"mail", "delete", "mail", id}, {{"yes", "yes"}}, ""},
      {{"mail"}, {}, usage},
      {{"mail", "list"}, {}, usage},
      {{"mail", "list", std::string(129, 'a')}, {}, usage},
      {{"mail", "list", "--x"}, {}, usage},
      {{"mail", "list", "mail", "extra"}, {}, "unexpected mail list arguments"},
      {{"mail", "list", "mail"}, {{"offset", "10000001"}}, "invalid mail offset"},
      {{"mail", "list", "mail"}, {{"offset", "-1"}}, "invalid mail offset"},
      {{"mail", "list", "mail"}, {{"offset", "ten"}, {"bogus", "x"}}, "invalid mail offset"},
      {{"mail", "show", "mail", "latest"}, {}, "select an exact mail message ID"},
      {{"mail", "show", "mail", std::string(15, 'a')}, {}, "select an exact mail message ID"},
      {{"mail", "show", "mail", std::string(65, 'a')}, {}, "select an exact mail message ID"},
      {{"mail", "show", "mail", "abcdefgh.jklmnop"}, {}, "select an exact mail message ID"},
      {{"mail", "show", "mail"}, {}, "select an exact mail message ID"},
      {{"mail", "delete", "mail", id}, {{"json", "yes"}}, "confirm deletion of this message with --yes"},
      {{"mail", "delete", "mail", id}, {{"bogus", "x"}}, "confirm deletion of this message with --yes"},
      {{"mail", "show", "mail", id}, {{"yes", "yes"}}, "--yes is not valid here"},
      {{"mail", "show", "mail", id}, {{"offset", "1"}}, "--offset is not valid here"},
      {{"mail", "purge", "mail"}, {}, "unknown mail action"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    auto claim = validateMailInvocation(c.words, c.options);
    // Even a refused mail command must be claimed, since the word mail alone decides that.
    ASSERT_TRUE(claim.claimed);
    if (c.error.empty()) {
      // The claim's error member is a Status, so has_value() here means that no error was found.
      EXPECT_TRUE(claim.error.has_value()) << claim.error.error().message;
    } else {
      ASSERT_FALSE(claim.error.has_value());
      EXPECT_EQ(claim.error.error().message, c.error);
    }
  }
  // The command word must match whole; a longer word that starts with mail is left unclaimed.
  EXPECT_FALSE(validateMailInvocation({"mails"}, {}).claimed);
}

}  // namespace
}  // namespace vqx::cli
