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
// sorted key order like every mapping, whatever order they arrived in.
core::Json sortedKeys(core::Json&& value) {
  if (value.is_array()) {
    for (auto& element : value) element = sortedKeys(std::move(element));
    return std::move(value);
  }
  if (!value.is_object()) return std::move(value);
  // Keys of one object are unique, so their order alone decides.
  auto members = value.get_ref<core::Json::object_t&>().begin();
  const std::size_t count = value.size();
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
  core::Json sorted = core::Json::object();
  auto& out = sorted.get_ref<core::Json::object_t&>();
  out.reserve(count);
  for (std::size_t i : order) out.emplace_back(members[i].first, sortedKeys(std::move(members[i].second)));
  return sorted;
}

}  // namespace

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
    line += core::dumpCompact(*response.data);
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
  auto parsed = core::parseJSON(line, {.maxBytes = kMaxResponseLine, .maxDepth = kResponseDepth});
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
    r.data = std::make_shared<const core::Json>(sortedKeys(std::move(*it)));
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
