/*
 * Turns text into JSON values within limits on size, nesting and value count, then copies,
 * compares and reads those values. parseJSON checks the raw text first, then lets the library's
 * SAX parser drive a Builder, which passes accepted events on to the library's DOM builder and
 * stops the parse by returning false with a reason stored. The sorted copies and sameJSON keep
 * their pending work in a vector, so depth costs heap and not stack. The readMember overloads
 * share presentMember, and the narrower integer ones go through the 64-bit ones. Syntax errors
 * from the library are reworded by jsonErrorText.
 */
#include "internal/core/json.h"

#include <algorithm>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/text.h"

namespace vqx::core {

std::string dumpIndented(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

std::string dumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Builds the document as the library's own reader does, counting values and
// members on the way and checking keys, so that a refused document stops
// being built at the value that broke the limit.
class Builder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The root and the options are held by reference and must outlive the builder. The depth comes
  // separately because parseJSON has already capped it at kJSONNestingLimit.
  Builder(Json& root, const ParseOptions& options, std::size_t maxDepth)
      : dom_(root, false), options_(options), maxDepth_(maxDepth) {}

  // In the scalar callbacks count() runs first, so a value over the limit does not reach the DOM.
  bool null() { return count() && dom_.null(); }
  bool boolean(bool v) { return count() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return count() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return count() && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return count() && dom_.number_float(v, s); }
  bool string(string_t& v) { return count() && dom_.string(v); }
  bool binary(binary_t& v) { return count() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!open()) return false;
    // One set per open object: the same name in a nested or sibling object is no duplicate, so
    // {"a":{"b":1},"b":{"b":2}} passes.
    if (options_.rejectDuplicateKeys) keys_.emplace_back();
    return dom_.start_object(n);
  }
  // A key is counted apart from its value: {"a":1,"b":2} costs five, one object, two keys and two
  // values.
  bool key(string_t& k) {
    if (!count()) return false;
    if (options_.rejectDuplicateKeys && !keys_.back().insert(k).second) {
      error_ = "duplicate JSON key " + quote(k);
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    if (options_.rejectDuplicateKeys) keys_.pop_back();
    depth_--;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    depth_--;
    return dom_.end_array();
  }
  // A template because the library reports syntax errors and out-of-range numbers with different
  // exception types. Nothing is thrown here: false ends the parse and parseJSON picks up error_.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = jsonErrorText(e.what(), options_.trailingData);
    return false;
  }

  // Why the parse stopped; empty when it did not.
  const std::string& error() const { return error_; }

 private:
  bool count() {
    // Counting before comparing admits exactly maxValues: with a limit of 5, [1,2,3,4] fits as one
    // array and four items, and a fifth item makes six.
    if (++values_ <= options_.maxValues) return true;
    error_ = "JSON document has too many values";
    return false;
  }
  // Arrays and objects use up both limits. A refusal leaves depth_ raised, which does no harm as
  // the parse ends there.
  bool open() {
    if (!count()) return false;
    ++depth_;
    if (depth_ > maxDepth_) {
      error_ = "JSON nesting is too deep";
      return false;
    }
    return true;
  }

  Dom dom_;
  const ParseOptions& options_;
  std::size_t maxDepth_;
  // Names seen in each open object, innermost last; stays empty when duplicates are allowed.
  std::vector<std::set<std::string>> keys_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::string error_;
};

// The deepest nesting of arrays and objects in the text, brackets inside
// strings not counted: a deep document is refused before anything of it is
// built, even when it would fail to parse further on.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth falls and climbs again while the maximum stays: "[[1]], [[[[" goes to 2, back to 0,
      // then to 4, and gives 4.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Unmatched closers at depth 0 are ignored, or the unsigned depth would wrap. Bracket kinds
      // are not paired here; that is left to the parser.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Status wholeJSONText(std::string_view text, std::string_view trailingData) {
  // The whole text can be searched because the library refuses a raw NUL inside a string, so in
  // accepted text a NUL can only stand outside one.
  if (text.find('\0') != std::string_view::npos) return fail(std::string(trailingData));
  return {};
}

Result<Json> parseJSON(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.maxBytes) return fail("JSON document is too large");
  const std::size_t maxDepth = std::min(options.maxDepth, kJSONNestingLimit);
  // Runs before the Builder exists, so a line of brackets is refused without allocating a single
  // node.
  if (nestingDepth(text) > maxDepth) return fail("JSON nesting is too deep");
  Json value;
  Builder builder(value, options, maxDepth);
  try {
    // The final true is strict mode: after the value the library must reach the end of input, or
    // it reports a syntax error.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true)) {
      return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
  } catch (const std::exception&) {
    // Only an object or array too large for its container's size type is
    // thrown on; the byte limit keeps that out of reach.
    return fail("invalid JSON");
  }
  // Comes after the parse so that broken text keeps its syntax error: a NUL before the value gives
  // "invalid JSON", one after it gives trailingData.
  if (auto whole = wholeJSONText(text, options.trailingData); !whole) return std::unexpected(whole.error());
  return value;
}

