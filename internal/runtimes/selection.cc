/*
 * Works out which registered or installed runtime applies to a directory, and maintains the pin
 * files that steer the choice. selectIn stops at the first source that is present (selector, pin,
 * default), and a selector or pin that cannot be resolved is an error, not a reason to try the
 * next source. Selector and pin text both go through projectRuntimeSelection, which asks the
 * registrations before it looks among installed packages. isolateIn and unisolateIn write and
 * remove what readPin later reads, with pinFileName as the shared name. The variants without a
 * directory find the working directory first and delegate.
 */
#include "internal/runtimes/selection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::runtimes {

namespace {

// What selection needs to know of each runtime kind.
struct KindRules {
  std::string_view kind;
  bool dropsV;                  // a pin's or explicit selector's leading "v" is not part of it
  std::string_view installHint;  // the failure when nothing is pinned and no default exists
};

// The table has static storage, so the pointers rulesFor returns stay valid. A new kind needs a
// row here and a look at the comparisons with "php", "bun" and "node" further down, which the
// table does not drive.
constexpr KindRules kKinds[] = {
    {"php", false, "install PHP first: vqx php install 8.5"},
    {"bun", true, "install optional Bun first: vqx bun setup"},
    {"node", true, "install Node.js first: vqx node install 24"},
};

Result<const KindRules*> rulesFor(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return &k;
  return core::fail("unknown runtime kind " + core::quote(kind));
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops just short of U+200B: a zero-width space is kept as part of the text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string pinFileName(std::string_view kind) { return "." + std::string(kind) + "-version"; }

// Strips whole characters from the front, then from the back, with both loops bounded by the same
// begin and end. Text made up of white space alone is used up by the first loop and gives an empty
// string.
std::string trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t c;
    std::size_t n = core::decodeUTF8(text, begin, c);
    // A length of zero has to end the loop too, since begin would never advance.
    if (n == 0 || !isUnicodeSpace(c)) break;
    begin += n;
  }
  while (end > begin) {
    // The start of the last sequence: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start--;
    char32_t c;
    std::size_t n = core::decodeUTF8(text, start, c);
    // The character must end exactly at end. For the bytes C2 A0 80 the search backs up to C2,
    // which decodes as two bytes against a span of three, so the stray 80 stops the trimming.
    if (n != end - start || !isUnicodeSpace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

Result<std::optional<std::string>> readPin(const std::string& directory, const std::string& name,
                                           const std::string& invalidMessage) {
  std::string path = core::joinPath(directory, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing entry counts as "no pin". Another failure, such as EACCES, is returned so
    // that nearestPin does not go on to a parent's pin when a nearer one could not be seen.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(core::pathError("lstat", path, errno));
  }
  // The limit applies to the raw bytes before trimming: "8.3" with 125 spaces is 128 bytes and
  // passes, with 126 it is refused.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPinBytes)) return core::fail(invalidMessage);
  // Opened without following a link and checked again: the entry may have
  // been replaced since it was looked at.
  auto fd = core::openForRead(path);
  if (!fd) {
    // A link put in place after the lstat shows up as ELOOP and gets the same message as one that
    // lstat saw.
    if (fd.error().is(ELOOP)) return core::fail(invalidMessage);
    return std::unexpected(fd.error());
  }
  auto opened = core::fstatFd(fd->get(), path);
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->st_mode)) return core::fail(invalidMessage);
  // The limit is passed again because the size lstat reported may be out of date by now.
  auto text = core::readAll(fd->get(), kMaxPinBytes, invalidMessage);
  if (!text) return std::unexpected(text.error());
  // A blank file gives an empty string inside the optional, which callers must tell apart from
  // nullopt.
  return std::optional<std::string>(trimWhiteSpace(*text));
}

Result<std::optional<std::string>> nearestPin(const std::string& directory, const std::string& name,
                                              const std::string& invalidMessage) {
  for (std::string dir = core::cleanPath(directory);; dir = core::dirName(dir)) {
    auto pin = readPin(dir, name, invalidMessage);
    // Ends on an error, on a pin (a blank one included), or once the topmost directory has been
    // read. From /p/a the order is /p/a, /p, /; a relative path ends at "." instead.
    if (!pin || *pin || dir == "/" || dir == ".") return pin;
  }
}

Result<std::string> workingDirectory() {
  struct stat here {};
  if (::stat(".", &here) != 0) return std::unexpected(core::sysError("stat working directory", errno));
  // PWD keeps symbolic links as the user walked them, so nearestPin climbs the parents of that
  // path and not those of the physical one. A relative, stale or unset PWD is passed over without
  // an error.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat named {};
    if (::stat(pwd, &named) == 0 && named.st_dev == here.st_dev && named.st_ino == here.st_ino) return std::string(pwd);
  }
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(core::sysError("getwd", errno));
    // ERANGE means the path did not fit, so the buffer grows from 4096 to 8192 and so on; other
    // errors end the loop above.
    buffer.resize(buffer.size() * 2);
  }
  // Building from c_str drops the zero padding behind the path.
  return std::string(buffer.c_str());
}

