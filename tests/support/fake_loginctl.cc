#include "tests/support/fake_loginctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"

namespace vqx::testing {

namespace {

core::Account theTestAccount() {
  auto account = testAccount();
  if (!account) {
    ADD_FAILURE() << "no test account for the fake loginctl: " << account.error().message;
    // A recorded failure does not stop the constructor, and there is no account to return.
    std::abort();
  }
  return *account;
}

}  // namespace

FakeLoginctl::FakeLoginctl() : FakeLoginctl(theTestAccount()) {}

FakeLoginctl::FakeLoginctl(const core::Account& account)
    : rule_(account.name + " ALL=(root) NOPASSWD: /usr/bin/loginctl enable-linger " + account.uid + "\n") {
  // Readable by the account (show-user runs as it). The request log is
  // writable by everyone, so refused unprivileged calls are recorded too, and
  // so is the lingering directory, for allowSelfService.
  std::string tmpl = "/tmp/vqx-fake-loginctl-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create the fake loginctl state";
    std::abort();
  }
  // mkdtemp has put the real name into tmpl and made the directory 0700; the explicit chmod calls
  // set modes that the umask cannot trim.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  ::mkdir((dir_ + "/lingering").c_str(), 0755);
  ::chmod((dir_ + "/lingering").c_str(), 0777);
  ::mkdir((dir_ + "/logged-in").c_str(), 0755);
  writeFile(dir_ + "/requests", "", 0666);
  writeFile(program(),
            "#!/bin/sh\nVQX_FAKE_LOGINCTL_STATE=" + dir_ + " exec /bin/sh " + supportScript("fake-loginctl") +
                " \"$@\"\n",
            0755);
  // sudo reads only root's files that nobody else may change.
  ::mkdir((dir_ + "/sudoers.d").c_str(), 0755);
  ::chmod((dir_ + "/sudoers.d").c_str(), 0755);
  writeFile(dir_ + "/sudoers.d/vqx-test-linger", rule_, 0440);
}

std::vector<std::pair<std::string, std::string>> FakeLoginctl::binds() const {
  return {bind(), {dir_ + "/sudoers.d", "/etc/sudoers.d"}};
}

FakeLoginctl::~FakeLoginctl() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool FakeLoginctl::lingering(const std::string& uid) const {
  std::error_code ec;
  return std::filesystem::exists(dir_ + "/lingering/" + uid, ec);
}

void FakeLoginctl::mark(const std::string& name, bool on) {
  // The name is relative to dir_: mark("lingering/1000", true) creates the file that
  // lingering("1000") looks for. Removing an absent marker does nothing.
  if (on) {
    writeFile(dir_ + "/" + name, "", 0644);
  } else {
    ::unlink((dir_ + "/" + name).c_str());
  }
}

void FakeLoginctl::setLingering(const std::string& uid, bool on) { mark("lingering/" + uid, on); }
void FakeLoginctl::setLoggedIn(const std::string& uid, bool on) { mark("logged-in/" + uid, on); }
void FakeLoginctl::allowSelfService(bool on) { mark("allow-self", on); }

std::vector<std::string> FakeLoginctl::requests() const {
  std::vector<std::string> lines;
  for (auto& line : core::split(readFile(dir_ + "/requests"), '\n')) {
    // An empty piece, such as one after the final line feed, is no request.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace vqx::testing
