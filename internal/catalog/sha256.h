// SHA-256 digests in the lowercase hexadecimal form catalogs, receipts and
// package inventories record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vqx::catalog {

// Incremental SHA-256 of a stream read in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(const char* p, std::size_t n) { update(std::string_view(p, n)); }
  // 64 lowercase hexadecimal characters; call once, after the last update.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The same digest computed on a thread of its own, a few chunks behind
// whoever produces the bytes (a copy that reads and writes the next chunk
// while the last one is hashed). The chunks are its own buffers: chunk()
// waits until one is free and lends it; hand(n) gives its first n bytes to
// the hash, in the order handed. A chunk lent and not handed is lent again
// by the next chunk(). Where no thread can be started, hand hashes at once.
class Sha256Behind {
 public:
  explicit Sha256Behind(std::size_t chunkBytes = 256 << 10, std::size_t chunks = 4);
  ~Sha256Behind();
  Sha256Behind(const Sha256Behind&) = delete;
  Sha256Behind& operator=(const Sha256Behind&) = delete;
  // The first byte of a chunk of chunkBytes().
  char* chunk();
  std::size_t chunkBytes() const;
  void hand(std::size_t n);
  // Waits for every chunk handed; call once, after the last hand.
  std::string hex();

 private:
  struct State;
  State* s_;  // owned
};

// The digest of a whole text.
std::string sha256Hex(std::string_view bytes);

// HMAC-SHA-256 of data under key: the 32 raw bytes (request signing).
std::string hmacSha256(std::string_view key, std::string_view data);

}  // namespace vqx::catalog