Result<Registration> projectRuntimeSelection(const std::string& dataRoot, const std::string& kind,
                                             const std::string& text, const catalog::Client& client) {
  auto found = installedSelection(dataRoot, kind, text);
  if (found) return found;
  bool exact = core::matchesReleaseVersion(text) || (kind == "php" && core::matchesPrereleaseVersion(text));
  // A line such as 8.4 or a package id stops here with the error installedSelection gave; 8.4.2
  // goes on to the installed packages.
  if (!exact) return found;
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  // Several registrations named by the text: that is ambiguous, not historical.
  if (!registrationsNamed(*state, kind, text).empty()) return found;
  auto packages = catalog::installedVersion(client, dataRoot, kind, text);
  if (!packages) return std::unexpected(packages.error());
  if (packages->size() != 1) {
    return core::fail(kind + " " + text + " has " + std::to_string(packages->size()) +
                      " verified historical packages; an exact pin requires one unambiguous installed package");
  }
  // The result is built from the package itself; nothing is added to the workspace state.
  return registrationOf(packages->front());
}

Result<Registration> selectIn(const std::string& directory, const std::string& dataRoot, const std::string& kind,
                              const std::string& selector, const catalog::Client& client) {
  auto rules = rulesFor(kind);
  if (!rules) return std::unexpected(rules.error());
  const bool dropsV = (*rules)->dropsV;
  // No pin is read on this path, so an invalid pin file cannot block an explicit selector.
  if (!selector.empty()) return projectRuntimeSelection(dataRoot, kind, dropsV ? withoutV(selector) : selector, client);

  auto pin = nearestPin(directory, pinFileName(kind), "invalid project " + displayName(kind) + " pin");
  if (!pin) return std::unexpected(pin.error());
  // This tests the optional, not the text: a blank pin enters here and fails instead of falling
  // back to the default.
  if (*pin) {
    const std::string& text = **pin;
    auto chosen = projectRuntimeSelection(dataRoot, kind, dropsV ? withoutV(text) : text, client);
    // The prefix shows the pin as written while the inner message has the "v" removed: "Node.js
    // v20: node 20 ...".
    if (!chosen && kind == "node") return std::unexpected(core::wrap("Node.js " + text, chosen.error()));
    return chosen;
  }

  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  auto current = state->defaults.find(kind);
  if (current != state->defaults.end() && !current->second.empty()) {
    for (const auto& r : state->runtimes) {
      // For PHP the id alone decides; the other kinds also need the registration's own kind to
      // match.
      if (r.id == current->second && (kind == "php" || r.kind == kind)) return r;
    }
  }
  // Also reached when the default names an id that no registration carries.
  return core::fail(std::string((*rules)->installHint));
}

