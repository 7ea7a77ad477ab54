/*
 * Exercises host detection and the package decision from small text inputs up to whole hosts.
 * Literal cpuinfo, kernel signature and library banner texts go straight to their parsers.
 * detectHost runs once against the real system, which must be amd64 Linux with glibc, and then
 * against a temporary directory whose files and shell scripts replace /proc, the C library and
 * getconf. The compatibility table applies small edits to a base host and a base package and
 * compares the whole error text, so both the wording and the order of the checks are fixed by it.
 */
#include "internal/catalog/host.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::catalog {
namespace {

TEST(ParseCPUInfo, FlagsCommonToEveryProcessorAndOneModelEach) {
  // Two processors, the second lacking avx2, so the intersection drops it. The closing "power
  // management:" block has no processor line and must not add a model.
  const char* amd64 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu sse4_2 avx avx2 popcnt\n\n"
      "processor\t: 1\nflags\t\t: popcnt avx sse4_2 fpu\n\n"
      "power management:\n\n";
  auto a = parseCPUInfo(amd64);
  EXPECT_EQ(a.features, (std::vector<std::string>{"avx", "fpu", "popcnt", "sse4_2"}));  // no avx2
  // A processor without implementer and part lines still gets an entry of zeros, which keeps the
  // number of models equal to the number of processors.
  EXPECT_EQ(a.models, (std::vector<CPUModel>{{0, 0}, {0, 0}}));

  // asimddp is listed by processor 0 alone and so falls out. The empty "flags :" line of processor
  // 1 must not empty the common set. Numbers are read by their prefix: 0b1000001 and 65 both equal
  // 0x41, and 03305 is octal, 1733 in decimal.
  const char* arm64 =
      "processor : 0\nFeatures : fp asimd crc32 atomics asimdrdm asimddp\nCPU implementer : 0x41\nCPU part : 0xd0c\n\n"
      "processor : 1\nflags : \nFeatures : fp asimd crc32 atomics asimdrdm\nCPU implementer : 0x41\n"
      "CPU part : 0xd03\nCPU part : 0xd0b\n\n"  // a later line replaces the earlier one
      "processor : 2\nFeatures : asimd fp crc32 atomics asimdrdm\nCPU implementer : 0b1000001\nCPU part : 03305\n\n"
      "processor : 3\nFeatures : fp asimd crc32 atomics asimdrdm\nCPU implementer : 65\n\n"
      "processor : 4\nFeatures : fp asimd crc32 atomics asimdrdm\nCPU implementer : 0x\nCPU part : 12\n\n"
      "Hardware : something\n";
  auto b = parseCPUInfo(arm64);
  EXPECT_EQ(b.features, (std::vector<std::string>{"asimd", "asimdrdm", "atomics", "crc32", "fp"}));
  // An implementer and part count only as a pair. Processor 3 has no part and processor 4 has "0x"
  // without digits, so both become {0, 0} although their other value is readable.
  EXPECT_EQ(b.models, (std::vector<CPUModel>{{0x41, 0xd0c}, {0x41, 0xd0b}, {0x41, 03305}, {0, 0}, {0, 0}}));

  // Without a processor line there is nothing to intersect and nothing to count, and both lists
  // stay empty.
  auto none = parseCPUInfo("vendor : x\n");
  EXPECT_TRUE(none.features.empty());
  EXPECT_TRUE(none.models.empty());
}

TEST(UbuntuKernelVersion, Table) {
  struct Case {
    const char* release;
    const char* signature;
    const char* want;
  };
  // The release 6.5.0-35-generic splits into base 6.5.0, ABI 35 and flavour generic. The
  // signature's second word must start with "6.5.0-35." and end with "-generic", and its third and
  // last word must be numeric and begin with the same 6.5. The last row shows that a flavour may
  // itself hold a dash: generic-64k is compared as a whole.
  const Case cases[] = {
      {"5.15.0-91-generic", "Ubuntu 5.15.0-91.101-generic 5.15.131\n", "5.15.131"},
      {"6.5.0-35-generic", "Ubuntu 6.5.0-35.35~22.04.1-generic 6.5.13", "6.5.13"},
      {"6.8.0-1012-aws", "Ubuntu 6.8.0-1012.13-aws 6.8.12", "6.8.12"},
      {"6.5.0-35-generic", "Debian 6.5.0-35.35~22.04.1-generic 6.5.13", ""},
      {"6.5.0-35-generic", "Ubuntu 6.5.0-35.35~22.04.1-generic 6.5.13 extra", ""},
      {"6.5.0-35-generic", "Ubuntu 6.5.0-35.35~22.04.1-generic 6.5", "6.5"},
      {"6.5.0-35-generic", "Ubuntu 6.5.0-35.35~22.04.1-generic 6.5.13-rc1", ""},
      {"6.5.0-35-generic", "Ubuntu 6.5.0-36.35~22.04.1-generic 6.5.13", ""},   // other ABI number
      {"6.5.0-35-generic", "Ubuntu 6.5.0-35-generic 6.5.13", ""},              // no "." after the ABI
      {"6.5.0-35-generic", "Ubuntu 6.5.0-35.35~22.04.1-lowlatency 6.5.13", ""},  // other flavour
      {"6.5.0-35-generic", "Ubuntu 6.6.0-35.35~22.04.1-generic 6.5.13", ""},     // other base
      {"6.5.0-35-generic", "Ubuntu 6.5.0-35.35~22.04.1-generic 6.6.1", ""},      // upstream of another line
      {"6.5.0-35", "Ubuntu 6.5.0-35.35 6.5.13", ""},                            // too few parts
      {"6-35-generic", "Ubuntu 6-35.35-generic 6.5", ""},                      // base of one part
      {"6.5.0-35-generic-64k", "Ubuntu 6.5.0-35.35-generic-64k 6.5.13", "6.5.13"},
  };
  for (const auto& c : cases) {
    // Both inputs are printed on failure because many rows share the same release.
    EXPECT_EQ(ubuntuKernelVersion(c.release, c.signature), c.want) << c.release << " / " << c.signature;
  }
}

TEST(Arm82Model, Table) {
  struct Case {
    std::uint64_t implementer, part;
    bool known;
  };
  // Many rows sit on either side of an edge, such as 0xd06 known and 0xd07 not. Part 0xd05 is
  // known under 0x41 but not under 0x42, so the two numbers are matched together. {0, 0}, which
  // parseCPUInfo gives for a processor it could not identify, must stay unknown, or an
  // unidentified processor would pass as ARMv8.2-A.
  const Case cases[] = {
      {0x41, 0xd05, true},  {0x41, 0xd06, true},  {0x41, 0xd07, false}, {0x41, 0xd09, false},
      {0x41, 0xd0a, true},  {0x41, 0xd0e, true},  {0x41, 0xd0f, false}, {0x41, 0xd3f, false},
      {0x41, 0xd40, true},  {0x41, 0xd44, true},  {0x41, 0xd45, false}, {0x41, 0xd46, true},
      {0x41, 0xd4f, true},  {0x41, 0xd50, false}, {0x41, 0xd80, true},  {0x41, 0xd85, true},
      {0x41, 0xd86, false}, {0x41, 0xd87, true},  {0x41, 0xd8c, true},  {0x41, 0xd8d, false},
      {0x41, 0xd8e, true},  {0x41, 0xd8f, false}, {0x41, 0xd90, true},  {0x41, 0xd03, false},
      {0x46, 0x1, true},    {0x46, 0x2, false},   {0x48, 0xd01, true},  {0x48, 0xd02, true},
      {0x48, 0xd03, false}, {0x48, 0xd06, true},  {0x4e, 0x4, true},    {0x4e, 0x3, false},
      {0x61, 0x21, false},  {0x61, 0x22, true},   {0x61, 0x25, true},   {0x61, 0x26, false},
      {0x61, 0x28, true},   {0x61, 0x29, true},   {0x61, 0x2a, false},  {0x61, 0x32, true},
      {0x61, 0x35, true},   {0x61, 0x36, false},  {0x61, 0x38, true},   {0x61, 0x39, true},
      {0x6d, 0xd49, true},  {0x6d, 0xd48, false}, {0xc0, 0xac3, true},  {0xc0, 0xac4, true},
      {0xc0, 0xac5, false}, {0x42, 0xd05, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arm82Model(CPUModel{c.implementer, c.part}), c.known) << std::hex << c.implementer << "/" << c.part;
  }
}

// A second implementation of the kernel version rule, kept apart from detectHost so that the two
// can be compared. It takes up to four groups of digits joined by dots: "6.18.0-1-amd64" gives
// "6.18.0", and a lone "6" gives "".
std::string leadingVersion(const std::string& release) {
  std::size_t end = 0, parts = 0;
  while (parts < 4) {
    // end is the index just past the last accepted group, so each later group starts one further
    // on, after the dot.
    std::size_t start = parts == 0 ? 0 : end + 1;
    if (parts > 0 && (end >= release.size() || release[end] != '.')) break;
    std::size_t j = start;
    while (j < release.size() && std::isdigit(static_cast<unsigned char>(release[j]))) j++;
    // A dot with no digits after it ends the scan before end moves, so "6.8." gives "6.8" without
    // the trailing dot.
    if (j == start) break;
    end = j;
    parts++;
  }
  return parts >= 2 ? release.substr(0, end) : "";
}

// Compares detectHost with answers obtained another way on the same machine. Besides amd64 and
// glibc it needs /bin/uname and a getconf program that can be started by its bare name.
TEST(DetectHost, ThisMachine) {
  auto host = detectHost();
  // An ASSERT rather than an EXPECT, because the lines below dereference the host.
  ASSERT_TRUE(host.has_value()) << host.error().message;
  EXPECT_EQ(host->platform, "linux");
  EXPECT_EQ(host->architecture, "amd64");
  EXPECT_EQ(host->pageSize, ::sysconf(_SC_PAGESIZE));

  core::SpawnOptions uname;
  uname.argv = {"/bin/uname", "-r"};
  auto u = core::run(uname);
  ASSERT_TRUE(u.has_value());
  // uname's output ends in a newline, which is trimmed before the version is cut out.
  EXPECT_EQ(host->kernelVersion, leadingVersion(core::trimSpace(u->out)));
  EXPECT_FALSE(host->kernelVersion.empty());

  core::SpawnOptions getconf;
  getconf.argv = {"getconf", "GNU_LIBC_VERSION"};
  auto g = core::run(getconf);
  ASSERT_TRUE(g.has_value());
  // getconf prints the name and the number together, as in "glibc 2.36", so the prefix is put back
  // before comparing.
  EXPECT_EQ("glibc " + host->libcVersion, core::trimSpace(g->out));
  EXPECT_EQ(host->libc, "glibc");

  // Flags every processor lists, computed independently.
  auto fd = core::openForRead("/proc/cpuinfo");
  ASSERT_TRUE(fd.has_value());
  auto text = core::readAll(fd->get(), 16 << 20);
  ASSERT_TRUE(text.has_value());
  std::istringstream in(*text);
  std::string line;
  // Empty until the first flags line. A plain empty set could not be told from an intersection
  // that came out empty, and intersecting the first processor with it would lose every flag.
  std::optional<std::set<std::string>> common;
  std::size_t processors = 0;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("processor", 0) == 0) processors++;
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> mine{std::istream_iterator<std::string>(words), {}};
    if (!common) {
      common = mine;
    } else {
      std::set<std::string> both;
      // set_intersection requires sorted input, which std::set provides.
      std::set_intersection(common->begin(), common->end(), mine.begin(), mine.end(), std::inserter(both, both.end()));
      common = both;
    }
  }
  ASSERT_TRUE(common.has_value());
  // The set iterates in sorted order, the order promised for cpuFeatures, so the vectors can be
  // compared directly.
  EXPECT_EQ(host->cpuFeatures, std::vector<std::string>(common->begin(), common->end()));
  EXPECT_EQ(host->cpuModels.size(), processors);
  // An amd64 kernel lists no implementer or part, so each model is the zero pair.
  EXPECT_TRUE(std::all_of(host->cpuModels.begin(), host->cpuModels.end(),
                          [](const CPUModel& m) { return m == CPUModel{0, 0}; }));
  EXPECT_TRUE(host->upstreamKernelVersion.empty());  // no /proc/version_signature here

  auto j = toJson(*host);
  EXPECT_EQ(j["libcVersion"], host->libcVersion);
  EXPECT_FALSE(j.contains("upstreamKernelVersion"));
}

