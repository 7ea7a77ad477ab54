// The description of this computer and the decision whether it can run a
// package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::catalog {

struct CPUModel {
  std::uint64_t implementer = 0;  // "implementer"
  std::uint64_t part = 0;         // "part"

  bool operator==(const CPUModel&) const = default;
};

struct Host {
  std::string platform;               // "platform"
  std::string architecture;           // "architecture"
  std::string libc;                   // "libc"
  std::string libcVersion;            // "libcVersion"
  std::string kernelVersion;          // "kernelVersion"
  std::string upstreamKernelVersion;  // "upstreamKernelVersion", omitted when empty
  std::vector<std::string> cpuFeatures;  // "cpuFeatures", omitted when empty, sorted
  std::vector<CPUModel> cpuModels;       // "cpuModels", omitted when empty
  std::int64_t pageSize = 0;             // "pageSize"
};

core::Json toJson(const Host& host);

// Reads the running system afresh. On error the host is as far as it was
// filled and callers discard it.
Result<Host> detectHost();

// The glibc loader of this build's architecture.
std::vector<std::string> defaultLibcFiles();

// The glibc release named by a loader's or library's version banner
// ("ld.so (...) stable release version 2.36." or the same after "GNU C
// Library"), or "" when the bytes hold none.
std::string libcBannerVersion(std::string_view bytes);

// Where detectHost looks; tests point these elsewhere.
struct HostSources {
  std::string osRelease = "/proc/sys/kernel/osrelease";
  std::string versionSignature = "/proc/version_signature";
  std::string cpuInfo = "/proc/cpuinfo";
  // The system's C library files whose version banner names the glibc
  // release, read in place of running a program; the first that has one
  // answers. The loader is the one every package program starts through,
  // and it is always of the same release as the library.
  std::vector<std::string> libcFiles = defaultLibcFiles();
  // Asked in turn only when no file answers.
  std::vector<std::string> getconf = {"/usr/bin/getconf", "/bin/getconf"};
};
Result<Host> detectHost(const HostSources& sources);

// Nothing, or the first reason the package cannot run on the host.
Status compatible(const Package& package, const Host& host);
// Whether the package's CPU declaration is one the system understands.
Status validateCPU(const Package& package);
// Nothing, or the CPU capability the host lacks.
Status cpuCompatible(const Package& package, const Host& host);
// Whether the model is a known ARMv8.2-A processor.
bool arm82Model(const CPUModel& model);

struct CPUInfo {
  std::vector<std::string> features;  // reported by every processor, sorted
  std::vector<CPUModel> models;       // one per processor, in listed order
};
CPUInfo parseCPUInfo(std::string_view text);

// The upstream version of an Ubuntu kernel, from the trimmed release and the
// text of /proc/version_signature, or "".
std::string ubuntuKernelVersion(std::string_view release, std::string_view signature);

}  // namespace vqx::catalog
