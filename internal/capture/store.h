// The capture directory of a data root: the configuration with its access
// token, the PHP SDK that sites prepend, and the bounded history of events
// the collector stores.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::capture {

// The history's bounds: one encoded event, the number of files kept, the
// bytes they may add up to and the entries the events directory may hold.
inline constexpr std::uint64_t kMaxEventFile = 270336;
inline constexpr std::size_t kMaxEvents = 200;
inline constexpr std::uint64_t kMaxHistoryBytes = 8388608;
inline constexpr std::size_t kMaxHistoryEntries = 1024;
// The longest socket path the collector's address can hold portably.
inline constexpr std::size_t kMaxSocketPath = 100;

struct Config {
  bool enabled = false;
  std::string socket;
  std::string token;
};

// What a site posts. value is the JSON text of the diagnostic value, kept as
// posted (compacted) so numbers and escapes are never rewritten.
struct Payload {
  std::string kind;
  std::string project;
  std::string file;
  std::int64_t line = 0;
  std::string value;
};

struct Event {
  std::string id;
  std::string receivedAt;
  Payload payload;
};

struct Summary {
  std::string id;
  std::string receivedAt;
  std::string kind;
  std::string project;
  std::string file;
  std::int64_t line = 0;
  std::string preview;
};

struct HistoryFile {
  std::string name;
  std::uint64_t size = 0;
  struct timespec modified {};
};

std::string captureDir(const std::string& dataRoot);
std::string eventsDir(const std::string& dataRoot);
std::string socketPath(const std::string& dataRoot);
std::string sdkFilePath(const std::string& dataRoot);

// The stored configuration; a data root without one reads as never
// configured (disabled, no socket, no token).
Result<Config> read(const std::string& dataRoot);

// Creates the token on first use, sets enabled, rewrites the SDK and then
// the configuration; the SDK's path.
Result<std::string> configure(const std::string& dataRoot, bool enabled);

// The embedded SDK's bytes.
std::string_view embeddedSDK();

// Checks one posted event's fields; the value's text is read token by token.
vqx::Status validate(std::string_view kind, std::string_view project, std::string_view file, std::int64_t line,
                std::string_view value);

// The value's text without white space outside strings. The text must be
// valid JSON (validate passed).
std::string compactValue(std::string_view value);

// The event without its payload's value, whose posted text callers splice
// in as the payload's last member. JSON keys: id, receivedAt, payload (kind,
// then project, file and line, each left out when empty).
core::Json toJson(const Event& event);
// JSON keys: id, receivedAt, kind, then project, file and line, each left
// out when empty, and preview.
core::Json toJson(const Summary& summary);
// The event as indented JSON text, laid out as the command line prints JSON,
// with its value exactly as posted.
std::string eventText(const Event& event);

// The compact event file for the event, with its final line feed.
Result<std::string> encodeEvent(const Event& event);

// Stores one accepted event and prunes the history; called by the collector
// only.
vqx::Status save(const std::string& dataRoot, const std::string& id, const std::string& receivedAt,
            const Payload& payload);

Result<std::vector<HistoryFile>> historyFiles(const std::string& dataRoot);
Result<std::vector<Event>> events(const std::string& dataRoot);
Result<std::vector<Summary>> summaries(const std::string& dataRoot);
Result<Event> show(const std::string& dataRoot, const std::string& id);
vqx::Status clear(const std::string& dataRoot);

// The preview of a compact value: whole up to 240 bytes, else its longest
// valid UTF-8 prefix of at most 240 bytes and "…".
std::string preview(std::string_view compact);

}  // namespace vqx::capture
