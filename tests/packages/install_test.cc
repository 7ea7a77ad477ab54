// End-to-end tests of the package store: packages built by the catalog kit
// from this machine's programs and hand-made hostile packages, served by the
// stand-in download server and installed into data roots of the test account.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/host.h"
#include "internal/catalog/install.h"
#include "internal/catalog/native.h"
#include "internal/catalog/package_file.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/version.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/archive.h"
#include "tests/support/catalog_document.h"
#include "tests/support/download_server.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::catalog {
namespace {

namespace fs = std::filesystem;
using vqx::testing::DownloadServer;
using vqx::testing::gzip;
using vqx::testing::Signer;
using vqx::testing::TarBuilder;
using vqx::testing::TempDir;

// What stays in a packages directory after an installation that failed.
std::vector<std::string> storeEntries(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/packages", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The package environment engines and tools run with.
core::RunResult runFrom(const std::string& dir, std::vector<std::string> argv) {
  core::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::vector<std::string>{"PATH=" + dir + "/bin:/usr/bin:/bin", "HOME=/nonexistent",
                                   "LD_LIBRARY_PATH=" + dir + "/lib", "LC_ALL=C", "LANG=C"};
  o.dir = dir;
  auto r = core::run(o, {.timeout = vqx::testing::allowFor(std::chrono::seconds(60))});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : core::RunResult{};
}

// Serves the kit's signed catalog and packages.
class KitStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing kit output is a failure, not a skip: these cases run only after
    // the fixture catalog_packages has built it.
    std::string catalog = testing::kitDir() + "/linux/v1/catalog-stable.json";
    ASSERT_TRUE(fs::exists(catalog)) << catalog << " is missing: the catalog kit's packages are not built "
                                     << "(run the test catalog_kit_packages or the target catalog-packages)";
    server_ = std::make_unique<DownloadServer>(DownloadServer::Options{.root = testing::kitDir()});
    client_ = defaultClient();
    client_.baseURL = server_->origin();
    auto m = client_.fetch(core::Context::background(), false);
    ASSERT_TRUE(m) << m.error().message;
    manifest_ = *m;
  }
  Package select(const std::string& kind) {
    auto p = catalog::select(kind, "latest", "amd64", manifest_);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : Package{};
  }
  std::string root() const { return home_.sub("data"); }

  TempDir home_;
  std::unique_ptr<DownloadServer> server_;
  Client client_;
  Manifest manifest_;
};

TEST_F(KitStore, InstallsRedisAndNodeAndLoadsThem) {
  for (const char* kind : {"redis", "node"}) {
    Package p = select(kind);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto dir = catalog::install(client_, core::Context::background(), root(), p,
                       [&](std::int64_t n, std::int64_t size) { progress.emplace_back(n, size); });
    ASSERT_TRUE(dir) << kind << ": " << dir.error().message;
    EXPECT_EQ(*dir, root() + "/packages/" + p.id);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, p.archive.size));
    EXPECT_EQ(progress.back(), std::make_pair(p.archive.size, p.archive.size));

    auto loaded = loadInstalled(client_, root(), p.id);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->dir, *dir);
    EXPECT_TRUE(samePackage(loaded->package, p));
    // Installing again reuses the verified directory without a download.
    int hits = server_->hits("/" + p.archive.path);
    auto again = catalog::install(client_, core::Context::background(), root(), p);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(server_->hits("/" + p.archive.path), hits);
  }
  // Only the installed packages and their locks remain; no stage survives.
  Package redis = select("redis"), node = select("node");
  std::vector<std::string> want = {".vqx-lock-" + node.id, ".vqx-lock-" + redis.id, node.id, redis.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(storeEntries(root()), want);

  std::string redisDir = root() + "/packages/" + redis.id;
  auto r = runFrom(redisDir, {redisDir + "/bin/redis-server", "--version"});
  EXPECT_TRUE(r.status.success());
  EXPECT_NE(r.out.find("Redis server v=" + redis.version), std::string::npos) << r.out;

  std::string nodeDir = root() + "/packages/" + node.id;
  r = runFrom(nodeDir, {nodeDir + "/bin/node", "-e", "console.log(6 * 7)"});
  EXPECT_EQ(r.out, "42\n") << r.err;
  r = runFrom(nodeDir, {nodeDir + "/bin/npm", "--version"});
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_FALSE(r.out.empty());
}