TEST(HostJson, KeyOrderAndOmittedMembers) {
  // The values follow the order in which Host declares its fields, so a field inserted in the
  // middle of the struct shifts them. The three empty ones, upstream version, features and models,
  // must leave no key behind.
  Host h{"linux", "arm64", "glibc", "2.36", "6.1.0", "", {}, {}, 4096};
  EXPECT_EQ(core::dumpCompact(toJson(h)),
            R"({"platform":"linux","architecture":"arm64","libc":"glibc","libcVersion":"2.36",)"
            R"("kernelVersion":"6.1.0","pageSize":4096})");
  h.upstreamKernelVersion = "6.1.1";
  h.cpuFeatures = {"asimd", "fp"};
  h.cpuModels = {{0x41, 0xd0c}};
  // With the optional members filled, their keys appear between kernelVersion and pageSize. JSON
  // has no hexadecimal, so 0x41 is written as 65 and 0xd0c as 3340.
  EXPECT_EQ(core::dumpCompact(toJson(h)),
            R"({"platform":"linux","architecture":"arm64","libc":"glibc","libcVersion":"2.36",)"
            R"("kernelVersion":"6.1.0","upstreamKernelVersion":"6.1.1","cpuFeatures":["asimd","fp"],)"
            R"("cpuModels":[{"implementer":65,"part":3340}],"pageSize":4096})");
}

