/*
 * Keeps the capture configuration and a bounded history of events, one JSON file per event, under
 * the data root. configure() writes the SDK copy and the configuration under a lock; save() writes
 * an event and prunes the oldest under the lock of the events directory, which clear() takes as
 * well. Reading takes no lock here: files are checked for type, mode and size, then pass through
 * decodeEvent(), which applies validate(). A payload's value travels as text beside the JSON tree,
 * and is spliced in and cut out by position.
 */
#include "internal/capture/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/fields.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::capture {
namespace {

constexpr std::size_t kMaxProject = 256;
constexpr std::size_t kMaxFile = 4096;
constexpr std::int64_t kMaxLine = 100000000;
constexpr std::size_t kMaxTokens = 8192;
constexpr std::size_t kMaxDepth = 24;
// Counts bytes, not characters. The ellipsis comes on top, so a shortened preview can reach 243
// bytes.
constexpr std::size_t kPreviewBytes = 240;

// Counts tokens and nesting as the tokenizer reports them; both limits are
// tested on every token, the count first, so an oversized value stops early.
struct LimitSax {
  // Scalars, keys and both brackets of a container count one each: {"a":[1,2]} makes seven.
  std::size_t tokens = 0;
  std::size_t depth = 0;
  // Set when a limit stops the parse, while parseError holds the parser's own complaint;
  // validate() looks at this one first.
  std::string failure;
  std::string parseError;

  bool token() {
    if (++tokens > kMaxTokens) {
      failure = "diagnostic value is too complex";
      return false;
    }
    return true;
  }
  bool open() {
    if (!token()) return false;
    // 24 nested containers pass; the opening of the 25th fails.
    if (++depth > kMaxDepth) {
      failure = "diagnostic value is too deep";
      return false;
    }
    return true;
  }
  bool close() {
    if (!token()) return false;
    // Keeps the unsigned depth from wrapping below zero.
    if (depth == 0) {
      failure = "invalid diagnostic value";
      return false;
    }
    depth--;
    return true;
  }
  bool null() { return token(); }
  bool boolean(bool) { return token(); }
  bool number_integer(std::int64_t) { return token(); }
  bool number_unsigned(std::uint64_t) { return token(); }
  bool number_float(double, const std::string&) { return token(); }
  bool string(std::string&) { return token(); }
  bool binary(std::vector<std::uint8_t>&) { return token(); }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return token(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parseError = core::jsonErrorText(e.what());
    return false;
  }
};

// Matches 32 lowercase hex digits and ".json", 37 characters in all. Files with other names are
// not listed, so pruning and clearing leave them in place.
bool isEventName(std::string_view name) {
  return name.size() == 37 && core::hasSuffix(name, ".json") && core::isLowerHex(name.substr(0, 32), 32);
}

// Equal times are newer in neither direction, as a sort's comparison requires; the stable sort
// then keeps such files in directory order.
bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Refuses a file that group or others may access in any way. The stat has to come from a call that
// does not follow links, so that a symbolic link shows as itself and fails the regular-file test.
vqx::Status checkHistoryFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxEventFile) {
    return core::fail("unsafe capture history file");
  }
  return core::ok();
}

Error invalidStored() { return Error{"invalid stored event"}; }

// The value's text as the file holds it, so that numbers and escapes read
// back as they were posted. Files this store wrote end with the payload's
// value; anything else, or text that does not decode to the value read,
// falls back to the value re-encoded.
std::string storedValueText(const std::string& path, const core::Json& value) {
  auto bytes = core::readFileNoFollow(path, kMaxEventFile);
  if (!bytes) return core::dumpCompact(value);
  const std::string_view text = *bytes;
  constexpr std::string_view kKey = ",\"value\":";
  constexpr std::string_view kEnd = "}}\n";
  // In a file from encodeEvent() the first match is the payload's own member: quotes inside the
  // earlier strings are escaped, and a nested "value" key can only come later.
  const auto at = text.find(kKey);
  // The suffix test comes before the subtraction, so that a text shorter than the ending cannot
  // wrap it. The last test does the same for the length taken below, where key and ending might
  // overlap.
  if (at == std::string_view::npos || !core::hasSuffix(text, kEnd) || at + kKey.size() > text.size() - kEnd.size()) {
    return core::dumpCompact(value);
  }
  // From ...,"value":1.50}}\n this takes 1.50, which a decoded number would give back as 1.5.
  const auto raw = text.substr(at + kKey.size(), text.size() - kEnd.size() - at - kKey.size());
  auto parsed = core::parseJSON(raw);
  // Catches a file laid out differently, where the bytes after the first match are not the
  // payload's value.
  if (!parsed || *parsed != value) return core::dumpCompact(value);
  return std::string(raw);
}