TEST_F(KitStore, EveryKitPackagePassesTheNativeChecksAndRuns) {
  struct Program {
    const char* kind;
    const char* role;
    std::vector<std::string> args;
    const char* expect;  // in standard output or error
  };
  std::vector<Program> programs = {
      {"redis", "redis-cli", {"--version"}, "redis-cli"},
      {"memcached", "memcached", {"-V"}, "memcached"},
      {"postgresql", "postgres", {"--version"}, "postgres (PostgreSQL)"},
      {"postgresql", "initdb", {"--version"}, "initdb (PostgreSQL)"},
      {"mariadb", "mariadbd", {"--version"}, "MariaDB"},
      {"mariadb", "mariadb", {"--version"}, "MariaDB"},
      {"php", "php", {"-v"}, "PHP 8.2"},
      {"php", "php-fpm", {"-v"}, "fpm-fcgi"},
      {"node", "corepack", {"--version"}, "."},
      {"bun", "bun", {"--version"}, "."},
      {"caddy", "caddy", {"version"}, "2."},
  };
  for (const auto& prog : programs) {
    Package p = select(prog.kind);
    auto dir = catalog::install(client_, core::Context::background(), root(), p);
    ASSERT_TRUE(dir) << prog.kind << ": " << dir.error().message;
    std::vector<std::string> argv = {*dir + "/" + p.executables.at(prog.role)};
    argv.insert(argv.end(), prog.args.begin(), prog.args.end());
    auto r = runFrom(*dir, argv);
    EXPECT_TRUE(r.status.success()) << prog.role << ": " << r.err;
    EXPECT_NE((r.out + r.err).find(prog.expect), std::string::npos) << prog.role << ": " << r.out << r.err;
  }
}

// Every engine kind is offered once in the default catalog (Redis twice),
// installs, loads, and names the programs the daemon looks up.
TEST_F(KitStore, EveryEngineKindInstallsWithItsPrograms) {
  std::map<std::string, std::vector<std::string>> programs = {
      {"redis", {"redis-server", "redis-cli"}},
      {"valkey", {"valkey-server", "valkey-cli"}},
      {"postgresql", {"postgres", "initdb", "psql", "pg_dump", "pg_restore"}},
      {"mariadb", {"mariadbd", "mariadb", "mariadb-install-db"}},
      {"mysql", {"mysqld", "mysql", "mysqldump"}},
      {"memcached", {"memcached"}},
      {"mongodb", {"mongod", "mongosh"}},
      {"minio", {"minio"}},
      {"rustfs", {"rustfs"}},
      {"mailpit", {"mailpit"}},
      {"typesense", {"typesense-server"}},
      {"meilisearch", {"meilisearch"}},
  };
  for (const auto& [kind, roles] : programs) {
    int offered = 0;
    for (const auto& p : manifest_.packages) offered += p.kind == kind;
    EXPECT_EQ(offered, kind == "redis" ? 2 : 1) << kind;
    Package p = select(kind);
    EXPECT_EQ(p.id, kind + "-" + p.version + "-linux-amd64");
    auto dir = catalog::install(client_, core::Context::background(), root(), p);
    ASSERT_TRUE(dir) << kind << ": " << dir.error().message;
    auto loaded = loadInstalled(client_, root(), p.id);
    ASSERT_TRUE(loaded) << kind << ": " << loaded.error().message;
    for (const auto& role : roles) EXPECT_TRUE(loaded->package.executables.count(role)) << kind << " lacks " << role;
  }
  // The programs built in this tree or wrapped by the kit run from the package.
  struct Program {
    const char* kind;
    const char* role;
    const char* expect;  // in the version output
  };
  std::vector<Program> versions = {
      {"valkey", "valkey-server", "v=7.0"},
      {"mysql", "mysqld", "MariaDB"},
      {"mysql", "mysql", "MariaDB"},
      {"mongodb", "mongosh", "mongosh version 7.0.14"},
      {"minio", "minio", "minio version 2024.12.18"},
      {"rustfs", "rustfs", "rustfs version 1.0.0"},
      {"mailpit", "mailpit", "mailpit version 1.21.8"},
      {"typesense", "typesense-server", "typesense-server version 27.1.0"},
      {"meilisearch", "meilisearch", "meilisearch version 1.12.3"},
  };
  for (const auto& v : versions) {
    std::string dir = root() + "/packages/" + select(v.kind).id;
    auto r = runFrom(dir, {dir + "/" + select(v.kind).executables.at(v.role), "--version"});
    EXPECT_TRUE(r.status.success()) << v.role << ": " << r.err;
    EXPECT_NE((r.out + r.err).find(v.expect), std::string::npos) << v.role << ": " << r.out << r.err;
  }
  EXPECT_EQ(select("redis").version, "7.0.15");
  EXPECT_EQ(select("redis").compatibilityLine, "7.0");
  auto older = catalog::select("redis", "7.0.14", "amd64", manifest_);
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_EQ(older->compatibilityLine, "7.0");
  EXPECT_NE(older->archive.path, select("redis").archive.path);
  EXPECT_EQ(select("mysql").compatibilityLine, "8.4");
}

