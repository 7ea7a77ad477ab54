// A record's JSON members declared once: each entry names the member, the
// field that holds it and whether it is left out when empty, and both the
// writer and the reader follow the table, so key order and omission rules
// cannot drift apart. Readers keep the conventions of readMember (absent or
// null leaves the field as it was; members the table does not name are
// ignored); records with stricter rules check them before or after read().
//
//   const core::Fields<Runtime>& runtimeFields() {
//     static const core::Fields<Runtime> table{
//         core::field("id", &Runtime::id),
//         core::field("port", &Runtime::port, core::Presence::omitEmpty)};
//     return table;
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::core {

// Whether a member is written when its field holds the empty value of its
// type ("", 0, false, an empty list), and whether a reader may find it absent
// or null (a required member is always written; its absence is refused with
// "invalid JSON: member %q is required").
enum class Presence { always, omitEmpty, required };

// The refusal of a required member that is absent or null.
Status requirePresent(const Json& object, std::string_view member, Presence presence);

// A time member written as RFC 3339 text, the read half of a time codec:
// absent, null or "" leaves out as it was; another type fails as any member
// of the wrong type does, and text that is no such time with the parser's
// error.
Status readTimeMember(const Json& object, std::string_view member, std::chrono::system_clock::time_point& out);

// What the tables below need of the JSON library, kept out of this header.
// addMember appends a null member to an object (a null value becomes an
// object); appendItem appends a null item to an array (a null value becomes
// an array).
Json& addMember(Json& object, std::string_view name);
Json& appendItem(Json& array);
void makeObject(Json& value);
void makeArray(Json& value);
void setValue(Json& slot, const std::string& value);
void setValue(Json& slot, int value);
void setValue(Json& slot, std::int64_t value);
void setValue(Json& slot, std::uint32_t value);
void setValue(Json& slot, std::uint64_t value);
void setValue(Json& slot, bool value);
void setValue(Json& slot, const std::vector<std::string>& value);
// A map is written as an object in its (sorted) order.
void setValue(Json& slot, const std::map<std::string, std::string>& value);
bool isArray(const Json& value);
std::size_t arraySize(const Json& array);
const Json& arrayItem(const Json& array, std::size_t index);
// The member's value unless it is absent or null.
const Json* presentMember(const Json& object, std::string_view member);
std::vector<std::string> memberNames(const Json& object);

template <class R>
class Fields {
 public:
  struct Field {
    std::string_view name;
    std::function<void(const R&, Json&)> write;
    std::function<Status(const Json&, R&)> read;
  };

  // The message for a member the table does not name; unset, such members
  // are ignored.
  using UnknownMember = std::function<std::string(const std::string& name)>;

  Fields(std::initializer_list<Field> fields, UnknownMember unknown = {}) : fields_(fields), unknown_(std::move(unknown)) {}

  // Adds the members to out (an object, or null), in the table's order.
  void write(const R& record, Json& out) const {
    makeObject(out);
    for (const auto& f : fields_) f.write(record, out);
  }
  // The record as a new object. (A template: only callers that see the JSON
  // library instantiate it.)
  template <class J = Json>
  J encode(const R& record) const {
    J out = J::object();
    write(record, out);
    return out;
  }
  // Reads the members the table names from an object; the first error ends
  // the read.
  Status read(const Json& object, R& record) const {
    if (unknown_) {
      for (const auto& name : memberNames(object)) {
        bool known = false;
        for (const auto& f : fields_) known = known || f.name == name;
        if (!known) return fail(unknown_(name));
      }
    }
    for (const auto& f : fields_) {
      if (auto st = f.read(object, record); !st) return st;
    }
    return {};
  }
  // Reads a new record from a value that must be an object ("invalid JSON:
  // WHAT must be an object, not TYPE" otherwise).
  Result<R> decode(const Json& value, std::string_view what) const {
    R record{};
    if (auto st = readObject(value, what, record); !st) return std::unexpected(st.error());
    return record;
  }
  // read() into a record that holds its defaults already.
  Status readObject(const Json& value, std::string_view what, R& record) const {
    if (auto st = requireObject(value, what); !st) return st;
    return read(value, record);
  }

 private:
  std::vector<Field> fields_;
  UnknownMember unknown_;
};

// A member of a plain type: a string, an integer, a boolean, a list of
// strings or a map of strings.
template <class R, class M>
typename Fields<R>::Field field(std::string_view name, M R::*member, Presence presence = Presence::always) {
  return {name,
          [name, member, presence](const R& record, Json& out) {
            const M& value = record.*member;
            if (presence == Presence::omitEmpty && value == M{}) return;
            setValue(addMember(out, name), value);
          },
          [name, member, presence](const Json& in, R& record) -> Status {
            if (auto st = requirePresent(in, name, presence); !st) return st;
            return readMember(in, name, record.*member);
          }};
}

// How a member of another type is written into its slot and read from its
// object (absent or null leaving the field as it is, like readMember).
template <class M>
struct Codec {
  void (*write)(const M& value, Json& slot);
  Status (*read)(const Json& object, std::string_view member, M& out);
};

template <class R, class M>
typename Fields<R>::Field field(std::string_view name, M R::*member, Codec<M> codec,
                                Presence presence = Presence::always) {
  return {name,
          [name, member, codec, presence](const R& record, Json& out) {
            const M& value = record.*member;
            if (presence == Presence::omitEmpty && value == M{}) return;
            codec.write(value, addMember(out, name));
          },
          [name, member, codec, presence](const Json& in, R& record) -> Status {
            if (auto st = requirePresent(in, name, presence); !st) return st;
            return codec.read(in, name, record.*member);
          }};
}

// A member holding a list of records, each an object read and written by
// its own table; what names an item in errors. An empty list is written as
// [] unless omitted; a list read replaces the field's.
template <class R, class S>
typename Fields<R>::Field listField(std::string_view name, std::vector<S> R::*member, const Fields<S>& items,
                                    std::string_view what, Presence presence = Presence::always) {
  return {name,
          [name, member, presence, &items](const R& record, Json& out) {
            const auto& list = record.*member;
            if (presence == Presence::omitEmpty && list.empty()) return;
            Json& array = addMember(out, name);
            makeArray(array);
            for (const auto& item : list) items.write(item, appendItem(array));
          },
          [name, member, what, &items](const Json& in, R& record) -> Status {
            const Json* value = presentMember(in, name);
            if (!value) return {};
            if (!isArray(*value)) return std::unexpected(memberTypeError(name, "a list", *value));
            std::vector<S> list;
            for (std::size_t i = 0; i < arraySize(*value); ++i) {
              auto item = items.decode(arrayItem(*value, i), what);
              if (!item) return std::unexpected(item.error());
              list.push_back(std::move(*item));
            }
            record.*member = std::move(list);
            return {};
          }};
}

// A member holding one record, an object read and written by its own table;
// what names it in errors. It is always written; an absent or null member
// leaves the field as it is, a present one is read over it.
template <class R, class S>
typename Fields<R>::Field recordField(std::string_view name, S R::*member, const Fields<S>& table,
                                      std::string_view what) {
  return {name, [name, member, &table](const R& record, Json& out) { table.write(record.*member, addMember(out, name)); },
          [name, member, what, &table](const Json& in, R& record) -> Status {
            const Json* value = presentMember(in, name);
            if (!value) return {};
            return table.readObject(*value, what, record.*member);
          }};
}

}  // namespace vqx::core