namespace {

Result<Registration> inWorkingDirectory(const std::string& dataRoot, const std::string& kind,
                                        const std::string& selector, const catalog::Client& client) {
  auto dir = workingDirectory();
  if (!dir) return std::unexpected(dir.error());
  return selectIn(*dir, dataRoot, kind, selector, client);
}

}  // namespace

Result<Registration> selectedWithClient(const std::string& dataRoot, const catalog::Client& client) {
  return inWorkingDirectory(dataRoot, "php", "", client);
}

Result<Registration> selected(const std::string& dataRoot) {
  return selectedWithClient(dataRoot, catalog::defaultClient());
}

Result<Registration> selectedBunWithClient(const std::string& dataRoot, const std::string& selector,
                                           const catalog::Client& client) {
  return inWorkingDirectory(dataRoot, "bun", selector, client);
}

Result<Registration> selectedNodeWithClient(const std::string& dataRoot, const std::string& selector,
                                            const catalog::Client& client) {
  return inWorkingDirectory(dataRoot, "node", selector, client);
}

Result<Registration> selectedNode(const std::string& dataRoot, const std::string& selector) {
  return selectedNodeWithClient(dataRoot, selector, catalog::defaultClient());
}

Result<std::string> isolateIn(const std::string& directory, const std::string& dataRoot, const std::string& kind,
                              const std::string& selector, const catalog::Client& client) {
  auto rules = rulesFor(kind);
  if (!rules) return std::unexpected(rules.error());
  // Only registrations are consulted here. A replaced patch release that selectIn still accepts
  // from an existing pin therefore cannot be pinned anew.
  Result<Registration> chosen = kind == "node"   ? nodeInstalledSelection(dataRoot, selector)
                                : kind == "bun" ? installedSelection(dataRoot, kind, withoutV(selector))
                                                 : installedSelection(dataRoot, kind, selector);
  if (!chosen) return std::unexpected(chosen.error());
  // A PHP pin keeps what the user typed, so that a line follows the line's
  // newest registration and an exact version its installed package. Bun and
  // Node.js pins always name the line, of a package that verifies now.
  std::string text = selector;
  if (kind != "php") {
    // Only success matters here: the loaded package is not used further, but a failure must return
    // before the pin is written.
    auto loaded = catalog::loadInstalled(client, dataRoot, chosen->id);
    if (!loaded) return std::unexpected(loaded.error());
    text = chosen->compatibilityLine;
  }
  // The newline is for people and editors; readPin trims it off again.
  auto written = workspace::atomicBytes(core::joinPath(directory, pinFileName(kind)), text + "\n", 0644);
  if (!written) return std::unexpected(written.error());
  return displayName(kind) + " " + text + " selected for this project.";
}

Result<std::string> isolate(const std::string& dataRoot, const std::string& kind, const std::string& selector,
                            const catalog::Client& client) {
  auto dir = workingDirectory();
  if (!dir) return std::unexpected(dir.error());
  return isolateIn(*dir, dataRoot, kind, selector, client);
}

Status unisolateIn(const std::string& directory, const std::string& kind) {
  auto rules = rulesFor(kind);
  if (!rules) return std::unexpected(rules.error());
  std::string path = core::joinPath(directory, pinFileName(kind));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Success on a missing pin makes the call repeatable.
    if (errno == ENOENT) return core::ok();
    return std::unexpected(core::pathError("lstat", path, errno));
  }
  // lstat describes the entry itself, so a link is refused even when it points to a regular file.
  if (!S_ISREG(st.st_mode)) return core::fail("project " + displayName(kind) + " pin is not a regular file");
  if (::unlink(path.c_str()) != 0) return std::unexpected(core::pathError("remove", path, errno));
  return core::ok();
}

Status unisolate(const std::string& kind) {
  auto dir = workingDirectory();
  if (!dir) return std::unexpected(dir.error());
  return unisolateIn(*dir, kind);
}

}  // namespace vqx::runtimes