// A test serves a catalog variant by answering the stable catalog's path with
// the variant document; the served tree holds every variant's archives.
TEST_F(KitStore, CatalogVariantsReplaceTheStableDocument) {
  auto serve = [&](const std::string& variant) {
    server_->setRule("/linux/v1/catalog-stable.json",
                     {.body = vqx::testing::readFile(testing::kitDir() + "/variants/" + variant + ".json")});
    auto m = client_.fetch(core::Context::background(), false);
    EXPECT_TRUE(m) << variant << ": " << (m ? "" : m.error().message);
    return m ? *m : Manifest{};
  };
  struct Case {
    std::string variant, kind, selector, version, line;
    std::size_t added;  // packages beyond the default ones; the rest replace defaults of the same id
  };
  std::vector<Case> cases = {
      {"redis-7.1", "redis", "latest", "7.1.0", "7.1", 1},
      {"redis-7.1", "redis", "7.0", "7.0.15", "7.0", 1},
      {"redis-7.0.16", "redis", "7.0", "7.0.16", "7.0", 1},
      {"redis-7.0.16-broken", "redis", "latest", "7.0.16", "7.0", 1},
      {"meilisearch-1.12.4", "meilisearch", "latest", "1.12.4", "1.12", 1},
      {"mongodb-mongod-fails", "mongodb", "latest", "7.0.14", "7.0", 0},
  };
  for (const auto& c : cases) {
    Manifest m = serve(c.variant);
    auto p = catalog::select(c.kind, c.selector, "amd64", m);
    ASSERT_TRUE(p) << c.variant << ": " << p.error().message;
    EXPECT_EQ(p->version, c.version) << c.variant;
    EXPECT_EQ(p->compatibilityLine, c.line) << c.variant;
    // Every other package stays as the default catalog has it.
    EXPECT_EQ(m.packages.size(), manifest_.packages.size() + c.added) << c.variant;
  }
  // The broken variant installs like any package; only its server is a
  // wrapper that fails, and the package still carries ELF programs.
  Manifest broken = serve("redis-7.0.16-broken");
  auto p = catalog::select("redis", "7.0.16", "amd64", broken);
  ASSERT_TRUE(p) << p.error().message;
  auto dir = catalog::install(client_, core::Context::background(), root(), *p);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(vqx::testing::readFile(*dir + "/bin/redis-server"), "#!/bin/sh\nexit 1\n");
  auto r = runFrom(*dir, {*dir + "/bin/redis-server", "--version"});
  EXPECT_EQ(r.status.code, 1);
  r = runFrom(*dir, {*dir + "/bin/redis-cli", "--version"});
  EXPECT_TRUE(r.status.success()) << r.err;
}

// One installing process of ConcurrentProcessesDownloadOnce, which starts it
// with the server and the data root in its environment; disabled otherwise.
TEST(InstallChild, DISABLED_InstallsMemcached) {
  const char* origin = std::getenv("VQX_CHILD_ORIGIN");
  const char* root = std::getenv("VQX_CHILD_ROOT");
  ASSERT_TRUE(origin && root) << "started only by ConcurrentProcessesDownloadOnce";
  Client client = defaultClient();
  client.baseURL = origin;
  auto m = client.fetch(core::Context::background(), false);
  ASSERT_TRUE(m) << m.error().message;
  auto p = catalog::select("memcached", "latest", "amd64", *m);
  ASSERT_TRUE(p) << p.error().message;
  auto dir = catalog::install(client, core::Context::background(), root, *p);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, std::string(root) + "/packages/" + p->id);
}

TEST_F(KitStore, ConcurrentProcessesDownloadOnce) {
  Package p = select("memcached");
  auto self = core::executablePath();
  ASSERT_TRUE(self) << self.error().message;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    core::SpawnOptions o;
    o.argv = {*self, "--gtest_filter=InstallChild.DISABLED_InstallsMemcached", "--gtest_also_run_disabled_tests"};
    o.env = std::vector<std::string>{"HOME=" + std::string(std::getenv("HOME")), "PATH=/usr/bin:/bin",
                                     "VQX_CHILD_ORIGIN=" + server_->origin(), "VQX_CHILD_ROOT=" + root()};
    o.out = core::Stdio::inherit();
    o.err = core::Stdio::inherit();
    auto pid = core::spawn(o);
    ASSERT_TRUE(pid) << pid.error().message;
    children.push_back(*pid);
  }
  for (pid_t pid : children) {
    auto st = core::waitChild(pid);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
  }
  EXPECT_EQ(server_->hits("/" + p.archive.path), 1);
  EXPECT_TRUE(loadInstalled(client_, root(), p.id));
}

