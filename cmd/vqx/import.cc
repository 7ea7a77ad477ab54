/*
 * Checks the detect and import forms of the service command, collects the passwords an import
 * needs and sends the request. Validation comes first, so a bad option is reported before a
 * prompt, a notice or a request. Passwords come from hidden prompts when the input is a character
 * device and from a JSON object otherwise, and both paths then meet the same text rules. A prompt
 * reads on a detached thread that shares its state with the waiting caller, so a signal can end
 * the wait while the read is still blocked.
 */
#include "cmd/vqx/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <spanstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/vqx/send.h"
#include "cmd/vqx/terminal_linux.h"
#include "internal/core/context.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::cli {
namespace {

// The first character must be a letter or digit, so "-x" and ".x" are refused, as is an empty
// string. The ranges are written out to keep the check to ASCII in every locale.
bool serviceName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  return alnum(s[0]) &&
         std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The limit of five digits keeps std::stoi from throwing: the largest value it can meet is 99999,
// which then fails the range check. Signs and spaces are refused as non-digits.
bool portIn(const std::string& s, int low, int high) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int v = std::stoi(s);
  return v >= low && v <= high;
}

Claim validateDetect(const Words& words, const OptionMap& options) {
  if (words.size() != 2) return claim(core::fail("use vqx service detect [--include-stopped] [--json]"));
  if (auto v = optionValue(options, "include-stopped"); !v.empty() && v != "yes") {
    return claim(core::fail("--include-stopped is a boolean flag"));
  }
  // Refuses import-only options such as --name, which would otherwise be dropped without a word,
  // since the detect request carries one option.
  for (const auto& [name, value] : options) {
    if (name != "include-stopped" && name != "json") return claim(core::fail("unsupported import option --" + name));
  }
  return claim();
}

// The order of the checks decides which message a user with several mistakes sees. Later checks
// also lean on earlier ones, as the dump check does on the choice between --databases and
// --all-databases.
Claim validateImport(const Words& words, const OptionMap& options) {
  auto has = [&](const char* name) { return options.contains(name); };
  auto value = [&](const char* name) { return optionValue(options, name); };
  if (words.size() != 3 || (words[2] != "mysql" && words[2] != "postgresql")) {
    return claim(core::fail(
        "use vqx service import mysql|postgresql --name NEW --databases DB[,DB] --source-user USER --trust-source"));
  }
  if (!serviceName(value("name"))) return claim(core::fail("choose a new target service with --name"));
  // Equal answers mean both were given or neither was; exactly one is required.
  if (has("databases") == has("all-databases")) return claim(core::fail("choose --databases DB[,DB] or --all-databases"));
  if (!has("trust-source")) {
    return claim(core::fail("use --trust-source to confirm the database server or dump is trusted; dumps contain "
                            "executable SQL"));
  }
  if (has("dump")) {
    // With --all-databases excluded here, the check above has already proved that --databases is
    // present, so a missing comma is enough to mean a single entry.
    if (!value("dump").starts_with('/') || has("all-databases") || value("databases").find(',') != std::string::npos) {
      return claim(core::fail("--dump needs an absolute path and exactly one --databases name"));
    }
    if (has("source-user") || has("source-host") || has("source-port")) {
      return claim(core::fail("choose either a dump file or a source server"));
    }
  } else if (!has("source-user")) {
    return claim(core::fail("provide --source-user; its password will be requested privately"));
  }
  // The new service's port starts at 1024, while a source server may listen on any port from 1.
  // Both options may be absent.
  if ((has("port") && !portIn(value("port"), 1024, 65535)) ||
      (has("source-port") && !portIn(value("source-port"), 1, 65535))) {
    return claim(core::fail("invalid database port"));
  }
  // The password arguments of the request are left out of this list on purpose of the rule below:
  // source-password and app-password given as options are refused, so they come only from the
  // credential reader.
  static const char* const kAllowed[] = {"name",         "port",         "version",   "source-host",
                                         "source-port",  "source-user",  "databases", "all-databases",
                                         "dump",         "app-user",     "trust-source", "json"};
  for (const auto& [name, v] : options) {
    if (std::none_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return name == a; })) {
      return claim(core::fail("unsupported import option --" + name));
    }
  }
  return claim();
}

// What the reading task hands over: the line, or how reading ended.
struct PendingLine {
  // Guards the flags, the error and the length. The buffer is filled without it, so the waiting
  // side may touch the buffer only after it has seen done.
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;
  bool cancelled = false;
  bool tooLong = false;
  int error = 0;
  // The line reader's buffer; the line is read into it and wiped there.
  char buffer[4098];
  std::size_t length = 0;
};

