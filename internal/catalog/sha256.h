// SHA-256 digests in the lowercase hexadecimal form catalogs, receipts and
// package inventories record.
#pragma once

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

// The digest of a whole text.
std::string sha256Hex(std::string_view bytes);

// HMAC-SHA-256 of data under key: the 32 raw bytes (request signing).
std::string hmacSha256(std::string_view key, std::string_view data);

}  // namespace vqx::catalog