namespace {

// An object's members in byte order of their names.
std::vector<const Json::object_t::value_type*> membersByName(const Json& object) {
  std::vector<const Json::object_t::value_type*> members;
  members.reserve(object.size());
  for (const auto& member : object.get_ref<const Json::object_t&>()) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return members;
}

// Copies a value with each object's members in byte order of their names,
// level by level on a list of pending copies instead of the call stack.
template <class To>
To copySorted(const Json& value) {
  To root;
  std::vector<std::pair<const Json*, To*>> pending{{&value, &root}};
  while (!pending.empty()) {
    // Copies the pair out, since pop_back destroys the element and later pushes may move the
    // vector.
    auto [from, to] = pending.back();
    pending.pop_back();
    switch (from->type()) {
      case Json::value_t::object: {
        const auto members = membersByName(*from);
        *to = To::object();
        auto& object = to->template get_ref<typename To::object_t&>();
        // Every member is in place before any is filled in: the slots of an
        // ordered object move while it grows.
        for (auto* member : members) {
          if constexpr (std::is_same_v<To, Json>) {
            // This is the underlying vector's append, which skips the search for an equal name
            // that the ordered map's own emplace makes.
            object.emplace_back(member->first, nullptr);
          } else {
            // Names arrive in ascending order, so the hint at the end is right and spares a tree
            // search.
            object.emplace_hint(object.end(), member->first, nullptr);
          }
        }
        auto slot = object.begin();
        // Slots and members pair up by position because both run in name order: for
        // {"b":..,"a":..} the first slot is "a" and takes the first sorted member.
        for (auto* member : members) pending.emplace_back(&member->second, &(slot++)->second);
        break;
      }
      case Json::value_t::array: {
        *to = To::array();
        auto& items = to->template get_ref<typename To::array_t&>();
        // Sized once before any address is taken; growing the array later would leave the pending
        // pointers dangling.
        items.resize(from->size());
        for (std::size_t i = 0; i < items.size(); ++i) pending.emplace_back(&(*from)[i], &items[i]);
        break;
      }
      case Json::value_t::string: *to = from->template get_ref<const std::string&>(); break;
      case Json::value_t::boolean: *to = from->template get<bool>(); break;
      // Signed and unsigned integers are copied as separate kinds, so -2 stays signed and
      // 18446744073709551615 keeps its full value.
      case Json::value_t::number_integer: *to = from->template get<std::int64_t>(); break;
      case Json::value_t::number_unsigned: *to = from->template get<std::uint64_t>(); break;
      case Json::value_t::number_float: *to = from->template get<double>(); break;
      default: *to = nullptr; break;
    }
  }
  return root;
}

// Numbers compare by value: integers exactly, a float with anything as a
// double.
bool sameNumber(const Json& a, const Json& b) {
  // As doubles, integers beyond 2^53 may round: 9007199254740993 equals 9007199254740992.0 here,
  // though the two integers differ.
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const Json& s = a.is_number_unsigned() ? b : a;  // the signed one
  const Json& u = a.is_number_unsigned() ? a : b;
  // The sign is tested before the cast, because -1 cast to unsigned is 18446744073709551615 and
  // would equal that number.
  return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
}

}  // namespace

nlohmann::json sortedCopy(const Json& value) { return copySorted<nlohmann::json>(value); }

Json withSortedMembers(const Json& value) { return copySorted<Json>(value); }

bool sameJSON(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Numbers go before the type check, as 1 and 1.0 are of different library types but equal in
    // value.
    if (x->is_number() && y->is_number()) {
      if (!sameNumber(*x, *y)) return false;
      continue;
    }
    // Equal sizes are what let the loops below index both sides with one counter.
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      // Sorting both sides lines equal names up, so with equal counts the first differing name
      // proves the objects unequal.
      auto xs = membersByName(*x), ys = membersByName(*y);
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (xs[i]->first != ys[i]->first) return false;
        pending.emplace_back(&xs[i]->second, &ys[i]->second);
      }
    } else if (x->is_array()) {
      // Only leaves reach the library's own comparison in the next branch, which would recurse on
      // containers.
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

Error memberTypeError(std::string_view member, std::string_view want, const Json& got) {
  // Only the kind of the offending value is named, not its content.
  return Error{"invalid JSON: member " + quote(member) + " must be " + std::string(want) + ", not " + got.type_name()};
}

// Use this before the member readers: find on a value that is not an object yields nothing, so its
// members would all read as absent instead of being refused.
Status requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return fail("invalid JSON: " + std::string(what) + " must be an object, not " + value.type_name());
  }
  return {};
}

