// The project templates' origins as stand-ins on a web host (web_host.h),
// for the site create test and its benchmark: one HTTPS download server in
// the host's network namespace under the names the build's origins use
// (WordPress's offers, checksum inventory and release ZIP, the code host's
// redirect to its asset host for the fake WP-CLI, a phpMyAdmin release),
// trusted by the product through the system bundle bound in its mount
// namespace; and for WordPress, the daemon's MariaDB service "wp" with the
// kit's client set up for the account.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/web/web_host.h"

namespace vqx::testing {

class TemplateOrigins {
 public:
  static constexpr const char* kAdminPassword = "correct horse battery staple";

  explicit TemplateOrigins(WebHost& host) : host_(host) {}

  // The build's template origins when they are stand-in names under .test
  // on one port: those names and the port; nothing otherwise (a build made
  // with the official origins creates nothing here).
  static std::pair<std::vector<std::string>, std::string> standIn();
  // The compatibility line of the kit's package of that kind ("" if none).
  static std::string kitLine(const std::string& kind);

  // Writes the origin's files for a WordPress archive whose index.php prints
  // a page ("good") or answers 500 ("broken"), and serves them with the code
  // host's redirect to its asset host. Returns "" or what failed.
  std::string serve(const std::string& kind);
  // The machine's authorities and the certificates of the stand-in origins
  // served so far, for the product only.
  void trust();
  // The origins under their names, trusted by the product, once; "" or what
  // failed ("skip" for official origins).
  std::string prepare();
  // prepare(), then the daemon's MariaDB service "wp" and the client
  // settings of its account, once; "" or what failed.
  std::string prepareWordPress();

  // One statement through the kit's client as the service's account.
  WebHost::Ran sql(const std::string& statement) const;
  // A new empty database and the two private WordPress input files for it
  // (DATABASE.json and admin.json in the host's directory); "" or what
  // failed.
  std::string wordpressInputs(const std::string& database) const;
  // site create of a WordPress project DATABASE at the host's directory on
  // the kit's PHP, with those input files.
  std::vector<std::string> wordpress(const std::string& domain, const std::string& database) const;

  // Where the origin's files of that kind are ("good": the release ZIP at
  // release/wordpress-6.8.1.zip, the fake WP-CLI at asset/wp-cli.phar, the
  // rules with the offers and the inventory at rules.json), and its request
  // log.
  std::string originDir(const std::string& kind) const { return sub("origin-" + kind); }
  std::string requestLog() const { return sub("origin.log"); }
  int dbPort() const { return dbPort_; }
  const std::string& phpLine() const { return phpLine_; }

 private:
  std::string sub(const std::string& name) const { return host_.dir().sub(name); }

  WebHost& host_;
  std::optional<std::string> origins_, prepared_;
  pid_t origin_ = -1;
  int dbPort_ = 0;
  std::string dbUser_, dbPassword_, mariadb_, phpLine_;
};

}  // namespace vqx::testing
