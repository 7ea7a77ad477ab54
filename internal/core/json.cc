#include "internal/core/json.h"

#include <algorithm>
#include <limits>
#include <set>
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

// Tracks duplicate keys and depth during parsing; the parser calls it for
// every event, so both checks cost one pass.
struct Guard {
  const ParseOptions& options;
  std::vector<std::set<std::string>> keys;
  std::size_t depth = 0;
  std::string duplicate;
  bool tooDeep = false;

  bool operator()(int depthArg, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    (void)depthArg;
    using E = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
        keys.emplace_back();
        [[fallthrough]];
      case E::array_start:
        depth++;
        if (options.maxDepth != 0 && depth > options.maxDepth) {
          tooDeep = true;
          throw std::runtime_error("depth");
        }
        break;
      case E::object_end:
        keys.pop_back();
        [[fallthrough]];
      case E::array_end:
        depth--;
        break;
      case E::key:
        if (options.rejectDuplicateKeys && !keys.empty()) {
          auto k = parsed.get<std::string>();
          if (!keys.back().insert(k).second) {
            duplicate = k;
            throw std::runtime_error("duplicate");
          }
        }
        break;
      case E::value:
        break;
    }
    return true;
  }
};

// The deepest nesting of arrays and objects in the text, brackets inside
// strings not counted. A linear scan is far cheaper than the parser's
// per-token callback, which only duplicate keys then still need.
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
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> parseJSON(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.maxBytes) return fail("JSON document is too large");
  if (options.maxDepth != 0 && nestingDepth(text) > options.maxDepth) return fail("JSON nesting is too deep");
  Guard guard{options, {}, 0, {}, false};
  bool needCallback = options.rejectDuplicateKeys;
  try {
    Json value;
    if (needCallback) {
      value = Json::parse(text.begin(), text.end(),
                          [&guard](int d, Json::parse_event_t e, Json& p) { return guard(d, e, p); }, true);
    } else {
      value = Json::parse(text.begin(), text.end(), nullptr, true);
    }
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    return fail(jsonErrorText(e.what()));
  } catch (const std::exception&) {
    if (!guard.duplicate.empty()) return fail("duplicate JSON key " + quote(guard.duplicate));
    if (guard.tooDeep) return fail("JSON nesting is too deep");
    return fail("invalid JSON");
  }
}

Error memberTypeError(std::string_view member, std::string_view want, const Json& got) {
  return Error{"invalid JSON: member " + quote(member) + " must be " + std::string(want) + ", not " + got.type_name()};
}

Status requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return fail("invalid JSON: " + std::string(what) + " must be an object, not " + value.type_name());
  }
  return {};
}

const Json* presentMember(const Json& object, std::string_view member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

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
  std::int64_t wide = out;
  auto ok = readMember(object, member, wide);
  if (!ok) return ok;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return std::unexpected(memberTypeError(member, "an integer", object.at(std::string(member))));
  }
  out = static_cast<int>(wide);
  return {};
}

Status readMember(const Json& object, std::string_view member, std::uint64_t& out) {
  const Json* v = presentMember(object, member);
  if (!v) return {};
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
  auto at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  static constexpr std::string_view kExpected[] = {
      "end of input", "'[', '{', or a literal", "string literal", "number literal", "true literal",
      "false literal", "null literal", "'['", "'{'", "']'", "'}'", "':'", "','"};
  std::string text(what.substr(0, at));
  for (auto name : kExpected) {
    // The token's closing quote begins the suffix; it must come after the
    // opening one.
    const std::string suffix = "'; expected " + std::string(name);
    if (what.ends_with(suffix) && what.size() - suffix.size() >= at + kLastRead.size()) {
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
  return "invalid JSON: " + (pos == std::string::npos ? text : text.substr(pos + 2));
}

}  // namespace vqx::core
