/*
 * Moves backup bundles to and from an S3 bucket over signed requests: single or multipart upload,
 * verification, download, listing and deletion. All traffic goes through request, which signs and
 * retries; small adds the status check and a bounded body, and create recovers when the answer to
 * a successful attempt was lost. An upload may run while its bundle is still being written, so
 * putFile waits on the GrowingFile for each range of bytes and asks for the writer's outcome
 * before the request that makes the object. Uploads, downloads and deletions refuse keys outside
 * the configured prefix before they send anything.
 */
#include "internal/backupplan/s3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "internal/backupplan/portable.h"
#include "internal/backupplan/private_files.h"
#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "internal/http/url.h"

namespace vqx::backupplan {

namespace {

using namespace std::chrono_literals;

// Bounds the answers that are kept in memory, such as a listing page.
constexpr std::size_t kSmallLimit = 2 << 20;
constexpr std::size_t kErrorBodyLimit = 4096;
// The payload hash of a request without a body: the signature covers a payload hash in either
// case.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// These four marks are the characters besides letters and digits that Signature Version 4 leaves
// unencoded in a query.
std::string percentEncode(std::string_view s) { return core::percentEncode(s, "-_.~"); }

// UTC in the basic ISO 8601 form, 16 characters: eight for the date, "T", six for the time, "Z".
// sign relies on the date being the first eight.
std::string timestamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Collapses runs of white space to one space, none at either end.
std::string collapse(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // The space is only remembered here and written before the next visible character. Leading
      // and trailing runs therefore vanish: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

void setHeader(http::Headers& h, const std::string& name, const std::string& value) {
  std::string lower = core::toLower(name);
  // Header names ignore case, so any spelling of the name is removed first. A second copy would be
  // sent along and, for an x-amz- name, signed as a joined value.
  std::erase_if(h, [&](const auto& kv) { return core::toLower(kv.first) == lower; });
  h.emplace_back(name, value);
}

// The local name of an element: namespaces are tolerated.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  // "s3:Error" and "Error" both give "Error".
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children and returns the first match. Without one the result is a null node,
// whose text pugixml reads as "", so callers can chain text().get() and test for an empty string.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

// Parses an XML body; character references are decoded, nothing else is
// expanded (pugixml knows no entity definitions).
std::optional<pugi::xml_node> parseRoot(pugi::xml_document& doc, const std::string& body, std::string_view root) {
  auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!r) return std::nullopt;
  auto el = doc.document_element();
  if (!el || localName(el) != root) return std::nullopt;
  // The node points into doc, which the caller must keep alive while using it. load_buffer copied
  // the body, so that may go.
  return el;
}

// Quotes need no escape, as the result is placed between tags and not in an attribute; ETags
// usually arrive wrapped in them.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads a section of an open file from its first byte.
class SectionReader final : public http::BodyReader {
 public:
  // The reader keeps its own position and reads with pread, so readers sharing the descriptor do
  // not disturb each other's offset. Shared ownership keeps the file open as long as a reader
  // exists.
  SectionReader(std::shared_ptr<core::UniqueFd> fd, std::int64_t offset, std::int64_t length)
      : fd_(std::move(fd)), pos_(offset), end_(offset + length) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // 0 is the end of the body.
    if (pos_ >= end_) return 0;
    // Never reads past the section, because the bytes that follow belong to the next part.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), end_ - pos_));
    for (;;) {
      ssize_t r = ::pread(fd_->get(), buf, want, pos_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(core::sysError("read bundle", errno));
      pos_ += r;
      return static_cast<std::size_t>(r);
    }
  }

 private:
  std::shared_ptr<core::UniqueFd> fd_;
  std::int64_t pos_, end_;
};

// Returns a factory instead of a reader: request sends the same body again on a retry, and each
// call of the factory starts a new reader at the section's first byte.
http::BodySource section(std::shared_ptr<core::UniqueFd> fd, std::int64_t offset, std::int64_t length) {
  return {[fd, offset, length]() -> Result<std::unique_ptr<http::BodyReader>> {
            return std::unique_ptr<http::BodyReader>(std::make_unique<SectionReader>(fd, offset, length));
          },
          static_cast<std::uint64_t>(length)};
}

// SHA-256 of a file section, stopping when the context ends.
Result<std::string> sectionHash(const core::Context& ctx, int fd, std::int64_t offset, std::int64_t length) {
  catalog::Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::int64_t pos = offset, end = offset + length;
  while (pos < end) {
    // Checked once per MiB or less, so a cancellation does not wait for a whole part to be hashed.
    if (ctx.done()) return std::unexpected(ctx.err());
    ssize_t r = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), end - pos)), pos);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(core::sysError("read bundle", errno));
    // The range was reported as present, so an early end means the file shrank. Without this
    // return the loop would never advance.
    if (r == 0) return core::fail("bundle changed while uploading");
    sha.update(buf.data(), static_cast<std::size_t>(r));
    pos += r;
  }
  return sha.hex();
}

