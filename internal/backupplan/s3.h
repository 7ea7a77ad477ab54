// The program's own client for S3-compatible storage: path-style requests
// signed with Signature Version 4 over the real SHA-256 of every body, at most
// three attempts, and only the operations offsite backups need. It never
// overwrites an object, never follows a redirect, refuses keys outside the
// configured prefix, and reads every upload back before reporting success.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/backupplan/destination.h"
#include "internal/backupplan/pipe.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/http/client.h"

namespace vqx::backupplan {

inline constexpr std::int64_t kDefaultPartSize = 16 << 20;
inline constexpr std::int64_t kObjectLimit = 5'497'558'138'880;  // 5 TiB

// One listed object: key, size and last-modified text as the server gave it.
struct RemoteObject {
  std::string key;
  std::int64_t size = 0;
  std::string lastModified;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// Told about every multipart upload a put opens, so that one cut off by the
// death of the process can still be aborted later: opened right after the
// storage gave the upload its id (a failure aborts the upload and fails the
// put), closed once it was completed or aborted. An upload whose abort
// failed is never closed.
struct UploadWatch {
  std::function<Status(const std::string& key, const std::string& uploadId)> opened;
  std::function<void(const std::string& key, const std::string& uploadId)> closed;
};

// Parameters sorted by name, names and values percent-encoded with
// upper-case hexadecimal ("%20" for a space): the text both sent and signed.
std::string queryString(Query query);

struct S3 {
  Destination destination;
  Credentials credentials;
  // newS3 fills it with the system's trust roots, TLS 1.2 or newer, 30 s of
  // waiting for response headers and no overall limit.
  http::Client client;
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  std::int64_t partSize = 0;  // 0: 16 MiB

  // Puts the bundle under key (one PUT up to the part size, else multipart),
  // then reads it back and compares length and SHA-256. Returns the size.
  Result<std::int64_t> upload(const core::Context& ctx, const std::string& key, const std::string& bundle,
                              const std::string& sha256) const;
  // Puts the bundle under key while its writer is still writing it: each
  // part goes as soon as its bytes are in the file, and the object is
  // created (the single PUT sent, the multipart upload completed) only after
  // the writer finished successfully; an unfinished multipart upload is
  // aborted. Nothing is read back, except when the request that creates
  // the object was refused because the object exists (412) or the upload is
  // gone (NoSuchUpload): an earlier attempt of that request may have made it
  // whose answer was lost, so the object is read back and taken when it is
  // this bundle (the writer's digest), and the answer says so.
  struct Put {
    std::int64_t size = 0;
    bool readBack = false;  // already read back as this bundle
  };
  Result<Put> put(const core::Context& ctx, const std::string& key, const std::string& bundle,
                  const GrowingFile& growing, const UploadWatch& watch = {}) const;
  // Aborts a multipart upload; succeeds also when the storage no longer
  // knows it.
  Status abortUpload(const core::Context& ctx, const std::string& key, const std::string& uploadId) const;
  // Reads the object back: the storage must hold exactly size bytes with
  // this SHA-256.
  Status readBack(const core::Context& ctx, const std::string& key, std::int64_t size,
                  const std::string& sha256) const;
  // Writes the object into a new private file; removed on any failure.
  Status download(const core::Context& ctx, const std::string& key, const std::string& target) const;
  // The backup objects under the prefix (and namespace, when not empty).
  Result<std::vector<RemoteObject>> list(const core::Context& ctx, const std::string& ns) const;
  Status remove(const core::Context& ctx, const std::string& key) const;

  // The part size an upload of size bytes uses: never more than 10,000 parts.
  std::int64_t effectivePartSize(std::int64_t size) const;
  // prefix + "/vqx/" ... ".vqxbak", and a valid object key.
  bool withinPrefix(const std::string& key) const;
  // Adds X-Amz-Date, X-Amz-Content-Sha256, the session token and the
  // Authorization header for the given time.
  void sign(http::Request& request, const std::string& payloadHash, std::chrono::system_clock::time_point at) const;

  // A body for request(): reopened for every attempt.
  struct Body {
    http::BodySource source;
    std::string hash;  // lowercase hexadecimal SHA-256 of the body
  };
  // Sends with up to three attempts, each freshly signed with the body from
  // its first byte. Statuses below 500 other than 429 are handed back.
  Result<http::Stream> request(const core::Context& ctx, const std::string& method, const std::string& key,
                               const Query& query, const std::optional<Body>& body,
                               const http::Headers& extra) const;
  // put() of the open bundle file.
  Result<Put> putFile(const core::Context& ctx, const std::string& key, const std::shared_ptr<core::UniqueFd>& fd,
                      const GrowingFile& growing, const UploadWatch& watch = {}) const;
  // Sends the request that makes the object (the single PUT, the
  // completion) and returns its answer's body (under 2 MiB). Refused with
  // 412 or NoSuchUpload, it reads the object back against the writer's
  // digest and size and returns no body when the object is this bundle,
  // made by an attempt whose answer was lost.
  Result<std::optional<std::string>> create(const core::Context& ctx, const std::string& method,
                                            const std::string& key, const Query& query, const Body& body,
                                            const http::Headers& extra, std::int64_t size,
                                            const GrowingFile& growing) const;
  // request() with a body held in memory and a response body under 2 MiB.
  Result<std::string> small(const core::Context& ctx, const std::string& method, const std::string& key,
                            const Query& query, const http::Headers& extra, const std::string& body) const;
};

// Validates the destination and makes the client with the production settings.
Result<S3> newS3(const Destination& destination, const Credentials& credentials);

// A status from 200 to 299 passes; otherwise the rejection, with the code of
// an S3 error document in the body when there is a plain one (also stored
// in code when given).
Status responseOK(http::Stream& response, std::string* code = nullptr);

}  // namespace vqx::backupplan
