/*
 * Runs the setup command: it checks the options, fills in open choices through a dialogue, and
 * passes the result to performSetup. An unattended run (--yes) goes straight from setupOptions to
 * performSetup; otherwise guideSetup asks its questions through setupPrompt and needs a final
 * "yes". Each prompt reads on a detached thread, so cancelling the context ends the wait even
 * while the read is still blocked. The reader's state is therefore shared between the reader and
 * those threads. A lock file under the data root is held from before the dialogue until the steps
 * are done, so two setups cannot interleave.
 */
#include "cmd/vqx/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cmd/vqx/daemon.h"
#include "cmd/vqx/output.h"
#include "internal/control/registration.h"
#include "internal/core/file_lock.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"
#include "internal/workspace/daemon_log.h"

namespace vqx::cli {
namespace {

constexpr std::string_view kServiceListError =
    "--service requires unique service kinds, optionally kind:port:secondary-port, separated by commas";
constexpr std::string_view kPromptCancelled = "setup cancelled; no further actions were applied";
constexpr std::string_view kInputEnded =
    "setup input ended; nothing further was changed (use --yes with explicit selections for unattended setup)";
// Display text for the dialogue only. Answers are checked against control::findServiceKind, so
// this list has to be kept in step with it by hand.
constexpr std::string_view kServiceChoices =
    "mysql, mariadb, postgresql, redis, valkey, mongodb, memcached, meilisearch, typesense, mailpit, minio, rustfs";

// setupOptions refuses a name that is not listed here, so a new option must be added here as well
// as read there.
constexpr std::string_view kSetupOptionNames[] = {"yes", "json", "mode", "php", "node", "bun", "service", "startup"};

bool numericSelector(std::string_view s) { return core::matchesVersionSelector(s); }

// The empty text fails too, so callers check only a mode that was actually given.
Status checkMode(std::string_view mode) {
  if (mode != "production" && mode != "development") return core::fail("--mode must be production or development");
  return core::ok();
}

// PHP and Bun take "stable", Node.js "lts"; all take a numeric selector or
// "skip", and the empty text (not chosen).
Status checkRuntimeChoice(std::string_view option, std::string_view word, std::string_view value) {
  if (value.empty() || value == "skip" || value == word || numericSelector(value)) return core::ok();
  return core::fail(fmt::format("invalid --{} selection; use {}, a numeric version, or skip", option, word));
}

// Refuses the empty text, as checkMode does; setupOptions calls it only when the option is
// present.
Status checkStartup(std::string_view startup) {
  if (startup != "on" && startup != "skip") {
    return core::fail("--startup must be on or skip; setup never disables existing startup");
  }
  return core::ok();
}

std::optional<int> portNumber(std::string_view text) {
  // The five-character limit, together with the digit test below, keeps std::stoi from throwing.
  // "99999" gets through both and is then refused by the range check; "+8080" fails on its sign.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int port = std::stoi(std::string(text));
  if (port < 1024 || port > 65535) return std::nullopt;
  return port;
}

// Returns the first match, or null. The pointer leads into state.services and is valid only as
// long as that list is left unchanged.
const workspace::Service* registeredOfKind(const workspace::State& state, std::string_view kind) {
  for (const auto& s : state.services) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// Flushes at once, because a question ends without a line feed and could otherwise sit in the
// buffer while the program waits for its answer.
void writeText(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

// Held by shared_ptr: a reading thread that outlives its prompt, or the SetupReader itself, still
// has a valid mutex and buffer.
struct SetupReader::State {
  int fd;
  std::mutex reading;  // one line at a time
  // Bytes read but not yet returned, possibly several lines typed ahead.
  std::string pending;
};

namespace {

Result<std::string> readSetupLine(SetupReader::State& s) {
  // Held across the blocking read, so a later reader waits until the earlier one has its line and
  // the two cannot split a line between them.
  std::lock_guard lock(s.reading);
  for (;;) {
    // Buffered lines are served before reading again. If one read brings "production\nstable\n",
    // this call returns "production\n" and the next returns "stable\n" without touching the
    // descriptor.
    if (auto nl = s.pending.find('\n'); nl != std::string::npos) {
      std::string line = s.pending.substr(0, nl + 1);
      s.pending.erase(0, nl + 1);
      return line;
    }
    // Must come before the read: with a full buffer the requested size would be 0, read would
    // return 0, and an overlong line would look like the end of input.
    if (s.pending.size() >= SetupReader::kBufferSize) return core::fail("setup answer does not fit the input buffer");
    char buf[SetupReader::kBufferSize];
    // Asks only for the room left, so pending never exceeds kBufferSize: with 4000 bytes waiting,
    // at most 96 more are read.
    ssize_t n = ::read(s.fd, buf, SetupReader::kBufferSize - s.pending.size());
    // A signal does not end the read. Cancellation reaches the prompt through its context instead.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::sysError("read setup answer", errno));
    if (n == 0) return core::fail("setup input ended");
    s.pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

SetupReader::SetupReader(int fd) : state_(std::make_shared<State>()) { state_->fd = fd; }
SetupReader::~SetupReader() = default;

Result<std::string> SetupReader::readLine() { return readSetupLine(*state_); }

// Spaces are trimmed around an item but not around its parts: "redis:7000, postgresql" is
// accepted, while "redis: 7000" fails in portNumber. The first bad item fails the whole list.
Result<std::vector<SetupService>> parseSetupServices(std::string_view text) {
  std::vector<SetupService> out;
  if (text.empty() || text == "none") return out;
  for (const auto& raw : core::split(text, ',')) {
    std::string item = core::trimSpace(raw);
    auto parts = core::split(item, ':');
    if (parts.size() > 3) return core::fail(std::string(kServiceListError));
    // Normalised before the duplicate check, so "mariaDB,mariadb" is refused as naming one kind
    // twice.
    std::string kind = parts[0] == "mariaDB" ? "mariadb" : parts[0];
    const auto* known = control::findServiceKind(kind);
    if (known == nullptr) return core::fail(std::string(kServiceListError));
    for (const auto& earlier : out) {
      if (earlier.kind == kind) return core::fail(std::string(kServiceListError));
    }
    // Starts from the catalog's ports, which the loop below overrides by position. A secondary
    // port of 0 means the kind has no second listener.
    SetupService service{kind, known->port, known->secondaryPort};
    for (std::size_t i = 1; i < parts.size(); i++) {
      auto port = portNumber(parts[i]);
      if (!port) return core::fail("service ports must be integers from 1024 to 65535");
      if (i == 1) {
        service.port = *port;
      } else if (known->secondaryPort == 0) {
        return core::fail("this service has no secondary listener");
      } else {
        service.secondaryPort = *port;
      }
    }
    // Compared after the overrides, so it catches an explicit pair such as 9000:9000 as well as a
    // primary port that lands on the default secondary one.
    if (service.port == service.secondaryPort) return core::fail("primary and secondary service ports must differ");
    out.push_back(std::move(service));
  }
  return out;
}

// Used by both validateSetupInvocation and setupCommand, so the two apply the same rules. It only
// checks and collects; an omitted choice stays empty for guideSetup to ask about.
Result<SetupSelections> setupOptions(const OptionMap& options) {
  for (const auto& [name, value] : options) {
    if (std::ranges::find(kSetupOptionNames, name) == std::end(kSetupOptionNames)) {
      return core::fail(fmt::format("--{} is not supported by setup", name));
    }
  }
  SetupSelections s;
  s.yes = flagOn(options, "yes");
  s.json = flagOn(options, "json");
  s.mode = optionValue(options, "mode");
  s.php = optionValue(options, "php");
  s.node = optionValue(options, "node");
  s.bun = optionValue(options, "bun");
  s.startup = optionValue(options, "startup");
  // Tests for presence, not for a non-empty value: a mode option with an empty value is an error,
  // while an absent one stays open.
  if (options.contains("mode")) {
    if (auto m = checkMode(s.mode); !m) return std::unexpected(m.error());
  }
  if (s.yes && s.mode.empty()) {
    return core::fail("unattended setup requires --yes --mode production|development; omitted optional selections are "
                      "skipped");
  }
  // Because --json needs --yes, a JSON run never enters the dialogue.
  if (s.json && !s.yes) return core::fail("setup --json requires --yes and explicit --mode");
  if (auto c = checkRuntimeChoice("php", "stable", s.php); !c) return std::unexpected(c.error());
  if (auto c = checkRuntimeChoice("node", "lts", s.node); !c) return std::unexpected(c.error());
  if (auto c = checkRuntimeChoice("bun", "stable", s.bun); !c) return std::unexpected(c.error());
  if (options.contains("startup")) {
    if (auto c = checkStartup(s.startup); !c) return std::unexpected(c.error());
  }
  // Without the option, services stays unset and the dialogue asks for it. "none" gives an empty
  // list instead, which counts as answered.
  if (options.contains("service")) {
    auto services = parseSetupServices(optionValue(options, "service"));
    if (!services) return std::unexpected(services.error());
    s.services = std::move(*services);
  }
  return s;
}

namespace {

// The one-answer hand-over between a reading task and its prompt.
struct PromptSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Unset while the read is running. The inner Result holds either the line or the read error. mu
  // guards this and cancelled.
  std::optional<Result<std::string>> answer;
  bool cancelled = false;
};

}  // namespace

Result<std::string> setupPrompt(const core::Context& context, SetupReader& reader, std::FILE* out,
                                std::string_view question, std::string_view defaultAnswer) {
  writeText(out, fmt::format("{} [{}]: ", question, defaultAnswer));
  // Checked before the thread starts, so a context that has already ended does not consume a line
  // of input.
  if (context.done()) return core::fail(std::string(kPromptCancelled));
  // Shared with the thread and the cancel callback, since the thread may store its answer after
  // this function has returned.
  auto slot = std::make_shared<PromptSlot>();
  // The task owns what it reads through: a prompt given up on returns at
  // once and leaves it blocked on the input, its answer dropped.
  std::thread reading;
  auto started = core::startThread(reading, [slot, state = reader.state_] {
    auto line = readSetupLine(*state);
    // Taken only after the line has arrived; holding it during the read would block the cancel
    // callback and the waiting prompt.
    std::lock_guard lock(slot->mu);
    slot->answer = std::move(line);
    slot->cv.notify_all();
  });
  if (!started) return std::unexpected(started.error());
  // Destroying a thread that is still joinable would terminate the process, and joining would wait
  // for input that may never come.
  reading.detach();
  auto registration = context.onCancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->cancelled = true;
    slot->cv.notify_all();
  });
  // Declared after registration and therefore released before it is destroyed, so a callback
  // running at that moment can still get the mutex.
  std::unique_lock lock(slot->mu);
  // The predicate covers spurious wake-ups and an answer or cancellation that came before the wait
  // began.
  slot->cv.wait(lock, [&] { return slot->answer.has_value() || slot->cancelled; });
  // Cancellation wins even if an answer has arrived as well.
  if (slot->cancelled) return core::fail(std::string(kPromptCancelled));
  if (!*slot->answer) return core::fail(std::string(kInputEnded));
  std::string answer = core::trimSpace(**slot->answer);
  // An answer of spaces alone also takes the default.
  if (answer.empty()) return std::string(defaultAnswer);
  return answer;
}

// Works on its own copy of the selections, so the caller's stay as they were if the dialogue
// fails. An invalid answer ends the dialogue with an error instead of repeating the question; only
// an occupied port is asked about again.
Result<SetupSelections> guideSetup(const core::Context& context, SetupReader& reader, std::FILE* out,
                                   SetupSelections s, const SetupSnapshot& snapshot,
                                   const SetupOperations& operations) {
  auto ask = [&](std::string_view question, std::string_view def) {
    return setupPrompt(context, reader, out, question, def);
  };
  writeText(out, "VQX setup\nChoose what to install. Existing services, defaults and project settings stay as they are.\n");
  if (s.mode.empty()) {
    auto a = ask("Use this machine for production or development?", "development");
    if (!a) return std::unexpected(a.error());
    if (*a != "production" && *a != "development") return core::fail("choose production or development");
    s.mode = *a;
  }
  struct RuntimeQuestion {
    // Points into s, so storing the answer through it fills in the selection itself.
    std::string* value;
    const char* option;
    const char* word;
    const char* question;
    const char* def;
  };
  for (const RuntimeQuestion& q :
       {RuntimeQuestion{&s.php, "php", "stable", "PHP: stable, version, or skip", "stable"},
        RuntimeQuestion{&s.node, "node", "lts", "Node.js: lts (reviewed Node.js 24 LTS), version, or skip", "lts"},
        RuntimeQuestion{&s.bun, "bun", "stable", "Optional Bun: stable, version, or skip", "skip"}}) {
    // Already chosen on the command line, so it is not asked again.
    if (!q.value->empty()) continue;
    auto a = ask(q.question, q.def);
    if (!a) return std::unexpected(a.error());
    if (auto c = checkRuntimeChoice(q.option, q.word, *a); !c) return std::unexpected(c.error());
    *q.value = *a;
  }
  if (!s.services) {
    writeText(out, fmt::format("Choices: {}\n", kServiceChoices));
    auto a = ask("Services (comma-separated kinds, or none)", "none");
    if (!a) return std::unexpected(a.error());
    auto parsed = parseSetupServices(*a);
    if (!parsed) return std::unexpected(parsed.error());
    s.services = std::move(*parsed);
  }
  std::vector<SetupService> kept;
  for (SetupService service : *s.services) {
    // A registered kind stays in the list without a port check, because the plan keeps the
    // existing service with the port it already has.
    if (registeredOfKind(snapshot.state, service.kind) != nullptr) {
      kept.push_back(service);
      continue;
    }
    // The break below leaves only the while loop; this flag also stops the second port from being
    // asked about and keeps the service out of the list.
    bool dropped = false;
    for (int* port : {&service.port, &service.secondaryPort}) {
      if (dropped || *port == 0) continue;
      // Each new choice is probed again: if 7000 is occupied and the answer 7001 is too, the
      // question returns with 7001. Pressing Enter takes the default and skips the service.
      while (!operations.portAvailable(*port)) {
        auto a = ask(fmt::format("{} port {} is occupied; choose another port or skip this service", service.kind, *port),
                     "skip");
        if (!a) return std::unexpected(a.error());
        if (*a == "skip") {
          dropped = true;
          break;
        }
        auto chosen = portNumber(*a);
        if (!chosen) return core::fail("choose a port from 1024 to 65535");
        *port = *chosen;
      }
    }
    if (!dropped) kept.push_back(service);
  }
  s.services = std::move(kept);
  if (s.startup.empty()) {
    // Affects only the default offered. "on" is suggested just for production with no running
    // daemon, no registered services and no boot startup configured.
    bool fresh = s.mode == "production" && !snapshot.daemonRunning && snapshot.state.services.empty() &&
                 !snapshot.startupConfigured;
    auto a = ask("Start VQX at boot? on or skip (may request administrator approval)", fresh ? "on" : "skip");
    if (!a) return std::unexpected(a.error());
    if (auto c = checkStartup(*a); !c) return std::unexpected(c.error());
    s.startup = *a;
  }
  std::string plan = fmt::format("\nMode: {}; PHP: {}; Node.js: {}; Bun: {}; boot startup: {}\n", s.mode, s.php, s.node,
                                 s.bun, s.startup);
  for (const auto& service : *s.services) {
    if (const auto* registered = registeredOfKind(snapshot.state, service.kind)) {
      plan += fmt::format("  Keep existing service {} ({}), including its port and running state\n", registered->name,
                          registered->kind);
    } else {
      plan += fmt::format("  Service: {} on loopback port {}\n", service.kind, service.port);
    }
  }
  writeText(out, plan);
  // Only the exact word "yes" goes ahead; "y" or a bare Enter cancels.
  auto confirm = ask("Apply these choices? yes or no", "no");
  if (!confirm) return std::unexpected(confirm.error());
  if (*confirm != "yes") return core::fail("setup cancelled; no changes applied");
  return s;
}

SetupOperations setupRealOperations(const std::string& dataRoot, std::FILE* progress) {
  // The qualified name reaches the setup package's function; without it this function would call
  // itself.
  return setup::setupRealOperations(dataRoot, progress,
                                    setup::SetupHooks{.startDaemon = startDaemonTo});
}

Status setupCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options) {
  // Comes first, before the lock file under the data root is opened.
  if (::geteuid() == 0) {
    return core::fail("run vqx setup as the normal Linux account that will own VQX; do not run setup with sudo");
  }
  auto selections = setupOptions(options);
  if (!selections) return std::unexpected(selections.error());
  const std::string lockPath = dataRoot + "/setup.lock";
  auto lockFd = workspace::checkedLog(lockPath);
  if (!lockFd) return std::unexpected(lockFd.error());
  // This object stays in scope to the end of the function, so the lock covers both the dialogue
  // and performSetup.
  auto lock = core::tryLock(std::move(*lockFd), lockPath);
  if (!lock) {
    // Another holder gets a message of its own; other lock errors are passed on unchanged.
    if (lock.error().is(EWOULDBLOCK)) return core::fail("another setup is already in progress");
    return std::unexpected(lock.error());
  }
  SetupOperations operations = setupRealOperations(dataRoot, stderr);
  if (!selections->yes) {
    struct stat st {};
    // A pipe or a regular file as standard input is refused here, before a question is asked.
    if (::fstat(0, &st) != 0 || !S_ISCHR(st.st_mode)) {
      return core::fail(
          "interactive setup requires a terminal; use --yes --mode production|development with explicit selections");
    }
    auto snapshot = operations.snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    SetupReader reader(0);
    // Questions go to stderr, leaving stdout to the final report. A refusal or error returns here,
    // before performSetup runs.
    auto guided = guideSetup(context, reader, stderr, *selections, *snapshot, operations);
    if (!guided) return std::unexpected(guided.error());
    selections = std::move(*guided);
  }
  // The report is printed even when a step failed, so the user sees what was completed and what
  // was kept.
  auto outcome = performSetup(context, stderr, *selections, operations);
  Status printed;
  if (selections->json) {
    printed = output(toJson(outcome.report), true);
  } else {
    std::string text;
    for (const auto& c : outcome.report.completed) text += "Completed: " + c + "\n";
    for (const auto& p : outcome.report.preserved) text += "Kept: " + p + "\n";
    if (outcome.report.complete) {
      text += "Setup complete. Next steps:\n";
      for (const auto& n : outcome.report.nextSteps) text += "  " + n + "\n";
      text += "The dashboard stays private on loopback; for a remote server, use its printed SSH tunnel instructions.\n";
    }
    // With nothing to say, printed keeps its initial success value.
    if (!text.empty()) printed = printMessage(text);
  }
  // The error member is a Status that tests false on failure. A failed setup takes precedence over
  // a failure to print the report.
  if (!outcome.error) return outcome.error;
  return printed;
}

Claim validateSetupInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "setup") return notClaimed();
  if (words.size() > 1) return claim(core::fail("use vqx setup"));
  // Parsed only for its errors; setupCommand parses the options again when it runs.
  auto selections = setupOptions(options);
  if (!selections) return claim(std::unexpected(selections.error()));
  return claim();
}

}  // namespace vqx::cli
