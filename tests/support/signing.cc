/*
 * Makes or loads an Ed25519 key through OpenSSL and signs test documents with it. generate(),
 * load() and configured() each yield a Signer, whose copies share one key; envelope() then joins
 * payload and signature into the JSON text. Loading reports failure as a result, while generating
 * and signing throw.
 */
#include "tests/support/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "internal/core/text.h"

namespace vqx::testing {

struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_free accepts null, so a Key whose generation or loading failed can be destroyed as it
  // is.
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer Signer::generate() {
  auto key = std::make_shared<Key>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key->pkey) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("cannot generate an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  return Signer(std::move(key));
}

Result<Signer> Signer::load(const std::string& pemPath) {
  FILE* f = std::fopen(pemPath.c_str(), "re");
  if (f == nullptr) return core::fail("cannot open the test signing key " + core::quote(pemPath));
  auto key = std::make_shared<Key>();
  key->pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // PEM files can hold other key types, such as RSA, which would parse here but not fit the fixed
  // sizes below.
  if (key->pkey == nullptr || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) {
    return core::fail("the test signing key is not an Ed25519 private key");
  }
  return Signer(std::move(key));
}

Result<Signer> Signer::configured() {
  std::string path = testSigningKeyPath();
  if (path.empty()) return core::fail("this build has no test signing key");
  return load(path);
}

std::string Signer::publicKey() const {
  std::string out(32, '\0');
  // Goes in as the buffer's size and comes back as the number of bytes written, hence the check
  // for 32.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != 32) {
    throw std::runtime_error("cannot read the Ed25519 public key");
  }
  return out;
}

std::string Signer::sign(std::string_view payload) const {
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the payload is signed in one
  // call, not in updates.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("cannot sign with the Ed25519 key");
  return sig;
}

std::string Signer::envelope(std::string_view payload) const { return makeEnvelope(payload, sign(payload)); }

// Base64 text has no quotes or backslashes, so it can stand in JSON unescaped. The signature is
// not checked, which lets tests build envelopes that must be refused.
std::string makeEnvelope(std::string_view payload, std::string_view signature) {
  return "{\"payload\":\"" + core::base64Encode(payload) + "\",\"signature\":\"" + core::base64Encode(signature) +
         "\"}";
}

std::string testSigningKeyPath() { return VQX_TEST_SIGNING_KEY; }

}  // namespace vqx::testing
