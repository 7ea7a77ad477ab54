/*
 * Describes the running Linux system and decides whether a package can run on it. detectHost()
 * reads the kernel release, an optional Ubuntu signature, the processor list and the glibc version
 * from replaceable sources into a Host. compatible() then compares a Package with that Host and
 * returns the first requirement that is not met, leaving the CPU part to cpuCompatible(), which
 * first has validateCPU() check the package's own declaration. Only a missing kernel release or
 * glibc makes detection fail; other gaps stay empty in the Host and count against packages that
 * need them.
 */
#include "internal/catalog/host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/version.h"
#include "internal/core/failf.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "vqx/build_info.h"

namespace vqx::catalog {

namespace {

// Splits on runs of ASCII white space and yields no empty words, whatever the locale. Leading and
// trailing blanks vanish, and a blank input gives an empty list.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Unlike fields(), this keeps empty parts: a--b split at the dash gives a, an empty part and b,
// and an empty input gives one empty part. The parts are views into s, which must outlive them.
std::vector<std::string_view> splitView(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// The leading ^[0-9]+(\.[0-9]+){1,3} of a kernel release, or "".
std::string leadingNumericVersion(std::string_view s) {
  auto digitsAt = [&](std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    return j;
  };
  // For 6.8.0-45-generic this takes 6, then the loop adds .8 and .0 and stops at the dash, giving
  // 6.8.0.
  std::size_t end = digitsAt(0);
  if (end == 0) return "";
  int groups = 0;
  while (groups < 3 && end < s.size() && s[end] == '.') {
    std::size_t next = digitsAt(end + 1);
    // A dot with no digit after it is left out, so 6.8.-x gives 6.8.
    if (next == end + 1) break;
    end = next;
    groups++;
  }
  // A lone number such as 6 is not a version here; at least one dot and a second group are needed.
  if (groups == 0) return "";
  return std::string(s.substr(0, end));
}

// strtoull with base 0, except that "0b" introduces a binary number.
std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  // The prefix picks the base: 0x41 is 65, 010 is 8 and 0b11 is 3. A single 0 stays decimal,
  // because stripping it would leave no digits.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be used up, so 08, 12z and numbers too large for 64 bits give nothing
  // instead of a partial value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  return core::readAll(fd->get(), limit);
}

// One run of getconf; the glibc version when it answers.
std::optional<std::string> libcVersionFrom(const std::string& program) {
  core::SpawnOptions options;
  options.argv = {program, "GNU_LIBC_VERSION"};
  core::RunOptions limits;
  // Detection must not hang on a program that does not answer, so the run gets three seconds and
  // no grace period after that.
  limits.timeout = std::chrono::seconds(3);
  limits.grace = std::chrono::milliseconds(0);
  limits.maxStdout = 4096;
  auto r = core::run(options, limits);
  if (!r || !r->status.success() || r->timedOut) return std::nullopt;
  auto f = fields(r->out);
  // The expected answer is two words, such as glibc 2.39. Anything else counts as no answer, and
  // the caller tries the next program.
  if (f.size() != 2 || f[0] != "glibc" || !matchesNumericVersion(f[1])) return std::nullopt;
  return f[1];
}

// The glibc version in a library file's banner, the file mapped rather than
// read: the loader is about 200 KiB, the library 2 MiB.
std::optional<std::string> libcVersionInFile(const std::string& path) {
  constexpr off_t kMaxBytes = 64 << 20;
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO; the check for a regular file
  // then turns it away.
  auto fd = core::openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  // An empty file is refused here because a mapping of length zero is an error, and the upper
  // bound is 64 MiB.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxBytes)
    return std::nullopt;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  // The version is returned as a string of its own, so it stays valid after the mapping is
  // removed.
  std::string version = libcBannerVersion(std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)));
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  if (version.empty()) return std::nullopt;
  return version;
}

struct Level {
  std::string_view name, architecture;
  std::vector<std::string_view> flags;  // empty: the package's own flags, then avx
};