// The loading process of the cases below, which start it with the data
// root, the package id and a number of rounds in its environment; disabled
// otherwise. Each round first checks one ELF member (VQX_CHILD_MEMBER, when
// given) on its own many times over, which a whole load does once and may
// not reach at all when its inventory check fails first, then makes a whole
// load; it reports each outcome on a line: "native: " or "load: ", then
// "ok" or the (first) error.
TEST(LoadChild, DISABLED_LoadsAndReports) {
  const char* root = std::getenv("VQX_CHILD_ROOT");
  const char* id = std::getenv("VQX_CHILD_ID");
  const char* rounds = std::getenv("VQX_CHILD_ROUNDS");
  const char* member = std::getenv("VQX_CHILD_MEMBER");
  ASSERT_TRUE(root && id && rounds) << "started only by the load cases of KitStore";
  auto receipt = installedReceiptPackage(defaultClient(), std::string(root) + "/packages", id);
  ASSERT_TRUE(receipt) << receipt.error().message;
  const Members members = membersOf(receipt->package);
  for (int i = std::atoi(rounds); i > 0; --i) {
    if (member != nullptr) {
      Status native;
      for (int k = 0; k < 200 && native; ++k) {
        auto fd = openRegular(receipt->dir + "/" + member);
        native = fd ? validateELF(fd->get(), receipt->dir, member, members, receipt->package)
                    : Status(std::unexpected(fd.error()));
      }
      std::printf("native: %s\n", native ? "ok" : native.error().message.c_str());
    }
    auto loaded = loadInstalled(root, id);
    std::printf("load: %s\n", loaded ? "ok" : loaded.error().message.c_str());
    std::fflush(stdout);
  }
}

// Runs the loading process, through prefix (a program and its arguments
// that run the rest) when given, and returns how it ended and what it said.
core::RunResult runLoads(const std::string& root, const std::string& id, int rounds,
                         std::vector<std::string> prefix = {}, const std::string& member = "") {
  auto self = core::executablePath();
  EXPECT_TRUE(self) << self.error().message;
  core::SpawnOptions o;
  o.argv = std::move(prefix);
  for (const auto& a : {*self, std::string("--gtest_filter=LoadChild.DISABLED_LoadsAndReports"),
                        std::string("--gtest_also_run_disabled_tests")})
    o.argv.push_back(a);
  o.env = std::vector<std::string>{"HOME=" + std::string(std::getenv("HOME")), "PATH=/usr/bin:/bin",
                                   "VQX_CHILD_ROOT=" + root, "VQX_CHILD_ID=" + id,
                                   "VQX_CHILD_ROUNDS=" + std::to_string(rounds)};
  if (!member.empty()) o.env->push_back("VQX_CHILD_MEMBER=" + member);
  auto r = core::run(o, {.timeout = vqx::testing::allowFor(std::chrono::seconds(20 + rounds))});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : core::RunResult{};
}

// The outcomes a loading process reported, in order: "native: " or "load: "
// and what followed.
std::vector<std::string> outcomes(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& line : core::split(out, '\n'))
    if (line.starts_with("native: ") || line.starts_with("load: ")) lines.push_back(line);
  return lines;
}

// A program of the package cut short and written back again and again
// while other processes check and load it: every check and load ends with
// its result, none with a signal (the ELF reader once mapped the file, and
// a mapped page cut off the file's end raised SIGBUS).
TEST_F(KitStore, LoadsOfAFileCutShortMeanwhileEndWithAResult) {
  Package p = select("node");
  auto dir = catalog::install(client_, core::Context::background(), root(), p);
  ASSERT_TRUE(dir) << dir.error().message;
  const std::string member = "lib/libgcc_s.so.1";
  auto file = std::find_if(p.files.begin(), p.files.end(), [&](const File& f) { return f.path == member; });
  ASSERT_NE(file, p.files.end()) << member << " is not in the node package";
  const std::string path = *dir + "/" + member;
  const std::string content = vqx::testing::readFile(path);
  ASSERT_EQ(static_cast<std::int64_t>(content.size()), file->size);
  ASSERT_EQ(::chmod(path.c_str(), file->mode | 0200), 0);

  // Cut to half its length, so it stays an ELF file with its header and
  // loses what lies behind (its section table among it), then made whole.
  std::atomic<bool> stop{false};
  std::atomic<long> cuts{0};
  std::thread racer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const off_t half = static_cast<off_t>(content.size() / 2);
    while (!stop.load()) {
      if (::ftruncate(fd, half) != 0) break;
      if (::pwrite(fd, content.data() + half, content.size() - static_cast<std::size_t>(half), half) !=
          static_cast<ssize_t>(content.size()) - half)
        break;
      cuts.fetch_add(1);
    }
    ::close(fd);
  });
  constexpr int kProcesses = 4, kRounds = 40;
  std::vector<std::thread> loaders;
  std::vector<core::RunResult> results(kProcesses);
  for (int i = 0; i < kProcesses; ++i)
    loaders.emplace_back([&, i] { results[i] = runLoads(root(), p.id, kRounds, {}, member); });
  for (auto& t : loaders) t.join();
  stop.store(true);
  racer.join();
  EXPECT_GT(cuts.load(), 0);
  int failed = 0;
  for (const auto& r : results) {
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status.signal, 0) << "a load ended with " << core::exitText(r.status) << "\n" << r.err;
    EXPECT_TRUE(r.status.success()) << core::exitText(r.status) << "\n" << r.out << r.err;
    auto lines = outcomes(r.out);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * kRounds)) << r.out;
    failed += static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("native: ") && l != "native: ok";
    }));
  }
  // The race was on: native checks met the file cut short.
  EXPECT_GT(failed, 0);
  // Written back whole and with its mode, the package loads again.
  ASSERT_EQ(::chmod(path.c_str(), file->mode), 0);
  auto loaded = loadInstalled(client_, root(), p.id);
  EXPECT_TRUE(loaded) << loaded.error().message;
}

