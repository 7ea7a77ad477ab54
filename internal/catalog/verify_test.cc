/*
 * Checks catalog verification from the signed envelope down to single JSON tokens and timestamps.
 * Most document tests start from one small valid manifest, change one thing, sign the result again
 * and compare the exact message, so a refusal can come only from that change. Other tests damage
 * the envelope, key or signature itself, or call the strict JSON reader, the receipt reader and
 * the time parser directly. Where a document has two faults, the expected message also fixes which
 * check runs first. The tests share one generated key pair and a fixed current time, so results do
 * not depend on the day they run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/manifest.h"
#include "internal/core/text.h"
#include "tests/support/signing.h"

namespace vqx::catalog {
namespace {

using core::Json;

// Has the length and alphabet of a SHA-256 in hex; no real content is hashed, so the same value
// serves for archive and file.
const std::string kVerifySha(64, 'a');

// Adds the whole seconds and the nanoseconds that the parser returns separately. The text must be
// one that parseUTCTime accepts, because t is read right after the check.
Clock::time_point preciseAt(const char* text) {
  auto t = parseUTCTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return Clock::time_point(std::chrono::seconds(t->seconds)) + std::chrono::nanoseconds(t->nanos);
}

// Builds a package that passes every check. Fields that must agree are derived from the same
// arguments, so a test can vary kind, version or architecture without breaking the rest.
Json package(const std::string& kind = "node", const std::string& version = "20.1.0",
             const std::string& arch = "amd64") {
  Json p = Json::object();
  p["id"] = fmt::format("{}-{}-{}", kind, version, arch);
  p["kind"] = kind;
  p["version"] = version;
  // The part before the first dot: "20.1.0" gives "20".
  p["compatibilityLine"] = version.substr(0, version.find('.'));
  p["architecture"] = arch;
  p["libc"] = "glibc";
  p["minimumLibc"] = "2.31";
  p["minimumKernel"] = "4.18";
  // The path repeats kind, version, architecture and digest, so a test that edits one of those
  // members afterwards leaves the path behind.
  p["archive"] = {{"path", fmt::format("releases/linux/{}/{}/{}/{}/vqx-{}-{}-linux-{}.tar.gz", kind, version, arch,
                                       kVerifySha, kind, version, arch)},
                  {"sha256", kVerifySha},
                  {"size", 1000}};
  p["executables"] = {{kind, "bin/" + kind}};
  // The only file is the one the executables member names. Json::array is spelled out so that the
  // single element stays inside an array.
  p["files"] = Json::array({{{"path", "bin/" + kind}, {"sha256", kVerifySha}, {"size", 10}, {"mode", 0755}}});
  return p;
}

// Valid for 151 days, with the fixture's current time of 1 March inside the interval.
Json manifest() {
  Json m = Json::object();
  m["schemaVersion"] = 1;
  m["platform"] = "linux";
  m["generatedAt"] = "2026-01-01T00:00:00Z";
  m["expiresAt"] = "2026-06-01T00:00:00Z";
  m["packages"] = Json::array({package()});
  return m;
}

class SignedDocuments : public ::testing::Test {
 protected:
  // Static, so the tests of this fixture share one key pair instead of generating one each.
  static inline testing::Signer signer = testing::Signer::generate();
  Clock::time_point now = preciseAt("2026-03-01T00:00:00Z");

  // Signs whatever payload it is given, so a refusal seen through check comes from the payload and
  // not from a wrong signature.
  Result<Manifest> check(const std::string& payload, bool fresh = true) {
    return verify(signer.envelope(payload), signer.publicKey(), now, fresh);
  }
  Result<Manifest> check(const Json& m, bool fresh = true) { return check(m.dump(), fresh); }
  // Folds success and failure into one string, which lets a table state either outcome in the same
  // column.
  static std::string message(const Result<Manifest>& r) { return r ? "accepted" : r.error().message; }
};

TEST_F(SignedDocuments, AcceptedDocumentSharesOneCopyOfItself) {
  Json m = manifest();
  m["packages"].push_back(package("node", "22.3.0"));
  // A member the manifest does not define must be ignored, not refused.
  m["unknownKey"] = {{"ignored", true}};
  std::string document = signer.envelope(m.dump());
  auto r = verify(document, signer.publicKey(), now, true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->schemaVersion, 1);
  EXPECT_EQ(r->platform, "linux");
  EXPECT_EQ(r->generatedAt, "2026-01-01T00:00:00Z");
  ASSERT_EQ(r->packages.size(), 2u);
  const Package& p = r->packages[0];
  EXPECT_EQ(p.id, "node-20.1.0-amd64");
  EXPECT_EQ(p.compatibilityLine, "20");
  EXPECT_EQ(p.archive.size, 1000);
  EXPECT_EQ(p.executables.at("node"), "bin/node");
  ASSERT_EQ(p.files.size(), 1u);
  // The JSON carries the mode as decimal 493, the same number as octal 0755.
  EXPECT_EQ(p.files[0].mode, 0755u);
  ASSERT_TRUE(p.envelope);
  EXPECT_EQ(*p.envelope, document);
  // Compares addresses, not text: both packages must point to the same stored envelope, or a large
  // catalog would hold one copy per package.
  EXPECT_EQ(p.envelope.get(), r->packages[1].envelope.get());
  // The JSON form reads back to the same package.
  EXPECT_EQ(toJson(p), m["packages"][0]);
}

// Each row changes one valid manifest. Rows that break two rules show which check comes first.
TEST_F(SignedDocuments, RefusalsInTheOrderOfTheChecks) {
  using Mutate = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;
  };
  const std::string format = "the Linux catalog has an unsupported format or date interval";
  const std::string stale = "the Linux catalog is expired or dated in the future; check for updates again";
  const std::string duplicate = "catalog contains duplicate package identities";
  // The rows sit on both sides of each limit. From 1 January 2026, 370 days end on 6 January 2027,
  // so that midnight passes and one nanosecond more fails. With the clock at 1 March 00:00, a
  // catalog dated 4 minutes ahead passes and one 6 minutes ahead does not. A catalog expiring
  // exactly now already counts as expired.
  const Case cases[] = {
      {"schema 2", [](Json& m) { m["schemaVersion"] = 2; }, format},
      {"platform", [](Json& m) { m["platform"] = "darwin"; }, format},
      {"no packages", [](Json& m) { m["packages"] = Json::array(); }, format},
      {"513 packages",
       [](Json& m) {
         // Adds 512 packages to the one already there. Their versions differ, so only the count
         // can be at fault.
         for (int i = 1; i < 513; i++) m["packages"].push_back(package("node", fmt::format("21.{}.0", i)));
       },
       format},
      {"512 packages",
       [](Json& m) {
         // 511 more make 512, the largest count accepted.
         for (int i = 1; i < 512; i++) m["packages"].push_back(package("node", fmt::format("21.{}.0", i)));
       },
       "accepted"},
      {"unparsable date", [](Json& m) { m["generatedAt"] = "2026-01-01"; }, format},
      {"offset of one hour", [](Json& m) { m["generatedAt"] = "2026-01-01T00:00:00+01:00"; }, format},
      {"offset +00:00", [](Json& m) { m["generatedAt"] = "2026-01-01T00:00:00+00:00"; }, "accepted"},
      {"fractional seconds", [](Json& m) { m["expiresAt"] = "2026-06-01T00:00:00.123456789Z"; }, "accepted"},
      {"expires at generation", [](Json& m) { m["expiresAt"] = m["generatedAt"]; }, format},
      {"expires before generation", [](Json& m) { m["expiresAt"] = "2025-12-31T23:59:59Z"; }, format},
      {"exactly 370 days", [](Json& m) { m["expiresAt"] = "2027-01-06T00:00:00Z"; }, "accepted"},
      {"370 days and a second", [](Json& m) { m["expiresAt"] = "2027-01-06T00:00:01Z"; }, format},
      {"370 days and a nanosecond", [](Json& m) { m["expiresAt"] = "2027-01-06T00:00:00.000000001Z"; }, format},
      {"generated 4 minutes ahead", [](Json& m) { m["generatedAt"] = "2026-03-01T00:04:00Z"; }, "accepted"},
      {"generated 6 minutes ahead", [](Json& m) { m["generatedAt"] = "2026-03-01T00:06:00Z"; }, stale},
      {"expires now", [](Json& m) { m["expiresAt"] = "2026-03-01T00:00:00Z"; }, stale},
      {"expired", [](Json& m) { m["expiresAt"] = "2026-02-01T00:00:00Z"; }, stale},
      {"same id", [](Json& m) { m["packages"].push_back(package()); }, duplicate},
      {"same tuple, other id",
       [](Json& m) {
         // Only the id differs, so an id comparison alone would let this through. The arm64 row
         // below shows that a different architecture is enough to make the package distinct.
         Json p = package();
         p["id"] = "other";
         m["packages"].push_back(p);
       },
       duplicate},
      {"same version, other architecture", [](Json& m) { m["packages"].push_back(package("node", "20.1.0", "arm64")); },
       "accepted"},
      {"duplicate after an invalid package",
       [](Json& m) {
         // The first package is now invalid and the second repeats its id. The message expected is
         // the one for the first, so packages are judged in order and a later duplicate does not
         // hide an earlier fault.
         m["packages"][0]["requiredPageSize"] = 8192;
         m["packages"].push_back(package());
       },
       "invalid package \"node-20.1.0-amd64\": invalid required memory page size"},
      {"invalid package named",
       [](Json& m) { m["packages"][0]["files"][0]["path"] = "bin/.vqx-node"; },
       "invalid package \"node-20.1.0-amd64\": inventory contains an unsafe or reserved path"},
  };
  for (const auto& c : cases) {
    // A new manifest for every row, so that changes do not add up.
    Json m = manifest();
    c.mutate(m);
    EXPECT_EQ(message(check(m)), c.want) << c.name;
  }
}

// Both documents fail on freshness alone, so the same bytes must pass once the last argument is
// false.
TEST_F(SignedDocuments, FreshnessOnlyWhenDemanded) {
  for (const char* generated : {"2026-03-01T00:06:00Z", "2026-02-01T00:00:00Z"}) {
    Json m = manifest();
    m["generatedAt"] = generated;
    // Moves the expiry to exactly the fixture's current time, which makes this one expired; the
    // other is dated 6 minutes ahead.
    if (std::string(generated) == "2026-02-01T00:00:00Z") m["expiresAt"] = "2026-03-01T00:00:00Z";
    EXPECT_FALSE(check(m, true).has_value()) << generated;
    EXPECT_TRUE(check(m, false).has_value()) << generated;
  }
}

// Tests what is refused before the payload's content matters: sizes, signature and envelope
// syntax.
TEST_F(SignedDocuments, EnvelopeSignatureAndKey) {
  std::string payload = manifest().dump();
  std::string good = signer.envelope(payload);
  std::string key = signer.publicKey();
  const std::string limits = "catalog or signing key exceeds its limits";
  const std::string bad = "VQX could not verify the catalog signature; nothing was installed";
  // Takes the finished document and key as they are, unlike check, which would sign again and
  // repair the damage.
  auto run = [&](const std::string& document, const std::string& k) {
    auto r = verify(document, k, now, true);
    return r ? std::string("accepted") : r.error().message;
  };
  EXPECT_EQ(run(good, key), "accepted");
  // A key is 32 bytes: 31 and 33 are refused by length, while another signer's key has the right
  // length and fails only at the signature.
  EXPECT_EQ(run(good, key.substr(0, 31)), limits);
  EXPECT_EQ(run(good, key + "x"), limits);
  EXPECT_EQ(run(good, testing::Signer::generate().publicKey()), bad);

  // Size limit of the whole document: trailing white space is allowed, so a
  // padded valid document shows where the limit lies.
  std::string padded = good + std::string(kMaxDocumentBytes - good.size(), ' ');
  EXPECT_EQ(run(padded, key), "accepted");
  // One byte over the limit, and the answer changes from accepted to the size message.
  EXPECT_EQ(run(padded + " ", key), limits);

  std::string tampered = payload;
  // One letter changes after signing, so the old signature no longer covers the payload.
  tampered[tampered.find("linux")] = 'L';
  EXPECT_EQ(run(testing::makeEnvelope(tampered, signer.sign(payload)), key), bad);
  // Signatures one byte short and one byte long get the same message as a wrong one.
  EXPECT_EQ(run(testing::makeEnvelope(payload, signer.sign(payload).substr(0, 63)), key), bad);
  EXPECT_EQ(run(testing::makeEnvelope(payload, signer.sign(payload) + "x"), key), bad);
  EXPECT_EQ(run(signer.envelope(""), key), bad);
  EXPECT_EQ(run(R"({"signature":")" + core::base64Encode(signer.sign("")) + R"("})", key), bad);

  // The envelope goes through the strict reader.
  EXPECT_EQ(run(good + "{}", key), "invalid catalog envelope: catalog contains trailing JSON data");
  std::string twice = good;
  // Goes in just after the opening brace, so the envelope has two payload members.
  twice.insert(1, R"("payload":"e30=",)");
  EXPECT_EQ(run(twice, key), "invalid catalog envelope: duplicate or invalid JSON object key");
  // rfind with position 0 tests only the start of the message; the rest of the wording is left
  // open.
  EXPECT_EQ(run("[]", key).rfind("invalid catalog envelope: ", 0), 0u);
  EXPECT_EQ(run("", key), "invalid catalog envelope: unexpected end of JSON input");
  std::string badBase64 = good;
  // The position found is the quote closing the payload text, so the stray character becomes the
  // last one of the base64. This relies on the signature member following the payload.
  badBase64.replace(badBase64.find("\",\"signature"), 0, "!");
  EXPECT_EQ(run(badBase64, key).rfind("invalid catalog envelope: illegal base64", 0), 0u) << run(badBase64, key);
  // Escaped base64 text decodes like the plain one.
  std::string escaped = good;
  escaped.replace(escaped.find("\"payload\":\"") + 11, 1, "\\u00" + core::toHex(good.substr(good.find("\"payload\":\"") + 11, 1)));
  EXPECT_EQ(run(escaped, key), "accepted");
}

// Trailing spaces are valid JSON and are signed with the rest, so length is the only difference
// between the two payloads.
TEST_F(SignedDocuments, PayloadSizeLimits) {
  std::string payload = manifest().dump();
  std::string exact = payload + std::string(kMaxPayloadBytes - payload.size(), ' ');
  EXPECT_EQ(message(check(exact)), "accepted");
  // An oversized payload is reported with the signature message, not with one about size.
  EXPECT_EQ(message(check(exact + " ")), "VQX could not verify the catalog signature; nothing was installed");
}

TEST_F(SignedDocuments, PayloadGoesThroughTheStrictReader) {
  const std::string p = "invalid catalog payload: ";
  std::string valid = manifest().dump();
  // A key given twice is refused even with equal values.
  std::string twice = valid;
  // Repeats the id inside the package object, so the rule is shown to hold below the top level
  // too.
  twice.insert(twice.find("\"id\""), R"("id":"node-20.1.0-amd64",)");
  EXPECT_EQ(message(check(twice)), p + "duplicate or invalid JSON object key");
  EXPECT_EQ(message(check(valid + " {}")), p + "catalog contains trailing JSON data");
  EXPECT_EQ(message(check(valid + "\n\t ")), "accepted");

  // Inserts an unknown member right after the opening brace; the depth limit therefore applies to
  // ignored values as well.
  auto nested = [&](int arrays) {
    Json m = manifest();
    std::string text = m.dump();
    text.insert(1, "\"extra\":" + std::string(arrays, '[') + std::string(arrays, ']') + ",");
    return text;
  };
  // The value of "extra" is at depth 1: 64 arrays put the innermost (empty)
  // one at depth 64.
  EXPECT_EQ(message(check(nested(64))), "accepted");
  EXPECT_EQ(message(check(nested(65))), p + "JSON nesting exceeds its limit");

  // Wrong types are decoding errors; a structural fault later in the
  // document still wins over them.
  Json m = manifest();
  m["schemaVersion"] = "1";
  EXPECT_EQ(message(check(m)), p + "cannot decode string into the number field \"schemaVersion\"");
  std::string both = m.dump();
  // Added before the last brace, well after the wrongly typed schemaVersion. The structural
  // message still wins, so the whole text is checked before any field is decoded.
  both.insert(both.size() - 1, R"(,"x":1,"x":2)");
  EXPECT_EQ(message(check(both)), p + "duplicate or invalid JSON object key");
  m = manifest();
  m["packages"][0]["files"][0]["mode"] = -1;
  EXPECT_EQ(message(check(m)), p + "cannot decode number -1 into the integer field \"mode\"");
  // 2^32, one more than an unsigned 32-bit field can hold.
  m["packages"][0]["files"][0]["mode"] = 4294967296;
  EXPECT_EQ(message(check(m)), p + "cannot decode number 4294967296 into the integer field \"mode\"");
  m["packages"][0]["files"][0]["mode"] = 493.5;
  EXPECT_EQ(message(check(m)), p + "cannot decode number 493.5 into the integer field \"mode\"");
  m = manifest();
  // The nested braces make an object with the member id, not an array.
  m["packages"] = {{"id", "x"}};
  EXPECT_EQ(message(check(m)), p + "cannot decode object into the array field \"packages\"");
  // Null leaves a field at its zero value.
  m = manifest();
  m["packages"][0]["minimumCPU"] = nullptr;
  m["packages"][0]["incompatibleKernels"] = nullptr;
  EXPECT_EQ(message(check(m)), "accepted");
}

TEST(StrictReader, Table) {
  struct Case {
    std::string text;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {R"( {"a":[1,2.5e3,-0,true,false,null,"x\u00e9\ud83d\ude00\/"]} )", ""},
      {R"({"a":1,"a":1})", "duplicate or invalid JSON object key"},
      {R"({"a":1,"\u0061":2})", "duplicate or invalid JSON object key"},
      {R"({"a":{"b":1},"b":{"b":2}})", ""},  // keys are per object
      {R"({"a":1}{"b":2})", "catalog contains trailing JSON data"},
      {R"({"a":1} x)", "catalog contains trailing JSON data"},
      {R"([1,2})", "invalid JSON array"},
      {R"({"a":1])", "invalid JSON object"},
      {R"({"a" 1})", "invalid JSON object"},
      {R"({1:2})", "duplicate or invalid JSON object key"},
      {R"(])", "unexpected JSON delimiter"},
      {R"([1,])", "unexpected JSON delimiter"},
      {R"({"a":})", "unexpected JSON delimiter"},
      {"", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character \"1\" in literal null at offset 3"},
      {"[01]", "invalid JSON array"},
      {"\"a\x01\"", "invalid character \"\\x01\" in string literal at offset 2"},
      {R"("\x")", "invalid character \"x\" in string escape code at offset 2"},
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '[') + std::string(65, ']'), ""},  // the innermost, empty, is at depth 64
      {std::string(66, '[') + std::string(66, ']'), "JSON nesting exceeds its limit"},
      {std::string(65, '[') + "1" + std::string(65, ']'), "JSON nesting exceeds its limit"},
  };
  for (const auto& c : cases) {
    auto s = checkStrictJSON(c.text);
    EXPECT_EQ(s ? std::string() : s.error().message, c.want) << c.text;
  }
  auto v = decodeUnique(R"({"schemaVersion":1,"packageID":"x","envelope":"e30="})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["packageID"], "x");
  auto dup = decodeUnique(R"({"packageID":"x","packageID":"x"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate or invalid JSON object key");
}

// The one-pass receipt reader accepts exactly the documents the general
// strict decoder accepts, and reads the same members from them.
TEST(DecodeReceiptFields, AgreesWithTheGeneralDecoder) {
  // The rows mix member order, escapes, null, wrong types, numbers at and past the integer ranges,
  // broken surrogates and invalid UTF-8. No row states its outcome: the general decoder supplies
  // it.
  const std::string cases[] = {
      R"({"schemaVersion":1,"packageID":"x","envelope":"e30="})",
      R"({"envelope":null,"packageID":"x","schemaVersion":1,"extra":[1,{"a":true}]})",
      R"({"schemaVersion":1.0,"packageID":"x"})",
      R"({"schemaVersion":1e0,"packageID":"x"})",
      R"({"schemaVersion":"1","packageID":"x"})",
      R"({"schemaVersion":-1,"packageID":"x"})",
      R"({"schemaVersion":1,"packageID":"\u0078","envelope":7})",
      // An escaped envelope text is decoded out of the data; a later escaped
      // member must not overwrite it.
      R"({"schemaVersion":1,"envelope":"e3\/=","packageID":"\u0078"})",
      R"({"envelope":"ZQ==","schemaVersion":1,"packageID":"x\n"})",
      R"({"schemaVersion":1,"packageID":null,"envelope":{}})",
      R"({"schema\u0056ersion":1,"packageID":"x"})",
      R"({"schemaVersion":1,"schemaVersion":1})",
      R"({"schemaVersion":1} {})",
      R"([{"schemaVersion":1}])",
      R"("x")",
      R"({"schemaVersion":1,"other":1e999})",
      R"({"schemaVersion":1,"other":123456789012345678901234567890})",
      R"({"schemaVersion":1,"other":-9223372036854775808})",
      R"({"schemaVersion":1,"other":18446744073709551615})",
      R"({"schemaVersion":1,"other":"\ud800"})",
      R"({"schemaVersion":1,"other":"\udc00\ud800"})",
      R"({"schemaVersion":1,"other":"\ud83d\ude00"})",
      "{\"schemaVersion\":1,\"other\":\"\xff\"}",
      "{\"schemaVersion\":1,\"o\xc3\x28\":1}",
      "{\"schemaVersion\":1,\"other\":\"\xc3\xa9\"}",
      std::string(70, '[') + std::string(70, ']'),
  };
  for (const auto& text : cases) {
    auto general = decodeUnique(text);
    auto decoded = decodeReceiptFields(text);
    // The general decoder also accepts arrays and plain strings at the top level; a receipt must
    // be an object, so for those the receipt reader has to refuse.
    bool object = general && general->is_object();
    ASSERT_EQ(decoded.has_value(), object) << text;
    if (!object) continue;
    // The fields stay right when moved away from where they were read.
    auto kept = std::make_unique<ReceiptFields>(std::move(*decoded));
    const auto& fields = kept;
    const auto& j = *general;
    auto sv = j.find("schemaVersion");
    // True only for the integer 1. The JSON library reads 1.0 and 1e0 as floating point, so both
    // expect false, as do "1" and -1.
    EXPECT_EQ(fields->schemaVersionOne,
              sv != j.end() && sv->is_number_integer() && sv->get<std::int64_t>() == 1) << text;
    auto pid = j.find("packageID");
    // A null packageID counts as not given, like a missing one.
    EXPECT_EQ(fields->packageID.has_value(), pid != j.end() && pid->is_string()) << text;
    if (fields->packageID) {
      EXPECT_EQ(*fields->packageID, pid->get<std::string>()) << text;
    }
    auto env = j.find("envelope");
    using E = ReceiptFields::Envelope;
    // Four states are kept apart: a missing member, null, a string, and anything else, such as 7
    // or {}.
    E want = env == j.end() ? E::absent : env->is_null() ? E::null : env->is_string() ? E::text : E::other;
    EXPECT_EQ(fields->envelope, want) << text;
    // envelopeText is compared only in the text state; the other states promise nothing about it
    // here.
    if (want == E::text) {
      EXPECT_EQ(fields->envelopeText, env->get<std::string>()) << text;
    }
  }
}

TEST(ParseUTCTime, Forms) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 29 February passes in 2024 but not in 2026. T and Z must be capitals, seconds are required and
  // stop at 59, and a decimal point needs digits after it. +00:00 is the one numeric offset
  // accepted; even -00:00 is refused.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", true},         {"2026-01-01T00:00:00+00:00", true},
      {"2026-01-01T00:00:00.5Z", true},       {"2024-02-29T23:59:59Z", true},
      {"9999-12-31T23:59:59Z", true},         {"2026-02-29T00:00:00Z", false},
      {"2026-01-01T24:00:00Z", false},        {"2026-01-01T00:60:00Z", false},
      {"2026-01-01T00:00:60Z", false},        {"2026-13-01T00:00:00Z", false},
      {"2026-01-01T00:00:00.Z", false},       {"2026-01-01T00:00:00z", false},
      {"2026-01-01t00:00:00Z", false},        {"2026-01-01 00:00:00Z", false},
      {"2026-01-01T00:00:00-00:00", false},   {"2026-01-01T00:00:00+01:00", false},
      {"2026-01-01T00:00Z", false},           {"2026-01-01T00:00:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUTCTime(c.text).has_value(), c.ok) << c.text;
  // One day is 86400 seconds, plus 1 makes 86401; the fraction .25 becomes 250,000,000
  // nanoseconds.
  auto a = parseUTCTime("1970-01-02T00:00:01.25Z");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->seconds, 86401);
  EXPECT_EQ(a->nanos, 250'000'000);
}

}  // namespace
}  // namespace vqx::catalog