// The code comes from the server and ends up in a message, so only 1 to 64 ASCII letters and
// digits are accepted.
bool plainCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// Signature Version 4 wants the parameters sorted and an "=" even after an empty value:
// {"uploads", ""} gives "uploads=". request puts this string into the URL and sign takes it from
// there, so what is signed is what is sent. The query is passed by value because it is sorted in
// place.
std::string queryString(Query query) {
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += percentEncode(k) + "=" + percentEncode(v);
  }
  return out;
}

// On success the body is left unread for the caller. On any other status at most 4 KiB are read
// for the S3 error code and the response is closed, so nothing more can be read from it. errorCode
// is written only when the code passes plainCode.
Status responseOK(http::Stream& response, std::string* errorCode) {
  int status = response.status();
  if (status >= 200 && status <= 299) return {};
  std::string message = "S3 rejected the request (HTTP " + std::to_string(status) +
                        "); check bucket access and retention policy";
  std::string body(kErrorBodyLimit, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop runs to the end, an error or a
  // full buffer. A read error is not reported: the HTTP status alone is enough for the message.
  while (got < body.size()) {
    auto n = response.read(body.data() + got, body.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  body.resize(got);
  response.close();
  pugi::xml_document doc;
  if (auto root = parseRoot(doc, body, "Error")) {
    std::string code = child(*root, "Code").text().get();
    if (errorCode && plainCode(code)) *errorCode = code;
    if (plainCode(code)) {
      message += " (S3 error " + code;
      // S3 refuses a signature whose time is too far from its own clock, which the user can only
      // mend on this computer.
      if (code == "RequestTimeTooSkewed") message += ": this computer's clock differs from the storage's";
      message += ")";
    }
  }
  return core::fail(message);
}

Result<S3> newS3(const Destination& destination, const Credentials& credentials) {
  if (auto s = destination.validate(); !s) return std::unexpected(s.error());
  http::Options o;
  o.headerTimeout = 30s;
  // The signature covers the host and the path, so a request passed on to another address would no
  // longer match it.
  o.maxRedirects = 0;
  return S3{destination, credentials, http::Client(o)};
}

// Rounds size / 10000 up, so an object of that size never needs more than the 10,000 parts S3
// allows. For 1,000,000,000,000 bytes the part is at least 100,000,000 bytes; for smaller objects
// the configured or default size wins.
std::int64_t S3::effectivePartSize(std::int64_t size) const {
  std::int64_t p = partSize > 0 ? partSize : kDefaultPartSize;
  return std::max(p, (size + 9999) / 10000);
}

// The slash in "/vqx/" ends the configured prefix: with "team/prod-1" a key under "team/prod-10/"
// does not match.
bool S3::withinPrefix(const std::string& key) const {
  return core::hasPrefix(key, destination.prefix + "/vqx/") && validPrefix(key) && core::hasSuffix(key, ".vqxbak");
}

// Adds the headers of AWS Signature Version 4. The method and URL must be final by now, because
// changing them afterwards, or any x-amz- header, invalidates the signature.
void S3::sign(http::Request& req, const std::string& payloadHash, std::chrono::system_clock::time_point at) const {
  // One stamp serves the header, the scope and the string to sign. Reading the clock twice could
  // straddle midnight and give two dates.
  std::string stamp = timestamp(at), date = stamp.substr(0, 8);
  setHeader(req.headers, "X-Amz-Date", stamp);
  setHeader(req.headers, "X-Amz-Content-Sha256", payloadHash);
  if (!credentials.sessionToken.empty()) setHeader(req.headers, "X-Amz-Security-Token", credentials.sessionToken);
  auto url = http::parseUrl(req.url);
  // The map yields the names in the sorted order the canonical request requires and gathers
  // repeated ones. Besides the host only x-amz- headers are signed; Content-Type and If-None-Match
  // are sent unsigned.
  std::map<std::string, std::vector<std::string>> signedHeaders;
  // The host is not among req.headers, so it is taken from the URL. It has to equal the Host
  // header that goes out.
  signedHeaders["host"].push_back(url ? url->authority() : "");
  for (const auto& [n, v] : req.headers) {
    std::string lower = core::toLower(n);
    if (core::hasPrefix(lower, "x-amz-")) signedHeaders[lower].push_back(v);
  }
  std::string canonicalHeaders, names;
  for (const auto& [n, values] : signedHeaders) {
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    canonicalHeaders += n + ":" + collapse(joined) + "\n";
    // Builds a list such as "host;x-amz-content-sha256;x-amz-date", which appears both in the
    // canonical request and in the Authorization header and must be identical in them.
    names += (names.empty() ? "" : ";") + n;
  }
  std::string path = url ? (url->path.empty() ? "/" : url->path) : "/";
  std::string query = url ? url->query : "";
  std::string canonical =
      req.method + "\n" + path + "\n" + query + "\n" + canonicalHeaders + "\n" + names + "\n" + payloadHash;
  std::string scope = date + "/" + destination.region + "/s3/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + catalog::sha256Hex(canonical);
  // The signing key is derived step by step from the date, region, service and terminator, in the
  // order of the scope. Each result is used as raw bytes for the next step; only the final
  // signature is turned into hexadecimal.
  std::string key = catalog::hmacSha256("AWS4" + credentials.secretAccessKey, date);
  key = catalog::hmacSha256(key, destination.region);
  key = catalog::hmacSha256(key, "s3");
  key = catalog::hmacSha256(key, "aws4_request");
  std::string signature = core::toHex(catalog::hmacSha256(key, toSign));
  setHeader(req.headers, "Authorization",
            "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope + ", SignedHeaders=" + names +
                ", Signature=" + signature);
}

// Makes up to three attempts. Connection failures, 429 and 5xx are retried; any other status, 403
// or 404 for example, is returned as a response, so callers still have to run responseOK. An empty
// key addresses the bucket itself, as list does.
Result<http::Stream> S3::request(const core::Context& ctx, const std::string& method, const std::string& key,
                                 const Query& query, const std::optional<Body>& body,
                                 const http::Headers& extra) const {
  if (!key.empty() && !validPrefix(key)) return core::fail("invalid backup object key");
  std::string endpoint = destination.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Whatever scheme the endpoint names is replaced by https; the rest, from the colon on, is kept.
  if (auto colon = endpoint.find("://"); colon != std::string::npos) endpoint = "https" + endpoint.substr(colon);
  std::string url = endpoint + "/" + destination.bucket + (key.empty() ? "" : "/" + key);
  std::string qs = queryString(query);
  if (!qs.empty()) url += "?" + qs;
  for (int attempt = 1;; ++attempt) {
    if (ctx.done()) return std::unexpected(ctx.err());
    // Built anew for each attempt: sign takes the current time, so a retry does not carry an old
    // stamp, and the body source starts again from its first byte.
    http::Request req;
    req.method = method;
    req.url = url;
    req.headers = extra;
    std::string hash(kEmptyHash);
    if (body) {
      req.source = body->source;
      hash = body->hash;
    }
    sign(req, hash, clock());
    auto res = client.open(ctx, req);
    if (!res) {
      // A cancelled context also makes open fail; reporting its error keeps a cancellation from
      // looking like a network fault.
      if (ctx.done()) return std::unexpected(ctx.err());
      // A message that begins with "invalid" concerns the request itself, and sending the same one
      // again would not help.
      if (res.error().message.find("invalid") == 0) return core::fail("invalid S3 request");
      if (attempt == 3) return core::fail("S3 connection failed; check the endpoint, TLS certificate and network");
    } else {
      int status = res->status();
      if (status < 500 && status != 429) return res;
      std::string discard(kErrorBodyLimit, '\0');
      (void)res->read(discard.data(), discard.size());
      res->close();
      if (attempt == 3) return core::fail("S3 temporarily unavailable (HTTP " + std::to_string(status) + ")");
    }
    // Waits 1 s after the first attempt and 2 s after the second. A true result means the context
    // ended during the wait.
    if (ctx.waitFor(attempt == 1 ? 1s : 2s)) return std::unexpected(ctx.err());
  }
}

namespace {

// A response body under 2 MiB.
Result<std::string> smallBody(const core::Context& ctx, http::Stream& res) {
  std::string out;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = res.read(buf.data(), buf.size());
    if (!n) {
      if (ctx.done()) return std::unexpected(ctx.err());
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
    // Tested after every read, so memory stays below the limit plus one 64 KiB buffer. A body of
    // exactly 2 MiB is refused as well.
    if (out.size() >= kSmallLimit) {
      res.close();
      return core::fail("S3 response too large");
    }
  }
  return out;
}

// PUT and POST get a body even when it is empty, so the result for them always holds a value;
// putFile relies on that when it dereferences it. The text is copied into shared ownership, so
// that it lives as long as the source that reads it.
std::optional<S3::Body> smallRequestBody(const std::string& method, const std::string& body) {
  if (body.empty() && method != "PUT" && method != "POST") return std::nullopt;
  return S3::Body{http::textBody(std::make_shared<const std::string>(body)), catalog::sha256Hex(body)};
}

}  // namespace

// Sends a request, turns a refusal into an error and returns the whole body, for exchanges small
// enough to keep in memory.
Result<std::string> S3::small(const core::Context& ctx, const std::string& method, const std::string& key,
                              const Query& query, const http::Headers& extra, const std::string& body) const {
  auto res = request(ctx, method, key, query, smallRequestBody(method, body), extra);
  if (!res) return std::unexpected(res.error());
  if (auto s = responseOK(*res); !s) return std::unexpected(s.error());
  return smallBody(ctx, *res);
}

// Sends the request that makes an object appear. The result is the answer's text, or an empty
// optional when an earlier attempt had already made the object and reading it back proved it to be
// this bundle. In all other cases it is an error.
Result<std::optional<std::string>> S3::create(const core::Context& ctx, const std::string& method,
                                              const std::string& key, const Query& query, const Body& body,
                                              const http::Headers& extra, std::int64_t size,
                                              const GrowingFile& growing) const {
  auto res = request(ctx, method, key, query, body, extra);
  if (!res) return std::unexpected(res.error());
  std::string code;
  int status = res->status();
  auto ok = responseOK(*res, &code);
  if (ok) {
    auto answer = smallBody(ctx, *res);
    if (!answer) return std::unexpected(answer.error());
    return std::optional<std::string>(std::move(*answer));
  }
  // A lost answer to an attempt that made the object: the retry finds it
  // there. Only this very bundle is taken.
  bool made = status == 412 || (status == 404 && code == "NoSuchUpload");
  // 412 answers If-None-Match when the key exists, and NoSuchUpload follows when the upload was
  // completed before. Without a hash from the writer there is nothing to compare with, so the
  // refusal stands. If the comparison fails, the error returned is the storage's refusal and not
  // that of readBack.
  std::string sha256 = growing.sha256();
  if (!made || sha256.empty() || !readBack(ctx, key, size, sha256)) return std::unexpected(ok.error());
  return std::optional<std::string>();
}

// Uploads a finished bundle and returns its size once the stored object has been read back and
// compared. The known size and hash are wrapped in a GrowingFile, so the same path serves finished
// and growing files.
Result<std::int64_t> S3::upload(const core::Context& ctx, const std::string& key, const std::string& bundle,
                                const std::string& sha256) const {
  if (!withinPrefix(key)) return core::fail("backup object is outside this configured prefix");
  // The rules are checked on the open descriptor, so the file examined is the one sent even if the
  // name changes. O_NONBLOCK keeps a FIFO at the name from stalling the open.
  auto opened = core::openFile(bundle, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error());
  auto fd = std::make_shared<core::UniqueFd>(std::move(*opened));
  auto st = core::fstatFd(fd->get(), bundle);
  if (!st) return std::unexpected(st.error());
  if (auto s = core::checkPrivateFile(*st, kPrivateFileRule); !s) return std::unexpected(s.error());
  auto put = putFile(ctx, key, fd, GrowingFile(st->st_size, sha256));
  if (!put) return std::unexpected(put.error());
  if (!put->readBack)
    if (auto s = readBack(ctx, key, put->size, sha256); !s) return std::unexpected(s.error());
  return put->size;
}

// Uploads a bundle that may still be growing. Unlike upload it does not verify the result:
// Put.readBack tells the caller whether that already happened.
Result<S3::Put> S3::put(const core::Context& ctx, const std::string& key, const std::string& bundle,
                             const GrowingFile& growing, const UploadWatch& watch) const {
  if (!withinPrefix(key)) return core::fail("backup object is outside this configured prefix");
  // The writer has made the file before it reports anything.
  if (auto made = growing.wait(ctx, 0); !made) return std::unexpected(made.error());
  auto opened = core::openFile(bundle, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error());
  auto fd = std::make_shared<core::UniqueFd>(std::move(*opened));
  auto st = core::fstatFd(fd->get(), bundle);
  if (!st) return std::unexpected(st.error());
  if (auto s = core::checkPrivateFile(*st, kPrivateFileRule); !s) return std::unexpected(s.error());
  return putFile(ctx, key, fd, growing, watch);
}

// Sends the file as one PUT if it fits into a single part, otherwise as a multipart upload that is
// aborted on every failure after its start. Sizes come from growing and not from the file system,
// because the file may still be incomplete.
Result<S3::Put> S3::putFile(const core::Context& ctx, const std::string& key,
                            const std::shared_ptr<core::UniqueFd>& fd, const GrowingFile& growing,
                            const UploadWatch& watch) const {
  if (!withinPrefix(key)) return core::fail("backup object is outside this configured prefix");
  const Error tooLarge{"encrypted object exceeds the S3 size limit", 0};
  auto made = growing.wait(ctx, 0);
  if (!made) return std::unexpected(made.error());
  // Once the final size is known, an empty or oversized bundle is refused before any request is
  // sent.
  if (made->last && (made->size < 1 || made->size > kObjectLimit)) return std::unexpected(tooLarge);
  // The writer's bound is an estimate: room for an eighth more, so the parts
  // it gives stay within 10,000 however the estimate errs.
  std::int64_t part = effectivePartSize(made->last ? made->size : made->bound + made->bound / 8);
  const http::Headers binary = {{"Content-Type", "application/octet-stream"}};

  // Asking for one byte more than a part settles the choice: either the writer has finished with
  // at most part bytes, or there is more than a single PUT should carry.
  auto head = growing.wait(ctx, part + 1);
  if (!head) return std::unexpected(head.error());
  if (head->last && head->size <= part) {
    std::int64_t size = head->size;
    if (size < 1) return std::unexpected(tooLarge);
    auto hash = sectionHash(ctx, fd->get(), 0, size);
    if (!hash) return std::unexpected(hash.error());
    // The single PUT makes the object: only of a bundle its writer vouched for.
    if (auto s = growing.outcome(ctx); !s) return std::unexpected(s.error());
    http::Headers h = binary;
    // Makes the storage refuse the request when the key exists, so an upload never replaces an
    // object.
    h.emplace_back("If-None-Match", "*");
    auto created = create(ctx, "PUT", key, {}, Body{section(fd, 0, size), *hash}, h, size, growing);
    if (!created) return std::unexpected(created.error());
    // An answer with an empty body still holds a value, "". Only the missing optional means that
    // create read the object back.
    return Put{size, !*created};
  }

  auto initiated = small(ctx, "POST", key, {{"uploads", ""}}, binary, "");
  if (!initiated) return std::unexpected(initiated.error());
  pugi::xml_document doc;
  auto root = parseRoot(doc, *initiated, "InitiateMultipartUploadResult");
  std::string uploadId = root ? child(*root, "UploadId").text().get() : "";
  // Without a usable id there is nothing to send parts to and nothing to abort.
  if (uploadId.empty() || uploadId.size() > 2048) return core::fail("invalid S3 multipart upload response");

  bool completed = false;
  auto abort = [&] {
    // Its own limit: sent after a cancellation of the caller too.
    auto limited = core::Context::withTimeout(core::Context::background(), 30s);
    // closed is called only when the abort succeeded. After a failed one the watcher has seen
    // opened without closed, which matches an upload that may still exist.
    if (abortUpload(limited.context, key, uploadId) && watch.closed) watch.closed(key, uploadId);
  };
  Put object;
  // A lambda, so that every early return below passes the one place that aborts an unfinished
  // upload.
  auto run = [&]() -> Status {
    // Reported before the first part is sent. If the callback fails, the upload ends here and is
    // aborted.
    if (watch.opened)
      if (auto s = watch.opened(key, uploadId); !s) return s;
    std::string complete = "<CompleteMultipartUpload>";
    // With a part size of 8 and a file of 20 bytes, the offsets 0, 8 and 16 send 8, 8 and 4 bytes;
    // at offset 24 the loop ends.
    for (std::int64_t n = 1, offset = 0;; ++n, offset += part) {
      // A part goes once all its bytes are in the file, the last one once
      // the writer wrote its last byte.
      auto seen = growing.wait(ctx, offset + part);
      if (!seen) return std::unexpected(seen.error());
      // Checked on every turn, because a growing file can pass the limit after the first parts are
      // sent.
      if (seen->size > kObjectLimit) return std::unexpected(tooLarge);
      if (seen->last && offset >= seen->size) {
        object.size = seen->size;
        break;
      }
      // Stands after the end test, so an object of exactly 10,000 parts still completes.
      if (n > 10000) return std::unexpected(tooLarge);
      std::int64_t length = std::min(part, seen->size - offset);
      auto hash = sectionHash(ctx, fd->get(), offset, length);
      if (!hash) return std::unexpected(hash.error());
      auto res = request(ctx, "PUT", key, {{"partNumber", std::to_string(n)}, {"uploadId", uploadId}},
                         Body{section(fd, offset, length), *hash}, {});
      if (!res) return std::unexpected(res.error());
      if (auto s = responseOK(*res); !s) return s;
      auto etag = res->header("ETag");
      res->close();
      // The completing request has to name the ETag of each part, so a part without one cannot be
      // used.
      if (!etag || etag->empty() || etag->size() > 256) return core::fail("S3 did not confirm the uploaded part");
      // The loop appends the parts in ascending number, the order S3 demands.
      complete += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + xmlText(*etag) + "</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    // Completing makes the object: only of a bundle its writer vouched for.
    if (auto s = growing.outcome(ctx); !s) return s;
    auto done = create(ctx, "POST", key, {{"uploadId", uploadId}}, *smallRequestBody("POST", complete),
                       {{"If-None-Match", "*"}}, object.size, growing);
    if (!done) return std::unexpected(done.error());
    // No answer: the object an earlier attempt completed, read back above.
    object.readBack = !*done;
    pugi::xml_document result;
    // S3 can answer a completion with status 200 and still put an error document in the body, so
    // the root element decides. After a read-back there is no answer to examine.
    if (*done && !parseRoot(result, **done, "CompleteMultipartUploadResult"))
      return core::fail("S3 did not complete the multipart upload");
    // From here on the upload id is used up, and the abort below must not run.
    completed = true;
    if (watch.closed) watch.closed(key, uploadId);
    return {};
  };
  Status s = run();
  if (!completed) abort();
  if (!s) return std::unexpected(s.error());
  return object;
}

// Deletes the parts stored so far. An upload the storage no longer knows counts as success, since
// nothing is left to remove; that also covers a retry after a lost answer.
Status S3::abortUpload(const core::Context& ctx, const std::string& key, const std::string& uploadId) const {
  auto res = request(ctx, "DELETE", key, {{"uploadId", uploadId}}, std::nullopt, {});
  if (!res) return std::unexpected(res.error());
  std::string code;
  int status = res->status();
  auto ok = responseOK(*res, &code);
  res->close();
  if (ok || (status == 404 && code == "NoSuchUpload")) return {};
  return ok;
}

// Downloads the object and compares length and SHA-256 without storing it.
Status S3::readBack(const core::Context& ctx, const std::string& key, std::int64_t size,
                    const std::string& sha256) const {
  auto res = request(ctx, "GET", key, {}, std::nullopt, {});
  if (!res) return std::unexpected(res.error());
  if (auto s = responseOK(*res); !s) return s;
  catalog::Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::int64_t got = 0;
  while (got <= size) {
    // Asks for one byte more than expected in total, so a longer object is noticed without reading
    // all of it: with size 10 at most 11 bytes arrive, and 11 differs from 10.
    auto n = res->read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size + 1 - got)));
    if (!n) {
      if (ctx.done()) return std::unexpected(ctx.err());
      return core::fail("S3 upload verification download failed");
    }
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    got += static_cast<std::int64_t>(*n);
  }
  res->close();
  if (got != size || sha.hex() != sha256) return core::fail("S3 object verification failed; no old backups were removed");
  return {};
}

// Fetches an object into a new private file. On success the file is complete and flushed; on
// failure it is removed.
Status S3::download(const core::Context& ctx, const std::string& key, const std::string& target) const {
  if (!withinPrefix(key)) return core::fail("backup object is outside this configured prefix");
  // Fails when the target exists and returns before the cleanup below, so a file that was there
  // before is never deleted.
  auto fd = createPrivate(target);
  if (!fd) return std::unexpected(fd.error());
  auto s = [&]() -> Status {
    auto res = request(ctx, "GET", key, {}, std::nullopt, {});
    if (!res) return std::unexpected(res.error());
    if (auto ok = responseOK(*res); !ok) return ok;
    // The announced length is required, because the free space is checked against it before any of
    // the body is read.
    auto length = res->contentLength();
    if (!length || *length < 1 || *length > static_cast<std::uint64_t>(kObjectLimit))
      return core::fail("S3 backup has no valid object length");
    auto len = static_cast<std::int64_t>(*length);
    if (auto sp = space(core::dirName(target), len); !sp) return sp;
    std::vector<char> buf(1 << 20);
    std::int64_t got = 0;
    while (got <= len) {
      // As in readBack, one extra byte exposes a body longer than announced, here before much of
      // it reaches the disk.
      auto n = res->read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), len + 1 - got)));
      if (!n) {
        if (ctx.done()) return std::unexpected(ctx.err());
        return core::fail("backup download failed");
      }
      if (*n == 0) break;
      if (!core::writeAll(fd->get(), std::string_view(buf.data(), *n))) return core::fail("backup download failed");
      got += static_cast<std::int64_t>(*n);
    }
    if (got != len) return core::fail("backup download size changed");
    return core::fsyncFd(fd->get(), target);
  }();
  // The file was created by this call, so it can be removed whichever step failed.
  if (!s) {
    fd->reset();
    ::unlink(target.c_str());
  }
  return s;
}

