// Where a backup plan stores its bundles (one S3-compatible bucket and an
// object prefix) and the keys its requests are signed with. The credential
// file is a private file of the account and is read afresh for every use;
// its values never appear in a message, a log line or an output.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vqx::backupplan {

struct Destination {
  std::string endpoint;  // an HTTPS origin
  std::string region;    // the signing region ("auto" when the user gives none)
  std::string bucket;
  std::string prefix;

  // The endpoint, then bucket and region, then the prefix; the first failure.
  Status validate() const;
};

// An object prefix or object key: 1 to 512 characters of letters, digits,
// ".", "_", "/" and "-" beginning with a letter or digit, without "//", a
// trailing "/" or a "." or ".." element.
bool validPrefix(std::string_view text);

struct Credentials {
  std::string accessKeyId;      // 3 to 256 bytes
  std::string secretAccessKey;  // 8 to 4,096 bytes
  std::string sessionToken;     // optional, at most 8,192 bytes
};

inline constexpr std::size_t kCredentialFileLimit = 16 << 10;

// One strict JSON object of at most 16 KiB from a private file.
Result<Credentials> readCredentials(const std::string& path);

}  // namespace vqx::backupplan
