/*
 * Tests parsing limits, error texts, sorted copies, comparison and writing with GoogleTest. Table
 * tests run literal documents through parseJSON, while inputs too large or too deep to write out
 * are assembled in code. Error texts are tested on two paths: through parseJSON, and through
 * libraryError, which calls the library itself and hands its exception text to jsonErrorText.
 * Values nested 200,000 deep come from nestedArrays, since parseJSON stops at kJSONNestingLimit,
 * and they check that the walks do not depend on the call stack.
 */
#include "internal/core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vqx::core {
namespace {

using namespace std::string_literals;

TEST(ParseJSON, Table) {
  struct Case {
    std::string text;
    ParseOptions options;
    std::string error;  // empty: accepted
  };
  // The byte limit also serves the row of 2,000 spaces, which is refused for its size before
  // anything is parsed.
  ParseOptions dup{.maxBytes = 1024, .rejectDuplicateKeys = true};
  ParseOptions deep{.maxBytes = 1024, .maxDepth = 3, .rejectDuplicateKeys = false};
  ParseOptions five{.maxValues = 5};
  // Some depth rows turn on string handling. In [["\"[[[[", {"a":1}]] the escaped quote must not
  // end the string, or its brackets would count; the real depth is 3. In [[["\\"], [[1]]]] the
  // string must end after the two backslashes, or the later climb to 4 would be missed. The row
  // [[1]], [[[[ would also fail as trailing data, but the depth check comes first.
  const std::vector<Case> cases = {
      {R"({"a":1})", {}, ""},
      {"  {\"a\":1}\n\t", {}, ""},
      {R"({"a":1} {"b":2})", {}, "unexpected data after the JSON value"},
      {R"({"a":1}{)", {}, "unexpected data after the JSON value"},
      {"", {}, "invalid JSON"},
      {"{", {}, "invalid JSON"},
      {R"({"a":1,"a":2})", {}, ""},
      {R"({"a":1,"a":2})", dup, "duplicate JSON key \"a\""},
      {R"({"a":{"b":1},"b":{"b":2}})", dup, ""},
      {R"([{"x":1,"y":{"x":2}}])", dup, ""},
      {R"([[[1]]])", deep, ""},
      {R"([[[[1]]]])", deep, "JSON nesting is too deep"},
      {R"([{"[[[[":"{{{{"}])", deep, ""},
      {R"([["\"[[[[", {"a":1}]])", deep, ""},
      {R"([[["\\"], [[1]]]])", deep, "JSON nesting is too deep"},
      {R"([[1]], [[[[)", deep, "JSON nesting is too deep"},
      {std::string(2000, ' ') + "1", dup, "JSON document is too large"},
      // The library's lexer takes NUL for the end of the input; the reader
      // refuses it wherever it stands.
      {"{\"a\":1}\0{\"b\":2}"s, {}, "unexpected data after the JSON value"},
      {"{\"a\":1}\0"s, {}, "unexpected data after the JSON value"},
      {"[1,2] \0 "s, dup, "unexpected data after the JSON value"},
      {"{\"a\":1}\0"s, {.trailingData = "trailing state data"}, "trailing state data"},
      {"\0{\"a\":1}"s, {}, "invalid JSON"},
      {"{\"a\":1\0}"s, {}, "invalid JSON"},
      {"{\"a\":\"x\0y\"}"s, {}, "invalid JSON"},
      {"{\"a\":1}\n"s, {.trailingData = "trailing state data"}, ""},
      // Values and members count alike, containers included.
      {R"([1,2,3,4])", five, ""},
      {R"([1,2,3,4,5])", five, "JSON document has too many values"},
      {R"({"a":1,"b":2})", five, ""},
      {R"({"a":1,"b":2,"c":3})", five, "JSON document has too many values"},
      {R"([{},{},{},{},{}])", five, "JSON document has too many values"},
      {R"([[[[]]]])", five, ""},
      // Every reader refuses nesting past the shared limit, wherever it
      // stands and whatever limit it asked for.
      {R"({"params":)" + std::string(100000, '[') + std::string(100000, ']') + "}", {}, "JSON nesting is too deep"},
      {std::string(100000, '{'), {}, "JSON nesting is too deep"},
      {std::string(kJSONNestingLimit, '[') + std::string(kJSONNestingLimit, ']'), {}, ""},
      {std::string(kJSONNestingLimit + 1, '[') + std::string(kJSONNestingLimit + 1, ']'), {},
       "JSON nesting is too deep"},
      {std::string(kJSONNestingLimit + 1, '[') + std::string(kJSONNestingLimit + 1, ']'), {.maxDepth = 1 << 20},
       "JSON nesting is too deep"},
  };
  for (const auto& c : cases) {
    auto r = parseJSON(c.text, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message);
    } else {
      // An assertion, not an expectation, because reading error() from a result that holds a value
      // is undefined.
      ASSERT_FALSE(r.has_value()) << c.text;
      // Compared as a prefix, since syntax errors go on with the library's position and reason.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << " gave " << r.error().message;
    }
  }
}

// The value limit holds a document of many small values to what it may
// build, while the largest real document, a backup manifest of 200,000
// rows, passes under the default.
TEST(ParseJSON, ValueLimitAgainstRealDocuments) {
  // Only the byte limit is raised, to 64 MiB; the value limit under test stays at its default of
  // 4,194,304.
  const ParseOptions large{.maxBytes = 64 << 20};
  std::string manifest = R"({"schemaVersion":1,"service":{"id":"s1","kind":"postgresql"},"files":[)";
  const std::string digest(64, 'a');
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) manifest += ',';
    // A directory row costs 5 values (the object, two keys, two values) and a file row 7. The
    // 20,000 and 180,000 rows make 1,360,000, and the outer members add 11, well below the limit.
    if (i % 10 == 0) {
      manifest += R"({"path":"base/)" + std::to_string(i) + R"(","directory":true})";
    } else {
      // The largest size, 8192 * 199999 = 1,638,391,808, still fits in an int of 32 bits.
      manifest += R"({"path":"base/)" + std::to_string(i / 10) + "/" + std::to_string(i) + R"(","size":)" +
                  std::to_string(8192 * i) + R"(,"sha256":")" + digest + "\"}";
    }
  }
  manifest += "]}";
  auto parsed = parseJSON(manifest, large);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ((*parsed)["files"].size(), 200000u);

  // Fewer bytes than the manifest, one value more than the limit (the
  // array and its objects).
  std::string small = "[";
  // As many empty objects as the limit allows; the enclosing array is the one value too many.
  for (std::size_t i = 0; i < ParseOptions{}.maxValues; ++i) small += i == 0 ? "{}" : ",{}";
  small += "]";
  ASSERT_LT(small.size(), manifest.size());
  auto refused = parseJSON(small, large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "JSON document has too many values");
  // One value fewer is read.
  small.erase(small.size() - 4, 3);
  // The erase took the last ",{}" from before the closing bracket, which leaves exactly the limit
  // and shows that it is inclusive.
  EXPECT_TRUE(parseJSON(small, large).has_value());
}

// What jsonErrorText makes of the library's own parse error, as readers
// that call the library themselves report it; empty when the text parses.
std::string libraryError(const std::string& text, std::string_view trailingData = "trailing data") {
  try {
    auto value = nlohmann::json::parse(text);
    return value.is_discarded() ? "discarded" : "";
  } catch (const nlohmann::json::parse_error& e) {
    return jsonErrorText(e.what(), trailingData);
  }
}

// Parse errors say where the fault is, never what was being read there: the
// documents read are often private (credentials, passwords, tokens).
TEST(ParseJSON, ErrorsNeverQuoteTheDocument) {
  // Each document breaks at another point around the secret: an unclosed string, a bad escape, bad
  // hex digits, a raw control byte, a second value, a bare word, and a string that imitates the
  // library's own "'; expected" ending.
  const std::vector<std::string> documents = {
      R"({"token":"s3cr3t-value)",
      R"({"token":"s3cr3t-value\q"})",
      R"({"token":"s3cr3t-value\u00zz"})",
      "{\"token\":\"s3cr3t-value\x01\"}",
      R"({"token":"s3cr3t-value"} "s3cr3t-value)",
      R"({"token":s3cr3t-value})",
      R"({"token":"'; expected s3cr3t-value)",
  };
  for (const auto& text : documents) {
    auto parsed = parseJSON(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // The search leaves out the first letter, so a message that quotes the secret from its second
    // character on is caught too.
    EXPECT_EQ(parsed.error().message.find("3cr3t"), std::string::npos) << parsed.error().message;
    EXPECT_TRUE(parsed.error().message.starts_with("invalid JSON") ||
                parsed.error().message == "unexpected data after the JSON value")
        << parsed.error().message;
    auto message = libraryError(text);
    EXPECT_EQ(message.find("3cr3t"), std::string::npos) << message;
    // The position must survive the trimming, except where the whole message is replaced by the
    // trailing-data text.
    EXPECT_TRUE(message.find("line 1, column") != std::string::npos || message == "trailing data") << message;
  }
  EXPECT_EQ(libraryError(R"({"a":"b"} [)"), "trailing data");
  // Here the second value is itself broken, so the message has both a token and the "expected end
  // of input" ending, which must be recognised after the token is cut.
  EXPECT_EQ(libraryError(R"({"a":"b"} "s3cr3t)"), "trailing data");
}

// A value nested far deeper than any reader builds, made by hand: the walks
// below must not recurse on it.
Json nestedArrays(std::size_t depth, Json innermost) {
  // Built from the inside out, with each level moved into the next; copying instead would recurse
  // through all levels made so far.
  Json value = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(SortedCopy, OrdersMembersKeepsValuesAndNeedsNoStack) {
  auto parsed =
      parseJSON(R"({"b":[3,{"z":1,"a":-2}],"a":{"y":1.5,"x":"s"},"c":18446744073709551615,"d":null,"e":true})");
  ASSERT_TRUE(parsed.has_value());
  const std::string expected =
      R"({"a":{"x":"s","y":1.5},"b":[3,{"a":-2,"z":1}],"c":18446744073709551615,"d":null,"e":true})";
  EXPECT_EQ(sortedCopy(*parsed).dump(), expected);
  EXPECT_EQ(dumpCompact(withSortedMembers(*parsed)), expected);
  // The dumped text cannot tell the number kinds apart, so they are checked directly.
  EXPECT_TRUE(sortedCopy(*parsed)["b"][1]["a"].is_number_integer());
  EXPECT_TRUE(sortedCopy(*parsed)["c"].is_number_unsigned());

  constexpr std::size_t kDeep = 200000;
  const Json deep = nestedArrays(kDeep, Json::object({{"k", "v"}}));
  auto copy = sortedCopy(deep);
  auto ordered = withSortedMembers(deep);
  // Descends by pointer and dumps only the innermost object, because the library's writer recurses
  // once per level.
  const nlohmann::json* a = &copy;
  const Json* b = &ordered;
  for (std::size_t i = 0; i < kDeep; ++i) {
    ASSERT_TRUE(a->is_array() && a->size() == 1 && b->is_array() && b->size() == 1) << i;
    a = &(*a)[0];
    b = &(*b)[0];
  }
  EXPECT_EQ(a->dump(), R"({"k":"v"})");
  EXPECT_EQ(b->dump(), R"({"k":"v"})");
}

TEST(SameJSON, ValuesNotTheirSpelling) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The pair -1 and 18446744073709551615 has the same 64 bits, so only a sign check tells them
  // apart. {} and [] are both of size 0 and differ by type alone.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", true},
      {R"({"a":1})", R"({"a":2})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":{"b":{"c":"x"}}})", R"({"a":{"b":{"c":"y"}}})", false},
      {R"(["1"])", R"([1])", false},
      {R"(-1)", R"(18446744073709551615)", false},
      {R"(7)", R"(7)", true},
      {R"(null)", R"(null)", true},
      {R"(null)", R"(false)", false},
      {R"({})", R"([])", false},
  };
  for (const auto& c : cases) {
    auto a = parseJSON(c.a);
    auto b = parseJSON(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(sameJSON(*a, *b), c.same) << c.a << " vs " << c.b;
    // Run both ways round because sameNumber chooses the signed operand according to which
    // argument is unsigned.
    EXPECT_EQ(sameJSON(*b, *a), c.same) << c.b << " vs " << c.a;
  }
  constexpr std::size_t kDeep = 200000;
  EXPECT_TRUE(sameJSON(nestedArrays(kDeep, 1), nestedArrays(kDeep, 1.0)));
  EXPECT_FALSE(sameJSON(nestedArrays(kDeep, 1), nestedArrays(kDeep, 2)));
  // With one level fewer the difference shows only at the bottom, where [1] meets 1.
  EXPECT_FALSE(sameJSON(nestedArrays(kDeep, 1), nestedArrays(kDeep - 1, 1)));
}

TEST(DumpJSON, IndentOrderAndBadUtf8) {
  Json v = Json::object();
  v["schemaVersion"] = 1;
  // The byte C3 opens a two-byte UTF-8 sequence that is cut off here; without the replace handler
  // the dump would throw.
  v["name"] = std::string("x\xc3");
  auto s = dumpIndented(v);
  // Also shows that members keep insertion order, as "name" would come first if sorted. The prefix
  // stops before the repaired string, whose exact form is left open.
  EXPECT_TRUE(s.starts_with("{\n  \"schemaVersion\": 1,\n  \"name\": "));
  EXPECT_EQ(s.back(), '\n');
  EXPECT_EQ(dumpCompact(Json::array({1, 2})), "[1,2]");
}

}  // namespace
}  // namespace vqx::core