// Folds absent and null into nullptr. The result points into the object and is valid only while
// that is unchanged.
const Json* presentMember(const Json& object, std::string_view member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// As in the other overloads, out is written only on success, so a refused member also leaves the
// old value.
Status readMember(const Json& object, std::string_view member, std::string& out) {
  const Json* v = presentMember(object, member);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(memberTypeError(member, "a string", *v));
  out = v->get<std::string>();
  return {};
}

Status readMember(const Json& object, std::string_view member, std::int64_t& out) {
  const Json* v = presentMember(object, member);
  if (!v) return {};
  // Tested first because is_number_integer is true for unsigned numbers too. A value of
  // 9223372036854775808 fails the range check and falls through to the error.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  return std::unexpected(memberTypeError(member, "an integer", *v));
}

Status readMember(const Json& object, std::string_view member, int& out) {
  // Starting from the current value lets an absent member pass through unchanged.
  std::int64_t wide = out;
  auto ok = readMember(object, member, wide);
  if (!ok) return ok;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    // Only a present member can have put wide out of range, so at() finds it.
    return std::unexpected(memberTypeError(member, "an integer", object.at(std::string(member))));
  }
  out = static_cast<int>(wide);
  return {};
}

Status readMember(const Json& object, std::string_view member, std::uint64_t& out) {
  const Json* v = presentMember(object, member);
  if (!v) return {};
  // The parser stores integers without a minus sign as unsigned. A Json built in code from a
  // signed 5 is of the signed kind and is refused.
  if (!v->is_number_unsigned()) return std::unexpected(memberTypeError(member, "a non-negative integer", *v));
  out = v->get<std::uint64_t>();
  return {};
}

Status readMember(const Json& object, std::string_view member, std::uint32_t& out) {
  std::uint64_t wide = out;
  if (auto ok = readMember(object, member, wide); !ok) return ok;
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(memberTypeError(member, "a non-negative integer", object.at(std::string(member))));
  }
  out = static_cast<std::uint32_t>(wide);
  return {};
}

Status readMember(const Json& object, std::string_view member, bool& out) {
  const Json* v = presentMember(object, member);
  if (!v) return {};
  if (!v->is_boolean()) return std::unexpected(memberTypeError(member, "a boolean", *v));
  out = v->get<bool>();
  return {};
}

Status readMember(const Json& object, std::string_view member, std::vector<std::string>& out) {
  const Json* v = presentMember(object, member);
  if (!v) return {};
  if (!v->is_array()) return std::unexpected(memberTypeError(member, "a list", *v));
  // Collected aside, so a bad item late in the list leaves out as it was.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(memberTypeError(member, "a list of strings", *v));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status readMember(const Json& object, std::string_view member, std::map<std::string, std::string>& out) {
  const Json* v = presentMember(object, member);
  if (!v) return {};
  if (!v->is_object()) return std::unexpected(memberTypeError(member, "an object", *v));
  std::map<std::string, std::string> items;
  for (const auto& [key, item] : v->items()) {
    // The error names the inner key, not the member: a number under "A" in "env" is reported as
    // member "A".
    if (!item.is_string()) return std::unexpected(memberTypeError(key, "a string", item));
    items[key] = item.get<std::string>();
  }
  out = std::move(items);
  return {};
}

namespace {

// The library's text for a fault in a token ends with what it had read of
// that token ("; last read: '...'", then perhaps "; expected ..."). That may
// be part of a password or a key, so only the position and the kind of fault
// are kept.
std::string withoutTokenText(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  // The first match is the library's own marker, as the token text comes after it.
  auto at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  static constexpr std::string_view kExpected[] = {
      "end of input", "'[', '{', or a literal", "string literal", "number literal", "true literal",
      "false literal", "null literal", "'['", "'{'", "']'", "'}'", "':'", "','"};
  std::string text(what.substr(0, at));
  // The ending is matched against fixed names because the token may itself contain "'; expected"
  // followed by document text.
  for (auto name : kExpected) {
    // The token's closing quote begins the suffix; it must come after the
    // opening one.
    const std::string suffix = "'; expected " + std::string(name);
    if (what.ends_with(suffix) && what.size() - suffix.size() >= at + kLastRead.size()) {
      // Drops the token's closing quote, leaving "; expected ...".
      text += suffix.substr(1);
      break;
    }
  }
  return text;
}

}  // namespace

std::string jsonErrorText(std::string_view what, std::string_view trailingData) {
  std::string text = withoutTokenText(what);
  // The library reports a second value as a syntax error at its start.
  if (text.ends_with("; expected end of input")) return std::string(trailingData);
  auto pos = text.find("] ");
  // The first "] " closes the exception tag at the start of the message; the text after it holds
  // the position and the reason.
  return "invalid JSON: " + (pos == std::string::npos ? text : text.substr(pos + 2));
}

}  // namespace vqx::core
