// Ed25519 signing for tests: documents the verifier accepts without any
// private key in the repository. A key pair is made in memory, or the
// configure-time test key of the build is loaded for tests that drive the
// built vqx (whose built-in public key is that key's).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vqx::testing {

class Signer {
 public:
  // A fresh key pair in memory.
  static Signer generate();
  // A PEM private key file (PKCS#8, as `openssl genpkey -algorithm ed25519` writes it).
  static Result<Signer> load(const std::string& pemPath);
  // The build's test signing key; fails in builds given a real public key.
  static Result<Signer> configured();

  // The raw 32-byte public key.
  std::string publicKey() const;
  // The raw 64-byte signature of the bytes.
  std::string sign(std::string_view payload) const;
  // {"payload": base64, "signature": base64} over the payload.
  std::string envelope(std::string_view payload) const;

 private:
  struct Key;
  explicit Signer(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

// An envelope with the given (possibly wrong) signature bytes.
std::string makeEnvelope(std::string_view payload, std::string_view signature);

// The path of the build's test signing key ("" in builds with a real key).
std::string testSigningKeyPath();

}  // namespace vqx::testing
