// The encrypted bundle: a streamed, authenticated encryption of one
// plaintext stream under the account's recovery key, written and read front
// to back in constant memory.
//
// Layout (integers unsigned, big-endian):
//   header  "VQXBKP1\n" | salt (32 random bytes) | nonce prefix (8 random bytes)
//   frame i length L (4 bytes, 0..1 MiB) | AES-256-GCM ciphertext (L) | tag (16)
// The frame nonce is the nonce prefix followed by i (4 bytes); the additional
// data is the whole header, i and L. The first frame with L = 0 is the
// terminal frame and ends the bundle. Each bundle's AES key is HKDF-SHA-256
// of the recovery key with the header's salt and a fixed label, so no two
// bundles share a key, and a wrong key, a changed, moved, dropped or foreign
// frame, a cut stream or appended bytes all fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/backupplan/private_files.h"
#include "internal/catalog/tar.h"
#include "internal/catalog/tar_writer.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

struct evp_cipher_ctx_st;

namespace vqx::backupplan {

using catalog::ByteReader;

using catalog::ByteWriter;

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kFrameSize = 1 << 20;  // largest plaintext of one frame
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint32_t kFrameLimit = 0xFFFFFFFFu;  // first frame number never used

// The HKDF info of format version 1. Bundles open only with the label they
// were written with: this value can never change.
inline constexpr std::string_view kBundleLabel = "vqx portable backup bundle key v1";
static_assert(kBundleLabel.size() == 33);

// AES-256-GCM under one bundle's derived key. One instance per call; not
// shared between threads.
class BundleCipher {
 public:
  BundleCipher(std::string_view header, const unsigned char* key);
  ~BundleCipher();
  BundleCipher(const BundleCipher&) = delete;
  BundleCipher& operator=(const BundleCipher&) = delete;

  // Seals n plaintext bytes of frame i into out: n ciphertext bytes, then the tag.
  Status seal(std::uint32_t frame, const char* in, std::uint32_t n, char* out);
  // Opens frame i from in (n ciphertext bytes, then the tag) into out; false
  // when the tag does not verify, and then out holds nothing usable.
  bool open(std::uint32_t frame, const char* in, std::uint32_t n, char* out);

 private:
  Status init(bool encrypt);
  void additionalData(std::uint32_t frame, std::uint32_t n, unsigned char* aad, unsigned char* nonce) const;

  unsigned char header_[kHeaderSize];
  unsigned char key_[32];
  evp_cipher_ctx_st* ctx_ = nullptr;
  int direction_ = -1;
};

// Derives the bundle key from the header's salt (HKDF-SHA-256 through
// OpenSSL's KDF) and returns the cipher for it.
Result<std::unique_ptr<BundleCipher>> bundleCipher(std::string_view header, const RecoveryKey& key);

// Reads the input to its end and writes one complete bundle. On failure the
// output holds an unusable prefix the caller discards.
// frameLimit is the first frame number that is never written or read; only
// tests lower it.
Status encrypt(const core::Context& ctx, ByteWriter& out, ByteReader& in, const RecoveryKey& key,
               std::uint32_t frameLimit = kFrameLimit);
// Reads one bundle and writes its plaintext frame by frame, each frame only
// after its tag verified. Success means the terminal frame authenticated and
// the input ended right after it; until then everything written is provisional.
Status decrypt(const core::Context& ctx, ByteWriter& out, ByteReader& in, const RecoveryKey& key,
               std::uint32_t frameLimit = kFrameLimit);

}  // namespace vqx::backupplan