// A load that may start only a few threads, or none at all, beside its own
// ends within its limit, never waiting for a helper that never started. The loading process runs in a
// user namespace of its own, so the limit counts its threads alone and not
// every process of the account.
TEST_F(KitStore, LoadsUnderAThreadLimitEndWithAResult) {
  Package p = select("node");
  auto dir = catalog::install(client_, core::Context::background(), root(), p);
  ASSERT_TRUE(dir) << dir.error().message;
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  for (int limit = 1; limit <= 8; ++limit) {
    auto r = runLoads(root(), p.id, 2,
                      {"/usr/bin/unshare", "--user", "--map-user=" + uid, "--map-group=" + gid, "/usr/bin/prlimit",
                       "--nproc=" + std::to_string(limit)});
    EXPECT_FALSE(r.timedOut) << "limit " << limit;
    EXPECT_TRUE(r.status.success()) << "limit " << limit << ": " << core::exitText(r.status) << "\n" << r.out << r.err;
    // Work meant for a helper that did not start is done on the loading
    // thread: every load succeeds, down to one with no helper at all.
    EXPECT_EQ(outcomes(r.out), std::vector<std::string>(2, "load: ok"))
        << "limit " << limit << ": " << r.out << r.err;
  }
}

TEST_F(KitStore, CopiesBetweenDataRoots) {
  Package p = select("redis");
  ASSERT_TRUE(catalog::install(client_, core::Context::background(), root(), p));
  std::string other = home_.sub("portable");
  auto copy = copyInstalled(client_, core::Context::background(), root(), other, p.id);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->dir, other + "/packages/" + p.id);
  EXPECT_TRUE(loadInstalled(client_, other, p.id));
  // Identical receipts: the copy authenticates with the same document.
  EXPECT_EQ(vqx::testing::readFile(copy->dir + "/.vqx-receipt.json"),
            vqx::testing::readFile(root() + "/packages/" + p.id + "/.vqx-receipt.json"));
  // Copying again finds the same package and writes nothing.
  auto again = copyInstalled(client_, core::Context::background(), root(), other, p.id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(storeEntries(other), (std::vector<std::string>{".vqx-lock-" + p.id, p.id}));

  EXPECT_EQ(copyInstalled(client_, core::Context::background(), root(), "/", p.id).error().message,
            "the filesystem root cannot be a VQX package store");

  // A damaged source is refused before anything is made in the destination.
  std::string damaged = root() + "/packages/" + p.id + "/bin/redis-cli";
  {
    std::string bytes = vqx::testing::readFile(damaged);
    bytes[bytes.size() / 2] ^= 1;
    vqx::testing::writeFile(damaged, bytes, 0755);
  }
  std::string third = home_.sub("third");
  auto bad = copyInstalled(client_, core::Context::background(), root(), third, p.id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "source package: installed package checksum verification failed");
  EXPECT_FALSE(fs::exists(third));

  auto wc = core::Context::withCancel(core::Context::background());
  wc.cancel();
  EXPECT_EQ(copyInstalled(client_, wc.context, other, third, p.id).error().message, wc.context.err().message);
}

// ---- hand-made packages -------------------------------------------------------

