// A managed PostgreSQL service's full backup and restore, each next to
// `cp -a` of the service's current data directory to a directory on the same
// file system followed by one `sync`, measured in the same round:
//   backup:  Manager::backup, the call `vqx service backup` reaches: the clean
//            stop, the snapshot copy with its one flush, the start again
//            (goal: within 1.5 times);
//   restore: Manager::restore of that backup: the rollback snapshot, the copy
//            into a new generation, the isolated validation start, the switch
//            and the start again (goal: within 2 times).
// The service is filled through the package's own psql with one table of
// wide rows until its data directory holds the wanted size. The order of the
// three rotates by round, with a `sync` before each (and an optional pause
// after it); min / median / max of each ratio over the rounds and the
// medians in seconds; then the engine's stop and start on their own. Each
// call is also set against what its own steps cost at the disk's and the
// engine's speed: for the backup the copy, the engine's clean stop and its
// start; for the restore two `cp -a` at once with one `sync` (its two
// copies), the stop and two starts (the validation and the service).
//
// Runs as an unprivileged account (the data root is made under $HOME); needs
// the catalog kit's packages:
//   cmake --build build --target catalog-packages service_backup_bench
//   tests/support/as-account --env VQX_BUILD_DIR=$PWD/build ACCOUNT
//       build/bench/service_backup_bench [MiB, default 641] [rounds, default 5] [pause s, default 0]
// (as root, all on one line; build configured with -DVQX_BENCHMARKS=ON).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "internal/catalog/install.h"
#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The pause after the sync before each phase. A disk whose host caches
// writes drains them at its own pace after the guest's sync; without a
// pause, the phase that comes after gigabytes of earlier copies pays for
// them.
std::chrono::seconds settle{0};

void flushAll() {
  (void)std::system("sync");
  if (settle.count() > 0) ::sleep(static_cast<unsigned>(settle.count()));
}

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char line[128] = {};
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
  std::fclose(f);
  return std::string(core::trimSpace(line));
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) std::fprintf(stderr, "could not remove %s: %s\n", path.c_str(), ec.message().c_str());
}

struct TreeSize {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

TreeSize treeSize(const std::string& dir) {
  TreeSize t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    ++t.files;
    t.bytes += it->file_size(ec);
  }
  return t;
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One data root with one PostgreSQL service, its engine owned by the
// manager; everything is stopped and removed when it goes, on every path.
class Bench {
 public:
  bool setUp() {
    server_ = std::make_unique<testing::DownloadServer>(
        testing::DownloadServer::Options{.root = testing::kitDir(VQX_DEFAULT_BUILD_DIR)});
    root_ = dir_.sub("data");
    if (auto st = workspace::ensure(root_); !st) return fail("data root", st.error().message);
    manager_ = control::Manager::create(root_);
    manager_->options().catalog.baseURL = server_->origin();
    auto slot = manager_->operation(core::Context::background());
    if (!slot) return fail("operation slot", slot.error().message);
    slot_ = std::move(*slot);
    auto added = manager_->add(core::Context::background(), {{"kind", "postgresql"},
                                                             {"name", "bench"},
                                                             {"port", std::to_string(testing::freePort())},
                                                             {"autostart", "off"}});
    if (!added) return fail("add", added.error().message);
    service_ = *added;
    if (auto st = manager_->start(core::Context::background(), service_); !st)
      return fail("start", st.error().message);
    return true;
  }

  ~Bench() {
    if (manager_) {
      manager_->processes().drain();
      slot_.release();
      manager_.reset();
    }
    server_.reset();
    // The temporary directory then removes the data root.
  }

  // Inserts wide rows through psql until the data directory holds at least
  // the wanted bytes, a checkpoint after each batch.
  bool fill(std::uintmax_t wanted) {
    if (!sql("CREATE TABLE fill (id bigint PRIMARY KEY, payload text NOT NULL)")) return false;
    // Rows of about 1.8 KB stay in the heap, uncompressed: four to a page.
    constexpr long kBatch = 16384;
    long next = 1;
    while (treeSize(dataDir()).bytes < wanted) {
      if (interrupted) return fail("fill", "interrupted");
      std::string batch = "INSERT INTO fill SELECT g, repeat(md5(g::text), 56) FROM generate_series(" +
                          std::to_string(next) + ", " + std::to_string(next + kBatch - 1) + ") g";
      if (!sql(batch) || !sql("CHECKPOINT")) return false;
      next += kBatch;
    }
    auto tables = sql("SELECT pg_total_relation_size('fill')");
    auto size = treeSize(dataDir());
    auto wal = treeSize(dataDir() + "/pg_wal");
    std::printf("data directory %s: %zu files, %.1f MiB (table %.1f MiB in %ld rows, pg_wal %.1f MiB in %zu files)\n",
                dataDir().c_str(), size.files, mib(size.bytes), tables ? mib(std::stoull(*tables)) : -1.0, next - 1,
                mib(wal.bytes), wal.files);
    std::fflush(stdout);
    return true;
  }