// Returns a pointer into a static table, which callers may keep, or null for an unknown name.
// Flags are spelled as in /proc/cpuinfo, since they are compared with words read from there.
const Level* findLevel(std::string_view name) {
  static const Level levels[] = {
      {"x86-64-avx", "amd64", {}},
      {"x86-64-v3", "amd64",
       {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave", "sse4_1", "sse4_2", "ssse3", "popcnt",
        "cx16"}},
      {"armv8.2-a", "arm64", {"fp", "asimd", "crc32", "atomics", "asimdrdm"}},
  };
  for (const auto& l : levels)
    if (l.name == name) return &l;
  return nullptr;
}

// Matches whole names, so avx2 does not satisfy a request for avx.
bool hasFeature(const Host& host, std::string_view flag) {
  return std::find(host.cpuFeatures.begin(), host.cpuFeatures.end(), flag) != host.cpuFeatures.end();
}

}  // namespace

namespace {

const core::Fields<CPUModel>& cpuModelFields() {
  static const core::Fields<CPUModel> table{
      core::field("implementer", &CPUModel::implementer),
      core::field("part", &CPUModel::part),
  };
  return table;
}

// One table drives the JSON form of a Host. The upstream kernel, CPU features and CPU models are
// left out when empty; the other fields are written even then.
const core::Fields<Host>& hostFields() {
  using core::Presence;
  static const core::Fields<Host> table{
      core::field("platform", &Host::platform),
      core::field("architecture", &Host::architecture),
      core::field("libc", &Host::libc),
      core::field("libcVersion", &Host::libcVersion),
      core::field("kernelVersion", &Host::kernelVersion),
      core::field("upstreamKernelVersion", &Host::upstreamKernelVersion, Presence::omitEmpty),
      core::field("cpuFeatures", &Host::cpuFeatures, Presence::omitEmpty),
      core::listField("cpuModels", &Host::cpuModels, cpuModelFields(), "CPU model", Presence::omitEmpty),
      core::field("pageSize", &Host::pageSize),
  };
  return table;
}

}  // namespace

core::Json toJson(const Host& h) { return hostFields().encode(h); }

Result<Host> detectHost() { return detectHost(HostSources{}); }

Result<Host> detectHost(const HostSources& sources) {
  Host host;
  host.pageSize = ::sysconf(_SC_PAGESIZE);
  host.platform = "linux";
  host.architecture = build::kArchitecture;

  auto release = readSmallFile(sources.osRelease, 64 << 10);
  // The kernel release is required, because compatible() cannot judge any package without it.
  if (!release) return core::fail("cannot determine the Linux kernel version");
  std::string trimmed = core::trimSpace(*release);
  // A release that does not begin with a dotted number leaves this empty. Detection still goes on,
  // and compatible() later refuses packages for the kernel version.
  host.kernelVersion = leadingNumericVersion(trimmed);

  if (auto signature = readSmallFile(sources.versionSignature, 64 << 10)) {
    // Passes the full release and not the shortened version, since the build number and flavour
    // after the dash must be matched too.
    host.upstreamKernelVersion = ubuntuKernelVersion(trimmed, *signature);
  }

  // An unreadable processor list is not an error: the features stay empty, and only packages that
  // ask for one are refused.
  if (auto cpu = readSmallFile(sources.cpuInfo, 16 << 20)) {
    auto info = parseCPUInfo(*cpu);
    host.cpuFeatures = std::move(info.features);
    host.cpuModels = std::move(info.models);
  }

  // Library files come first because reading one starts no process; the getconf programs are run
  // only when no file gives a version. The first answer wins.
  for (const auto& file : sources.libcFiles) {
    if (auto version = libcVersionInFile(file)) {
      host.libc = "glibc";
      host.libcVersion = *version;
      return host;
    }
  }
  for (const auto& program : sources.getconf) {
    if (auto version = libcVersionFrom(program)) {
      host.libc = "glibc";
      host.libcVersion = *version;
      return host;
    }
  }
  return core::fail("these VQX packages require glibc Linux; musl/Alpine is not supported yet");
}