// Publishes hand-made packages under catalogs signed by an in-memory key.
class Published : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = std::make_unique<TempDir>();
    server_ = std::make_unique<DownloadServer>(DownloadServer::Options{.root = served_->path()});
    client_ = defaultClient();
    client_.baseURL = server_->origin();
    client_.publicKey = signer_.publicKey();
    auto host = detectHost();
    ASSERT_TRUE(host) << host.error().message;
    libc_ = host->libcVersion;
    elf_ = vqx::testing::readFile("/usr/bin/true");
  }

  // The package as the catalog describes it before its archive is known.
  Package base(const std::string& version = "1.0.0") const {
    Package p;
    p.id = "sample-" + version + "-linux-amd64";
    p.kind = "sample";
    p.version = version;
    p.compatibilityLine = "1";
    p.architecture = "amd64";
    p.libc = "glibc";
    p.minimumLibc = libc_;
    p.minimumKernel = "3.2";
    p.executables = {{"true", "bin/true"}};
    p.files = {
        File{.path = "a", .sha256 = sha256Hex("aaa"), .size = 3, .mode = 0644},
        File{.path = "bin/true", .sha256 = sha256Hex(elf_), .size = static_cast<std::int64_t>(elf_.size()), .mode = 0755},
        File{.path = "l", .target = "a"},
    };
    return p;
  }

  TarBuilder& goodEntries(TarBuilder& b) const {
    return b.file("a", "aaa", 0644).file("bin/true", elf_, 0755).symlink("l", "a");
  }
  std::string goodArchive() const {
    TarBuilder b;
    return gzip(goodEntries(b).end().bytes());
  }

  // Signs a catalog listing p with the archive's digest and size, stores the
  // served bytes at its release path and returns p as verified.
  Package publish(Package p, const std::string& archive, std::optional<std::string> served = std::nullopt,
                  std::time_t expires = 0) {
    p.archive.sha256 = sha256Hex(archive);
    p.archive.size = static_cast<std::int64_t>(archive.size());
    p.archive.path = releasePath(p);
    fs::create_directories(fs::path(served_->sub(p.archive.path)).parent_path());
    vqx::testing::writeFile(served_->sub(p.archive.path), served.value_or(archive), 0644);
    std::time_t now = std::time(nullptr);
    std::string text = vqx::testing::catalogText({p}, core::formatUTC(expires ? expires - 86400 : now - 60),
                                                 core::formatUTC(expires ? expires : now + 86400));
    auto verified = verify(signer_.envelope(text), signer_.publicKey(),
                           Clock::from_time_t(expires ? expires - 3600 : now), false);
    EXPECT_TRUE(verified) << verified.error().message;
    return verified ? verified->packages.front() : p;
  }

  std::string install(const Package& p, const std::string& root) {
    auto r = catalog::install(client_, core::Context::background(), root, p);
    return r ? "" : r.error().message;
  }

  Signer signer_ = Signer::generate();
  std::unique_ptr<TempDir> served_;
  std::unique_ptr<DownloadServer> server_;
  Client client_;
  std::string libc_, elf_;
  TempDir home_;
};

TEST_F(Published, HostileArchivesLeaveNothingInstalled) {
  auto with = [&](const std::function<void(TarBuilder&)>& f) {
    TarBuilder b;
    f(b);
    return gzip(b.bytes());
  };
  auto goodThen = [&](const std::function<void(TarBuilder&)>& f) {
    return with([&](TarBuilder& b) {
      goodEntries(b);
      f(b);
    });
  };
  std::string good = goodArchive();
  struct Case {
    const char* what;
    std::string archive;                 // the signed archive
    std::optional<std::string> served;   // what the server sends instead
    DownloadServer::Rule rule;
    std::string message;
  };
  std::vector<Case> cases = {
      {"wrong digest", good, std::string(good).replace(10, 1, "x"), {}, "download checksum or size verification failed"},
      {"short body", good, good.substr(0, good.size() - 1), {.omitLength = true},
       "download checksum or size verification failed"},
      {"declared length beyond the signed size", good, std::nullopt, {.declaredLength = good.size() + 1},
       "download size differs from the signed package"},
      {"body beyond the signed size", good, std::nullopt, {.omitLength = true, .extend = "zz"},
       "download exceeds its signed size"},
      {"dot-dot entry", with([&](TarBuilder& b) { b.file("../a", "aaa"); }), std::nullopt, {},
       "archive contains an unsafe path"},
      {"absolute entry", with([&](TarBuilder& b) { b.file("/a", "aaa"); }), std::nullopt, {},
       "archive contains an unsafe path"},
      {"reserved entry", with([&](TarBuilder& b) { b.file(".vqx-receipt.json", "{}"); }), std::nullopt, {},
       "archive contains an unsafe path"},
      {"PAX global header", with([&](TarBuilder& b) { b.pax({{"comment", "x"}}, 'g'); goodEntries(b).end(); }),
       std::nullopt, {}, "archive contains an undeclared or duplicate file"},
      {"sparse file", with([&](TarBuilder& b) { b.pax({{"GNU.sparse.major", "1"}}).file("a", "aaa"); }), std::nullopt,
       {}, "sparse files and extended attributes are not allowed"},
      {"hard link", with([&](TarBuilder& b) { b.file("bin/true", elf_, 0755).add({.name = "a", .type = '1', .linkName = "bin/true"}); }),
       std::nullopt, {}, "archive contains a hard link or unsupported file type"},
      {"symlink with data",
       with([&](TarBuilder& b) { b.add({.name = "l", .type = '2', .mode = 0777, .linkName = "a", .sizeField = 1}); }),
       std::nullopt, {}, "archive symbolic link differs from the signed inventory"},
      {"non-zero padding", goodThen([](TarBuilder& b) { b.end().append("\x01"); }), std::nullopt, {},
       "archive contains trailing non-padding data"},
      {"padding beyond the allowance", goodThen([](TarBuilder& b) { b.end().append(std::string((1 << 20) + 1, '\0')); }),
       std::nullopt, {}, "archive has excessive padding or an invalid gzip trailer"},
      {"missing inventory file", with([&](TarBuilder& b) { b.file("a", "aaa").symlink("l", "a").end(); }), std::nullopt,
       {}, "archive is missing signed inventory files"},
      // Unpacked while it downloads: the file is refused as it is written,
      // and so is the whole archive when its bytes are not the signed ones.
      {"file content differs from the inventory",
       with([&](TarBuilder& b) { b.file("a", "aab", 0644).file("bin/true", elf_, 0755).symlink("l", "a").end(); }),
       std::nullopt, {}, "extracted file differs from the signed inventory"},
      // Another operating system byte in the gzip header: every file
      // unpacks as signed, yet the archive is not the signed one.
      {"same content in other archive bytes", good, std::string(good).replace(9, 1, 1, good[9] == '\x03' ? '\x0b' : '\x03'),
       {}, "download checksum or size verification failed"},
  };
  for (const auto& c : cases) {
    Package p = publish(base(), c.archive, c.served);
    server_->setRule("/" + p.archive.path, c.rule);
    std::string root = home_.sub(std::string("root-") + std::to_string(&c - cases.data()));
    EXPECT_EQ(install(p, root), c.message) << c.what;
    EXPECT_EQ(storeEntries(root), std::vector<std::string>{".vqx-lock-" + p.id}) << c.what;
  }
}