// A system made of files in a temporary directory. SetUp writes only the kernel release and the
// CPU description; the version signature, the library files and the getconf programs do not exist
// until a test creates them, and detection has no libc answer until then.
class FakeSystem : public ::testing::Test {
 protected:
  vqx::testing::TempDir dir;
  HostSources sources;

  void SetUp() override {
    sources.osRelease = dir.sub("osrelease");
    sources.versionSignature = dir.sub("version_signature");
    sources.cpuInfo = dir.sub("cpuinfo");
    // No library file answers unless a test writes one; getconf then does.
    sources.libcFiles = {dir.sub("ld.so"), dir.sub("libc.so.6")};
    sources.getconf = {dir.sub("getconf1"), dir.sub("getconf2")};
    vqx::testing::writeFile(sources.osRelease, "6.5.0-35-generic\n");
    vqx::testing::writeFile(sources.cpuInfo, "processor : 0\nflags : sse4_2 avx\n");
  }
  // Replaces one of the two getconf programs with a shell script; which must be 0 or 1. The 0700
  // mode is needed because detectHost executes the file.
  void getconf(int which, const std::string& body) {
    vqx::testing::writeFile(sources.getconf[which], "#!/bin/sh\n" + body + "\n", 0700);
  }
};

TEST_F(FakeSystem, KernelSignatureCPUAndLibc) {
  // The signature has to agree with the 6.5.0-35-generic release written by SetUp, otherwise the
  // upstream version would be empty.
  vqx::testing::writeFile(sources.versionSignature, "Ubuntu 6.5.0-35.35~22.04.1-generic 6.5.13\n");
  getconf(0, "echo 'glibc 2.39'");
  auto host = detectHost(sources);
  ASSERT_TRUE(host.has_value()) << host.error().message;
  EXPECT_EQ(host->kernelVersion, "6.5.0");
  EXPECT_EQ(host->upstreamKernelVersion, "6.5.13");
  // The fake cpuinfo lists sse4_2 before avx, so this also checks the sorting.
  EXPECT_EQ(host->cpuFeatures, (std::vector<std::string>{"avx", "sse4_2"}));
  EXPECT_EQ(host->libcVersion, "2.39");
}

