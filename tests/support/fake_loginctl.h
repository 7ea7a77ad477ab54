// The stand-in login manager client (tests/support/fake-loginctl) with a
// private state directory, and the sudo rule that lets one account ask it
// for its own lingering. Bind both for one program:
//
//   FakeLoginctl loginctl;
//   command.binds = loginctl.binds();
//
// The rule lives only in a private sudoers.d that those binds put over
// /etc/sudoers.d: where systemd is PID 1, a rule the whole machine sees
// would let any test that reaches the product's lingering request without
// the stand-in turn lingering on for real, and logind would then start a
// user manager of the account that ends the test's own.
//
// It starts with nobody lingering, nobody logged in and unprivileged
// lingering changes refused ("Access denied"), so the sudo path runs.
// Root only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/core/files.h"

namespace vqx::testing {

class FakeLoginctl {
 public:
  // For the test account (testAccount()), or the one given.
  FakeLoginctl();
  explicit FakeLoginctl(const core::Account& account);
  ~FakeLoginctl();
  FakeLoginctl(const FakeLoginctl&) = delete;
  FakeLoginctl& operator=(const FakeLoginctl&) = delete;

  // The program to mount over /usr/bin/loginctl, and that pair.
  std::string program() const { return dir_ + "/loginctl"; }
  std::pair<std::string, std::string> bind() const { return {program(), "/usr/bin/loginctl"}; }
  // The sudoers line: the account may run `/usr/bin/loginctl enable-linger
  // UID` for its own user id as root without a password.
  const std::string& rule() const { return rule_; }
  // The stand-in's bind and a private sudoers.d holding rule() alone over
  // /etc/sudoers.d. A caller that binds a sudoers.d of its own puts rule()
  // in it and binds bind() alone.
  std::vector<std::pair<std::string, std::string>> binds() const;

  bool lingering(const std::string& uid) const;
  void setLingering(const std::string& uid, bool on);
  // A logged-in account has a user record without lingering ("Linger=no").
  void setLoggedIn(const std::string& uid, bool on);
  // Lets an unprivileged account change its own lingering.
  void allowSelfService(bool on);

  // Every call so far, one line each: "CALLER-UID ARGUMENTS -> OUTCOME",
  // OUTCOME being ok, denied, not logged in, unknown user or unsupported.
  std::vector<std::string> requests() const;

 private:
  void mark(const std::string& name, bool on);
  std::string dir_, rule_;
};

}  // namespace vqx::testing
