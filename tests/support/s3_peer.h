// The S3 peer of the client tests: s3rver behind a front of ours (both in
// tests/support/s3, Node.js) on 127.0.0.1 over HTTPS with a certificate made
// at start. The front verifies every signature independently and can be told
// to misbehave; see front.js. One peer per test program is enough: reset()
// clears faults, log and clock offset between tests.
#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/core/json.h"

namespace vqx::testing {

class S3Peer {
 public:
  struct Options {
    std::string accessKeyId = "S3RVER";  // the key id s3rver knows
    std::string secret = "peer secret access key 0123456789";
    std::string sessionToken;
    std::string bucket = "backups";
  };

  explicit S3Peer(Options options);
  S3Peer() : S3Peer(Options{}) {}
  ~S3Peer();
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  const Options& options() const { return options_; }
  std::string endpoint() const;                       // https://127.0.0.1:PORT
  const std::string& certificatePem() const { return pem_; }

  // Control of the front: a fault object (see front.js), the request log,
  // the multipart uploads left open, held requests and their release.
  void fault(const core::Json& f);
  core::Json log() const;
  core::Json openUploads() const;
  core::Json held() const;
  void release();
  // Waits (a minute on an idle machine) until every logged request has been
  // fully handled, the storage included, or its client left; a failure lists
  // the requests still under way.
  [[nodiscard]] ::testing::AssertionResult settle() const;
  void setClockOffset(long long ms);
  void reset();
  // The directory s3rver stores the bucket in.
  const std::string& storage() const { return dir_; }

 private:
  core::Json control(const std::string& path, const std::string& body = "") const;

  Options options_;
  std::string dir_, pem_;
  pid_t pid_ = -1;
  int frontPort_ = 0, controlPort_ = 0;
};

}  // namespace vqx::testing