  const std::string& benchDir() const { return dir_.path(); }
  control::Manager& manager() { return *manager_; }
  workspace::Service& service() { return service_; }
  std::string dataDir() const { return control::dataDir(root_, service_); }

  // The backups and the earlier generation a round leaves behind, so that
  // the disk use stays that of one round.
  // earlier: the registration before a restore that switched generations.
  void dropRound(const std::vector<std::string>& backups, const std::optional<workspace::Service>& earlier) {
    for (const auto& id : backups) removeTree(manager_->snapshots().directory(service_.id) + "/" + id);
    if (!earlier) return;
    if (earlier->dataGeneration.empty()) removeTree(control::dataDir(root_, *earlier));
    else removeTree(control::generationDir(root_, *earlier));
  }

  static bool fail(const std::string& what, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
    return false;
  }

 private:
  // One statement through the package's psql as the service's client; its
  // trimmed output.
  std::optional<std::string> sql(const std::string& statement) {
    auto bound = manager_->boundPackage(service_);
    if (!bound) return failed("package", bound.error().message);
    auto creds = manager_->credentials(service_);
    if (!creds) return failed("credentials", creds.error().message);
    auto psql = control::executable(bound->dir, "psql", bound->package);
    if (!psql) return failed("psql", psql.error().message);
    core::SpawnOptions o;
    o.argv = {*psql, "-X", "-w", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
              std::to_string(service_.port), "-U", (*creds)["username"], "-d", "postgres", "-tAc", statement};
    o.env = control::packageEnv(bound->dir);
    o.env->push_back("PGPASSWORD=" + (*creds)["password"]);
    auto r = core::run(std::move(o), {});
    if (!r) return failed("psql", r.error().message);
    if (!r->status.success()) return failed("psql " + statement.substr(0, 60), r->err);
    return std::string(core::trimSpace(r->out));
  }
  static std::optional<std::string> failed(const std::string& what, const std::string& message) {
    fail(what, message);
    return std::nullopt;
  }

  testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<testing::DownloadServer> server_;
  std::unique_ptr<control::Manager> manager_;
  control::Manager::OperationSlot slot_;
  workspace::Service service_;
};

struct Round {
  double backup = 0, restore = 0, reference = 0;
  // Two copies of the data directory at once and one sync: the restore's
  // two copies (the rollback snapshot and the new generation) at the
  // disk's speed.
  double twoCopies = 0;
  // The engine's clean stop and its start until ready on their own: the
  // part of both calls a copy does not have.
  double stop = 0, start = 0;
};

// The manager's named steps within one call, each with the seconds since
// the step before it: where the time of a slow call went.
class Steps {
 public:
  explicit Steps(control::Manager& m) : m_(m) {
    m_.options().stepHook = [this](std::string_view step) {
      auto now = Clock::now();
      steps_.emplace_back(std::string(step), std::chrono::duration<double>(now - last_).count());
      last_ = now;
    };
  }
  ~Steps() { m_.options().stepHook = [](std::string_view) {}; }
  void begin() {
    steps_.clear();
    last_ = Clock::now();
  }
  // The steps so far and the rest up to the call's end.
  std::string text() const {
    std::string out;
    for (const auto& [name, took] : steps_) out += " " + name + " +" + format(took);
    return out + " end +" + format(std::chrono::duration<double>(Clock::now() - last_).count());
  }

