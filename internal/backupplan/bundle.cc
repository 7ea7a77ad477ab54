/*
 * Encrypts a byte stream into authenticated frames and turns it back. The header carries a magic,
 * a salt for deriving the AES-256-GCM key from the recovery key, and a nonce prefix; encrypt draws
 * the last two at random and decrypt reads them back. Each frame is a length, the ciphertext and a
 * tag, and an empty frame marks the end. Both directions number frames from zero through
 * BundleCipher, so frames must be opened in the order they were sealed.
 */
#include "internal/backupplan/bundle.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

#include "internal/core/text.h"

namespace vqx::backupplan {

namespace {

constexpr char kMagic[8] = {'V', 'Q', 'X', 'B', 'K', 'P', '1', '\n'};

// Writes the most significant byte first, whatever the host's order: 0x00010203 becomes 00 01 02
// 03.
void putU32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

std::uint32_t getU32(const unsigned char* p) {
  // Each shifted byte is widened first; a plain byte would promote to int, and 0x80 shifted by 24
  // does not fit there.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

Error cryptoError(std::string_view what) { return Error{"bundle cipher: " + std::string(what) + " failed", 0}; }

// The result depends only on the salt, the recovery key and the fixed label, which is how decrypt
// arrives at the key encrypt used.
Result<std::array<unsigned char, 32>> deriveKey(std::string_view salt, const RecoveryKey& key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return std::unexpected(cryptoError("HKDF"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (!kctx) return std::unexpected(cryptoError("HKDF"));
  // OpenSSL's parameter takes a non-const char pointer, hence a local array; the length 0 below
  // makes it use strlen.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kBundleLabel.data()),
                                        kBundleLabel.size()),
      OSSL_PARAM_construct_end()};
  std::array<unsigned char, 32> out{};
  // The code is kept so that the context is freed on success and failure alike.
  int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) return std::unexpected(cryptoError("HKDF"));
  return out;
}

}  // namespace

BundleCipher::BundleCipher(std::string_view header, const unsigned char* key) {
  std::memcpy(header_, header.data(), kHeaderSize);
  std::memcpy(key_, key, sizeof key_);
}

BundleCipher::~BundleCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  // A cleanse is used because a plain memset on memory about to die may be optimised away.
  OPENSSL_cleanse(key_, sizeof key_);
}

Status BundleCipher::init(bool encrypt) {
  int dir = encrypt ? 1 : 0;
  // The key is set up once per direction; later frames supply only a fresh nonce. direction_
  // changes only after success, so a failed set-up is tried again on the next call.
  if (direction_ == dir) return {};
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_, nullptr, dir) != 1)
    return std::unexpected(cryptoError("AES-256-GCM set-up"));
  direction_ = dir;
  return {};
}

// Binds a frame to its header, position and length: altering any of them makes the tag check fail.
// The nonce is the eight header bytes from offset 40 plus the frame number, so frame 1 ends in 00
// 00 00 01. GCM must not reuse a nonce under one key, so a frame number may be sealed only once
// per cipher.
void BundleCipher::additionalData(std::uint32_t frame, std::uint32_t n, unsigned char* aad,
                                  unsigned char* nonce) const {
  std::memcpy(aad, header_, kHeaderSize);
  putU32(aad + kHeaderSize, frame);
  putU32(aad + kHeaderSize + 4, n);
  std::memcpy(nonce, header_ + 40, 8);
  putU32(nonce + 8, frame);
}

// Here out must have room for n bytes plus the tag, which is placed right behind the ciphertext.
Status BundleCipher::seal(std::uint32_t frame, const char* in, std::uint32_t n, char* out) {
  if (auto s = init(true); !s) return s;
  unsigned char aad[kHeaderSize + 8], nonce[12];
  additionalData(frame, n, aad, nonce);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  // The order is fixed by GCM: nonce, additional data, plaintext, final, and only then the tag.
  // With n 0 the data step is skipped and the output is the tag alone.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) != 1 ||
      (n > 0 && EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) != 1) ||
      EVP_CipherFinal_ex(ctx_, o + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, o + n) != 1)
    return std::unexpected(cryptoError("AES-256-GCM encryption"));
  return {};
}

