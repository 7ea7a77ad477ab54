#include "internal/control/protocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/failf.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

// Envelopes are flat; only a reply's data nests. The bound keeps a hostile
// peer from making either side recurse deeply.
constexpr std::size_t kRequestDepth = 16;
constexpr std::size_t kResponseDepth = 256;

// A string member, where a missing member or null reads as empty.
Result<std::string> stringMember(const core::Json& object, const char* key, std::string_view what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::failf("{}: {} is not a string", what, key);
  return it->get<std::string>();
}

// The reply's data is a generic value: its objects are mappings, printed in
// sorted key order like every mapping, whatever order they arrived in. The
// reply is built in that order as it is parsed: each object's members are
// gathered on one reused stack, sorted once and moved into place, so no
// object is rebuilt or grows by copying its members, and the nesting bound
// is kept on the way.
class SortedReply : public nlohmann::json_sax<core::Json> {
 public:
  Result<core::Json> parse(std::string_view line) {
    if (line.size() > kMaxResponseLine) return core::fail("JSON document is too large");
    try {
      if (core::Json::sax_parse(line.begin(), line.end(), this)) {
        if (auto whole = core::wholeJSONText(line); !whole) return std::unexpected(whole.error());
        return std::move(root_);
      }
    } catch (const std::exception&) {
      return core::fail("invalid JSON");
    }
    return core::fail(error_.empty() ? std::string("invalid JSON") : error_);
  }

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(core::Json(std::as_const(value))); }
  bool binary(binary_t& value) override { return put(core::Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(core::Json::object()); }
  bool start_array(std::size_t) override { return open(core::Json::array()); }
  bool key(string_t& key) override {
    members_.emplace_back(std::as_const(key), nullptr);
    return true;
  }
  bool end_array() override { return close(); }
  bool end_object() override {
    // The members are put in key order through a list of their positions:
    // stable, so that of a repeated key the last value is kept, as a parsed
    // document does; and the members themselves move once, into place. Most
    // keys differ within their first eight bytes, compared as one number.
    const std::size_t first = frames_.back().firstMember;
    const std::size_t count = members_.size() - first;
    order_.resize(count);
    for (std::size_t i = 0; i < count; ++i) order_[i] = {prefix(members_[first + i].first), first + i};
    const auto byKey = [this](const Position& a, const Position& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : members_[a.index].first < members_[b.index].first;
    };
    if (count <= 16) {
      for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = i; j > 0 && byKey(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
    } else {
      std::stable_sort(order_.begin(), order_.end(), byKey);
    }
    auto& out = frames_.back().value.get_ref<core::Json::object_t&>();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto& member = members_[order_[i].index];
      if (i + 1 < count && members_[order_[i + 1].index].first == member.first) continue;
      out.emplace_back(std::move(member.first), std::move(member.second));
    }
    members_.resize(first);
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = core::jsonErrorText(e.what());
    return false;
  }

 private:
  using Member = std::pair<std::string, core::Json>;
  struct Frame {
    core::Json value;
    std::size_t firstMember;  // this object's members are members_[firstMember..]
  };

  bool open(core::Json&& empty) {
    if (frames_.size() >= kResponseDepth) {
      error_ = "JSON nesting is too deep";
      return false;
    }
    frames_.push_back(Frame{std::move(empty), members_.size()});
    return true;
  }

  bool close() {
    core::Json value = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(value));
  }

  bool put(core::Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (auto& parent = frames_.back().value; parent.is_object()) {
      members_.back().second = std::move(value);
    } else {
      parent.get_ref<core::Json::array_t&>().push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  // The members of every object still open, innermost last.
  std::vector<Member> members_;
  // A member's place in members_ with the first bytes of its key, big end
  // first and padded with zero bytes: two different numbers order two keys
  // as their texts do, equal numbers leave it to the texts.
  struct Position {
    std::uint64_t prefix;
    std::size_t index;
  };
  static std::uint64_t prefix(const std::string& key) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i)
      n = n << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return n;
  }
  std::vector<Position> order_;  // reused by end_object
  core::Json root_;
  std::string error_;
};

}  // namespace