TEST_F(Published, TamperedPackagesFailEveryLoadAndStayAsTheyAre) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& root)> damage;
    std::string message;
  };
  std::vector<Case> cases = {
      {"changed byte", [](const std::string& d, const std::string&) { vqx::testing::writeFile(d + "/a", "aab", 0644); },
       "installed package checksum verification failed"},
      {"group-writable file", [](const std::string& d, const std::string&) { ::chmod((d + "/a").c_str(), 0664); },
       "installed file size or permissions changed"},
      {"extra file", [](const std::string& d, const std::string&) { vqx::testing::writeFile(d + "/b", "", 0644); },
       "installed package contains an undeclared file"},
      {"missing file", [](const std::string& d, const std::string&) { ::unlink((d + "/a").c_str()); },
       "installed package is missing files"},
      {"receipt readable by the group",
       [](const std::string& d, const std::string&) { ::chmod((d + "/.vqx-receipt.json").c_str(), 0640); },
       "invalid installed receipt"},
      {"receipt of another id",
       [](const std::string& d, const std::string&) {
         std::string r = vqx::testing::readFile(d + "/.vqx-receipt.json");
         r.replace(r.find("sample-1.0.0"), 12, "sample-2.0.0");
         vqx::testing::writeFile(d + "/.vqx-receipt.json", r, 0600);
       },
       "invalid installed package receipt"},
      {"receipt with a key twice",
       [](const std::string& d, const std::string&) {
         std::string r = vqx::testing::readFile(d + "/.vqx-receipt.json");
         r.insert(1, "\"schemaVersion\":1,");
         vqx::testing::writeFile(d + "/.vqx-receipt.json", r, 0600);
       },
       "invalid installed package receipt"},
  };
  Package p = publish(base(), goodArchive());
  for (const auto& c : cases) {
    std::string root = home_.sub(std::string("t-") + std::to_string(&c - cases.data()));
    ASSERT_EQ(install(p, root), "") << c.what;
    std::string dir = root + "/packages/" + p.id;
    c.damage(dir, root);
    std::string before = vqx::testing::readFile(dir + "/.vqx-receipt.json");
    auto entries = storeEntries(root);
    auto loaded = loadInstalled(client_, root, p.id);
    EXPECT_EQ(loaded ? "" : loaded.error().message, c.message) << c.what;
    EXPECT_EQ(install(p, root), c.message) << c.what;
    // Nothing was repaired, replaced or removed.
    EXPECT_EQ(vqx::testing::readFile(dir + "/.vqx-receipt.json"), before) << c.what;
    EXPECT_EQ(storeEntries(root), entries) << c.what;
  }
}

TEST_F(Published, CatalogRulesAtInstallAndLoad) {
  std::string root = home_.sub("data");
  // Expired since publication: refused for installation ...
  std::time_t past = std::time(nullptr) - 3600;
  Package expired = publish(base(), goodArchive(), std::nullopt, past);
  EXPECT_EQ(install(expired, root),
            "package lacks a valid fresh catalog: the Linux catalog is expired or dated in the future; check for "
            "updates again");
  EXPECT_EQ(storeEntries(root), std::vector<std::string>{});

  // ... while a package installed from a catalog that expired later still loads.
  Package p = publish(base(), goodArchive());
  ASSERT_EQ(install(p, root), "");
  Client later = client_;
  later.clock = [] { return Clock::now() + std::chrono::hours(24 * 400); };
  EXPECT_TRUE(loadInstalled(later, root, p.id));

  // The same id with other signed metadata is refused and leaves the
  // installed package alone.
  Package other = base();
  other.executables = {{"true", "bin/true"}, {"also", "bin/true"}};
  Package changed = publish(other, goodArchive());
  EXPECT_EQ(install(changed, root), "existing immutable package identity contains different metadata");
  EXPECT_TRUE(loadInstalled(client_, root, p.id));

  // A package record that differs from its own signed document.
  Package forged = p;
  forged.minimumKernel = "3.3";
  EXPECT_EQ(install(forged, home_.sub("forged")), "package metadata differs from its signed catalog");

  // A receipt whose document does not list the package.
  std::string dir = root + "/packages/" + p.id;
  Package unrelated = publish(base("9.9.9"), goodArchive());
  nlohmann::ordered_json receipt = {{"schemaVersion", 1},
                                    {"packageID", p.id},
                                    {"envelope", core::base64Encode(*unrelated.envelope)}};
  ::unlink((dir + "/.vqx-receipt.json").c_str());
  vqx::testing::writeFile(dir + "/.vqx-receipt.json", receipt.dump(), 0600);
  EXPECT_EQ(loadInstalled(client_, root, p.id).error().message, "receipt does not authenticate this package");

  EXPECT_EQ(loadInstalled(client_, root, "../x").error().message, "invalid package ID");
  std::string bare = home_.sub("bare");
  ASSERT_EQ(::mkdir(bare.c_str(), 0700), 0);
  EXPECT_FALSE(loadInstalled(client_, bare, p.id));
  EXPECT_FALSE(fs::exists(bare + "/packages"));
  EXPECT_EQ(install(p, "/"), "the filesystem root cannot be a VQX package store");
}