 private:
  static std::string format(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
  }
  control::Manager& m_;
  std::vector<std::pair<std::string, double>> steps_;
  Clock::time_point last_ = Clock::now();
};

// One round: the backup, the restore of that backup and the reference copy,
// the reference first, second or last by round; a sync before each.
std::optional<Round> round(Bench& b, int index, bool show) {
  const auto ctx = core::Context::background();
  Round r;
  std::string backupID;
  std::vector<std::string> made;
  const auto before = b.service();
  Steps steps(b.manager());
  auto backup = [&] {
    flushAll();
    steps.begin();
    auto t = Clock::now();
    auto taken = b.manager().backup(ctx, b.service());
    r.backup = seconds(t);
    std::printf("  backup steps:%s\n", steps.text().c_str());
    std::fflush(stdout);
    if (!taken) return Bench::fail("backup", taken.error().message);
    backupID = taken->id;
    made.push_back(taken->id);
    if (show) std::printf("backup %s: %.1f MiB\n", taken->id.c_str(), mib(static_cast<std::uintmax_t>(taken->bytes)));
    return b.manager().processes().running(b.service().id) ? true : Bench::fail("backup", "service left stopped");
  };
  auto restore = [&] {
    flushAll();
    steps.begin();
    auto t = Clock::now();
    auto restored = b.manager().restore(ctx, backupID, b.service());
    r.restore = seconds(t);
    std::printf("  restore steps:%s\n", steps.text().c_str());
    std::fflush(stdout);
    if (!restored) return Bench::fail("restore", restored.error().message);
    made.push_back(restored->rollbackBackup);
    b.service() = restored->service;
    if (show) std::printf("restored into %s\n", b.dataDir().c_str());
    return b.manager().processes().running(b.service().id) ? true : Bench::fail("restore", "service left stopped");
  };
  auto reference = [&] {
    flushAll();
    const std::string target = b.benchDir() + "/reference";
    auto t = Clock::now();
    std::string command = "cp -a '" + b.dataDir() + "' '" + target + "' && sync";
    int status = std::system(command.c_str());
    r.reference = seconds(t);
    removeTree(target);
    if (status != 0) return Bench::fail("reference", command);
    flushAll();
    const std::string second = b.benchDir() + "/reference-2";
    t = Clock::now();
    command = "cp -a '" + b.dataDir() + "' '" + target + "' & first=$!; cp -a '" + b.dataDir() + "' '" + second +
              "' && wait $first && sync";
    status = std::system(command.c_str());
    r.twoCopies = seconds(t);
    removeTree(target);
    removeTree(second);
    return status == 0 ? true : Bench::fail("reference", command);
  };
  auto engine = [&] {
    flushAll();
    auto t = Clock::now();
    auto stopped = b.manager().stopEngine(b.service().id);
    r.stop = seconds(t);
    if (!stopped) return Bench::fail("stop", stopped.error().message);
    t = Clock::now();
    auto started = b.manager().start(ctx, b.service());
    r.start = seconds(t);
    return started ? true : Bench::fail("start", started.error().message);
  };
  bool ok = true;
  switch (index % 3) {
    case 0: ok = reference() && backup() && restore(); break;
    case 1: ok = backup() && reference() && restore(); break;
    default: ok = backup() && restore() && reference(); break;
  }
  ok = ok && engine();
  const bool switched = b.service().dataGeneration != before.dataGeneration;
  b.dropRound(made, switched ? std::optional(before) : std::nullopt);
  if (!ok) return std::nullopt;
  return r;
}

void report(const std::vector<Round>& rounds) {
  std::vector<double> backups, restores, references, twos, backupFloors, floors, stops, starts;
  for (const auto& r : rounds) {
    backups.push_back(r.backup);
    restores.push_back(r.restore);
    references.push_back(r.reference);
    twos.push_back(r.twoCopies);
    backupFloors.push_back(r.stop + r.reference + r.start);
    floors.push_back(r.stop + r.twoCopies + 2 * r.start);
    stops.push_back(r.stop);
    starts.push_back(r.start);
  }
  bench::printRatios("backup vs cp -a + sync", backups, references, 1.5);
  bench::printRatios("restore vs cp -a + sync", restores, references, 2.0);
  // What each call's own steps cost at the disk's and the engine's speed:
  // the backup's copy, stop and start; the restore's two copies, the stop,
  // the isolated validation start and the start on the new generation.
  bench::printRatios("backup vs cp -a + sync + engine stop + start", backups, backupFloors, std::nullopt);
  bench::printRatios("restore vs two cp -a at once + sync + engine stop + two starts", restores, floors, std::nullopt);
  std::printf("two cp -a at once + sync: %.3f s (median)\n", bench::median(twos));
  std::printf("engine alone: clean stop %.3f s, start until ready %.3f s (medians)\n", bench::median(stops),
              bench::median(starts));
  std::fflush(stdout);
}

int run(std::uintmax_t wanted, int rounds) {
  Bench b;
  if (!b.setUp() || !b.fill(wanted)) return 1;
  std::vector<Round> results;
  for (int i = 0; i < rounds; ++i) {
    if (interrupted) return 1;
    std::printf("round %d: load average %s\n", i + 1, loadAverage().c_str());
    std::fflush(stdout);
    auto r = round(b, i, i == 0);
    if (!r) return 1;
    std::printf("round %d: backup %.3f s, restore %.3f s, cp -a + sync %.3f s, two at once + sync %.3f s, "
                "engine stop %.3f s + start %.3f s; load average %s\n",
                i + 1, r->backup, r->restore, r->reference, r->twoCopies, r->stop, r->start, loadAverage().c_str());
    std::fflush(stdout);
    results.push_back(*r);
  }
  auto size = treeSize(b.dataDir());
  std::printf("data directory at the end: %zu files, %.1f MiB\n", size.files, mib(size.bytes));
  report(results);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long wantedMiB = argc > 1 ? std::max(1L, std::atol(argv[1])) : 641;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (argc > 3) settle = std::chrono::seconds(std::max(0, std::atoi(argv[3])));
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::printf("PostgreSQL service of %ld MiB, %d rounds, %lld s pause before each phase; load average %s\n", wantedMiB,
              rounds, static_cast<long long>(settle.count()), loadAverage().c_str());
  std::fflush(stdout);
  return run(static_cast<std::uintmax_t>(wantedMiB) << 20, rounds);
}
