// Finding the MySQL and PostgreSQL servers of this computer without logging
// in: the loopback ports that listen, probed for the greeting each protocol
// sends first, and the database units the system service manager knows.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/processes.h"
#include "internal/dbimport/import_request.h"

namespace vqx::dbimport {

// Where discovery looks and how long it may take; the defaults are the
// running system's.
struct DiscoveryLimits {
  // The /proc tree whose net/tcp and net/tcp6 name the listening ports.
  std::string procRoot = "/proc";
  // The system service manager's command line tool.
  std::string systemctl = "/usr/bin/systemctl";
  // A probe's first attempt, and the one retry after a time-out: each the
  // dial's limit and again the limit of all reads and writes after it.
  std::chrono::milliseconds firstAttempt{200};
  std::chrono::milliseconds retryAttempt{2000};
  // The whole port scan, and the whole installation scan.
  std::chrono::milliseconds scanBudget{15000};
  std::chrono::milliseconds unitBudget{5000};
};

// What one probe learnt about a port on one host.
struct ProbeOutcome {
  DetectedDatabase database;
  bool found = false;
  bool timedOut = false;
};

// 3306, 3307, 5432, 5433 and every port listening according to
// <procRoot>/net/tcp and net/tcp6, sorted, the lowest 128.
std::vector<int> importCandidatePorts(const std::string& procRoot);

// The servers answering on the candidate ports, in port order.
Result<std::vector<DetectedDatabase>> detectLocalDatabases(const core::Context& ctx,
                                                           const DiscoveryLimits& limits = {});
// Four workers probe the ports, each at 127.0.0.1 and, when nothing answered
// there, at ::1. A scan that ran out of its budget, or whose request ended,
// fails even when some ports answered.
Result<std::vector<DetectedDatabase>> scanImportDatabasePorts(const core::Context& ctx, const std::vector<int>& ports,
                                                              const DiscoveryLimits& limits = {});
// One attempt with the first limit and, only after a time-out, one with the
// retry limit.
ProbeOutcome probeImportDatabase(const core::Context& ctx, const std::string& host, int port,
                                 const DiscoveryLimits& limits = {});
// The MySQL greeting test and then, on a fresh connection, the PostgreSQL
// startup test.
ProbeOutcome probeImportDatabaseAttempt(const core::Context& ctx, const std::string& host, int port,
                                        std::chrono::milliseconds limit);

// Runs systemctl with the arguments; its standard output or an error.
using CommandRunner = std::function<Result<std::string>(const core::Context&, const std::vector<std::string>&)>;

// The installed database units, by name; aliases and units that are not
// loaded are left out. budget bounds the whole scan.
Result<std::vector<InstalledDatabase>> installedDatabaseUnits(const core::Context& ctx, const CommandRunner& runner,
                                                              std::chrono::milliseconds budget = std::chrono::seconds(5));

// Runs the root-owned systemctl at path through processes with a fixed
// environment, no input, its errors discarded and at most 128 KiB of output.
Result<std::string> readSystemctl(core::Processes& processes, const core::Context& ctx,
                                  const std::vector<std::string>& arguments,
                                  const std::string& path = "/usr/bin/systemctl");

}  // namespace vqx::dbimport
