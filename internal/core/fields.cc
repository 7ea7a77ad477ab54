/*
 * Does the JSON library's part of the field tables. When writing, addMember or appendItem yields a
 * null slot that setValue, makeObject or makeArray then fills; when reading, requirePresent runs
 * before the member is read.
 */
#include "internal/core/fields.h"

#include "internal/core/rfc3339.h"

#include <nlohmann/json.hpp>

#include "internal/core/text.h"

namespace vqx::core {

Json& addMember(Json& object, std::string_view name) {
  makeObject(object);
  return object[std::string(name)];
}

Status requirePresent(const Json& object, std::string_view member, Presence presence) {
  if (presence != Presence::required || presentMember(object, member)) return {};
  return fail("invalid JSON: member " + quote(member) + " is required");
}

Status readTimeMember(const Json& object, std::string_view member, std::chrono::system_clock::time_point& out) {
  std::string text;
  // Absent and null leave text empty, so they return the successful status here just as "" does,
  // before out is touched.
  if (auto s = readMember(object, member, text); !s || text.empty()) return s;
  auto t = parseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

// The reference lasts only until the next append, which may move the items, so fill each item
// first.
Json& appendItem(Json& array) {
  makeArray(array);
  array.push_back(nullptr);
  return array.back();
}

// Only null is converted; an object keeps its members, so a record can be written into one already
// partly filled.
void makeObject(Json& value) {
  if (value.is_null()) value = Json::object();
}

void makeArray(Json& value) {
  if (value.is_null()) value = Json::array();
}

void setValue(Json& slot, const std::string& value) { slot = value; }
void setValue(Json& slot, int value) { slot = value; }
void setValue(Json& slot, std::int64_t value) { slot = value; }
void setValue(Json& slot, std::uint32_t value) { slot = value; }
void setValue(Json& slot, std::uint64_t value) { slot = value; }
void setValue(Json& slot, bool value) { slot = value; }
void setValue(Json& slot, const std::vector<std::string>& value) { slot = value; }
void setValue(Json& slot, const std::map<std::string, std::string>& value) {
  // Starting from an object makes an empty map {} instead of null.
  slot = Json::object();
  for (const auto& [key, item] : value) slot[key] = item;
}

std::vector<std::string> memberNames(const Json& object) {
  std::vector<std::string> names;
  // Without this check, items() on an array would yield its indexes as names.
  if (!object.is_object()) return names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

bool isArray(const Json& value) { return value.is_array(); }
std::size_t arraySize(const Json& array) { return array.size(); }
// The index is not checked: it must be below arraySize.
const Json& arrayItem(const Json& array, std::size_t index) { return array[index]; }

}  // namespace vqx::core