TEST(LibcBanner, VersionFromLoaderOrLibraryText) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes, where a plain C string would end at the first one.
  // "\x7f" stands apart from "ELF" because E is a hexadecimal digit and would be taken into the
  // escape. In the last row an earlier "release version 1.0." without a banner start is passed
  // over and the search goes on to 2.35.
  const std::pair<std::string, std::string> cases[] = {
      {"\x7f" "ELF\0\0ld.so (Debian GLIBC 2.36-9+deb12u4) stable release version 2.36.\nCopyright"s, "2.36"},
      {"\0GNU C Library (Ubuntu GLIBC 2.39-0ubuntu8) stable release version 2.39.\n"s, "2.39"},
      {"\0ld.so (GNU libc) development release version 2.41.9000.\n"s, "2.41.9000"},
      // Only the banner counts: the same words elsewhere, a version without
      // its full stop, or one that is not numeric give no answer.
      {"\0musl libc release version 1.2.4.\n"s, ""},
      {"\0ld.so (GNU libc) stable release version 2.36\n"s, ""},
      {"\0ld.so (GNU libc) stable release version 2.x.\n"s, ""},
      {"\0ld.so (GNU libc) stable release version .\n"s, ""},
      {"nothing here"s, ""},
      {"\0something release version 1.0.\0ld.so (GNU libc) stable release version 2.35.\n"s, "2.35"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(libcBannerVersion(bytes), want) << bytes;
}

// Reads the real loader from the default sources and holds its banner against what getconf
// reports, so a parser that stopped understanding the installed glibc would show here.
TEST(LibcBanner, SystemLoaderAgreesWithGetconf) {
  core::SpawnOptions getconf;
  getconf.argv = {"getconf", "GNU_LIBC_VERSION"};
  auto g = core::run(getconf);
  ASSERT_TRUE(g.has_value());
  HostSources sources;
  sources.getconf = {};  // the loader alone must answer
  auto host = detectHost(sources);
  ASSERT_TRUE(host.has_value()) << host.error().message;
  EXPECT_EQ("glibc " + host->libcVersion, core::trimSpace(g->out));
}

TEST_F(FakeSystem, LibraryFileAnswersBeforeGetconf) {
  // The script names another release than the library file below, so the result tells which of the
  // two answered.
  getconf(0, "echo glibc 2.31");
  // A file without a banner is passed over, the next one answers.
  vqx::testing::writeFile(sources.libcFiles[0], "not a library");
  // The text begins with a zero byte, so its length must be given: 55 is that byte plus the 54
  // characters after it, newline included. Change the number together with the text.
  vqx::testing::writeFile(sources.libcFiles[1], std::string("\0GNU C Library (GNU libc) stable release version 2.38.\n", 55));
  auto host = detectHost(sources);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->libcVersion, "2.38");
  EXPECT_EQ(host->libc, "glibc");
  // Neither file answers: getconf does.
  vqx::testing::writeFile(sources.libcFiles[1], "");
  // The second call must see the emptied file, which also shows that nothing is kept from the
  // first.
  host = detectHost(sources);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->libcVersion, "2.31");
}

