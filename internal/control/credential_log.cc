/*
 * Filters a byte stream on its way to another writer and puts a fixed marker in place of the
 * secret. New bytes join those held from earlier calls; the part that can no longer belong to a
 * secret is passed on, and the tail waits. A final flush releases that tail, so it has to follow
 * the last write. One mutex covers both calls, because they share the held bytes.
 */
#include "internal/control/credential_log.h"

namespace vqx::control {

CredentialLog::CredentialLog(ByteWriter& out, std::string secret) : out_(out), secret_(std::move(secret)) {}

Status CredentialLog::emit(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (auto n = out_.write(bytes); !n) return std::unexpected(n.error());
  return {};
}

Result<std::size_t> CredentialLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  pending_.append(bytes);
  // What was handed on leaves pending_ on every way out, also after an error.
  std::size_t from = 0;
  auto scan = [&]() -> Status {
    // Ends because every match moves from on by the secret's length, which must not be zero.
    while (pending_.size() - from >= secret_.size()) {
      std::string_view rest = std::string_view(pending_).substr(from);
      auto at = rest.find(secret_);
      if (at == std::string_view::npos) {
        // Only the last secret.size() - 1 bytes can still begin the secret.
        auto safe = rest.size() - (secret_.size() - 1);
        from += safe;
        return emit(rest.substr(0, safe));
      }
      // Advanced before the writes, so a failing destination does not get the same bytes again on
      // the next call.
      from += at + secret_.size();
      if (auto st = emit(rest.substr(0, at)); !st) return st;
      if (auto st = emit(kRedacted); !st) return st;
    }
    return {};
  };
  auto st = scan();
  // Erased only after the scan, whose views point into pending_.
  pending_.erase(0, from);
  if (!st) return std::unexpected(st.error());
  return bytes.size();
}

Status CredentialLog::flush() {
  std::lock_guard lock(mu_);
  // Taken out before anything is written, so a flush that fails drops these bytes and a second
  // flush finds none.
  std::string held = std::move(pending_);
  pending_.clear();
  std::string_view rest = held;
  for (auto at = rest.find(secret_); at != std::string_view::npos; at = rest.find(secret_)) {
    if (auto st = emit(rest.substr(0, at)); !st) return st;
    if (auto st = emit(kRedacted); !st) return st;
    rest.remove_prefix(at + secret_.size());
  }
  return emit(rest);
}

}  // namespace vqx::control
