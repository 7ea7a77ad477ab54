/*
 * Checks the account lookup twice: with a stub that returns prepared results, and with the real
 * account source for the user running the test. The stub also records the text it was asked for,
 * which ties the numeric uid to its decimal form.
 */
#include "internal/workspace/account.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vqx::workspace {
namespace {

const std::string kMissing =
    "UID 1234 has no operating-system user entry; run VQX as an existing unprivileged account (PostgreSQL "
    "initialization requires it)";

TEST(OperatingSystemAccount, AcceptsOnlyANamedEntryOfTheSameUid) {
  struct Case {
    const char* name;
    Result<core::Account> lookup;
    bool ok;
  };
  // Each refused row breaks one condition while keeping the others, and all must end in the same
  // message, so the lookup's own error text is not passed on.
  const std::vector<Case> cases = {
      {"matching entry", core::Account{"ann", "1234", "1234", "/home/ann", "/bin/sh"}, true},
      {"lookup fails", core::fail("user: unknown userid 1234"), false},
      {"empty name", core::Account{"", "1234", "1234", "/", "/bin/sh"}, false},
      {"other uid", core::Account{"bob", "01234", "1234", "/", "/bin/sh"}, false},
  };
  for (const auto& c : cases) {
    std::string asked;
    auto r = operatingSystemAccount(1234, [&](const std::string& uid) {
      asked = uid;
      return c.lookup;
    });
    EXPECT_EQ(asked, "1234") << c.name;
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, kMissing) << c.name;
    }
  }
}

TEST(OperatingSystemAccount, FindsTheRunningAccount) {
  // Uses the default lookup, so the effective user needs an account entry on the test machine.
  auto r = operatingSystemAccount(::geteuid());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->uid, std::to_string(::geteuid()));
  EXPECT_FALSE(r->name.empty());
}

}  // namespace
}  // namespace vqx::workspace