TEST_F(FakeSystem, KernelReleaseForms) {
  getconf(0, "echo glibc 2.36");
  const std::pair<const char*, const char*> cases[] = {
      {"6.18.0-1-amd64", "6.18.0"}, {"6", ""}, {"6.", ""}, {"6.8.", "6.8"}, {"5.10.1.2.3", "5.10.1.2"},
      {"  4.19.0\n", "4.19.0"},    {"x6.1", ""},
  };
  for (const auto& [release, want] : cases) {
    vqx::testing::writeFile(sources.osRelease, release);
    auto host = detectHost(sources);
    // A release that cannot be parsed is not an error here. The host comes back with an empty
    // kernelVersion, and compatible then refuses a package that names a minimum kernel.
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->kernelVersion, want) << release;
  }
}

TEST_F(FakeSystem, GetconfAnswers) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;  // libc version or the error
  };
  // The error for every case in which no source names a glibc release, also when getconf says
  // "glibc" but gives no usable number.
  const std::string musl = "these VQX packages require glibc Linux; musl/Alpine is not supported yet";
  // An answer counts only when the program exits with 0 and prints exactly two words, "glibc" and
  // a numeric version of two parts or more; extra blanks do no harm. The first row has two valid
  // answers and the earlier program wins. In the fourth the output is right but the exit status 1
  // voids it, so the second program is asked.
  const Case cases[] = {
      {"echo glibc 2.39", "echo glibc 2.1", "2.39"},
      {"echo glibc 2.39 extra", "echo glibc 2.36", "2.36"},
      {"echo glibc 2.39a", "echo '  glibc   2.35  '", "2.35"},
      {"echo glibc 2.39; exit 1", "echo glibc 2.36", "2.36"},
      {"echo musl 1.2", "exit 3", musl.c_str()},
      {"echo glibc 2", "echo glibc", musl.c_str()},
  };
  for (const auto& c : cases) {
    getconf(0, c.first);
    getconf(1, c.second);
    auto host = detectHost(sources);
    // One column serves both outcomes, the version on success and the message on failure.
    EXPECT_EQ(host ? host->libcVersion : host.error().message, c.want) << c.first;
  }
  // A missing program counts as no answer too.
  ::unlink(sources.getconf[0].c_str());
  getconf(1, "echo glibc 2.40");
  auto host = detectHost(sources);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->libcVersion, "2.40");
}