const core::Fields<Config>& configFields() {
  static const core::Fields<Config> table{
      core::field("enabled", &Config::enabled),
      core::field("socket", &Config::socket),
      core::field("token", &Config::token),
  };
  return table;
}

// The payload's value is not a member here: its text is spliced in and
// read back as stored.
const core::Fields<Payload>& payloadFields() {
  using core::Presence;
  static const core::Fields<Payload> table{
      core::field("kind", &Payload::kind),
      core::field("project", &Payload::project, Presence::omitEmpty),
      core::field("file", &Payload::file, Presence::omitEmpty),
      core::field("line", &Payload::line, Presence::omitEmpty),
  };
  return table;
}

// The payload has to stay the last member, because encodeEvent() and eventText() cut off the
// closing braces and splice the value in before them. Its kind is written even when empty, so the
// comma in front of the value always follows a member.
const core::Fields<Event>& eventFields() {
  static const core::Fields<Event> table{
      core::field("id", &Event::id),
      core::field("receivedAt", &Event::receivedAt),
      core::recordField("payload", &Event::payload, payloadFields(), "payload"),
  };
  return table;
}

// The event of a file already found safe; the caller names the id it must
// carry.
Result<Event> decodeEvent(const std::string& path, const core::Json& doc, const std::string& wantID) {
  if (!doc.is_object()) return std::unexpected(invalidStored());
  Event ev;
  const auto payload = doc.find("payload");
  if (payload == doc.end() || !payload->is_object()) return std::unexpected(invalidStored());
  if (!eventFields().read(doc, ev)) return std::unexpected(invalidStored());
  const auto value = payload->find("value");
  // A payload without a value keeps the member's default text, which validate() then judges like
  // any other.
  if (value != payload->end()) ev.payload.value = storedValueText(path, *value);
  // The id inside has to agree with the file's name, so a renamed or copied event file is refused.
  if (ev.id != wantID) return std::unexpected(invalidStored());
  const auto& p = ev.payload;
  // A file may have changed since it was written, so the limits are applied again on reading.
  // Whatever the reason, the caller sees the one error for an invalid stored event.
  if (!validate(p.kind, p.project, p.file, p.line, p.value)) return std::unexpected(invalidStored());
  return ev;
}

const core::Fields<Summary>& summaryFields() {
  using core::Presence;
  static const core::Fields<Summary> table{
      core::field("id", &Summary::id),
      core::field("receivedAt", &Summary::receivedAt),
      core::field("kind", &Summary::kind),
      core::field("project", &Summary::project, Presence::omitEmpty),
      core::field("file", &Summary::file, Presence::omitEmpty),
      core::field("line", &Summary::line, Presence::omitEmpty),
      core::field("preview", &Summary::preview),
  };
  return table;
}

// A compact JSON text laid out as the result printer lays out its JSON, one
// level of two spaces per nesting, starting at level.
std::string indentJSON(std::string_view compact, int level) {
  // Works on the characters alone, so it needs valid JSON without whitespace outside strings, as
  // compactValue() leaves it. At level 2, {"a":[1]} puts "a": [ six spaces in, 1 at eight, ] at
  // six and } at four; the opening brace stays where the caller's text ended.
  std::string out;
  auto newline = [&] { out += "\n" + std::string(static_cast<std::size_t>(level) * 2, ' '); };
  for (std::size_t i = 0; i < compact.size(); i++) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Strings are copied whole, so that brackets, commas and colons inside them do not break
        // the line.
        const auto start = i;
        for (i++; i < compact.size() && compact[i] != '"'; i++) {
          // Steps over the escaped character, so that \" does not end the string.
          if (compact[i] == '\\') i++;
        }
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out += c;
        // An empty container stays on one line as {} or [], and the level does not change.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          level++;
          newline();
        }
        break;
      case '}':
      case ']':
        level--;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string captureDir(const std::string& dataRoot) { return core::joinPath(dataRoot, "capture"); }
