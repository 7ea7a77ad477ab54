// The safety primitives of every privileged local DNS step: which system
// files may be trusted, the fixed runner of system tools and of sudo, the
// ownership record, the helper's self check, the helper lock and the atomic
// writer of system files.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::localdns {

inline constexpr std::string_view kHelperPrefix = "/usr/local/lib/vqx-local-dns-";
inline constexpr std::string_view kStateDir = "/var/lib/vqx-local-dns";
inline constexpr std::string_view kLockPath = "/var/lib/vqx-local-dns/lock";
inline constexpr std::string_view kReceiptPath = "/var/lib/vqx-local-dns/ownership.json";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kResponderUnit = "vqx-local-dns.service";
inline constexpr std::string_view kRouteUnit = "vqx-local-dns-route.service";
// The first line of every unit the program owns.
inline constexpr std::string_view kUnitHeader = "# VQX local DNS v1. Owned system integration.\n";

// 64 lowercase hexadecimal characters.
std::string hash(std::string_view bytes);
// The same of a file's bytes, read in pieces (the helper is megabytes).
Result<std::string> hashFile(const std::string& path);

// One element of a path walk: root-owned, no symbolic link, not writable by
// group or others; the path itself of the expected type, every ancestor a
// directory.
Status trustedMetadata(const struct stat& st, bool self, bool directory, bool tool);
// The path and each ancestor up to "/" pass trustedMetadata. A missing
// element is the system's lstat error, which callers test for ENOENT.
Status trustedPathPolicy(const std::string& path, bool directory, bool tool);

// /usr/bin/NAME for the few tools the root side runs, links resolved and
// the result trusted as a system tool.
Result<std::string> toolPath(const std::string& name);

// Runs a system tool for at most 30 seconds with a fixed environment and no
// input; its standard output and error together (64 KiB at most), or
// "NAME failed: OUTPUT".
Result<std::string> run(const core::Context& context, const std::string& tool, const std::vector<std::string>& args);
// Runs sudo on the terminal we have: our standard input, its output to our
// standard error. args[0] is the absolute path of the program to run as root.
Status sudo(const core::Context& context, const std::vector<std::string>& args);

// The ownership record.
struct Receipt {
  int schema = 1;
  std::string helper;
  std::string sha256;
  std::vector<std::pair<std::string, std::string>> units;  // unit name, SHA-256
};
// Compact JSON, keys in the record's order, no final newline.
std::string encodeReceipt(const Receipt& receipt);
// Checks the record, the helper it names and both units against it. A
// missing record (nothing installed) is an error receiptMissing tells apart.
Result<Receipt> readReceipt();
bool receiptMissing(const Error& error);

struct Helper {
  std::string path;
  std::string sha256;
};
// The running executable must be the root-owned helper named by its hash.
Result<Helper> self();

// The state directory as the responder must read it: created root-owned
// with mode 0755, or an existing root-owned one whose mode an umask took
// from (not writable by another account, holding only what the helper
// writes there) set back to 0755. Anything else is left for the trust
// checks to refuse.
Status prepareStateDirectory();

// Runs fn under the helper lock, taken without waiting.
Status withLock(const std::function<Status()>& fn);

// Replaces path with bytes and mode through a temporary file in its directory.
Status atomic(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace vqx::localdns