// Reads one line byte by byte from fd into the shared buffer: up to and
// including "\n", the end of input, or a full buffer.
void readLine(int fd, const std::shared_ptr<PendingLine>& pending) {
  std::size_t n = 0;
  // Starts true and is cleared by each early exit, so it stays true only when the loop ends
  // because the buffer has no room left. The 4098 bytes hold 4096 characters plus "\r\n"; that
  // newline lands in the last byte and still counts as a complete line.
  bool full = true;
  int error = 0;
  while (n < sizeof pending->buffer) {
    char c;
    // Reading single bytes leaves whatever follows the newline in the descriptor for the next
    // prompt.
    auto r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = errno;
      full = false;
      break;
    }
    if (r == 0) {
      full = false;
      break;
    }
    pending->buffer[n++] = c;
    if (c == '\n') {
      full = false;
      break;
    }
  }
  // Taken only after the last read. Held during a blocked read, it would keep the cancel callback
  // from setting its flag.
  std::lock_guard lock(pending->mu);
  pending->length = n;
  pending->tooLong = full;
  pending->error = error;
  pending->done = true;
  pending->changed.notify_all();
}

}  // namespace

// Turns the echo off, starts the reader and waits for a line or a cancel, whichever is seen first.
// Once the echo is off, each return goes through finish.
Result<std::string> readImportPassword(int terminal, int lineSource, std::FILE* prompts, const std::string& prompt) {
  // Set up before the echo goes off and, as the first local, destroyed after it is back on. A
  // signal that took its default action in between would leave the terminal silent.
  core::SignalContext signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP});
  auto restore = terminalWithoutEcho(terminal);
  if (!restore) return core::fail("could not hide terminal input; supply private credential JSON through stdin");
  // An error already in result is kept even if the restore fails too; a password is overwritten
  // and replaced by the restore error. The newline stands in for the user's Enter, which was not
  // echoed.
  auto finish = [&](Result<std::string> result) -> Result<std::string> {
    auto restored = (*restore)();
    if (!restored && result) {
      explicit_bzero(result->data(), result->size());
      result = core::fail("could not restore terminal settings");
    }
    std::fputc('\n', prompts);
    std::fflush(prompts);
    return result;
  };
  std::fputs(prompt.c_str(), prompts);
  std::fflush(prompts);
  // The reading task may outlive this prompt when a signal ends it; it then
  // ends with the process.
  auto pending = std::make_shared<PendingLine>();
  std::thread reader;
  if (auto started = core::startThread(reader, readLine, lineSource, pending); !started)
    return finish(std::unexpected(started.error()));
  // A join would hold a cancelled prompt until the blocked read returned, so the thread is let go.
  reader.detach();
  auto wake = signals.context().onCancel([pending] {
    std::lock_guard lock(pending->mu);
    pending->cancelled = true;
    pending->changed.notify_all();
  });
  // Declared after wake, so the mutex is released before wake is destroyed. The callback takes the
  // same mutex.
  std::unique_lock lock(pending->mu);
  pending->changed.wait(lock, [&] { return pending->done || pending->cancelled; });
  // Testing done rather than cancelled means a line that was completed by the time the wait ended
  // is used even if a signal came as well.
  if (!pending->done) return finish(core::fail("database import cancelled"));
  auto wipe = [&] { explicit_bzero(pending->buffer, sizeof pending->buffer); };
  if (pending->error != 0) {
    wipe();
    return finish(std::unexpected(core::sysError("read password", pending->error)));
  }
  if (pending->tooLong) {
    wipe();
    return finish(core::fail("password input is too long"));
  }
  std::string_view line(pending->buffer, pending->length);
  // Removes one line ending at most: "pw\r\n" becomes "pw", and "pw" cut off by the end of input
  // stays whole. Spaces and tabs belong to the password.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The view points into the shared buffer, so the text needs its own storage before wipe clears
  // it.
  std::string password(line);
  wipe();
  return finish(std::move(password));
}