// Expects the tag directly after the n ciphertext bytes. Plaintext reaches out before the tag is
// verified, so out must not be used when this returns false.
bool BundleCipher::open(std::uint32_t frame, const char* in, std::uint32_t n, char* out) {
  if (!init(false)) return false;
  unsigned char aad[kHeaderSize + 8], nonce[12], tag[kTagSize];
  additionalData(frame, n, aad, nonce);
  std::memcpy(tag, in + n, kTagSize);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
         EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
         (n == 0 ||
          EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_CipherFinal_ex(ctx_, o + n, &len) == 1;
}

Result<std::unique_ptr<BundleCipher>> bundleCipher(std::string_view header, const RecoveryKey& key) {
  if (header.size() != kHeaderSize) return core::fail("encrypted backup header is incomplete");
  // Bytes 8 to 39 are the salt; the eight after them are the nonce prefix.
  auto derived = deriveKey(header.substr(8, 32), key);
  if (!derived) return std::unexpected(derived.error());
  auto cipher = std::make_unique<BundleCipher>(header, derived->data());
  // The cipher has copied the key by now, so the local copy is wiped.
  OPENSSL_cleanse(derived->data(), derived->size());
  return cipher;
}

Status encrypt(const core::Context& ctx, ByteWriter& out, ByteReader& in, const RecoveryKey& key,
               std::uint32_t frameLimit) {
  // 32 bytes of salt and 8 of nonce prefix.
  auto random = core::secureRandom(40);
  if (!random) return std::unexpected(random.error());
  std::string header(kMagic, sizeof kMagic);
  header += *random;
  auto cipher = bundleCipher(header, key);
  if (!cipher) return std::unexpected(cipher.error());
  if (auto s = out.write(header.data(), header.size()); !s) return s;

  // Uninitialised: pages are touched only as far as frames fill them.
  auto plain = std::make_unique_for_overwrite<char[]>(kFrameSize);
  auto frame = std::make_unique_for_overwrite<char[]>(4 + kFrameSize + kTagSize);
  for (std::uint32_t i = 0;; ++i) {
    if (ctx.done()) return std::unexpected(ctx.err());
    // The closing empty frame counts too: a limit of 3 leaves room for two data frames.
    if (i == frameLimit) return core::fail("encrypted backup exceeds the frame limit");
    auto n = catalog::readFull(in, plain.get(), kFrameSize);
    if (!n) return std::unexpected(n.error());
    auto len = static_cast<std::uint32_t>(*n);
    putU32(reinterpret_cast<unsigned char*>(frame.get()), len);
    if (auto s = (*cipher)->seal(i, plain.get(), len, frame.get() + 4); !s) return s;
    if (auto s = out.write(frame.get(), 4 + len + kTagSize); !s) return s;
    // Tested after the write, so the empty frame is sealed and stored first. An empty input
    // therefore still yields a header and one frame.
    if (len == 0) return {};
  }
}

// Plaintext is written frame by frame, so out may already hold data when a later frame fails. Only
// an ok status means the output is complete.
Status decrypt(const core::Context& ctx, ByteWriter& out, ByteReader& in, const RecoveryKey& key,
               std::uint32_t frameLimit) {
  std::string header(kHeaderSize, '\0');
  auto got = catalog::readFull(in, header.data(), header.size());
  if (!got || *got != kHeaderSize) return core::fail("encrypted backup header is incomplete");
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return core::fail("unsupported encrypted backup format");
  auto cipher = bundleCipher(header, key);
  if (!cipher) return std::unexpected(cipher.error());

  auto sealed = std::make_unique_for_overwrite<char[]>(kFrameSize + kTagSize);
  auto plain = std::make_unique_for_overwrite<char[]>(kFrameSize);
  for (std::uint32_t i = 0;; ++i) {
    if (ctx.done()) return std::unexpected(ctx.err());
    if (i == frameLimit) return core::fail("encrypted backup exceeds the frame limit");
    unsigned char lenBytes[4];
    auto r = catalog::readFull(in, reinterpret_cast<char*>(lenBytes), 4);
    // Running out of input between frames is an error, since only an authenticated empty frame
    // counts as the end; a cut-off backup cannot pass as a shorter one.
    if (!r || *r != 4) return core::fail("encrypted backup is truncated; authenticated final frame missing");
    std::uint32_t len = getU32(lenBytes);
    // The length is not yet authenticated and both buffers are sized for kFrameSize, so it must be
    // bounded before the read.
    if (len > kFrameSize) return core::fail("invalid encrypted backup frame size");
    r = catalog::readFull(in, sealed.get(), len + kTagSize);
    if (!r || *r != len + kTagSize) return core::fail("encrypted backup frame is truncated");
    if (!(*cipher)->open(i, sealed.get(), len, plain.get()))
      return core::fail("encrypted backup authentication failed; check the recovery key and object integrity");
    if (len == 0) {
      char extra;
      // After the final frame the input must be at its end. One further byte, or a failed read, is
      // refused.
      auto e = in.read(&extra, 1);
      if (e && *e == 0) return {};
      return core::fail("encrypted backup has trailing or incomplete data");
    }
    if (auto s = out.write(plain.get(), len); !s) return s;
  }
}

}  // namespace vqx::backupplan