TEST_F(FakeSystem, HangingGetconfIsStoppedAfterThreeSeconds) {
  // exec makes the sleep take the place of the shell, so the process that gets stopped is the
  // sleeper itself and no child is left holding the output open.
  getconf(0, "exec sleep 30");
  getconf(1, "echo glibc 2.36");
  auto start = std::chrono::steady_clock::now();
  auto host = detectHost(sources);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->libcVersion, "2.36");
  // The lower bound leaves 100 ms of slack under the three seconds. The upper one is generous for
  // a slow machine yet well below the 30 seconds of the sleep, so passing it proves the program
  // was not waited for.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(FakeSystem, UnreadableSourcesAndTheirEffect) {
  getconf(0, "echo glibc 2.36");
  ::unlink(sources.cpuInfo.c_str());
  // A missing cpuinfo only leaves the CPU lists empty, and a missing signature leaves the upstream
  // version empty. Neither makes detection fail.
  auto host = detectHost(sources);
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(host->cpuFeatures.empty());
  EXPECT_TRUE(host->cpuModels.empty());
  EXPECT_TRUE(host->upstreamKernelVersion.empty());

  ::unlink(sources.osRelease.c_str());
  auto none = detectHost(sources);
  // The kernel release is the one /proc file detection cannot do without; getconf still answers
  // here, and the call fails all the same.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "cannot determine the Linux kernel version");
}

// An amd64 host that satisfies basePackage. It has no upstream version and no CPU models, so
// kernel ranges are tested against 6.8.0 unless a row sets an upstream version.
Host baseHost() {
  Host h;
  h.platform = "linux";
  h.architecture = "amd64";
  h.libc = "glibc";
  h.libcVersion = "2.36";
  h.kernelVersion = "6.8.0";
  h.cpuFeatures = {"abm",  "avx",    "avx2",   "bmi1",   "bmi2",  "cx16",   "f16c", "fma",
                   "movbe", "popcnt", "sse4_1", "sse4_2", "ssse3", "xsave"};
  h.pageSize = 4096;
  return h;
}

// Sets no page size, CPU level, required feature or kernel range, so those checks pass until a row
// adds one. The kind is what most messages begin with.
Package basePackage() {
  Package p;
  p.id = "mysql-8.4.2-amd64";
  p.kind = "mysql";
  p.version = "8.4.2";
  p.architecture = "amd64";
  p.libc = "glibc";
  p.minimumLibc = "2.31";
  p.minimumKernel = "4.18";
  return p;
}

// Has the basic flags but none of asimddp, sve or dcpop and no models, so armPackage is refused on
// it as it stands. Rows add the one fact that should change the answer.
Host armHost() {
  Host h = baseHost();
  h.architecture = "arm64";
  h.cpuFeatures = {"asimd", "asimdrdm", "atomics", "crc32", "fp"};
  return h;
}

Package armPackage() {
  Package p = basePackage();
  p.architecture = "arm64";
  p.minimumCPU = "armv8.2-a";
  return p;
}