TEST_F(Published, CancelledDownloadLeavesNothing) {
  std::string big(4 << 20, 'b');
  Package p = base();
  p.files.push_back(File{.path = "big", .sha256 = sha256Hex(big), .size = static_cast<std::int64_t>(big.size()), .mode = 0644});
  TarBuilder b;
  std::string archive = gzip(goodEntries(b).file("big", big).end().bytes());
  p = publish(p, archive);
  server_->setRule("/" + p.archive.path, {.stallAfter = 1000});
  auto wc = core::Context::withCancel(core::Context::background());
  // Cancelled mid-download, once the server waits at the stall: a fixed
  // delay can pass before a busy machine has even asked for the archive.
  std::jthread canceller([&] {
    EXPECT_TRUE(server_->waitForStalls(1, std::chrono::seconds(30)));
    wc.cancel();
  });
  std::string root = home_.sub("data");
  auto r = catalog::install(client_, wc.context, root, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, wc.context.err().message);
  EXPECT_EQ(storeEntries(root), std::vector<std::string>{".vqx-lock-" + p.id});
}

TEST_F(Published, KilledInstallPublishesNothingAndTheNextOneSucceeds) {
  std::string big(4 << 20, 'b');
  Package p = base();
  p.files.push_back(File{.path = "big", .sha256 = sha256Hex(big), .size = static_cast<std::int64_t>(big.size()), .mode = 0644});
  TarBuilder b;
  std::string archive = gzip(goodEntries(b).file("big", big).end().bytes());
  p = publish(p, archive);
  server_->setRule("/" + p.archive.path, {.stallAfter = archive.size() - 16});
  std::string root = home_.sub("data");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)catalog::install(client_, core::Context::background(), root, p);
    ::_exit(0);
  }
  // Killed with the archive all but received, its stage made.
  EXPECT_TRUE(server_->waitForStalls(1, std::chrono::seconds(60)));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(root + "/packages/" + p.id));
  auto none = catalog::loadInstalled(client_, root, p.id);
  EXPECT_FALSE(none);
  // The stage the killed process left does not stand in the way.
  server_->setRule("/" + p.archive.path, {});
  ASSERT_EQ(install(p, root), "");
  auto loaded = catalog::loadInstalled(client_, root, p.id);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(vqx::testing::readFile(loaded->dir + "/big"), big);
}

TEST_F(Published, HistoricalRuntimeLookup) {
  std::string root = home_.sub("data");
  EXPECT_EQ(installedVersion(client_, root, "mysql", "8.0").error().message, "invalid historical runtime selection");
  EXPECT_EQ(installedVersion(client_, root, "php", "v8").error().message, "invalid historical runtime selection");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  auto none = installedVersion(client_, root, "php", "8.3");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  Package php = base("8.3.1");
  php.kind = "php";
  php.id = "php-8.3.1-linux-amd64";
  php.compatibilityLine = "8.3";
  php = publish(php, goodArchive());
  ASSERT_EQ(install(php, root), "");
  ASSERT_EQ(::mkdir((root + "/packages/.vqx-stage-stale").c_str(), 0700), 0);
  auto exact = installedVersion(client_, root, "php", "8.3.1");
  ASSERT_TRUE(exact) << exact.error().message;
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->front().id, php.id);
  auto line = installedVersion(client_, root, "php", "8.3");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->empty());

  vqx::testing::writeFile(root + "/packages/stray", "", 0600);
  auto stray = installedVersion(client_, root, "php", "8.3.1");
  ASSERT_FALSE(stray);
  EXPECT_TRUE(core::hasPrefix(stray.error().message, "installed receipt stray: ")) << stray.error().message;
}

}  // namespace
}  // namespace vqx::catalog
