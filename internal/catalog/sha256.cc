/*
 * Computes SHA-256 digests and HMACs through OpenSSL, either directly or on a background thread.
 * The threaded form is a ring of chunks guarded by one mutex: the producer fills a chunk and
 * raises handed, the thread hashes it and raises hashed, and one condition variable wakes both
 * sides. When the thread cannot start, the same calls hash in place.
 */
#include "internal/catalog/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::catalog {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char d[32];
  EVP_DigestFinal_ex(ctx_, d, nullptr);
  return core::toHex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

struct Sha256Behind::State {
  // At least one chunk of one byte, since a zero count would make the modulo in at divide by zero.
  State(std::size_t chunkBytes, std::size_t count)
      : chunk(std::max<std::size_t>(1, chunkBytes)), chunks(std::max<std::size_t>(1, count)) {
    storage.reset(new char[chunk * chunks]);  // left uninitialised
    lengths.assign(chunks, 0);
  }

  const std::size_t chunk, chunks;
  std::unique_ptr<char[]> storage;
  std::vector<std::size_t> lengths;
  Sha256 sum;
  std::mutex m;
  std::condition_variable changed;
  // Totals that only grow; their difference is the number of chunks waiting or being hashed.
  std::uint64_t handed = 0, hashed = 0;
  bool stop = false;
  std::jthread thread;  // none: hand hashes at once

  // With 4 chunks, number 6 lives in place 6 % 4 = 2.
  char* at(std::uint64_t k) { return storage.get() + (k % chunks) * chunk; }

  void hashHanded() {
    for (std::uint64_t k = 0;; ++k) {
      {
        std::unique_lock g(m);
        changed.wait(g, [&] { return stop || k < handed; });
        // A stop alone does not end the loop: chunks already handed are hashed first.
        if (k >= handed) return;  // stopped with nothing left
      }
      // The chunk is the hash's until hashed moves past it.
      sum.update(at(k), lengths[k % chunks]);
      std::lock_guard g(m);
      ++hashed;
      changed.notify_all();
    }
  }
};

Sha256Behind::Sha256Behind(std::size_t chunkBytes, std::size_t chunks)
    : s_(new State(chunkBytes, chunks)) {
  (void)core::startThread(s_->thread, [s = s_] { s->hashHanded(); });
}

Sha256Behind::~Sha256Behind() {
  {
    std::lock_guard g(s_->m);
    s_->stop = true;
  }
  s_->changed.notify_all();
  // The thread works on this state, so it must end before the delete.
  if (s_->thread.joinable()) s_->thread.join();
  delete s_;
}

char* Sha256Behind::chunk() {
  State& s = *s_;
  // Without a thread the first chunk is reused, as hand has finished with it on return.
  if (!s.thread.joinable()) return s.storage.get();
  std::unique_lock g(s.m);
  // With 4 chunks, 6 handed and 3 hashed, 3 are in use and one is free.
  s.changed.wait(g, [&] { return s.handed - s.hashed < s.chunks; });
  return s.at(s.handed);
}

std::size_t Sha256Behind::chunkBytes() const { return s_->chunk; }

void Sha256Behind::hand(std::size_t n) {
  State& s = *s_;
  n = std::min(n, s.chunk);
  if (!s.thread.joinable()) {
    s.sum.update(s.storage.get(), n);
    return;
  }
  {
    std::lock_guard g(s.m);
    // Stored under the lock before handed rises, so the thread finds the length in place.
    s.lengths[s.handed % s.chunks] = n;
    ++s.handed;
  }
  s.changed.notify_all();
}

std::string Sha256Behind::hex() {
  State& s = *s_;
  if (s.thread.joinable()) {
    {
      std::unique_lock g(s.m);
      s.changed.wait(g, [&] { return s.hashed == s.handed; });
    }
    // Stops the thread, so the digest below is read by this thread alone.
    {
      std::lock_guard g(s.m);
      s.stop = true;
    }
    s.changed.notify_all();
    s.thread.join();
  }
  return s.sum.hex();
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace vqx::catalog