TEST(Compatible, Table) {
  struct Case {
    const char* name;
    std::function<Package()> package;
    std::function<Host()> host;
    std::string want;
  };
  // Returns a function that builds the package anew and then edits it, so rows cannot affect each
  // other. The capture is by value because f and from are parameters that are gone by the time the
  // function is called.
  auto pkg = [](std::function<void(Package&)> f, std::function<Package()> from = basePackage) {
    return [=] {
      Package p = from();
      f(p);
      return p;
    };
  };
  // The same for hosts; the ARM rows pass armHost as the starting point.
  auto host = [](std::function<void(Host&)> f, std::function<Host()> from = baseHost) {
    return [=] {
      Host h = from();
      f(h);
      return h;
    };
  };
  const std::string range =
      "mysql cannot run safely on Linux kernels 6.5.0 through 6.5.20; upgrade to a supported distribution kernel "
      "before installing or starting this service";
  const std::string arm82 =
      "mysql requires ARMv8.2-A or newer; this guest's exposed CPU model and features cannot establish that "
      "requirement";
  // Versions are compared number by number: 6.10 is above 6.9, and 2.31.0 equals 2.31. Both ends
  // of a kernel range belong to it, so 6.5.0 falls in 5.0 to 6.5.0 as well as in 6.5.0 to 6.5.20,
  // and the range listed first is reported. For ARM without an extra flag each listed model must
  // be known; one unknown core among known ones is enough to refuse.
  const Case cases[] = {
      {"compatible", basePackage, baseHost, "ok"},
      {"page size", pkg([](Package& p) { p.requiredPageSize = 16384; }), baseHost,
       "mysql requires a 16384-byte Linux memory page size; this host reports 4096"},
      {"matching page size", pkg([](Package& p) { p.requiredPageSize = 16384; }),
       host([](Host& h) { h.pageSize = 16384; }), "ok"},
      {"page size before architecture",
       pkg([](Package& p) {
         // The amd64 host with 4096-byte pages fails on both counts, and the expected text shows
         // that the page size is checked first.
         p.requiredPageSize = 65536;
         p.architecture = "arm64";
       }),
       baseHost, "mysql requires a 65536-byte Linux memory page size; this host reports 4096"},
      {"architecture", pkg([](Package& p) { p.architecture = "arm64"; }), baseHost,
       "this package does not match this Linux computer's architecture"},
      {"platform", basePackage, host([](Host& h) { h.platform = "darwin"; }),
       "this package does not match this Linux computer's architecture"},
      {"musl", basePackage, host([](Host& h) { h.libc = "musl"; }), "this package requires glibc 2.31 or newer"},
      {"old glibc", basePackage, host([](Host& h) { h.libcVersion = "2.30"; }),
       "this package requires glibc 2.31 or newer"},
      {"equal glibc", basePackage, host([](Host& h) { h.libcVersion = "2.31"; }), "ok"},
      {"glibc 2.31.0", basePackage, host([](Host& h) { h.libcVersion = "2.31.0"; }), "ok"},
      {"unknown glibc version", basePackage, host([](Host& h) { h.libcVersion = ""; }),
       "this package requires glibc 2.31 or newer"},
      {"old kernel", pkg([](Package& p) { p.minimumKernel = "6.9"; }), baseHost,
       "this package requires Linux kernel 6.9 or newer"},
      {"kernel 6.10 above 6.9", pkg([](Package& p) { p.minimumKernel = "6.9"; }),
       host([](Host& h) { h.kernelVersion = "6.10"; }), "ok"},
      {"no kernel version", basePackage, host([](Host& h) { h.kernelVersion = ""; }),
       "this package requires Linux kernel 4.18 or newer"},
      {"minimum kernel uses the running kernel", pkg([](Package& p) { p.minimumKernel = "6.5.1"; }),
       host([](Host& h) {
         // The minimum of 6.5.1 lies between the two versions, so the refusal proves that the
         // running 6.5.0 is compared and not the upstream 6.5.13.
         h.kernelVersion = "6.5.0";
         h.upstreamKernelVersion = "6.5.13";
       }),
       "this package requires Linux kernel 6.5.1 or newer"},
      {"required feature missing", pkg([](Package& p) { p.requiredCPUFeatures = {"sse4_2"}; }),
       host([](Host& h) { std::erase(h.cpuFeatures, "sse4_2"); }),
       "mysql requires CPU feature sse4_2; this Linux guest does not expose it"},
      {"required feature present", pkg([](Package& p) { p.requiredCPUFeatures = {"sse4_2"}; }), baseHost, "ok"},
      {"unsorted host features", pkg([](Package& p) { p.requiredCPUFeatures = {"sse4_2"}; }),
       host([](Host& h) { h.cpuFeatures = {"zzz", "sse4_2", "aaa"}; }), "ok"},
      {"v3 lacking movbe", pkg([](Package& p) { p.minimumCPU = "x86-64-v3"; }),
       host([](Host& h) { std::erase(h.cpuFeatures, "movbe"); }),
       "mysql requires x86-64-v3; the Linux guest does not expose required CPU feature movbe"},
      {"v3 ignores the package's own flags",
       pkg([](Package& p) {
         // The host still has sse4_2, so the declared feature is met and only the level's own avx
         // is lacking.
         p.minimumCPU = "x86-64-v3";
         p.requiredCPUFeatures = {"sse4_2"};
       }),
       host([](Host& h) { std::erase(h.cpuFeatures, "avx"); }),
       "mysql requires x86-64-v3; the Linux guest does not expose required CPU feature avx"},
      {"avx level names sse4_2 first",
       pkg([](Package& p) {
         // Both sse4_2 and avx are absent. The level's message comes before the one for single
         // required features, and sse4_2 is the first flag it names.
         p.minimumCPU = "x86-64-avx";
         p.requiredCPUFeatures = {"sse4_2"};
       }),
       host([](Host& h) { h.cpuFeatures = {"fpu"}; }),
       "mysql requires x86-64-avx; the Linux guest does not expose required CPU feature sse4_2"},
      {"avx level without avx", pkg([](Package& p) { p.minimumCPU = "x86-64-avx"; }),
       host([](Host& h) { h.cpuFeatures = {"sse4_2"}; }),
       "mysql requires x86-64-avx; the Linux guest does not expose required CPU feature avx"},
      {"no CPU description", pkg([](Package& p) { p.minimumCPU = "x86-64-avx"; }),
       host([](Host& h) { h.cpuFeatures.clear(); }),
       "mysql requires x86-64-avx; the Linux guest does not expose required CPU feature avx"},
      {"invalid CPU declaration",
       pkg([](Package& p) {
         // The host meets every requirement here; the refusal is for the declaration itself, which
         // lacks the feature this kind must state on amd64.
         p.kind = "bun";
         p.requiredCPUFeatures.clear();
       }),
       baseHost, "Bun AMD64 packages must declare the SSE4.2 requirement"},
      {"arm: flags and asimddp, no models", armPackage,
       host([](Host& h) { h.cpuFeatures.push_back("asimddp"); }, armHost), "ok"},
      {"arm: unknown model, no extra flag", armPackage,
       host([](Host& h) { h.cpuModels = {{0x41, 0xd03}}; }, armHost), arm82},
      {"arm: no models, no extra flag", armPackage, armHost, arm82},
      {"arm: known models", armPackage, host([](Host& h) { h.cpuModels = {{0x41, 0xd0c}, {0xc0, 0xac3}}; }, armHost),
       "ok"},
      {"arm: one unknown model among known", armPackage,
       host([](Host& h) { h.cpuModels = {{0x41, 0xd0c}, {0x41, 0xd03}}; }, armHost), arm82},
      {"arm: unknown model but sve", armPackage,
       host(
           [](Host& h) {
             // The model alone would not do, but sve is accepted as evidence of ARMv8.2-A whatever
             // the model is.
             h.cpuModels = {{0x41, 0xd03}};
             h.cpuFeatures.push_back("sve");
           },
           armHost),
       "ok"},
      {"arm: dcpop", armPackage, host([](Host& h) { h.cpuFeatures.push_back("dcpop"); }, armHost), "ok"},
      {"arm: missing atomics", armPackage,
       host(
           [](Host& h) {
             // A known model does not make up for a missing basic flag.
             std::erase(h.cpuFeatures, "atomics");
             h.cpuModels = {{0x41, 0xd0c}};
           },
           armHost),
       "mysql requires armv8.2-a; the Linux guest does not expose required CPU feature atomics"},
      {"incompatible range on the upstream version",
       pkg([](Package& p) { p.incompatibleKernels = {{"6.5.0", "6.5.20"}}; }),
       host([](Host& h) {
         h.kernelVersion = "6.5.0";
         h.upstreamKernelVersion = "6.5.13";
       }),
       range},
      {"upstream outside the range",
       pkg([](Package& p) { p.incompatibleKernels = {{"6.5.0", "6.5.20"}}; }),
       host([](Host& h) {
         // The running 6.5.0 is inside the range and the upstream 6.5.21 is one past its end, so
         // "ok" proves that ranges go by the upstream version when there is one, unlike the
         // minimum kernel.
         h.kernelVersion = "6.5.0";
         h.upstreamKernelVersion = "6.5.21";
       }),
       "ok"},
      {"range bounds included", pkg([](Package& p) { p.incompatibleKernels = {{"5.0", "6.5.0"}, {"6.5.0", "6.5.20"}}; }),
       host([](Host& h) { h.kernelVersion = "6.5.0"; }),
       "mysql cannot run safely on Linux kernels 5.0 through 6.5.0; upgrade to a supported distribution kernel "
       "before installing or starting this service"},
      {"range on the running kernel without upstream",
       pkg([](Package& p) { p.incompatibleKernels = {{"6.8", "6.8.5"}}; }), baseHost,
       "mysql cannot run safely on Linux kernels 6.8 through 6.8.5; upgrade to a supported distribution kernel "
       "before installing or starting this service"},
      {"range outside", pkg([](Package& p) { p.incompatibleKernels = {{"6.9", "6.10"}, {"5.0", "6.7.99"}}; }),
       baseHost, "ok"},
  };
  for (const auto& c : cases) {
    // A Status that holds no error is turned into "ok", so success and refusals can be compared in
    // the same column.
    auto s = compatible(c.package(), c.host());
    EXPECT_EQ(s ? std::string("ok") : s.error().message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vqx::catalog