// Collects the bundles under the prefix, or under one namespace of it, page by page. Any malformed
// page fails the whole listing, so a caller never mistakes a partial list for the full one.
Result<std::vector<RemoteObject>> S3::list(const core::Context& ctx, const std::string& ns) const {
  std::string base = destination.prefix + "/vqx/";
  if (!ns.empty()) {
    // 32 lowercase hexadecimal digits contain no slash, so the namespace stays a single path
    // element below the prefix.
    if (!core::isLowerHex(ns, 32)) return core::fail("invalid backup namespace");
    base += ns + "/";
  }
  std::vector<RemoteObject> kept;
  std::set<std::string> seen;
  std::string token;
  for (;;) {
    Query q = {{"list-type", "2"}, {"prefix", base}, {"max-keys", "1000"}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    auto body = small(ctx, "GET", "", q, {}, "");
    if (!body) return std::unexpected(body.error());
    pugi::xml_document doc;
    auto root = parseRoot(doc, *body, "ListBucketResult");
    if (!root) return core::fail("invalid S3 object listing");
    for (auto c : root->children()) {
      if (c.type() != pugi::node_element || localName(c) != "Contents") continue;
      RemoteObject o{child(c, "Key").text().get(), 0, child(c, "LastModified").text().get()};
      // Comes before the filter below, so a missing or negative size fails the listing even in an
      // entry that would have been skipped.
      auto size = core::parseInt(child(c, "Size").text().get());
      if (!size || *size < 0) return core::fail("invalid S3 object listing");
      o.size = *size;
      // The storage was asked for this prefix already, but its answer is tested again. Other
      // objects there, such as one without the .vqxbak ending, are passed over and do not count
      // towards the 2000.
      if (!core::hasPrefix(o.key, base) || !withinPrefix(o.key)) continue;
      kept.push_back(std::move(o));
      if (kept.size() > 2000) return core::fail("more than 2000 backup objects; use a narrower configured prefix");
    }
    if (std::string(child(*root, "IsTruncated").text().get()) != "true") return kept;
    token = child(*root, "NextContinuationToken").text().get();
    // A truncated page needs a token to continue, and a token seen before would repeat pages
    // without end.
    if (token.empty() || !seen.insert(token).second) return core::fail("invalid S3 listing continuation");
  }
}

// S3 also reports success for a key that does not exist, so removing an object twice is no error.
Status S3::remove(const core::Context& ctx, const std::string& key) const {
  if (!withinPrefix(key)) return core::fail("refusing to delete outside the configured backup prefix");
  auto r = small(ctx, "DELETE", key, {}, {}, "");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vqx::backupplan
