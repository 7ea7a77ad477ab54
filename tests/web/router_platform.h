// The system side of a data root's router for tests that run the product as
// the test account: private copies of /etc/systemd/system (with the
// system-scope systemctl stand-in), /etc/sudoers.d (the rules the web part
// needs for the data root and the stand-in loginctl's lingering rule), the
// trust store directories, and the stand-in loginctl with lingering on;
// bound only for the product's processes.
// Root only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/core/files.h"
#include "tests/support/fake_loginctl.h"
#include "tests/support/tempdir.h"

namespace vqx::testing {

class RouterPlatform {
 public:
  RouterPlatform(const core::Account& account, const std::string& dataRoot, const std::string& buildDir);
  // Ends the router the stand-in started (it runs outside the user manager)
  // and removes the account's user units of the data root.
  ~RouterPlatform();
  RouterPlatform(const RouterPlatform&) = delete;
  RouterPlatform& operator=(const RouterPlatform&) = delete;

  // The mounts for the product's processes.
  const std::vector<std::pair<std::string, std::string>>& binds() const { return binds_; }
  // Paths in the private system tree: units/ (the system unit directory,
  // the stand-in's state in units/.vqx-standin), sudoers.d/,
  // ca-certificates/ and certs/.
  std::string sub(const std::string& name) const { return dir_.sub(name); }
  // The trust store entry of the account and data root.
  std::string trustEntry() const;

 private:
  core::Account account_;
  std::string dataRoot_;
  TempDir dir_;
  FakeLoginctl loginctl_;
  std::vector<std::pair<std::string, std::string>> binds_;
};

}  // namespace vqx::testing
