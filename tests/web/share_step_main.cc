// Test tooling: runs one named-share resource operation of the product in a
// process of its own, so a test can kill it at any point and finish the work
// in a fresh process. Usage: vqx_share_step prepare|remove DATA_ROOT SHARE_ID
// API_BASE CERTIFICATE_FILE TOKEN. Exit 0 on success, 1 with the error on
// standard error, 2 on a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/core/files.h"
#include "internal/sharing/shares.h"

int main(int argc, char** argv) {
  using namespace vqx;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 6 || (args[0] != "prepare" && args[0] != "remove")) return 2;
  auto account = web::newAccount(args[1]);
  if (!account) return std::fprintf(stderr, "%s\n", account.error().message.c_str()), 1;
  const sharing::Shares shares{*account};
  auto share = shares.loadShare(args[2]);
  if (!share) return std::fprintf(stderr, "%s\n", share.error().message.c_str()), 1;
  auto pem = core::readFileNoFollow(args[4], 1 << 20);
  if (!pem) return std::fprintf(stderr, "%s\n", pem.error().message.c_str()), 1;
  http::Options options;
  options.timeout = std::chrono::seconds(20);
  options.trustRoots = *pem;
  sharing::CFClient client(args[5], args[3], http::Client(options));
  core::Context ctx = core::Context::background();
  auto done = args[0] == "prepare" ? shares.prepareNamedShare(ctx, *share, client)
                                   : shares.removeNamedShare(ctx, *share, client);
  if (!done) return std::fprintf(stderr, "%s\n", done.error().message.c_str()), 1;
  return 0;
}