std::string eventsDir(const std::string& dataRoot) { return core::joinPath(captureDir(dataRoot), "events"); }
std::string socketPath(const std::string& dataRoot) { return core::joinPath(captureDir(dataRoot), "collector.sock"); }
std::string sdkFilePath(const std::string& dataRoot) { return core::joinPath(captureDir(dataRoot), "sdk.php"); }

Result<Config> read(const std::string& dataRoot) {
  const auto path = core::joinPath(captureDir(dataRoot), "config.json");
  auto doc = workspace::read(path);
  if (!doc) {
    // A missing file means capture was never configured. This is the only way a configuration
    // comes back with an empty token, which configure() takes as the sign to create one and
    // sdkPath() as a reason to refuse.
    if (doc.error().is(ENOENT)) return Config{};
    return std::unexpected(doc.error());
  }
  auto decoded = configFields().decode(*doc, "capture configuration");
  if (!decoded) return decoded;
  const Config& cfg = *decoded;
  // The stored socket has to be the one derived from this data root, so a configuration carried
  // over to another root is refused. 64 characters are the 32 random bytes of configure() in hex.
  if (cfg.socket != socketPath(dataRoot) || cfg.socket.size() > kMaxSocketPath || cfg.token.size() != 64) {
    return core::fail("invalid capture configuration");
  }
  for (std::size_t i = 0; i < cfg.token.size(); i++) {
    if (core::hexDigit(cfg.token[i]) < 0) {
      return core::fail("invalid capture token: invalid hexadecimal character " + core::quote(cfg.token.substr(i, 1)) +
                        " at offset " + std::to_string(i));
    }
  }
  return decoded;
}

Result<std::string> configure(const std::string& dataRoot, bool enabled) {
  // The socket path depends only on the data root, so a root too long for it
  // is refused before anything is created.
  if (socketPath(dataRoot).size() > kMaxSocketPath) {
    return core::fail("choose a shorter VQX_HOME for the private capture socket");
  }
  if (auto s = workspace::ensure(eventsDir(dataRoot)); !s) return std::unexpected(s.error());
  const auto sdk = sdkFilePath(dataRoot);
  auto locked = workspace::withLock(captureDir(dataRoot), [&]() -> vqx::Status {
    // Read under the lock, or two first calls at once could each create a token and the later
    // write would replace the earlier one.
    auto cfg = read(dataRoot);
    if (!cfg) return std::unexpected(cfg.error());
    // An existing token is kept, so switching capture off and on does not change it.
    if (cfg->token.empty()) {
      auto bytes = core::secureRandom(32);
      if (!bytes) return std::unexpected(bytes.error());
      cfg->token = core::toHex(*bytes);
      cfg->socket = socketPath(dataRoot);
    }
    if (cfg->socket.size() > kMaxSocketPath) {
      return core::fail("choose a shorter VQX_HOME for the private capture socket");
    }
    cfg->enabled = enabled;
    // Rewritten on every call: enabling or disabling repairs a changed copy.
    if (auto s = workspace::atomicBytes(sdk, embeddedSDK(), 0600); !s) return s;
    // Written after the SDK copy, so that a failure there leaves the old configuration in place
    // and does not mark capture as enabled.
    return workspace::atomic(core::joinPath(captureDir(dataRoot), "config.json"), configFields().encode(*cfg));
  });
  if (!locked) return std::unexpected(locked.error());
  return sdk;
}

vqx::Status validate(std::string_view kind, std::string_view project, std::string_view file, std::int64_t line,
                std::string_view value) {
  static constexpr std::string_view kKinds[] = {"log", "dump", "query", "request", "exception"};
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
    return core::fail("unknown diagnostic kind");
  }
  // The bounds are inclusive and the sizes count bytes. The value's syntax is settled here, before
  // the second pass measures its complexity.
  if (project.size() > kMaxProject || file.size() > kMaxFile || line < 0 || line > kMaxLine ||
      !nlohmann::json::accept(value) || !core::wholeJSONText(value)) {
    return core::fail("invalid diagnostic metadata");
  }
  LimitSax sax;
  // The last argument makes the parse strict: text after the value is an error.
  const bool done = nlohmann::json::sax_parse(value, &sax, nlohmann::json::input_format_t::json, true);
  // A limit that stops the parse also makes it return false, so the specific reasons are looked at
  // before done.
  if (!sax.failure.empty()) return core::fail(sax.failure);
  if (!sax.parseError.empty()) return core::fail(sax.parseError);
  if (!done || sax.depth != 0) return core::fail("invalid diagnostic value");
  return core::ok();
}