namespace {

// The explicit length 3 is needed because the set starts with a NUL, which would otherwise end it
// at once. A typed line can reach this check with 4097 bytes and is refused here.
bool secretText(std::string_view s) {
  return s.size() <= 4096 && s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

Result<ImportPasswords> readJSONCredentials(int input) {
  // One byte more than the limit, so that input of exactly 16384 bytes can be told from longer
  // input without reading the rest.
  std::string bytes(16385, '\0');
  // A destructor does the clearing so that the raw input is overwritten on every return below,
  // including parse errors.
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{bytes};
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto r = ::read(input, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(core::sysError("read credentials", errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > 16384) return core::fail("credential input is too large");
  const auto invalid = [] {
    return core::fail("provide private JSON on stdin with sourcePassword and applicationPassword fields");
  };
  ImportPasswords out;
  std::ispanstream in(std::span<const char>(bytes.data(), got));
  // The stream operator stops after the first JSON value and leaves the rest in the stream for the
  // check further down. Empty or malformed input throws and gets the same message as an unknown
  // key.
  try {
    nlohmann::json value;
    in >> value;
    if (!value.is_object()) return invalid();
    for (auto& [key, member] : value.items()) {
      if (!member.is_string()) return invalid();
      auto& text = member.get_ref<std::string&>();
      if (key == "sourcePassword") {
        out.source = text;
      } else if (key == "applicationPassword") {
        out.application = text;
      } else {
        return invalid();
      }
      // The parsed document holds its own copy of the password, cleared as soon as the text is in
      // out.
      explicit_bzero(text.data(), text.size());
    }
  } catch (const nlohmann::json::exception&) {
    return invalid();
  }
  for (char c; in.get(c);) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return core::fail("provide exactly one private JSON credential object");
    }
  }
  return out;
}

}  // namespace

Result<ImportPasswords> readImportCredentials(int input, std::FILE* prompts, bool needSource, bool needApplication) {
  if (!needSource && !needApplication) return ImportPasswords{};
  struct stat st;
  if (::fstat(input, &st) != 0) return std::unexpected(core::sysError("examine standard input", errno));
  ImportPasswords out;
  // The test is for a character device, not for a terminal: /dev/null also lands here and is
  // refused when its echo cannot be turned off.
  if (S_ISCHR(st.st_mode)) {
    if (needSource) {
      auto p = readImportPassword(input, input, prompts, "Source database password (hidden): ");
      if (!p) return std::unexpected(p.error());
      out.source = std::move(*p);
    }
    if (needApplication) {
      auto p = readImportPassword(input, input, prompts, "Existing application password (hidden): ");
      if (!p) {
        // The first password has already been read when the second prompt fails or is cancelled.
        explicit_bzero(out.source.data(), out.source.size());
        return std::unexpected(p.error());
      }
      out.application = std::move(*p);
    }
  } else {
    auto read = readJSONCredentials(input);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
  }
  auto refuse = [&](std::string message) -> Result<ImportPasswords> {
    explicit_bzero(out.source.data(), out.source.size());
    explicit_bzero(out.application.data(), out.application.size());
    return core::fail(std::move(message));
  };
  if (!secretText(out.source) || !secretText(out.application)) {
    return refuse("password contains unsupported control characters or is too long");
  }
  // The request is JSON: a password in another encoding would arrive altered.
  if (!core::isValidUTF8(out.source) || !core::isValidUTF8(out.application)) {
    return refuse("password must be valid UTF-8 text; no request was sent");
  }
  // These two checks matter for JSON input, since the prompts ask only for what is needed. An
  // empty source password is accepted; an empty application password is not.
  if (!needSource && !out.source.empty()) return refuse("dump imports do not accept source credentials");
  if (!needApplication && !out.application.empty()) return refuse("application password requires --app-user");
  if (needApplication && out.application.empty()) return refuse("application password cannot be empty");
  return out;
}

Claim validateImportInvocation(const Words& words, const OptionMap& options) {
  if (words.size() < 2 || words[0] != "service") return notClaimed();
  if (words[1] == "detect") return validateDetect(words, options);
  if (words[1] == "import") return validateImport(words, options);
  return notClaimed();
}

// Validates again by itself, so the indexing of words below holds whatever the caller checked
// before.
std::optional<Status> runImportCommand(const std::string& dataRoot, const Words& words, const OptionMap& options,
                                       bool json) {
  auto claimed = validateImportInvocation(words, options);
  if (!claimed.claimed) return std::nullopt;
  // The error member is a Status, which tests false when it carries a failure.
  if (!claimed.error) return claimed.error;
  if (words[1] == "detect") {
    return send(dataRoot, "services.detect", std::map<std::string, std::string>{
                                                 {"include-stopped", optionValue(options, "include-stopped")}},
                json);
  }
  std::map<std::string, std::string> arguments{{"kind", words[2]}};
  for (const auto& [name, value] : options) {
    // Output format is passed to send separately and is no part of the request's arguments.
    if (name != "json") arguments[name] = value;
  }
  // Read before the notices are printed, so a credential error or a cancelled prompt ends the
  // command without announcing a copy.
  auto passwords =
      readImportCredentials(STDIN_FILENO, stderr, !options.contains("dump"), options.contains("app-user"));
  if (!passwords) return Status(std::unexpected(passwords.error()));
  arguments["source-password"] = std::move(passwords->source);
  arguments["app-password"] = std::move(passwords->application);
  std::fputs("Copying selected databases into a new isolated service. Pause application writes and schema changes "
             "during verification. VQX will not stop or modify the source server.\n",
             stderr);
  if (!options.contains("app-user")) {
    std::fputs("Source accounts and passwords are not copied. Use --app-user to recreate one application login with "
               "its existing password, or service env for new connection credentials.\n",
               stderr);
  }
  std::fflush(stderr);
  auto sent = send(dataRoot, "services.import", arguments, json);
  // Runs whether or not the request succeeded, after send has finished with the map.
  for (const char* key : {"source-password", "app-password"}) {
    auto& secret = arguments[key];
    explicit_bzero(secret.data(), secret.size());
    arguments.erase(key);
  }
  return sent;
}

}  // namespace vqx::cli
