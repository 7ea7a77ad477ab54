// Hand-made PHP package directories for the tests of this package: an
// inventory that lists the extension manifest and both modules as regular
// files, and manifests built from entries.
#pragma once

#include <sys/stat.h>

#include <string>

#include "internal/catalog/manifest.h"
#include "internal/phpconfig/extensions.h"
#include "tests/support/tempdir.h"

namespace vqx::phpconfig {

inline const std::string kSite = std::string(32, 'a');
inline const std::string kXdebug = "lib/php/extensions/no-debug-non-zts-20220829/xdebug.so";
inline const std::string kSpx = "lib/php/extensions/no-debug-non-zts-20220829/spx.so";

inline std::string xdebugEntry(bool available = true) {
  if (!available) return R"({"name":"xdebug","available":false,"defaultEnabled":false,"reason":"not built here"})";
  return R"({"name":"xdebug","version":"3.2.0","path":")" + kXdebug +
         R"(","loader":"zend_extension","available":true,"defaultEnabled":false})";
}
inline std::string spxEntry(bool available) {
  if (!available) {
    return R"({"name":"spx","available":false,"defaultEnabled":false,"reason":"Debian does not package SPX"})";
  }
  return R"({"name":"spx","version":"0.4.15","path":")" + kSpx +
         R"(","loader":"extension","available":true,"defaultEnabled":false})";
}
inline std::string manifestWith(const std::string& entries) {
  return R"({"schemaVersion":1,"phpVersion":"8.2.36","phpAPI":"20220829","architecture":"amd64","extensions":[)" +
         entries + "]}";
}

// A hand-made PHP package directory whose inventory lists the manifest and
// both modules as regular files.
class Package {
 public:
  explicit Package(const std::string& manifest, const std::string& under = "") {
    dir_ = under.empty() ? tmp_.sub("php") : tmp_.sub(under);
    ::mkdir(dir_.c_str(), 0700);
    record.id = "php-8.2.36-linux-amd64";
    record.kind = "php";
    record.version = "8.2.36";
    record.compatibilityLine = "8.2";
    record.architecture = "amd64";
    record.files = {{.path = "bin/php"}, {.path = std::string(kXdebug)}, {.path = std::string(kSpx)},
                    {.path = std::string(kManifestPath)}};
    ::mkdir((dir_ + "/share").c_str(), 0700);
    ::mkdir((dir_ + "/share/vqx").c_str(), 0700);
    testing::writeFile(dir_ + "/" + std::string(kManifestPath), manifest);
  }
  const std::string& dir() const { return dir_; }
  catalog::Package record;

 private:
  testing::TempDir tmp_;
  std::string dir_;
};

}  // namespace vqx::phpconfig