// The dynamic loader's fixed path for the architecture this program was built for. Its banner
// carries the glibc version.
std::vector<std::string> defaultLibcFiles() {
  if (std::string_view(build::kArchitecture) == "arm64") return {"/lib/ld-linux-aarch64.so.1"};
  return {"/lib64/ld-linux-x86-64.so.2"};
}

// Looks for the version sentence that glibc's loader and library carry as text. The marker words
// may also occur elsewhere in the file, so each hit must pass the checks below, and the search
// goes on after one that fails.
std::string libcBannerVersion(std::string_view bytes) {
  static constexpr std::string_view kMarker = " release version ";
  for (auto at = bytes.find(kMarker); at != std::string_view::npos; at = bytes.find(kMarker, at + 1)) {
    // The banner is one line of text starting with the program's name.
    auto start = bytes.find_last_of(std::string_view("\0\n", 2), at);
    // Without an earlier NUL or newline, the line starts at the first byte of the input.
    std::string_view line = bytes.substr(start == std::string_view::npos ? 0 : start + 1);
    if (!core::hasPrefix(line, "ld.so (") && !core::hasPrefix(line, "GNU C Library (")) continue;
    std::string_view rest = bytes.substr(at + kMarker.size());
    std::size_t n = 0;
    while (n < rest.size() && n < 32 && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) n++;
    // The sentence ends with a full stop after the version.
    if (n == 0 || rest[n - 1] != '.') continue;
    // Drops the full stop: from 2.39. followed by a newline, the loop reads five characters and
    // this keeps 2.39. Text without the stop was skipped above, which also rejects a version cut
    // off by the end of the input.
    std::string version(rest.substr(0, n - 1));
    if (matchesNumericVersion(version)) return version;
  }
  return "";
}

// Reads /proc/cpuinfo text as blocks, one per processor. Features are those that all processors
// share, since a program may be moved to any of them, while models keep one entry per processor.
CPUInfo parseCPUInfo(std::string_view text) {
  CPUInfo info;
  std::string trimmed = core::trimSpace(text);
  std::string_view rest = trimmed;
  bool first = true;
  std::set<std::string> common;
  while (true) {
    auto cut = rest.find("\n\n");
    // With no further blank line, cut is npos and the block is the whole remainder; the loop ends
    // after it.
    std::string_view block = rest.substr(0, cut);
    std::map<std::string, std::string, std::less<>> values;
    for (auto line : splitView(block, '\n')) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      values.insert_or_assign(core::trimSpace(line.substr(0, colon)), core::trimSpace(line.substr(colon + 1)));
    }
    // Blocks without a processor line, such as a closing hardware description, must not take part,
    // or their lack of flags would empty the shared set.
    if (values.contains("processor")) {
      auto flags = values.find("flags");
      std::string_view list = flags != values.end() ? std::string_view(flags->second) : std::string_view();
      // x86 kernels call the list flags and ARM kernels call it Features.
      if (list.empty()) {
        if (auto f = values.find("Features"); f != values.end()) list = f->second;
      }
      auto words = fields(list);
      // The first processor fills the set and later ones only remove from it: a b c followed by b
      // c d leaves b c. The separate flag matters when the first processor lists nothing, as the
      // set must then stay empty and not be filled by the second.
      if (first) {
        common.insert(words.begin(), words.end());
        first = false;
      } else {
        std::set<std::string> mine(words.begin(), words.end());
        std::erase_if(common, [&](const std::string& f) { return !mine.contains(f); });
      }
      CPUModel model;
      auto impl = values.find("CPU implementer");
      auto part = values.find("CPU part");
      if (impl != values.end() && part != values.end()) {
        auto i = parseUnsigned(impl->second);
        auto p = parseUnsigned(part->second);
        if (i && p) model = CPUModel{*i, *p};
      }
      // Added even when the ids are missing or unreadable, so an unidentified processor still
      // counts when cpuCompatible() asks whether all models qualify.
      info.models.push_back(model);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  info.features.assign(common.begin(), common.end());  // std::set orders byte by byte
  return info;
}

// Finds the upstream version behind an Ubuntu kernel, or returns an empty string when the
// signature does not belong to the running release. Release 6.8.0-45-generic with signature Ubuntu
// 6.8.0-45.45-generic 6.8.12 gives 6.8.12: the bases agree, 45.45 begins with 45., and both end in
// generic.
std::string ubuntuKernelVersion(std::string_view release, std::string_view signature) {
  auto sig = fields(signature);
  if (sig.size() != 3 || sig[0] != "Ubuntu" || !matchesNumericVersion(sig[2])) return "";
  auto rel = splitView(release, '-');
  auto pkg = splitView(sig[1], '-');
  if (rel.size() < 3 || pkg.size() < 3 || rel[0] != pkg[0]) return "";
  // The added dot makes the build number match as a whole, so release 4 does not match 45.45.
  if (!core::hasPrefix(pkg[1], std::string(rel[1]) + ".")) return "";
  // Joins everything from the third part on, so a flavour containing dashes, such as generic-64k,
  // is compared in full.
  auto tail = [](const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::size_t i = 2; i < parts.size(); i++) {
      if (i > 2) out += '-';
      out.append(parts[i]);
    }
    return out;
  };
  if (tail(rel) != tail(pkg)) return "";
  auto base = splitView(rel[0], '.');
  auto upstream = splitView(sig[2], '.');
  // The upstream version may differ in its third number but must share the first two with the
  // release.
  if (base.size() < 2 || upstream.size() < 2 || base[0] != upstream[0] || base[1] != upstream[1]) return "";
  return sig[2];
}