std::string argument(const Arguments& arguments, const std::string& name) {
  auto it = arguments.find(name);
  return it == arguments.end() ? std::string() : it->second;
}

std::string socketPath(const std::string& root) { return core::joinPath(root, kSocketName); }

core::Json toJson(const Request& request) {
  core::Json j = core::Json::object();
  j["id"] = request.id;
  j["command"] = request.command;
  if (request.arguments) {
    core::Json args = core::Json::object();
    for (const auto& [k, v] : *request.arguments) args[k] = v;
    j["arguments"] = std::move(args);
  } else {
    j["arguments"] = nullptr;
  }
  return j;
}

core::Json toJson(const Response& response) {
  core::Json j = core::Json::object();
  j["id"] = response.id;
  j["ok"] = response.ok;
  j["message"] = response.message;
  if (response.data && !response.data->is_null()) j["data"] = *response.data;
  return j;
}

std::string encodeResponse(const Response& response) {
  core::Json head = core::Json::object();
  head["id"] = response.id;
  head["ok"] = response.ok;
  head["message"] = response.message;
  std::string line = core::dumpCompact(head);
  if (response.data && !response.data->is_null()) {
    line.pop_back();  // the envelope's closing brace; data is its last member
    line += R"(,"data":)";
    if (response.encodedData) {
      line += *response.encodedData;
    } else {
      line += core::dumpCompact(*response.data);
    }
    line += '}';
  }
  return line;
}

Result<Request> decodeRequest(std::string_view line) {
  constexpr std::string_view what = "decode VQX request";
  auto parsed = core::parseJSON(line, {.maxBytes = kMaxRequestLine, .maxDepth = kRequestDepth});
  if (!parsed) return std::unexpected(core::wrap(what, parsed.error()));
  const auto& j = *parsed;
  if (!j.is_object()) return core::failf("{}: not a JSON object", what);
  Request r;
  auto id = stringMember(j, "id", what);
  if (!id) return std::unexpected(id.error());
  auto command = stringMember(j, "command", what);
  if (!command) return std::unexpected(command.error());
  r.id = std::move(*id);
  r.command = std::move(*command);
  auto it = j.find("arguments");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) return core::failf("{}: arguments is not an object", what);
    Arguments args;
    for (const auto& [k, v] : it->items()) {
      if (v.is_null()) {
        args[k] = "";
      } else if (v.is_string()) {
        args[k] = v.get<std::string>();
      } else {
        return core::failf("{}: argument {} is not a string", what, core::quote(k));
      }
    }
    r.arguments = std::move(args);
  }
  return r;
}

Result<Response> decodeResponse(std::string_view line) {
  constexpr std::string_view what = "decode VQX response";
  auto parsed = SortedReply().parse(line);
  if (!parsed) return std::unexpected(core::wrap(what, parsed.error()));
  auto& j = *parsed;
  if (!j.is_object()) return core::failf("{}: not a JSON object", what);
  Response r;
  auto id = stringMember(j, "id", what);
  if (!id) return std::unexpected(id.error());
  auto message = stringMember(j, "message", what);
  if (!message) return std::unexpected(message.error());
  r.id = std::move(*id);
  r.message = std::move(*message);
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::failf("{}: ok is not a boolean", what);
    r.ok = it->get<bool>();
  }
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    r.data = std::make_shared<const core::Json>(std::move(*it));
  }
  return r;
}

Status checkPeer(int fd, uid_t uid) {
  if (fd < 0) return std::unexpected(core::sysError("read peer credentials", EINVAL));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(core::sysError("read peer credentials", errno));
  }
  if (cred.uid != uid) return core::fail(std::string(kOtherUser));
  return {};
}

}  // namespace vqx::control
