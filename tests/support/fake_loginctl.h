// The stand-in login manager client (tests/support/fake-loginctl) with a
// private state directory. Bind it over /usr/bin/loginctl for one program:
//
//   FakeLoginctl loginctl;
//   command.binds.push_back(loginctl.bind());
//
// It starts with nobody lingering, nobody logged in and unprivileged
// lingering changes refused ("Access denied"), so the sudo path runs.
// Root only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vqx::testing {

class FakeLoginctl {
 public:
  FakeLoginctl();
  ~FakeLoginctl();
  FakeLoginctl(const FakeLoginctl&) = delete;
  FakeLoginctl& operator=(const FakeLoginctl&) = delete;

  // The program to mount over /usr/bin/loginctl, and that pair.
  std::string program() const { return dir_ + "/loginctl"; }
  std::pair<std::string, std::string> bind() const { return {program(), "/usr/bin/loginctl"}; }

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
  std::string dir_;
};

}  // namespace vqx::testing