// Both ids must match one row, with the part range inclusive at each end: implementer 0x41 with
// part 0xd0c falls within 0xd0a to 0xd0e. An unlisted model gives false, which means not known to
// qualify, and cpuCompatible() then looks at features.
bool arm82Model(const CPUModel& m) {
  struct Range {
    std::uint64_t implementer, first, last;
  };
  static const Range table[] = {
      {0x41, 0xd05, 0xd05}, {0x41, 0xd06, 0xd06}, {0x41, 0xd0a, 0xd0e}, {0x41, 0xd40, 0xd44},
      {0x41, 0xd46, 0xd4f}, {0x41, 0xd80, 0xd85}, {0x41, 0xd87, 0xd8c}, {0x41, 0xd8e, 0xd8e},
      {0x41, 0xd90, 0xd90}, {0x46, 0x1, 0x1},     {0x48, 0xd01, 0xd01}, {0x48, 0xd02, 0xd02},
      {0x48, 0xd06, 0xd06}, {0x4e, 0x4, 0x4},     {0x61, 0x22, 0x25},   {0x61, 0x28, 0x28},
      {0x61, 0x29, 0x29},   {0x61, 0x32, 0x35},   {0x61, 0x38, 0x38},   {0x61, 0x39, 0x39},
      {0x6d, 0xd49, 0xd49}, {0xc0, 0xac3, 0xac3}, {0xc0, 0xac4, 0xac4},
  };
  for (const auto& r : table)
    if (m.implementer == r.implementer && m.part >= r.first && m.part <= r.last) return true;
  return false;
}

// Judges the package's declaration alone, without a host. It accepts at most one required feature,
// sse4_2 on amd64, and a minimum CPU that is in the level table for the package's architecture.
Status validateCPU(const Package& p) {
  const auto& req = p.requiredCPUFeatures;
  // The size is tested first, so req[0] is not read from an empty list.
  if (p.kind == "bun" && p.architecture == "amd64" && (req.size() != 1 || req[0] != "sse4_2")) {
    return core::fail("Bun AMD64 packages must declare the SSE4.2 requirement");
  }
  if (req.size() > 1) return core::fail("unsupported required CPU features");
  if (req.size() == 1 && (req[0] != "sse4_2" || p.architecture != "amd64")) {
    return core::fail("unsupported required CPU feature for this package architecture");
  }
  if (!p.minimumCPU.empty()) {
    const Level* level = findLevel(p.minimumCPU);
    if (level == nullptr || level->architecture != p.architecture) {
      return core::fail("unsupported CPU requirement for this package architecture");
    }
  }
  return core::ok();
}

