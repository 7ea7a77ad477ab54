// JSON reading and writing with the program's conventions: two-space
// indentation with a final line feed, records in declared order (ordered_json
// built field by field), maps in sorted order (build them from std::map),
// invalid UTF-8 replaced rather than thrown on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/core/error.h"

namespace vqx::core {

using Json = nlohmann::ordered_json;

// Two-space indentation and a final line feed.
std::string dumpIndented(const Json& value);
// No whitespace, no line feed.
std::string dumpCompact(const Json& value);

// The deepest nesting of arrays and objects any reader takes, far above any
// real document. The library's writer, copies and comparisons recurse once
// per level, so a value nested deeper than this is never built: a line of
// 100,000 brackets would end the process on its stack.
inline constexpr std::size_t kJSONNestingLimit = 512;

struct ParseOptions {
  std::size_t maxBytes = 4 << 20;  // inputs above this are refused
  // Deeper nesting is refused; a limit above kJSONNestingLimit is that one.
  std::size_t maxDepth = kJSONNestingLimit;
  bool rejectDuplicateKeys = false;
  // Values and object members the document may hold, counted as they are
  // read: the memory a document takes grows with their number far more than
  // with its bytes (a few bytes of "{}," cost some sixty in memory). The
  // largest real documents, backup manifests of 200,000 rows, hold under two
  // million.
  std::size_t maxValues = 4 << 20;
  // The refusal of anything but white space after the value.
  std::string_view trailingData = "unexpected data after the JSON value";
};

// Parses exactly one JSON value (surrounding white space allowed), every
// reader's one way into the JSON library. Errors:
// "JSON document is too large", "invalid JSON: …", "unexpected data after the
// JSON value" (or options.trailingData), "duplicate JSON key %q", "JSON
// nesting is too deep", "JSON document has too many values". A NUL byte,
// which the library would take for the end of the input, is never valid.
Result<Json> parseJSON(std::string_view text, const ParseOptions& options = {});

// The value with the members of every object in byte order of their names,
// as the library's plain json keeps them (sortedCopy) or in a Json
// (withSortedMembers). Both walk the value without recursion.
nlohmann::json sortedCopy(const Json& value);
Json withSortedMembers(const Json& value);

// Whether two values are equal as JSON values: objects member by member
// whatever their order, arrays item by item, numbers by value (1 equals
// 1.0). Walks without recursion.
bool sameJSON(const Json& a, const Json& b);

// For readers that drive the JSON library themselves: whether the library,
// having accepted text, saw all of it. Its lexer takes a NUL byte outside a
// string for the end of the input, so a value accepted from text that holds
// one ended early; that is refused with trailingData.
Status wholeJSONText(std::string_view text,
                     std::string_view trailingData = "unexpected data after the JSON value");

// Member readers for records decoded from a JSON object. Each leaves `out` as
// it is when the member is absent or null, and refuses a member of another
// type (or an integer out of range) with "invalid JSON: member %q must be …".
// Members the record does not read are ignored.
Status readMember(const Json& object, std::string_view member, std::string& out);
Status readMember(const Json& object, std::string_view member, int& out);
Status readMember(const Json& object, std::string_view member, std::int64_t& out);
// Unsigned fields refuse negative numbers as they refuse other types.
Status readMember(const Json& object, std::string_view member, std::uint32_t& out);
Status readMember(const Json& object, std::string_view member, std::uint64_t& out);
Status readMember(const Json& object, std::string_view member, bool& out);
Status readMember(const Json& object, std::string_view member, std::vector<std::string>& out);
// An object whose values are strings; its members replace the map's.
Status readMember(const Json& object, std::string_view member, std::map<std::string, std::string>& out);
// "invalid JSON: member %q must be WANT, not TYPE".
Error memberTypeError(std::string_view member, std::string_view want, const Json& got);
// "invalid JSON: WHAT must be an object, not TYPE" unless the value is one.
Status requireObject(const Json& value, std::string_view what);

// Our text for a parse error of the JSON library, given its what():
// "invalid JSON: " and the library's reason without its exception tag, or
// trailingData when the error is a second value after the first.
std::string jsonErrorText(std::string_view what,
                          std::string_view trailingData = "unexpected data after the JSON value");

}  // namespace vqx::core
