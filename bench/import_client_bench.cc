// The import's database client on a PostgreSQL server of its own (Debian's
// PostgreSQL 15, initialised and started by this program), in the same run:
// (a) a query of "SELECT 1" through the import connection (a credentials
// file written, flushed, renamed, opened and unlinked per run) against psql
// -c "SELECT 1" with a password file already on disk, 200 runs each (goal:
// within 1.3 times); (b) the fingerprint of a database holding one table of
// a million rows against pg_dump --format=custom of the same database (goal:
// within 2 times). Run as the unprivileged account, e.g.
//   tests/launch account build/bench/import_client_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/dbimport/import_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The trailing slash matters: tool names are appended directly, as in kBin + "psql".
const std::string kBin = "/usr/lib/postgresql/15/bin/";
const std::string kPassword = "bench-password";

// Owns the cluster's directory and the postgres child process; destroying it ends both, the
// process first.
struct Server {
  std::string dir;
  int port = 0;
  pid_t pid = 0;
  ~Server() {
    // A pid of 0 means nothing was started, and kill(0, ...) would signal this program's own
    // process group. SIGINT is PostgreSQL's fast shutdown, which doesn't wait for clients to
    // leave; the wait keeps the server from still using the directory while it is deleted.
    if (pid > 0) {
      ::kill(pid, SIGINT);
      (void)vqx::core::waitChild(pid);
    }
    fs::remove_all(dir);
  }
};

// Runs a command to its end and returns its result; a failed start or a non-zero exit ends the
// whole benchmark with the command's stderr.
vqx::core::RunResult must(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  vqx::core::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  // An empty list leaves spawn.env unset instead of setting an empty environment.
  if (!env.empty()) spawn.env = std::move(env);
  vqx::core::RunOptions limits;
  limits.maxStdout = 64 << 20;
  auto r = vqx::core::run(spawn, limits);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "failed: %s\n%s\n", spawn.argv[0].c_str(), r ? r->err.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  return *r;
}

// The first call creates the cluster and starts it, later calls return the same one. Each
// benchmark gets here before its timed loop, so the setup isn't measured.
Server& server() {
  static Server s = [] {
    Server out;
    const char* home = std::getenv("HOME");
    out.dir = std::string(home ? home : "/nonexistent") + "/vqx-bench-pg-" + std::to_string(::getpid());
    fs::create_directories(out.dir + "/pkg/bin");
    // Links laid out like a package let the import connection run the same binaries as the direct
    // commands.
    for (const char* tool : {"psql", "pg_dump"}) fs::create_symlink(kBin + tool, out.dir + "/pkg/bin/" + tool);
    // The temporary stream closes at the end of this statement, so the password is on file before
    // initdb reads it.
    std::ofstream(out.dir + "/pw") << kPassword << "\n";
    must({kBin + "initdb", "-D", out.dir + "/data", "-U", "postgres", "--pwfile=" + out.dir + "/pw", "-A",
          "scram-sha-256"});
    // Ports fall in 20000 to 39999: pid 45000 gives 20000 + 5000 = 25000.
    out.port = 20000 + ::getpid() % 20000;
    vqx::core::SpawnOptions spawn;
    // -k puts the Unix socket in the bench's own directory, away from the default location.
    spawn.argv = {kBin + "postgres", "-D", out.dir + "/data", "-p", std::to_string(out.port), "-k", out.dir,
                  "-c", "listen_addresses=127.0.0.1"};
    auto pid = vqx::core::spawn(spawn);
    if (!pid) std::exit(1);
    out.pid = *pid;
    std::ofstream pass(out.dir + "/pgpass");
    // The * matches any database name, so one line serves both postgres and million.
    pass << "127.0.0.1:" << out.port << ":*:postgres:" << kPassword << "\n";
    pass.close();
    // libpq ignores a password file that group or others can access.
    fs::permissions(out.dir + "/pgpass", fs::perms::owner_read | fs::perms::owner_write);
    // Up to 300 tries with 100 ms between them, about 30 s of sleeping, ending at the first
    // success.
    for (int i = 0; i < 300; ++i) {
      vqx::core::SpawnOptions ready;
      ready.argv = {kBin + "pg_isready", "-h", "127.0.0.1", "-p", std::to_string(out.port)};
      auto r = vqx::core::run(ready);
      if (r && r->status.success()) break;
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }();
  return s;
}

vqx::dbimport::ImportConnection connection() {
  vqx::dbimport::ImportConnection c;
  c.kind = "postgresql";
  c.host = "127.0.0.1";
  c.port = server().port;
  c.user = "postgres";
  c.password = kPassword;
  c.directory = server().dir;
  c.packageDirectory = server().dir + "/pkg";
  // Paths are relative to packageDirectory, where server() made the links.
  c.package.executables = {{"psql", "bin/psql"}, {"pg_dump", "bin/pg_dump"}};
  return c;
}

void BM_PsqlDirect(benchmark::State& state) {
  const auto port = std::to_string(server().port);
  for (auto _ : state) {
    // -X skips psqlrc, so a user's settings don't affect the time.
    must({kBin + "psql", "-X", "-h", "127.0.0.1", "-p", port, "-U", "postgres", "-d", "postgres", "-tA", "-c",
          "SELECT 1"},
         {"PGPASSFILE=" + server().dir + "/pgpass"});
  }
}

void BM_ImportQuery(benchmark::State& state) {
  auto c = connection();
  for (auto _ : state) {
    auto r = c.query(vqx::core::Context::background(), "postgres", "SELECT 1");
    if (!r || *r != "1") state.SkipWithError("query failed");
  }
}

// Both dump benchmarks call this; the flag makes the table once per process, whichever comes
// first.
void makeMillionRows() {
  static bool made = false;
  if (made) return;
  made = true;
  auto c = connection();
  auto ctx = vqx::core::Context::background();
  (void)c.query(ctx, "postgres", "CREATE DATABASE million");
  // Needs its own call, since it connects to the new database. Row 7, for example, is (7, 'row 7',
  // now, 1.0).
  auto r = c.query(ctx, "million",
                   "CREATE TABLE rows (id bigint PRIMARY KEY, name text, at timestamptz, v float8); INSERT INTO rows "
                   "SELECT i, 'row ' || i, now(), i / 7.0 FROM generate_series(1, 1000000) i");
  if (!r) std::exit(1);
}

void BM_Fingerprint(benchmark::State& state) {
  makeMillionRows();
  auto c = connection();
  for (auto _ : state) {
    auto f = c.fingerprint(vqx::core::Context::background(), "million");
    if (!f) state.SkipWithError(f.error().message.c_str());
  }
}

void BM_PgDumpCustom(benchmark::State& state) {
  makeMillionRows();
  const auto port = std::to_string(server().port);
  for (auto _ : state) {
    // Each run writes a new file; the removal is timed with the dump.
    fs::remove(server().dir + "/million.dump");
    must({kBin + "pg_dump", "--format=custom", "-h", "127.0.0.1", "-p", port, "-U", "postgres", "-f",
          server().dir + "/million.dump", "million"},
         {"PGPASSFILE=" + server().dir + "/pgpass"});
  }
}

// Each pair has equal iteration counts, with the direct command first.
BENCHMARK(BM_PsqlDirect)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ImportQuery)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PgDumpCustom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
