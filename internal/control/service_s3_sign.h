// Signature Version 4 for the readiness request of the S3 engines (MinIO,
// RustFS): the account user "vqx" as access key, the service password as
// secret, region us-east-1, service s3, three signed headers. Made for that
// one request; the offsite backups' S3 client signs its own requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/http/client.h"

namespace vqx::control {

// The longest prefix of a body that goes into the payload hash.
inline constexpr std::size_t kServiceS3PayloadLimit = 1 << 20;

// Sets X-Amz-Date, X-Amz-Content-Sha256 and Authorization on the request,
// replacing any values they had. The payload hash covers at most the first
// 1 MiB of a fresh copy of the body (request.source opened anew, else
// request.body); a source that cannot be opened or read counts as what was
// read of it. The host line is the URL's authority exactly as the client
// sends it in Host. Cannot fail: a URL the client would refuse is signed as
// well as it can be and then refused by the client.
void signServiceS3(http::Request& request, std::string_view secretKey,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vqx::control