// Drops the whitespace between tokens without decoding anything: { "a b" : 1.50 } becomes {"a
// b":1.50}, with the number's last zero and the space in the key kept.
std::string compactValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool inString = false;
  for (std::size_t i = 0; i < value.size(); i++) {
    const char c = value[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < value.size()) {
        out.push_back(value[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

core::Json toJson(const Event& event) { return eventFields().encode(event); }

core::Json toJson(const Summary& summary) { return summaryFields().encode(summary); }

// Decoding and encoding the value again would rewrite its numbers and
// escapes: its posted text is spliced in.
std::string eventText(const Event& e) {
  std::string text = core::dumpIndented(toJson(e));
  // The payload is the last member, so the text ends with its closing brace
  // and then the document's.
  constexpr std::string_view kTail = "\n  }\n}\n";
  // Relies on the indented text ending exactly in kTail; the same tail is put back after the
  // value.
  text.resize(text.size() - kTail.size());
  // The member stands four spaces in, so the value's closing bracket belongs at level 2.
  return text + ",\n    \"value\": " + indentJSON(compactValue(e.payload.value), 2) + std::string(kTail);
}

Result<std::string> encodeEvent(const Event& event) {
  // The payload's value is spliced in as its posted text; everything else
  // goes through the JSON writer, which leaves <, > and & as they are.
  std::string head = core::dumpCompact(toJson(event));
  head.resize(head.size() - 2);  // the payload's closing brace and the event's
  std::string out = head + ",\"value\":" + compactValue(event.payload.value) + "}}\n";
  // Measured after the splice, against the same limit the readers apply, so that an event too
  // large to be read back is never written.
  if (out.size() > kMaxEventFile) return core::fail("encoded diagnostic is too large");
  return out;
}

vqx::Status save(const std::string& dataRoot, const std::string& id, const std::string& receivedAt,
            const Payload& payload) {
  const auto dir = eventsDir(dataRoot);
  return workspace::withLock(dir, [&]() -> vqx::Status {
    // Encoding comes first: an event that is too large fails before the history is touched.
    auto bytes = encodeEvent(Event{id, receivedAt, payload});
    if (!bytes) return std::unexpected(bytes.error());
    const auto name = id + ".json";
    // Readers take no lock, so the file has to appear under its name complete.
    if (auto s = workspace::atomicBytes(core::joinPath(dir, name), *bytes, 0600); !s) return s;
    // Listed after the write, so that the new event counts towards both bounds.
    auto files = historyFiles(dataRoot);
    if (!files) return std::unexpected(files.error());
    // The new event goes last whatever the clock says of its neighbours.
    std::stable_partition(files->begin(), files->end(), [&](const HistoryFile& f) { return f.name == name; });
    std::uint64_t total = 0;
    for (const auto& f : *files) total += f.size;
    // The list runs from newest to oldest and the partition moved the new event to its front, so
    // removal from the back reaches it last.
    while (files->size() > kMaxEvents || total > kMaxHistoryBytes) {
      const auto& oldest = files->back();
      const auto path = core::joinPath(dir, oldest.name);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::pathError("remove", path, errno));
      // oldest refers to the list's last element, so its size is taken off before pop_back()
      // destroys it.
      total -= oldest.size;
      files->pop_back();
    }
    return core::ok();
  });
}

Result<std::vector<HistoryFile>> historyFiles(const std::string& dataRoot) {
  const auto dir = eventsDir(dataRoot);
  std::vector<HistoryFile> out;
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // No directory yet means an empty history, not an error.
    if (errno == ENOENT) return out;
    return std::unexpected(core::pathError("open", dir, errno));
  }
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::unexpected(core::pathError("open", dir, errno));
  // The stream from fdopendir() now owns the descriptor and closedir() will close it; without the
  // release it would be closed twice. If fdopendir() fails, fd still owns it.
  const int dfd = fd.release();
  std::vector<std::string> names;
  std::size_t entries = 0;
  // readdir() returns null both at the end and on failure; only errno tells them apart, so it
  // starts from zero.
  errno = 0;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Counts names of every form, not just events, so that stray files cannot make the scan
    // endless.
    if (++entries > kMaxHistoryEntries) {
      ::closedir(d);
      return core::fail("capture history contains too many unexpected files");
    }
    if (isEventName(n)) names.emplace_back(n);
  }
  if (errno != 0) {
    // Saved first, because closedir() may change errno.
    const int err = errno;
    ::closedir(d);
    return std::unexpected(core::pathError("read directory", dir, err));
  }
  for (const auto& n : names) {
    struct stat st {};
    // Looked up relative to the open directory, so the files examined are those of the directory
    // just scanned even if its path is replaced.
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // cleared or pruned meanwhile
      const int err = errno;
      ::closedir(d);
      return std::unexpected(core::pathError("lstat", core::joinPath(dir, n), err));
    }
    // One file that fails the check fails the whole listing; it is not silently left out.
    if (auto s = checkHistoryFile(st); !s) {
      ::closedir(d);
      return std::unexpected(s.error());
    }
    out.push_back({n, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const HistoryFile& a, const HistoryFile& b) { return newer(a.modified, b.modified); });
  return out;
}

Result<std::vector<Event>> events(const std::string& dataRoot) {
  auto files = historyFiles(dataRoot);
  if (!files) return std::unexpected(files.error());
  std::vector<Event> out;
  for (const auto& f : *files) {
    const auto path = core::joinPath(eventsDir(dataRoot), f.name);
    auto doc = workspace::read(path);
    if (!doc) {
      // Without a lock, a file may be pruned or cleared between the listing and this read, and is
      // then passed over.
      if (doc.error().is(ENOENT)) continue;
      return std::unexpected(doc.error());
    }
    // isEventName() has proven the name's length, so its first 32 characters are the id.
    auto ev = decodeEvent(path, *doc, f.name.substr(0, 32));
    if (!ev) return std::unexpected(ev.error());
    out.push_back(std::move(*ev));
  }
  return out;
}

std::string preview(std::string_view compact) {
  if (compact.size() <= kPreviewBytes) return std::string(compact);
  std::size_t end = 0;
  while (end < compact.size()) {
    const auto n = core::utf8SequenceLength(compact, end);
    // Only whole characters are taken: with 239 bytes used, a three-byte character would end at
    // 242, so the cut falls at 239. A length of 0 also ends the loop, which would otherwise make
    // no progress.
    if (n == 0 || end + n > kPreviewBytes) break;
    end += n;
  }
  return std::string(compact.substr(0, end)) + "\u2026";
}

Result<std::vector<Summary>> summaries(const std::string& dataRoot) {
  auto events = capture::events(dataRoot);
  if (!events) return std::unexpected(events.error());
  std::vector<Summary> out;
  out.reserve(events->size());
  for (const auto& e : *events) {
    // Previewing the compact text keeps posted whitespace from using up the preview's bytes.
    out.push_back({e.id, e.receivedAt, e.payload.kind, e.payload.project, e.payload.file, e.payload.line,
                   preview(compactValue(e.payload.value))});
  }
  return out;
}

Result<Event> show(const std::string& dataRoot, const std::string& id) {
  // Comes before the path is built: an id of hex digits alone holds no slash or dot, so the path
  // cannot leave the events directory.
  if (!core::isLowerHex(id, 32)) return core::fail("invalid capture event ID");
  const auto path = core::joinPath(eventsDir(dataRoot), id + ".json");
  // decodeEvent() expects a file already checked, and this path does not go through
  // historyFiles(). A missing event is an error here, unlike in events().
  auto st = core::lstatPath(path);
  if (!st) return std::unexpected(st.error());
  if (auto s = checkHistoryFile(*st); !s) return std::unexpected(s.error());
  auto doc = workspace::read(path);
  if (!doc) return std::unexpected(doc.error());
  return decodeEvent(path, *doc, id);
}

vqx::Status clear(const std::string& dataRoot) {
  const auto dir = eventsDir(dataRoot);
  // The lock is taken on this directory, so it is ensured first.
  if (auto s = workspace::ensure(dir); !s) return s;
  return workspace::withLock(dir, [&]() -> vqx::Status {
    auto files = historyFiles(dataRoot);
    if (!files) return std::unexpected(files.error());
    for (const auto& f : *files) {
      const auto path = core::joinPath(dir, f.name);
      // A file that is already gone counts as cleared. Any other failure stops here, with the
      // files before it removed and the rest kept.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::pathError("remove", path, errno));
    }
    return core::ok();
  });
}

}  // namespace vqx::capture