Status cpuCompatible(const Package& p, const Host& host) {
  // Must come first: it guarantees that findLevel() below returns a level and not null.
  if (auto s = validateCPU(p); !s) return s;
  if (p.minimumCPU.empty()) {
    for (const auto& flag : p.requiredCPUFeatures) {
      if (!hasFeature(host, flag)) {
        return core::failf("{} requires CPU feature {}; this Linux guest does not expose it", p.kind, flag);
      }
    }
    return core::ok();
  }
  const Level* level = findLevel(p.minimumCPU);
  std::vector<std::string_view> flags;
  // For x86-64-avx the list is built from the package: one that requires sse4_2 is checked for
  // sse4_2 and then avx.
  if (level->flags.empty()) {
    flags.assign(p.requiredCPUFeatures.begin(), p.requiredCPUFeatures.end());
    flags.push_back("avx");
  } else {
    flags = level->flags;
  }
  // Stops at the first missing flag, so the message names one feature even if several are absent.
  for (auto flag : flags) {
    if (!hasFeature(host, flag)) {
      return core::failf("{} requires {}; the Linux guest does not expose required CPU feature {}", p.kind,
                         p.minimumCPU, flag);
    }
  }
  if (p.minimumCPU == "armv8.2-a") {
    // all_of is true for an empty list, so a host without models has to be ruled out separately.
    // One unlisted processor among several is enough to make this false.
    bool models = !host.cpuModels.empty() && std::all_of(host.cpuModels.begin(), host.cpuModels.end(), arm82Model);
    // The level's flags alone do not settle the version, so more evidence is needed: either all
    // models are listed, or the host shows at least one of dcpop, asimddp and sve.
    if (!models && !hasFeature(host, "dcpop") && !hasFeature(host, "asimddp") && !hasFeature(host, "sve")) {
      return core::failf(
          "{} requires ARMv8.2-A or newer; this guest's exposed CPU model and features cannot establish that "
          "requirement",
          p.kind);
    }
  }
  return core::ok();
}

// The order of checks decides which message a user sees when several requirements fail: page size,
// architecture, glibc, kernel, CPU, then excluded kernels.
Status compatible(const Package& p, const Host& host) {
  // Zero means that the package has no page size requirement.
  if (p.requiredPageSize != 0 && p.requiredPageSize != host.pageSize) {
    return core::failf("{} requires a {}-byte Linux memory page size; this host reports {}", p.kind,
                       p.requiredPageSize, host.pageSize);
  }
  if (host.platform != "linux" || p.architecture != host.architecture) {
    return core::fail("this package does not match this Linux computer's architecture");
  }
  // The host's version must be numeric before it is compared, so an empty or odd value is refused
  // and not ranked.
  if (host.libc != "glibc" || !matchesNumericVersion(host.libcVersion) ||
      compareVersion(host.libcVersion, p.minimumLibc) < 0) {
    return core::fail("this package requires glibc " + p.minimumLibc + " or newer");
  }
  if (!matchesNumericVersion(host.kernelVersion) || compareVersion(host.kernelVersion, p.minimumKernel) < 0) {
    return core::fail("this package requires Linux kernel " + p.minimumKernel + " or newer");
  }
  if (auto s = cpuCompatible(p, host); !s) return s;
  // Excluded ranges are checked against the upstream version when one is known. A host with
  // release 6.8.0 and upstream 6.8.12 is outside a range of 6.8.0 through 6.8.5, though its
  // release number alone would be inside. The minimum kernel above is still compared with the
  // release.
  const std::string& kernel =
      matchesNumericVersion(host.upstreamKernelVersion) ? host.upstreamKernelVersion : host.kernelVersion;
  for (const auto& r : p.incompatibleKernels) {
    // Both ends belong to the range, so a kernel equal to the minimum or the maximum is refused.
    if (compareVersion(r.minimum, kernel) <= 0 && compareVersion(r.maximum, kernel) >= 0) {
      return core::failf(
          "{} cannot run safely on Linux kernels {} through {}; upgrade to a supported distribution kernel before "
          "installing or starting this service",
          p.kind, r.minimum, r.maximum);
    }
  }
  return core::ok();
}

}  // namespace vqx::catalog
