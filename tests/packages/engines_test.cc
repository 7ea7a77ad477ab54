// The engine packages of the catalog kit, run the way the daemon runs them:
// installed from the stand-in download server into a data root of the test
// account, started from the package directory with the daemon's arguments and
// package environment, asked by their own clients, and stopped by signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/control/mysql_adapter.h"
#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/version.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/http/client.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vqx::testing::DownloadServer;
using vqx::testing::freePort;
using vqx::testing::readFile;
using vqx::testing::TempDir;
using vqx::testing::waitUntil;
using vqx::testing::writeFile;

// An unset variable yields an empty string, because building a std::string from the null pointer
// getenv returns would be undefined.
std::string buildDir() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return b ? b : "";
}

// The environment for programs run out of the package directory k. HOME must stay the second
// entry: the refusal test swaps it by position with replaced(env, 1, ...), while mongosh() finds
// it by its prefix.
std::vector<std::string> packageEnv(const std::string& k) {
  return {"PATH=" + k + "/bin:/usr/bin:/bin", "HOME=/nonexistent", "LD_LIBRARY_PATH=" + k + "/lib", "LC_ALL=C",
          "LANG=C"};
}
// Takes the first list by value, so the caller's list is untouched, and keeps the order: the
// entries of b follow those of a. That lets argument lists start with the program and end with the
// per-run options.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An existing directory is kept with its contents. The chmod sets the mode whatever the umask is,
// but on the last component alone; parents created on the way keep their default mode.
void makeDir(const std::string& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
}

// Connects to address:port; -1 when nothing listens.
int connectTo(const std::string& address, int port) {
  // Close-on-exec keeps the connection out of engines and clients started while it is open; a copy
  // held by a child would keep it open after the test closes its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  // Callers poll with this while a server starts, so each refused attempt must give its descriptor
  // back.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Set once the connection stands: a recv on a silent peer then fails after five seconds, which
  // is what ends the loop in exchange().
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
// Opens a real connection and drops it at once, so the engine sees a client that says nothing.
// After the close the descriptor number serves just as the yes-or-no answer.
bool listening(const std::string& address, int port) {
  int fd = connectTo(address, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Sends text and reads until the answer ends with `until` (or the peer is
// silent for five seconds).
std::string exchange(int fd, const std::string& text, const std::string& until) {
  // An empty text means read first, as for the SMTP greeting that the server sends unasked.
  // MSG_NOSIGNAL turns a closed peer into a failed send here instead of a SIGPIPE that would end
  // the whole test program.
  if (!text.empty()) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  std::string got;
  char buf[4096];
  // The end is looked for in everything received so far, so an ending split over two reads is
  // still found. It must be the very end of the data: with "\r\n" a multi-line answer may be
  // returned after its first lines, so such callers pass the text of the last line.
  while (!core::hasSuffix(got, until)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is a closed connection and a negative result a timeout or error; both hand back the
    // partial answer, and the caller's comparison then fails with that text at hand.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// An engine process in a process group of its own, its output in a log file.
class Running {
 public:
  // O_APPEND lets a bootstrap server and the regular server after it share one service.log, and
  // keeps stdout and stderr from overwriting each other. A constructor cannot use ASSERT, which
  // returns a value-less result, so a failed spawn is recorded with EXPECT and leaves pid_ at -1.
  Running(std::vector<std::string> argv, std::vector<std::string> env, const std::string& dir, std::string log)
      : log_(std::move(log)) {
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << log_;
    core::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.dir = dir;
    o.out = core::Stdio::from(fd);
    o.err = core::Stdio::from(fd);
    // The child leads a group whose id is its own pid, which is what makes kill(-pid) reach the
    // engine together with the helpers it has started.
    o.newProcessGroup = true;
    auto pid = core::spawn(o);
    ::close(fd);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message);
    pid_ = pid ? *pid : -1;
  }
  ~Running() {
    // Both checks guard the kill. With pid_ at -1 the negated value would be 1, the init process;
    // and once the status has been collected the kernel may give the number to another process.
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      core::waitChild(pid_);
    }
  }
  pid_t pid() const { return pid_; }
  // Reads the file anew at each call. It holds the output of every process that was given the same
  // log path, not just this one's.
  std::string log() const { return readFile(log_); }

  // The exit status once the process has ended within the time.
  std::optional<core::ExitStatus> waitExit(std::chrono::milliseconds within) {
    // The result of the wait is dropped because status_ already tells it: still empty means the
    // process is running after the given time.
    waitUntil([&] { return exited(); }, within);
    return status_;
  }
  // Collects the child without blocking. waitpid reports an ended child just once, so the status
  // is kept and later calls answer from it; every other wait in this class goes through here or
  // checks status_ first.
  bool exited() {
    if (status_) return true;
    int st = 0;
    // A pid of -1 must not reach waitpid, where it stands for any child and would take the status
    // of some other process of the test.
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    // A normal end gives the code and signal 0, a kill gives code -1 and the signal: exit 1
    // becomes {1, 0} and SIGKILL becomes {-1, 9}. A test for code 0 therefore also rules out death
    // by signal.
    status_ = core::ExitStatus{WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0};
    return true;
  }
  // Sends the stop signal to the process alone and expects a clean exit.
  void stopCleanly(int sig, const std::string& what) {
    ASSERT_EQ(::kill(pid_, sig), 0) << what;
    auto st = waitExit(60s);
    // A fatal failure ends this method alone; the calling test goes on unless it asks
    // HasFatalFailure().
    ASSERT_TRUE(st) << what << " did not stop on signal " << sig;
    // The engine has to catch the signal and exit by itself. One that the signal simply kills has
    // code -1 and fails here, with its log printed.
    EXPECT_EQ(st->code, 0) << what << " (signal " << st->signal << ")\n" << log();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<core::ExitStatus> status_;
};

// Runs a program to its end and collects its output, unlike Running, which leaves it in the
// background. A program that could not be run is reported here and yields a default result, so
// callers need no second check for that; a program that ran and failed is left for them to judge
// by its status.
core::RunResult runWith(std::vector<std::string> argv, std::vector<std::string> env,
                        std::optional<std::string> input = std::nullopt, const std::string& dir = "") {
  core::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.dir = dir;
  auto r = core::run(o, {.timeout = vqx::testing::allowFor(120s), .input = std::move(input)});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : core::RunResult{};
}

// Installs kit packages into one data root for the whole program.
class EnginePackages : public ::testing::Test {
 protected:
  // GoogleTest calls this once per test suite, and the aliases DebianEngines and StandIn make two
  // suites of this class. Each suite thus gets its own root directory and its own download server.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    server_ = new DownloadServer(DownloadServer::Options{.root = testing::kitDir()});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete home_;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a kit that was not built
  // gives this one message instead of a chain of download errors.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testing::kitDir() + "/linux/v1/catalog-stable.json"))
        << "the catalog kit's packages are not built (fixture catalog_packages)";
  }

  // The installed package directory of the kind's latest package in the
  // default catalog, or in the named variant (installed into its own root).
  static std::string install(const std::string& kind, const std::string& variant = "") {
    // The default package of redis has the key "redis@", the broken one
    // "redis@redis-7.0.16-broken", so the two are installed and remembered separately.
    std::string key = kind + "@" + variant;
    if (dirs_.count(key)) return dirs_[key];
    Client client = defaultClient();
    client.baseURL = server_->origin();
    // The rule is set again for every install that is not remembered. An empty rule puts the
    // normal catalog back, so a variant served by an earlier call cannot reach a default install.
    server_->setRule("/linux/v1/catalog-stable.json",
                     variant.empty() ? DownloadServer::Rule{}
                                     : DownloadServer::Rule{.body = readFile(testing::kitDir() + "/variants/" + variant + ".json")});
    auto m = client.fetch(core::Context::background(), false);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    // The method returns a value, which rules out ASSERT; failures are recorded with EXPECT and
    // answered with an empty path. Callers that go on to use the path can test for that.
    if (!m) return "";
    auto p = catalog::select(kind, "latest", "amd64", *m);
    EXPECT_TRUE(p) << kind << ": " << (p ? "" : p.error().message);
    if (!p) return "";
    // A variant goes into a root named after it, so its files stay apart from those of the default
    // package in "data".
    auto dir =
        catalog::install(client, core::Context::background(), home_->sub(variant.empty() ? "data" : variant), *p);
    EXPECT_TRUE(dir) << kind << ": " << (dir ? "" : dir.error().message);
    // A failed install is remembered too, as an empty path: later calls return it without trying
    // again. Failures of the fetch or the selection above are not remembered.
    return dirs_[key] = dir ? *dir : "";
  }
  // A fresh generation directory with an empty data directory.
  static std::string generation(const std::string& name) {
    // The name must be new within the suite, since makeDir leaves an existing directory as it is
    // and a reused name would hand over used data. The paths are fixed by the name, which the
    // object store test uses to look into services/rustfs afterwards.
    std::string g = home_->sub("services/" + name);
    makeDir(g + "/data");
    return g;
  }
  // One directory shared by all socket users, so each picks a random file name in it. Keep the
  // path short: a Unix socket address holds 108 bytes on Linux, terminator included.
  static std::string runDir() {
    std::string r = home_->sub("run");
    makeDir(r);
    return r;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the installed
  // packages and the server have to outlive the single test.
  static TempDir* home_;
  static DownloadServer* server_;
  // Package directory by "kind@variant", filled by install().
  static std::map<std::string, std::string> dirs_;
};
TempDir* EnginePackages::home_ = nullptr;
DownloadServer* EnginePackages::server_ = nullptr;
std::map<std::string, std::string> EnginePackages::dirs_;

// One password for every engine in a run of the program. Being hexadecimal, it can go unquoted
// into configuration files, option files, colon-separated credentials and JavaScript environment
// values.
const std::string kPassword = core::randomHex(32);

// ---- engines built from this distribution's programs ---------------------------

using DebianEngines = EnginePackages;

// Takes Redis or Valkey through one life: start with a configuration file, answer with the
// password, refuse without it, stop on SIGTERM. The two differ here by program names alone.
void runRedisLike(const std::string& k, const std::string& g, const std::string& server, const std::string& cli) {
  int port = freePort();
  std::string d = g + "/data";
  // "daemonize no" keeps the server in the spawned process, so that its pid can be compared and
  // signalled. The empty logfile sends the log to standard output and so into service.log, and
  // "appendonly yes" creates the directory checked at the end.
  writeFile(g + "/redis.conf",
            "bind 127.0.0.1\nprotected-mode yes\nport " + std::to_string(port) +
                "\ndaemonize no\nsupervised no\ndir " + core::quote(d) + "\nrequirepass " + kPassword +
                "\nappendonly yes\nlogfile \"\"\n");
  Running engine({k + "/bin/" + server, g + "/redis.conf"}, packageEnv(k), d, g + "/service.log");
  std::string info;
  // Waits for an authenticated answer instead of an open port, since the server may accept
  // connections before it can serve INFO. The password travels in REDISCLI_AUTH, which keeps it
  // off the command line.
  bool answered = waitUntil(
      [&] {
        auto r = runWith({k + "/bin/" + cli, "-h", "127.0.0.1", "-p", std::to_string(port), "--no-auth-warning", "INFO",
                          "server"},
                         plus(packageEnv(k), {"REDISCLI_AUTH=" + kPassword}));
        info = r.out;
        return r.status.success() && info.find("process_id:") != std::string::npos;
      },
      30s);
  ASSERT_TRUE(answered) << server << ": " << info << engine.log();
  // Proves that the answer came from the process started above and not from another server on the
  // port. INFO ends its lines with CRLF; with that in the search text pid 123 does not match a
  // line for 1234.
  EXPECT_NE(info.find("process_id:" + std::to_string(engine.pid()) + "\r\n"), std::string::npos) << info;
  // The same request without REDISCLI_AUTH. The output is judged and not the exit status, because
  // the client may exit with 0 after printing an error reply.
  auto unauthenticated = runWith({k + "/bin/" + cli, "-h", "127.0.0.1", "-p", std::to_string(port), "INFO", "server"},
                                 packageEnv(k));
  EXPECT_EQ(unauthenticated.out.find("process_id:"), std::string::npos) << server;
  engine.stopCleanly(SIGTERM, server);
  // The path is relative to the "dir" setting, so finding it under d shows that the server wrote
  // into its own data directory.
  EXPECT_TRUE(fs::exists(d + "/appendonlydir")) << server;
}

// The option file and client invocation of the MySQL and MariaDB adapters.
std::string sqlClient(const std::string& k, const std::string& g, const std::string& client, bool mysql,
                      const std::string& connection, const std::string& query, int* status = nullptr) {
  // Each call writes and removes an option file of its own, as the wait loops call this again and
  // again. The connection lines come from socketMode() or networkMode() and must follow [client]
  // to belong to that section.
  std::string file = g + "/.mysql-client-" + core::randomHex(16) + ".cnf";
  writeFile(file, "[client]\nuser=vqx\npassword=" + kPassword + "\n" + connection);
  // The client programs accept --defaults-file just as the first option, so anything added to this
  // list has to come after it.
  std::vector<std::string> argv = {k + "/bin/" + client, "--defaults-file=" + file};
  if (mysql) argv.push_back("--no-login-paths");
  // Together these reduce a result to bare rows with tabs between the columns and no escaping, so
  // callers compare it literally: "SELECT 1" gives "1" and a statement without rows gives an empty
  // string.
  for (const char* a : {"--connect-timeout=2", "--batch", "--raw", "--skip-column-names"}) argv.push_back(a);
  // The query goes in on standard input, and the terminator is added here; callers pass it without
  // a semicolon.
  auto r = runWith(argv, packageEnv(k), query + ";\n");
  ::unlink(file.c_str());
  if (status) *status = r.status.code;
  // Errors share the return value with results, told apart by the prefix "failed: ". startSql()
  // waits for that prefix to go away, and an expected empty result cannot be mistaken for an
  // error.
  return r.status.success() ? core::trimSpace(r.out) : "failed: " + r.err;
}
// Connection lines for the [client] section. The protocol is named in both variants, so the client
// cannot fall back from the socket to TCP or the other way round. Both end in a newline, as the
// text may be followed by more.
std::string socketMode(const std::string& s) { return "protocol=SOCKET\nsocket=" + core::quote(s) + "\n"; }
std::string networkMode(int port) {
  return "protocol=TCP\nhost=127.0.0.1\nport=" + std::to_string(port) + "\n";
}

// The secure initialisation of a new SQL data directory: the bootstrap server
// off the network runs the script, answers SELECT 1 on its socket, and stops.
void bootstrapSql(const std::string& k, const std::string& g, const std::vector<std::string>& serverArgv,
                  const std::string& client, bool mysql, const std::string& socket, const std::string& script) {
  std::string scriptPath = g + (mysql ? "/.mysql-initialize.sql" : "/.mariadb-initialize.sql");
  writeFile(scriptPath, script);
  auto argv = serverArgv;
  // Appended to the regular arguments, which still carry the port and address; --skip-networking
  // overrides these, leaving the socket as the sole way in.
  for (const auto& a : {std::string("--skip-networking"), "--socket=" + socket, "--init-file=" + scriptPath})
    argv.push_back(a);
  Running bootstrap(argv, packageEnv(k), g + "/data", g + "/service.log");
  std::string answer;
  bool ready = waitUntil(
      [&] {
        // A server that has died ends the wait early as well. The check after the loop therefore
        // asks for the answer too and does not rely on "ready" alone.
        if (bootstrap.exited()) return true;
        // The client logs in as vqx with the password. In a new data directory that account has to
        // come from the script, so the answer "1" also shows that the script has run.
        answer = sqlClient(k, g, client, mysql, socketMode(socket), "SELECT 1");
        return answer == "1";
      },
      90s);
  ASSERT_TRUE(ready && answer == "1") << answer << "\n" << bootstrap.log();
  // The bootstrap server has to be gone before startSql() opens the same data directory, because
  // two servers cannot hold it at once.
  bootstrap.stopCleanly(SIGTERM, "bootstrap " + client);
  ::unlink(scriptPath.c_str());
}

// Starts the regular server, proves the connection and the pid file belong
// to the started process, and returns it running.
std::unique_ptr<Running> startSql(const std::string& k, const std::string& g, std::vector<std::string> argv,
                                  const std::string& client, bool mysql, int port) {
  auto server = std::make_unique<Running>(argv, packageEnv(k), g + "/data", g + "/service.log");
  std::string answer;
  // The result of the wait is not used: on a timeout or an early exit "answer" still holds the
  // last "failed: ..." text, which the comparison below then prints.
  waitUntil(
      [&] {
        if (server->exited()) return true;
        answer = sqlClient(k, g, client, mysql, networkMode(port), "SELECT @@datadir, @@port");
        return !core::hasPrefix(answer, "failed");
      },
      90s);
  // The server reports its data directory with a trailing slash, and --batch puts a tab between
  // the columns. For port 40123 the expected text is the generation path, "/data/", a tab and
  // "40123".
  EXPECT_EQ(answer, g + "/data/\t" + std::to_string(port)) << server->log();
  // The pid file must name the spawned process itself. A wrapper in front of the server passes
  // just when it replaces itself by exec instead of starting a child.
  EXPECT_EQ(core::trimSpace(readFile(g + "/mysqld.pid")), std::to_string(server->pid()));
  return server;
}

// Each server of this test keeps its temporary tables in its own generation:
// a MariaDB server deletes every "#sql" file of its temporary directory as it
// starts, which in a shared /tmp ends the bootstrap of one beside it.
std::vector<std::string> mariaArguments(const std::string& k, const std::string& g, int port) {
  // --no-defaults is honoured as the first option and must stay in front; callers put nothing but
  // the program before this list. The pid file path is the one startSql() reads.
  return {"--no-defaults", "--basedir=" + k, "--datadir=" + g + "/data", "--bind-address=127.0.0.1",
          "--port=" + std::to_string(port), "--pid-file=" + g + "/mysqld.pid", "--skip-name-resolve", "--tmpdir=" + g};
}
// --mysqlx=0 turns off the X protocol, which would otherwise open a second listener on a port that
// the test did not choose. As above, --no-defaults has to stay first.
std::vector<std::string> mysqlArguments(const std::string& k, const std::string& g, int port) {
  return {"--no-defaults", "--basedir=" + k, "--datadir=" + g + "/data", "--bind-address=127.0.0.1",
          "--port=" + std::to_string(port), "--mysqlx=0", "--pid-file=" + g + "/mysqld.pid",
          "--log-error-verbosity=2", "--tmpdir=" + g};
}

// Every engine this distribution provides, from its package alone. Run a
// second time by the isolated test with the system copies hidden.
TEST_F(DebianEngines, RunFromTheirPackagesAndAnswerTheirClients) {
  // The isolated test sets this variable for its run. If the covering had failed, that run would
  // pass on the system's copies and prove nothing, so emptiness is checked first. is_empty throws
  // when the path does not exist.
  if (std::getenv("VQX_EXPECT_HIDDEN_SYSTEM_TREES")) {
    for (const char* hidden : {"/usr/lib/postgresql", "/usr/share/postgresql", "/usr/share/mysql"})
      ASSERT_TRUE(fs::is_empty(hidden)) << hidden << " is not hidden";
  }
  // A fatal failure inside runRedisLike() ends that function alone, and the next engine still
  // runs. The ASSERTs written directly in the blocks below end the whole test.
  runRedisLike(install("redis"), generation("redis"), "redis-server", "redis-cli");
  runRedisLike(install("valkey"), generation("valkey"), "valkey-server", "valkey-cli");

  {
    std::string k = install("memcached"), g = generation("memcached");
    int port = freePort();
    writeFile(g + "/memcached.auth", "vqx:" + kPassword + "\n");
    // The -Y file turns on authentication for the text protocol, and "-B ascii" fixes the server
    // to that protocol. "-U 0" leaves UDP closed.
    Running engine({k + "/bin/memcached", "-l", "127.0.0.1", "-p", std::to_string(port), "-U", "0", "-m", "64", "-Y",
                    g + "/memcached.auth", "-B", "ascii", "-t", "2"},
                   packageEnv(k), g + "/data", g + "/service.log");
    ASSERT_TRUE(waitUntil([&] { return listening("127.0.0.1", port); }, 30s)) << engine.log();
    int fd = connectTo("127.0.0.1", port);
    std::string token = "vqx " + kPassword;
    // With an authentication file the first command must be a "set" whose value is the user, a
    // space and the password. The announced length counts the token alone, without its CRLF; one
    // byte off and the server would reject the block.
    EXPECT_EQ(exchange(fd, "set _vqx_auth 0 0 " + std::to_string(token.size()) + "\r\n" + token + "\r\n", "\r\n"),
              "STORED\r\n");
    std::string stats = exchange(fd, "stats\r\n", "END\r\n");
    EXPECT_NE(stats.find("STAT pid " + std::to_string(engine.pid()) + "\r\n"), std::string::npos) << stats;
    ::close(fd);
    // Authentication belongs to a connection, so a new one is needed to see what a client without
    // the token gets.
    fd = connectTo("127.0.0.1", port);
    // Without the token nothing is answered.
    EXPECT_EQ(exchange(fd, "stats\r\n", "\r\n").find("STAT pid"), std::string::npos);
    ::close(fd);
    engine.stopCleanly(SIGTERM, "memcached");
  }

  {
    std::string k = install("postgresql"), g = generation("postgresql"), d = g + "/data";
    // initdb takes the superuser's password from the first line of this file, which is removed
    // once the cluster exists.
    writeFile(g + "/.init-password", kPassword + "\n");
    // initdb accepts an existing data directory if it is empty, which generation() provides. Both
    // authentication options ask for a password, so no local user gets in on trust.
    auto init = runWith({k + "/lib/postgresql/15/bin/initdb", "-D", d, "--username=vqx", "--pwfile=" + g + "/.init-password",
                         "--auth-local=scram-sha-256", "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale=C"},
                        packageEnv(k));
    ASSERT_TRUE(init.status.success()) << init.out << init.err;
    ::unlink((g + "/.init-password").c_str());
    int port = freePort();
    // The empty -k value turns off the Unix socket and leaves TCP on 127.0.0.1. With the log
    // collector off, the messages stay on standard error and reach service.log.
    Running engine({k + "/lib/postgresql/15/bin/postgres", "-D", d, "-h", "127.0.0.1", "-p", std::to_string(port), "-k",
                    "", "-c", "logging_collector=off"},
                   packageEnv(k), d, g + "/service.log");
    std::string answer;
    bool ready = waitUntil(
        [&] {
          // The query joins the first line of postmaster.pid, which is the server's pid, with the
          // data directory, a tab between them. Reading the file needs a superuser, which vqx is
          // as the user named to initdb. -w makes psql fail instead of waiting for a password to
          // be typed, and -X skips any psqlrc.
          auto r = runWith({k + "/lib/postgresql/15/bin/psql", "-X", "-w", "-h", "127.0.0.1", "-p", std::to_string(port),
                            "-U", "vqx", "-d", "postgres", "-tAc",
                            "SELECT split_part(pg_read_file('postmaster.pid',0,128), E'\\n', 1) || E'\\t' || "
                            "current_setting('data_directory')"},
                           plus(packageEnv(k), {"PGPASSWORD=" + kPassword}));
          answer = core::trimSpace(r.out);
          // An engine that has ended also satisfies the wait. "ready" then holds, and the
          // comparison of the answer below is what fails.
          return r.status.success() || engine.exited();
        },
        60s);
    ASSERT_TRUE(ready) << engine.log();
    EXPECT_EQ(answer, std::to_string(engine.pid()) + "\t" + d) << engine.log();
    // SIGINT asks PostgreSQL for a fast shutdown, which ends open sessions; on SIGTERM it would
    // wait for its clients to leave.
    engine.stopCleanly(SIGINT, "postgres");
  }

  {
    std::string k = install("mariadb"), g = generation("mariadb"), d = g + "/data";
    // The installer alone runs without a library path: RUNPATH must suffice.
    auto installer = runWith({k + "/bin/mariadb-install-db", "--no-defaults", "--basedir=" + k, "--datadir=" + d,
                              "--auth-root-authentication-method=normal", "--skip-test-db", "--tmpdir=" + g},
                             {"PATH=" + k + "/bin:/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C", "LANG=C"}, std::nullopt,
                             g);
    ASSERT_TRUE(installer.status.success()) << installer.out << installer.err;
    // The socket lies in the shared run directory under a random name, and the bootstrap server
    // and the regular one use the same path in turn.
    std::string socket = runDir() + "/" + core::randomHex(4) + ".sock";
    int port = freePort();
    // Both servers get the same list from mariaArguments(), so the regular one opens exactly the
    // data directory and port that the bootstrap was given.
    bootstrapSql(k, g, plus({k + "/sbin/mariadbd"}, mariaArguments(k, g, port)), "mariadb", false, socket,
                 control::mysqlInitializeScript("mariadb", kPassword));
    auto server = startSql(k, g, plus(plus({k + "/sbin/mariadbd"}, mariaArguments(k, g, port)), {"--socket=" + socket}),
                           "mariadb", false, port);
    server->stopCleanly(SIGTERM, "mariadbd");
  }
}

// The MySQL wrappers over MariaDB: initialisation, the pid file, and the
// consistent-snapshot audit whose read lock ends with the client.
TEST_F(DebianEngines, MySQLWrappersInitialiseServeAndReleaseTheAuditLock) {
  std::string k = install("mysql"), g = generation("mysql"), d = g + "/data";
  // --initialize-insecure fills the data directory and leaves root without a password. The next
  // server on this directory is therefore the one in bootstrapSql(), which has no network
  // listener.
  auto init = runWith({k + "/bin/mysqld", "--no-defaults", "--initialize-insecure", "--basedir=" + k, "--datadir=" + d,
                       "--log-error-verbosity=2", "--tmpdir=" + g},
                      packageEnv(k));
  ASSERT_TRUE(init.status.success()) << init.out << init.err;
  std::string socket = runDir() + "/" + core::randomHex(4) + ".sock";
  int port = freePort();
  bootstrapSql(k, g, plus({k + "/bin/mysqld"}, mysqlArguments(k, g, port)), "mysql", true, socket,
               control::mysqlInitializeScript("mysql", kPassword));
  auto server =
      startSql(k, g, plus(plus({k + "/bin/mysqld"}, mysqlArguments(k, g, port)), {"--socket=" + socket}), "mysql", true, port);
  // Fatal failures in bootstrapSql() and startSql() do not end this test by themselves. This check
  // does, before the audit is tried on a server that never came up.
  if (HasFatalFailure()) return;
  // A statement without rows gives an empty result, while an error would begin with "failed: ", so
  // the empty string stands for success.
  EXPECT_EQ(sqlClient(k, g, "mysql", true, networkMode(port), "CREATE DATABASE vqx_audit"), "");
  // MariaDB's installer made passwordless root accounts beyond localhost,
  // which MySQL never has; the wrapper's initialisation removed them.
  EXPECT_EQ(sqlClient(k, g, "mysql", true, networkMode(port),
                      "SELECT CONCAT(User, '@', Host) FROM mysql.global_priv WHERE User IN ('root', '') ORDER BY 1"),
            "root@localhost");

  // The audit client keeps its standard input open and reads the answers.
  std::string options = g + "/.mysql-backup-" + core::randomHex(16) + ".cnf";
  // sqlClient() cannot be used for the audit: it ends the client after one query, and the read
  // lock lives as long as the session that took it.
  writeFile(options, "[client]\nuser=vqx\npassword=" + kPassword + "\n" + networkMode(port));
  int in[2], out[2];
  // Close-on-exec matters because more programs are started while these pipes are open. A child
  // that kept a copy of in[1] would hold the audit client's input open after the test has closed
  // it.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  core::SpawnOptions o;
  // --unbuffered makes the client flush after each query. Its output is a pipe here, and without
  // the option the answers could stay in its buffer while the session waits for more input.
  o.argv = {k + "/bin/mysql",  "--defaults-file=" + options, "--no-login-paths", "--connect-timeout=2", "--batch",
            "--raw",           "--skip-column-names",        "--unbuffered"};
  o.env = packageEnv(k);
  o.in = core::Stdio::from(in[0]);
  o.out = core::Stdio::from(out[1]);
  // The child has its own copies by now, so the parent's are closed. If out[1] stayed open here, a
  // client that died would not show up as end of file in the read loop.
  auto audit = core::spawn(o);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(audit) << audit.error().message;
  std::string script =
      "FLUSH TABLES WITH READ LOCK;\n"
      "SELECT CONCAT('VQX_UNSUPPORTED_ENGINE:',ENGINE) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA NOT IN "
      "('information_schema','performance_schema','sys') AND ENGINE IS NOT NULL AND ENGINE NOT IN "
      "('InnoDB','MyISAM','Aria','CSV','ARCHIVE');\n"
      "SELECT HEX(FILE_NAME) FROM INFORMATION_SCHEMA.FILES WHERE ENGINE='InnoDB' AND FILE_NAME IS NOT NULL;\n"
      "SELECT 'VQX_FILE_AUDIT_COMPLETE';\n";
  // The script is written but in[1] stays open: at end of input the client would exit and release
  // the lock. The text is far smaller than a pipe's buffer, so one write takes it whole.
  ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + vqx::testing::allowFor(60s);
  // The marker is searched in all the output so far, as it may arrive split over two reads. It is
  // the script's last answer, so everything before it is complete once it is there.
  while (output.find("VQX_FILE_AUDIT_COMPLETE\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // poll wakes at least once a second, so the deadline is looked at even when the client stays
    // silent.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  // One answer per line: the hexadecimal file names and then the marker. Tables in an engine
  // outside the list would add lines with the VQX_UNSUPPORTED_ENGINE prefix.
  auto lines = core::split(core::trimSpace(output), '\n');
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "VQX_FILE_AUDIT_COMPLETE") << output;
  EXPECT_EQ(output.find("VQX_UNSUPPORTED_ENGINE"), std::string::npos) << output;
  // Two lines are the least that makes sense, one tablespace and the marker. Without this check
  // the loop below would pass without having looked at a single name.
  ASSERT_GE(lines.size(), 2u) << "no tablespace reported: " << output;
  // Decodes every line but the last, which is the marker. Two digits make one byte: "2E2F" gives
  // 0x2E and 0x2F, that is "./". The hexadecimal form keeps a file name with a newline or tab on
  // one line.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string name;
    for (std::size_t j = 0; j + 1 < lines[i].size(); j += 2)
      name += static_cast<char>(std::stoi(lines[i].substr(j, 2), nullptr, 16));
    EXPECT_TRUE(core::hasPrefix(name, "./")) << name;  // inside the data directory
  }

  // A writer waits for the read lock ...
  o = {};
  std::string writerOptions = g + "/.mysql-client-writer.cnf";
  writeFile(writerOptions, "[client]\nuser=vqx\npassword=" + kPassword + "\n" + networkMode(port));
  // Started with Running because the statement is expected to block; runWith() would wait for its
  // end. Its log is a file of its own, apart from the server's.
  Running writer({k + "/bin/mysql", "--defaults-file=" + writerOptions, "--batch", "-e",
                  "CREATE TABLE vqx_audit.t (i INT)"},
                 packageEnv(k), g, g + "/writer.log");
  std::string waiting;
  // Watches the server's process list for the writer's statement. The watching query contains the
  // same text, but its own INFO begins with SELECT and the pattern is anchored at the start, so a
  // count of 1 is the writer. A writer that has already ended was not held, and there is no point
  // in waiting longer.
  EXPECT_TRUE(waitUntil(
      [&] {
        waiting = sqlClient(k, g, "mysql", true, networkMode(port),
                            "SELECT COUNT(*) FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE 'CREATE TABLE vqx_audit.t%'");
        return waiting == "1" || writer.exited();
      },
      30s));
  EXPECT_EQ(waiting, "1") << "the write did not wait for the read lock";
  EXPECT_FALSE(writer.exited()) << writer.log();
  // ... and goes through once the audit client's input is closed and the
  // client is killed. A lock that outlived the client would hold it for
  // good; the wait allows for a busy machine.
  ::close(in[1]);
  ::kill(*audit, SIGKILL);
  // The audit client was spawned without Running, so the test has to collect it itself.
  core::waitChild(*audit);
  ::close(out[0]);
  auto st = writer.waitExit(30s);
  ASSERT_TRUE(st) << "the read lock outlived the audit client";
  EXPECT_EQ(st->code, 0) << writer.log();
  ::unlink(options.c_str());
  server->stopCleanly(SIGTERM, "mysqld");
}

// ---- the stand-in engine program ---------------------------------------------

using StandIn = EnginePackages;

// Performs one GET. A request that got no answer is reported here and returns a default response,
// so the checks in the caller go on and fail on the status or the body.
http::Response get(const std::string& url, http::Headers headers = {}) {
  http::Client client(http::Options{.timeout = vqx::testing::allowFor(10s)});
  auto r = client.send(core::Context::background(), {.url = url, .headers = std::move(headers)});
  EXPECT_TRUE(r) << url << ": " << (r ? "" : r.error().message);
  return r ? *r : http::Response{};
}

// A started stand-in server: its ports, its data directory and its process.
struct Server {
  std::string k, g, d;
  // "second" is the console, SMTP or peering port, and stays 0 for the kinds that have none.
  int port = 0, second = 0;
  // Held by pointer so that a Server can be returned and moved. A copied Running would carry the
  // same pid, and the first copy to be destroyed would kill the process.
  std::unique_ptr<Running> process;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Starts the kind's server with the daemon's arguments and environment;
// `prepare` may write switch files into the data directory first.
Server startStandIn(const std::string& k, const std::string& g, const std::string& kind,
                    const std::function<void(Server&)>& prepare = {}, bool waitReady = true) {
  Server s{k, g, g + "/data", freePort(), 0, nullptr};
  std::string p = std::to_string(s.port);
  std::vector<std::string> argv, extra;
  // Draws the second port at the moment an argument list needs it and records it in the Server, so
  // the test can connect to it. Branches that do not call it leave the port at 0.
  auto q = [&] {
    s.second = freePort();
    return std::to_string(s.second);
  };
  if (kind == "minio") {
    argv = {k + "/bin/minio", "server", "--quiet", "--address", "127.0.0.1:" + p, "--console-address", "127.0.0.1:" + q(), s.d};
    extra = {"MINIO_ROOT_USER=vqx", "MINIO_ROOT_PASSWORD=" + kPassword, "MINIO_UPDATE=off", "MINIO_BROWSER=on",
             "MINIO_REGION_NAME=us-east-1"};
  } else if (kind == "rustfs") {
    argv = {k + "/bin/rustfs", "server", "--address", "127.0.0.1:" + p, "--console-address", "127.0.0.1:" + q(), s.d};
    extra = {"RUSTFS_ACCESS_KEY=vqx", "RUSTFS_SECRET_KEY=" + kPassword, "RUSTFS_OBS_USE_STDOUT=true",
             "RUSTFS_CHECK_UPDATE=false", "RUSTFS_REGION=us-east-1"};
  } else if (kind == "mailpit") {
    argv = {k + "/bin/mailpit", "--disable-version-check", "--smtp-disable-rdns", "--listen", "127.0.0.1:" + p, "--smtp",
            "127.0.0.1:" + q(), "--database", s.d + "/mailpit.db", "--smtp-auth-allow-insecure"};
    extra = {"MP_UI_AUTH=vqx:" + kPassword, "MP_SMTP_AUTH=vqx:" + kPassword};
  } else if (kind == "typesense") {
    argv = {k + "/bin/typesense-server", "--data-dir=" + s.d, "--api-address=127.0.0.1", "--api-port=" + p,
            "--peering-address=127.0.0.1", "--peering-port=" + q()};
    extra = {"TYPESENSE_API_KEY=" + kPassword};
  } else if (kind == "meilisearch") {
    // The file lies beside the data directory and has to exist before the start, as the command
    // line names it.
    writeFile(g + "/meilisearch.toml", "# Managed by VQX.\n");
    argv = {k + "/bin/meilisearch", "--config-file-path", g + "/meilisearch.toml", "--db-path", s.d, "--http-addr",
            "127.0.0.1:" + p, "--env", "production", "--no-analytics"};
    extra = {"MEILI_MASTER_KEY=" + kPassword};
  } else if (kind == "mongodb") {
    argv = {k + "/bin/mongod", "--dbpath", s.d, "--bind_ip", "127.0.0.1", "--port", p, "--auth", "--nounixsocket",
            "--setParameter", "diagnosticDataCollectionEnabled=false"};
  }
  // Runs after the ports are drawn and before the process exists. Switch files can therefore name
  // s.port and are in place when the server looks into its data directory.
  if (prepare) prepare(s);
  s.process = std::make_unique<Running>(argv, plus(packageEnv(k), extra), s.d, g + "/service.log");
  // The wait also ends when the process does, so passing it does not prove that the server
  // listens; the first request of the test does that. A server meant to exit at once is started
  // without the wait.
  if (waitReady) {
    EXPECT_TRUE(waitUntil([&] { return listening("127.0.0.1", s.port) || s.process->exited(); }, 30s)) << kind;
  }
  return s;
}

// Signs GET / for 127.0.0.1:port with the reference signer under each secret;
// returns the signed header sets in order.
std::vector<http::Headers> referenceSignatures(int port, const std::vector<std::string>& secrets) {
  // The signing date is fixed, so x-amz-date is "20240501T120000Z" in every run. Under "node -e"
  // there is no script path in process.argv, hence slice(1) already begins with the port.
  std::string script = R"(
const crypto = require("crypto");
// The signer reaches for the Web Crypto global, which Node.js 18 lacks.
if (!globalThis.crypto) globalThis.crypto = crypto.webcrypto;
const { SignatureV4 } = require("@smithy/signature-v4");
class Sha256 {
  constructor(secret) { this.h = secret ? crypto.createHmac("sha256", secret) : crypto.createHash("sha256"); }
  update(d) { this.h.update(d); }
  digest() { return Promise.resolve(new Uint8Array(this.h.digest())); }
}
const [port, ...secrets] = process.argv.slice(1);
(async () => {
  const out = [];
  for (const secretAccessKey of secrets) {
    const signer = new SignatureV4({ credentials: { accessKeyId: "vqx", secretAccessKey }, region: "us-east-1",
                                     service: "s3", sha256: Sha256, uriEscapePath: false, applyChecksum: true });
    const request = { method: "GET", protocol: "http:", hostname: "127.0.0.1", port: Number(port), path: "/",
                      query: {}, headers: { host: "127.0.0.1:" + port } };
    out.push((await signer.sign(request, { signingDate: new Date("2024-05-01T12:00:00Z") })).headers);
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
)";
  std::vector<std::string> argv = {"node", "-e", script, std::to_string(port)};
  argv.insert(argv.end(), secrets.begin(), secrets.end());
  // NODE_PATH is what lets a script given by -e load the signer from the kit's npm directory; PATH
  // is where node itself is looked up.
  auto r = runWith(argv, {"PATH=/usr/local/bin:/usr/bin:/bin", "NODE_PATH=" + testing::kitDir() + "/npm/node_modules"});
  EXPECT_TRUE(r.status.success()) << r.err;
  std::vector<http::Headers> out;
  // Parsing without exceptions yields a discarded value for broken output. That is no array, so
  // the result is an empty list, which the caller's count check turns into a failure.
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& set : doc) {
    http::Headers h;
    for (const auto& [name, value] : set.items()) h.emplace_back(name, value.get<std::string>());
    out.push_back(h);
  }
  return out;
}

// Changes the value of each header with exactly this name in a copy of the set. A name that is
// missing changes nothing, and a case meant to be refused would then be answered with 200 and
// fail.
http::Headers with(http::Headers h, const std::string& name, const std::function<void(std::string&)>& change) {
  for (auto& [n, v] : h)
    if (n == name) change(v);
  return h;
}
// Replaces the last character by a different one and keeps the length: "...a" becomes "...0" and
// "...0" becomes "...1". The string must not be empty. On the authorization header this hits the
// final digit of the signature.
void changeLast(std::string& s) { s.back() = s.back() == '0' ? '1' : '0'; }

TEST_F(StandIn, ObjectStoresCheckTheReferenceSignerAndKeepTheirData) {
  for (const char* kind : {"minio", "rustfs"}) {
    SCOPED_TRACE(kind);
    Server s = startStandIn(install(kind), generation(kind), kind);
    std::string wrongSecret = kPassword;
    changeLast(wrongSecret);
    // The second set is a correct signature made with the wrong secret, so it differs from the
    // first in the key and in nothing else.
    auto signatures = referenceSignatures(s.port, {kPassword, wrongSecret});
    ASSERT_EQ(signatures.size(), 2u);
    const http::Headers& good = signatures[0];
    auto ok = get(s.url("/"), good);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_NE(ok.body.find("<ListAllMyBucketsResult"), std::string::npos) << ok.body;
    struct Refused {
      const char* what;
      http::Headers headers;
      const char* code;
    };
    std::vector<Refused> refused = {
        {"unsigned", {}, "AccessDenied"},
        {"signature", with(good, "authorization", changeLast), "SignatureDoesNotMatch"},
        {"date", with(good, "x-amz-date", [](std::string& v) { v[15 - 1] = v[14] == '0' ? '1' : '0'; }),
         "SignatureDoesNotMatch"},
        {"host", with(good, "host", [](std::string& v) { v[8] = '2'; }), "SignatureDoesNotMatch"},
        {"secret key", signatures[1], "SignatureDoesNotMatch"},
    };
    for (const auto& r : refused) {
      auto res = get(s.url("/"), r.headers);
      EXPECT_EQ(res.status, 403) << r.what;
      // All refusals share status 403; the code in the body tells a request without a signature
      // from one whose signature does not fit.
      EXPECT_NE(res.body.find(r.code), std::string::npos) << r.what << ": " << res.body;
    }
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(s.second) + "/").status, 200) << "console";
    s.process->stopCleanly(std::string(kind) == "minio" ? SIGTERM : SIGINT, kind);
    // The password reached the log, in the two writes a redacting log must join.
    EXPECT_NE(s.process->log().find(kPassword), std::string::npos);
  }
  // RustFS keeps xl.meta hard-linked to <uuid>/xl.meta.bkp beside it.
  std::string meta = home_->sub("services/rustfs/data/.rustfs.sys/config");
  struct stat st{};
  ASSERT_EQ(::stat((meta + "/xl.meta").c_str(), &st), 0);
  // Two names for one file: xl.meta itself and a single backup. A backup made by copying would
  // leave the count at 1.
  EXPECT_EQ(st.st_nlink, 2u);
  int pairs = 0;
  for (const auto& e : fs::directory_iterator(meta)) {
    std::string name = e.path().filename().string();
    if (!e.is_directory()) continue;
    // The length of a UUID in text form, 32 hexadecimal digits and 4 hyphens; the next check asks
    // for lower case.
    EXPECT_EQ(name.size(), 36u);
    EXPECT_EQ(name, core::toLower(name));
    struct stat bkp{};
    ASSERT_EQ(::stat((e.path() / "xl.meta.bkp").c_str(), &bkp), 0);
    // An equal inode number shows that the backup is the same file and not another one with a link
    // count of its own.
    EXPECT_EQ(bkp.st_ino, st.st_ino);
    ++pairs;
  }
  // The loop passes when it meets no directory at all, so the count is checked as well.
  EXPECT_EQ(pairs, 1);
}

// mongosh with the daemon's environment and one of its two scripts.
core::RunResult mongosh(const std::string& k, const std::string& home, const std::string& endpoint,
                        const std::string& password, bool bootstrap) {
  // The script reads the endpoint and the password from its environment, so neither appears in the
  // script text or on the command line.
  std::string prelude = "const conn=new Mongo(process.env.VQX_MONGO_ENDPOINT); const admin=conn.getDB('admin');\n";
  // The bootstrap script creates the user if it is missing and then logs in, so it can be
  // repeated: later runs merely prove the password. The other script logs in and prints the
  // server's pid and data path as JSON. A failed login throws, and mongosh then exits with a
  // failure before it prints anything.
  std::string script =
      bootstrap ? "if(!admin.getUser('vqx'))admin.createUser({user:'vqx',pwd:process.env.VQX_MONGO_PASSWORD,roles:[{"
                  "role:'root',db:'admin'}]}); if(!admin.auth('vqx',process.env.VQX_MONGO_PASSWORD))throw "
                  "Error('authentication'); print('VQX_INITIALIZED');"
                : "if(!admin.auth('vqx',process.env.VQX_MONGO_PASSWORD))throw Error('authentication'); const "
                  "st=admin.serverStatus(); const opts=admin.runCommand({getCmdLineOpts:1}); "
                  "print(JSON.stringify({pid:Number(st.pid),path:opts.parsed.storage.dbPath}));";
  std::vector<std::string> env;
  // HOME is left out here and added below, because appending a second HOME would leave two entries
  // of that name in the list.
  for (const auto& e : packageEnv(k))
    if (!core::hasPrefix(e, "HOME=")) env.push_back(e);
  env.push_back("HOME=" + home);
  env.push_back("VQX_MONGO_ENDPOINT=" + endpoint);
  env.push_back("VQX_MONGO_PASSWORD=" + password);
  // --nodb stops mongosh from connecting on its own, as the script opens the connection. The
  // script comes in on standard input through /dev/stdin, so no file has to be written.
  return runWith({k + "/bin/mongosh", "--norc", "--quiet", "--nodb", "--file", "/dev/stdin"}, env, prelude + script);
}

// Percent-encodes every byte except letters, digits and "-._~". In a MongoDB address the socket
// path takes the place of the host, so its slashes have to be escaped or they would end that part.
std::string escapeSegment(const std::string& s) {
  std::string out;
  // The byte is taken as unsigned char because isalnum is undefined for the negative values a
  // plain char can have.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += "%" + core::toHex(std::string(1, static_cast<char>(c))).substr(0, 2);
  }
  return out;
}

TEST_F(StandIn, MongoScriptsCompleteOverTheSocketAndOverTcp) {
  std::string k = install("mongodb"), g = generation("mongodb"), d = g + "/data", r = runDir();
  std::string socket = r + "/" + core::randomHex(4) + ".sock.mongo.sock";
  std::string wrong = kPassword;
  changeLast(wrong);
  // The short selection timeout makes an attempt against a server that is not up yet fail after
  // 1.5 seconds, leaving room for several attempts within the 30-second wait.
  const std::string options = "/?directConnection=true&serverSelectionTimeoutMS=1500";
  {
    // There is no --auth here, since a new data directory has no user to log in as; the address is
    // the socket path. The server started later on the same directory has --auth and listens on
    // TCP.
    Running bootstrap({k + "/bin/mongod", "--dbpath", d, "--bind_ip", socket, "--port", std::to_string(freePort()),
                       "--unixSocketPrefix", r, "--setParameter", "diagnosticDataCollectionEnabled=false"},
                      packageEnv(k), d, g + "/service.log");
    std::string home = r + "/.mongo-client-" + core::randomHex(4);
    makeDir(home);
    std::string endpoint = "mongodb://" + escapeSegment(socket) + options;
    core::RunResult done;
    ASSERT_TRUE(waitUntil(
        [&] {
          // Each attempt runs the whole bootstrap script, which is harmless because it creates the
          // user just once.
          done = mongosh(k, home, endpoint, kPassword, true);
          return done.status.success() || bootstrap.exited();
        },
        30s))
        << bootstrap.log();
    EXPECT_EQ(core::trimSpace(done.out), "VQX_INITIALIZED") << done.err;
    EXPECT_FALSE(fs::is_empty(home)) << "mongosh wrote nothing into its home";
    // The user exists by now, so the script goes straight to the login, which the wrong password
    // fails. Empty output shows that it stopped before the final print.
    auto refused = mongosh(k, home, endpoint, wrong, true);
    EXPECT_FALSE(refused.status.success());
    EXPECT_EQ(refused.out, "");
    bootstrap.stopCleanly(SIGTERM, "bootstrap mongod");
    EXPECT_FALSE(fs::exists(socket));
  }
  // Opens the data directory of the bootstrap server, which has stopped; the user created there is
  // what the logins below rely on.
  Server s = startStandIn(k, g, "mongodb");
  std::string home = r + "/.mongo-client-tcp";
  makeDir(home);
  std::string endpoint = "mongodb://127.0.0.1:" + std::to_string(s.port) + options;
  auto probe = mongosh(k, home, endpoint, kPassword, false);
  ASSERT_TRUE(probe.status.success()) << probe.err;
  auto answer = nlohmann::json::parse(probe.out, nullptr, false);
  // Comparing pid and path proves that the endpoint leads to the process just started and to its
  // own data directory.
  EXPECT_EQ(answer, nlohmann::json({{"pid", s.process->pid()}, {"path", d}})) << probe.out;
  // The bootstrap script again, now over TCP against a server with --auth: it has to succeed as a
  // plain login.
  EXPECT_EQ(core::trimSpace(mongosh(k, home, endpoint, kPassword, true).out), "VQX_INITIALIZED");
  EXPECT_FALSE(mongosh(k, home, endpoint, wrong, false).status.success());
  s.process->stopCleanly(SIGINT, "mongod");
}

TEST_F(StandIn, HttpEnginesAnswerOnlyTheirCredentials) {
  http::Headers basic = {{"Authorization", "Basic " + core::base64Encode("vqx:" + kPassword)}};
  std::string wrongPassword = kPassword;
  changeLast(wrongPassword);
  {
    Server s = startStandIn(install("mailpit"), generation("mailpit"), "mailpit");
    EXPECT_EQ(get(s.url("/api/v1/messages")).status, 401);
    EXPECT_EQ(get(s.url("/api/v1/messages"), {{"Authorization", "Basic " + core::base64Encode("vqx:" + wrongPassword)}}).status, 401);
    auto none = get(s.url("/api/v1/messages"), basic);
    EXPECT_EQ(none.status, 200);
    // An empty mailbox has to be an empty array. A missing list would come back from value() as
    // null and fail the comparison.
    EXPECT_EQ(nlohmann::json::parse(none.body, nullptr, false).value("messages", nlohmann::json()), nlohmann::json::array());
    // SMTP on the secondary port takes a message only after AUTH PLAIN.
    int fd = connectTo("127.0.0.1", s.second);
    ASSERT_GE(fd, 0);
    // Nothing is sent; the server speaks first with its 220 greeting.
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "", "\r\n"), "220 "));
    // The answer has several lines, the last of which ends in " 8BITMIME". Waiting for a bare CRLF
    // could stop after the first lines and leave the rest to be taken for the next answer.
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "EHLO test\r\n", " 8BITMIME\r\n"), "250-"));
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "MAIL FROM:<a@example.test>\r\n", "\r\n"), "530 "));
    // AUTH PLAIN joins an empty identity, the user and the password with NUL bytes. The length 5
    // counts NUL, "vqx" and NUL; without it the string would end at the first NUL and be empty.
    std::string plain = core::base64Encode(std::string("\0vqx\0", 5) + wrongPassword);
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "AUTH PLAIN " + plain + "\r\n", "\r\n"), "535 "));
    plain = core::base64Encode(std::string("\0vqx\0", 5) + kPassword);
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "AUTH PLAIN " + plain + "\r\n", "\r\n"), "235 "));
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "MAIL FROM:<a@example.test>\r\n", "\r\n"), "250 "));
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "RCPT TO:<b@example.test>\r\n", "\r\n"), "250 "));
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "DATA\r\n", "\r\n"), "354 "));
    // The line with a single dot ends the message, and the server answers after that line alone.
    EXPECT_TRUE(core::hasPrefix(exchange(fd, "Subject: hello\r\n\r\nbody\r\n.\r\n", "\r\n"), "250 "));
    exchange(fd, "QUIT\r\n", "\r\n");
    ::close(fd);
    auto one = nlohmann::json::parse(get(s.url("/api/v1/messages"), basic).body, nullptr, false);
    ASSERT_TRUE(one.is_object());
    ASSERT_EQ(one["messages"].size(), 1u);
    EXPECT_EQ(one["messages"][0]["Subject"], "hello");
    s.process->stopCleanly(SIGTERM, "mailpit");
    // Looked at after the stop, so the message must have reached the database file and not just
    // the server's memory.
    EXPECT_NE(readFile(s.d + "/mailpit.db").find("hello"), std::string::npos);
  }
  {
    Server s = startStandIn(install("typesense"), generation("typesense"), "typesense");
    EXPECT_EQ(get(s.url("/collections")).status, 401);
    EXPECT_EQ(get(s.url("/collections"), {{"X-TYPESENSE-API-KEY", wrongPassword}}).status, 401);
    auto ok = get(s.url("/collections"), {{"X-TYPESENSE-API-KEY", kPassword}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "[]");
    EXPECT_TRUE(listening("127.0.0.1", s.second)) << "peering";
    s.process->stopCleanly(SIGINT, "typesense-server");
  }
  {
    Server s = startStandIn(install("meilisearch"), generation("meilisearch"), "meilisearch");
    // The two refusals differ on purpose: 401 for a request without a key, 403 for one with a
    // wrong key.
    EXPECT_EQ(get(s.url("/version")).status, 401);
    EXPECT_EQ(get(s.url("/version"), {{"Authorization", "Bearer " + wrongPassword}}).status, 403);
    auto ok = get(s.url("/version"), {{"Authorization", "Bearer " + kPassword}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(nlohmann::json::parse(ok.body, nullptr, false).value("pkgVersion", ""), "1.12.3") << ok.body;
    s.process->stopCleanly(SIGTERM, "meilisearch");
  }
}

// Anything but the daemon's exact argument list or environment is refused
// with status 2 and a line naming the first unexpected item.
TEST_F(StandIn, RefusesArgumentsAndEnvironmentItWasNotGiven) {
  std::string k = install("meilisearch"), g = generation("meilisearch-refusals"), d = g + "/data";
  writeFile(g + "/meilisearch.toml", "# Managed by VQX.\n");
  // The cases below change this list by position: index 6 is the address after --http-addr, and
  // the last entry is --no-analytics.
  std::vector<std::string> argv = {k + "/bin/meilisearch", "--config-file-path", g + "/meilisearch.toml", "--db-path",
                                   d, "--http-addr", "127.0.0.1:" + std::to_string(freePort()), "--env", "production",
                                   "--no-analytics"};
  auto env = plus(packageEnv(k), {"MEILI_MASTER_KEY=" + kPassword});
  struct Case {
    const char* what;
    std::vector<std::string> argv, env;
    std::string message;
  };
  // Returns a changed copy, so the shared argv and env stay intact for the other cases. The index
  // must lie within the list.
  auto replaced = [](std::vector<std::string> v, std::size_t i, std::string s) {
    v[i] = std::move(s);
    return v;
  };
  std::string mk = install("mongodb");
  // Each case departs from an accepted call in one place. Where an argument is left out, the
  // message names the one found in its position: without --auth that is "--nounixsocket".
  std::vector<Case> cases = {
      {"extra argument", plus(argv, {"--master-key"}), env, "unexpected argument \"--master-key\""},
      {"missing argument", std::vector<std::string>(argv.begin(), argv.end() - 1), env, "missing argument after"},
      {"other address", replaced(argv, 6, "0.0.0.0:7700"), env, "unexpected argument \"0.0.0.0:7700\""},
      {"extra environment entry", argv, plus(env, {"MEILI_ENV=development"}),
       "unexpected environment entry MEILI_ENV"},
      {"missing key", argv, packageEnv(k), "missing environment entry MEILI_MASTER_KEY"},
      {"other home", argv, replaced(env, 1, "HOME=/tmp"), "unexpected value of environment entry HOME"},
      {"mongod without --auth",
       {mk + "/bin/mongod", "--dbpath", d, "--bind_ip", "127.0.0.1", "--port", "27017", "--nounixsocket"},
       packageEnv(mk), "unexpected argument \"--nounixsocket\""},
      {"mongosh script file", {mk + "/bin/mongosh", "--norc", "--quiet", "--nodb", "--file", "/tmp/x.js"},
       plus(replaced(packageEnv(mk), 1, "HOME=" + g), {"VQX_MONGO_ENDPOINT=x", "VQX_MONGO_PASSWORD=x"}),
       "unexpected argument \"/tmp/x.js\""},
  };
  for (const auto& c : cases) {
    auto r = runWith(c.argv, c.env, std::string(), d);
    EXPECT_EQ(r.status.code, 2) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // The refusal may name an entry but must not print its value, or the key would end up in a
    // log.
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << c.what;
  }
}

// Each misbehaviour switch and each broken variant, observed once.
TEST_F(StandIn, SwitchesAndBrokenVariantsMisbehaveAsAsked) {
  std::string meili = install("meilisearch");
  http::Headers bearer = {{"Authorization", "Bearer " + kPassword}};
  int n = 0;
  // Numbers the generations through both loops of this test. Every case starts with an empty data
  // directory, so no switch file of an earlier case is seen.
  auto fresh = [&] { return generation("switch-" + std::to_string(++n)); };
  auto switchFile = [](const std::string& name, const std::string& content) {
    // The lambda captures copies of both strings, because it is stored in the case table and
    // called long after switchFile() has returned.
    return [name, content](Server& s) { writeFile(s.d + "/vqx-standin-" + name, content); };
  };
  // "prepare" writes the switch file before the server starts; "observe" then checks what the
  // running or ended server does.
  struct Case {
    const char* what;
    std::string kind;
    std::function<void(Server&)> prepare;
    std::function<void(Server&)> observe;
  };
  std::vector<Case> cases = {
      {"exit at once", "meilisearch", switchFile("exit", ""),
       [](Server& s) {
         auto st = s.process->waitExit(10s);
         ASSERT_TRUE(st);
         EXPECT_EQ(st->code, 1);
         EXPECT_FALSE(listening("127.0.0.1", s.port));
       }},
      {"extra listener on 127.0.0.2 at the main port", "meilisearch",
       [](Server& s) { writeFile(s.d + "/vqx-standin-listen", "127.0.0.2:" + std::to_string(s.port) + "\n"); },
       [](Server& s) { EXPECT_TRUE(listening("127.0.0.2", s.port)); }},
      {"extra listener on 0.0.0.0 at another port", "meilisearch",
       [](Server& s) {
         // This kind has no second port of its own, so one is drawn here and kept in the Server
         // for the check that follows.
         s.second = freePort();
         writeFile(s.d + "/vqx-standin-listen", "0.0.0.0:" + std::to_string(s.second) + "\n");
       },
       [](Server& s) {
         std::string table = readFile("/proc/" + std::to_string(s.process->pid()) + "/net/tcp");
         char want[32];
         std::snprintf(want, sizeof want, "00000000:%04X", s.second);
         EXPECT_NE(table.find(want), std::string::npos) << table;
       }},
      {"stop only after a delay", "meilisearch", switchFile("stop-delay", "1\n"),
       [](Server& s) {
         auto before = std::chrono::steady_clock::now();
         s.process->stopCleanly(SIGTERM, "delayed");
         // The switch file holds "1", so the stop has to take at least one second and still end
         // with code 0.
         EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
       }},
      {"another Meilisearch version", "meilisearch", switchFile("wrong-answer", ""),
       [&](Server& s) {
         auto r = get(s.url("/version"), bearer);
         EXPECT_EQ(r.status, 200);
         EXPECT_NE(nlohmann::json::parse(r.body, nullptr, false).value("pkgVersion", ""), "1.12.3") << r.body;
       }},
      {"Mailpit without a message list", "mailpit", switchFile("wrong-answer", ""),
       [&](Server& s) {
         auto r = get(s.url("/api/v1/messages"), {{"Authorization", "Basic " + core::base64Encode("vqx:" + kPassword)}});
         auto doc = nlohmann::json::parse(r.body, nullptr, false);
         ASSERT_TRUE(doc.is_object()) << r.body;
         // The key has to be there with the value null; a document that lacks it would be a
         // different fault from the one asked for.
         EXPECT_TRUE(doc.contains("messages") && doc["messages"].is_null()) << r.body;
       }},
      {"redirect", "meilisearch", switchFile("redirect", ""),
       [&](Server& s) {
         auto r = get(s.url("/version"), bearer);
         // The client hands the redirect back instead of following it, so the 302 itself can be
         // seen.
         EXPECT_EQ(r.status, 302);
         EXPECT_TRUE(r.header("Location").has_value());
       }},
      {"body of exactly 1 MiB", "meilisearch", switchFile("large-body", ""),
       [&](Server& s) { EXPECT_EQ(get(s.url("/version"), bearer).body.size(), 1048576u); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing with a std::string compares the text; two plain character pointers would be
    // compared by address.
    Server s = startStandIn(install(c.kind), fresh(), c.kind, c.prepare, c.what != std::string("exit at once"));
    c.observe(s);
    // Some cases have already ended their server inside observe(), and a collected process must
    // not be signalled again.
    if (!s.process->exited()) s.process->stopCleanly(SIGTERM, c.what);
  }

  // Broken variants: one program is a shell wrapper that fails, sleeps, or
  // sleeps ignoring SIGTERM; every other file is the default package's. The
  // small packages are installed and their wrapper run from the package; of
  // the large ones the signed inventory is checked and the same text run.
  std::map<std::string, std::function<void(Running&)>> behaviour = {
      {"fail",
       [](Running& p) {
         auto st = p.waitExit(10s);
         ASSERT_TRUE(st);
         EXPECT_EQ(st->code, 1);
       }},
      {"sleep",
       [](Running& p) {
         // Still running after half a second shows that the wrapper neither failed nor returned at
         // once.
         EXPECT_FALSE(p.waitExit(500ms));
         ::kill(p.pid(), SIGTERM);
         auto st = p.waitExit(10s);
         ASSERT_TRUE(st);
         EXPECT_EQ(st->signal, SIGTERM);
       }},
      {"ignore-term",
       [](Running& p) {
         // Once the wrapper has become sleep, its shell has set the trap.
         EXPECT_TRUE(waitUntil([&] { return readFile("/proc/" + std::to_string(p.pid()) + "/comm") == "sleep\n"; }, 10s));
         ::kill(-p.pid(), SIGTERM);
         // The signal went to the whole group and the process is still there. A shell's empty trap
         // sets the signal to ignored, and an ignored signal stays ignored across exec, so sleep
         // inherits it.
         EXPECT_FALSE(p.waitExit(700ms)) << "SIGTERM ended it";
         ::kill(-p.pid(), SIGKILL);
         auto st = p.waitExit(10s);
         ASSERT_TRUE(st);
         EXPECT_EQ(st->signal, SIGKILL);
       }},
  };
  // These texts are compared byte for byte with the packaged program and through its SHA-256, so a
  // changed space already breaks the test. "exec" makes sleep take over the shell's pid, so a
  // signal to that pid reaches sleep itself.
  std::map<std::string, std::string> wrappers = {
      {"fail", "#!/bin/sh\nexit 1\n"},
      {"sleep", "#!/bin/sh\nexec sleep 3600\n"},
      {"ignore-term", "#!/bin/sh\ntrap '' TERM\nexec sleep 3600\n"},
  };
  // "mode" selects both the wrapper text and the expected behaviour; "role" is the replaced
  // program. With "install" unset the package is not unpacked, and its list of files is compared
  // with the default one instead.
  struct Broken {
    std::string variant, kind, role, mode;
    bool install;
  };
  std::vector<Broken> broken = {
      {"redis-7.0.16-broken", "redis", "redis-server", "fail", true},
      {"mongodb-mongod-fails", "mongodb", "mongod", "fail", true},
      {"mongodb-mongod-sleeps", "mongodb", "mongod", "sleep", true},
      {"mongodb-mongod-ignores-term", "mongodb", "mongod", "ignore-term", true},
      {"mariadb-installer-fails", "mariadb", "mariadb-install-db", "fail", false},
      {"mariadb-installer-ignores-term", "mariadb", "mariadb-install-db", "ignore-term", false},
      {"postgresql-initdb-ignores-term", "postgresql", "initdb", "ignore-term", false},
  };
  Client client = defaultClient();
  client.baseURL = server_->origin();
  for (auto& b : broken) {
    SCOPED_TRACE(b.variant);
    std::string g = fresh(), program;
    if (b.install) {
      std::string k = install(b.kind, b.variant);
      ASSERT_FALSE(k.empty());
      program = k + "/bin/" + b.role;
      EXPECT_EQ(readFile(program), wrappers[b.mode]);
    } else {
      // The variant's catalog is served for one fetch and the rule is cleared before the next. The
      // same client thus gets both catalogs, and the following rounds start from the normal one.
      server_->setRule("/linux/v1/catalog-stable.json",
                       {.body = readFile(testing::kitDir() + "/variants/" + b.variant + ".json")});
      auto variant = client.fetch(core::Context::background(), false);
      server_->setRule("/linux/v1/catalog-stable.json", {});
      auto normal = client.fetch(core::Context::background(), false);
      ASSERT_TRUE(variant && normal);
      auto p = catalog::select(b.kind, "latest", "amd64", *variant);
      auto q = catalog::select(b.kind, "latest", "amd64", *normal);
      ASSERT_TRUE(p && q);
      EXPECT_EQ(p->id, q->id);
      // Fatal because the loop uses one index for both lists. It also relies on the two catalogs
      // listing their files in the same order.
      ASSERT_EQ(p->files.size(), q->files.size());
      for (std::size_t i = 0; i < p->files.size(); ++i) {
        const File& f = p->files[i];
        // The path of the replaced program comes from the package's own table of executables. That
        // file must be the wrapper and every other file must be equal to the default package's.
        if (f.path == p->executables.at(b.role))
          EXPECT_EQ(f.sha256, sha256Hex(wrappers[b.mode])) << f.path;
        else
          EXPECT_EQ(f.sha256, q->files[i].sha256) << f.path;
      }
      program = g + "/" + b.role;
      writeFile(program, wrappers[b.mode], 0755);
    }
    // For an installed package, two steps up from the program is the package directory. The copied
    // wrapper lies directly in g, and the path derived there has no programs; it finds sleep
    // through /usr/bin:/bin.
    Running p({program}, packageEnv(core::dirName(core::dirName(program))), g + "/data", g + "/service.log");
    behaviour[b.mode](p);
  }
}

// A rebuilt stand-in program (one changed byte) is packaged anew; an
// unchanged one is served from the cache.
TEST(KitCache, ChangedInputBytesYieldANewArchive) {
  TempDir dir;
  std::string kit = buildDir() + "/tools/catalog-kit/vqx-catalog-kit";
  const char* source = std::getenv("VQX_SOURCE_DIR");
  ASSERT_TRUE(source);
  std::string recipe = std::string(source) + "/tools/catalog-kit/recipes/meilisearch.json";
  std::string program = readFile(buildDir() + "/tests/support/vqx_engine_standin");
  std::string copy = dir.sub("standin");
  // The test changes a copy, as the program in the build directory is shared with the other tests.
  writeFile(copy, program, 0755);
  // Runs the kit on the current copy and returns the archive's SHA-256 and the kit's messages. The
  // first line of standard output is the path of the package record; "building" on standard error
  // tells a real build from a cached one.
  auto package = [&] {
    auto r = runWith({kit, "package", "--recipe", recipe, "--out", dir.sub("out"), "--var", "standin=" + copy},
                     {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(r.status.success()) << r.err;
    auto first = core::split(core::trimSpace(r.out), '\n').front();
    auto record = nlohmann::json::parse(readFile(first), nullptr, false);
    return std::make_pair(record.value("archive", nlohmann::json::object()).value("sha256", ""), r.err);
  };
  auto [original, built] = package();
  EXPECT_NE(built.find("building"), std::string::npos);
  auto [again, cached] = package();
  EXPECT_EQ(again, original);
  EXPECT_EQ(cached.find("building"), std::string::npos) << cached;
  auto at = program.find("vqx stand-in");
  ASSERT_NE(at, std::string::npos);
  // One letter of a text inside the program is swapped for another, so the size and layout stay as
  // they were and nothing but the content can tell the two apart.
  program[at] = 'V';
  writeFile(copy, program, 0755);
  auto [rebuilt, log] = package();
  EXPECT_NE(log.find("building"), std::string::npos);
  EXPECT_NE(rebuilt, original);
  // A record without an archive would give an empty string, which also differs from the original;
  // this check rules that out.
  EXPECT_FALSE(rebuilt.empty());
}

// A recipe the kit cannot build fails with a line naming the cause, and
// leaves no package record or archive behind.
TEST(KitCache, UnbuildableRecipesFailAndPublishNothing) {
  TempDir dir;
  std::string kit = buildDir() + "/tools/catalog-kit/vqx-catalog-kit";
  std::string program = buildDir() + "/tests/support/vqx_engine_standin";
  // The file has the executable bit set, so the refusal in its case has to come from its content
  // and not from its mode.
  writeFile(dir.sub("notes.txt"), "text\n", 0755);
  struct Case {
    const char* what;
    std::string recipe;
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing program",
       R"({"kind": "sample", "labels": [{"version": "1.0.0", "line": "1"}],
           "files": [["/nonexistent/sample", "bin/sample"]], "executables": {"sample": "bin/sample"}})",
       "/nonexistent/sample"},
      {"unknown variable",
       R"({"kind": "sample", "labels": [{"version": "1.0.0", "line": "1"}],
           "files": [["${nowhere}/sample", "bin/sample"]], "executables": {"sample": "bin/sample"}})",
       "unknown variable in ${nowhere}/sample"},
      {"executable that is no program",
       R"({"kind": "sample", "labels": [{"version": "1.0.0", "line": "1"}],
           "files": [[")" + program + R"(", "bin/sample"], [")" + dir.sub("notes.txt") + R"(", "bin/notes"]],
           "executables": {"sample": "bin/sample", "notes": "bin/notes"}})",
       "executable bin/notes of role notes is not a supported program"},
      {"role without a file",
       R"({"kind": "sample", "labels": [{"version": "1.0.0", "line": "1"}],
           "files": [[")" + program + R"(", "bin/sample"]], "executables": {"sample": "bin/sample", "other": "bin/other"}})",
       "executable bin/other of role other is missing"},
  };
  for (const auto& c : cases) {
    writeFile(dir.sub("recipe.json"), c.recipe);
    // The position in the table gives each case its own output directory, out-0 to out-3, so what
    // one case left behind could not be blamed on another.
    std::string out = dir.sub(std::string("out-") + std::to_string(&c - cases.data()));
    auto r = runWith({kit, "package", "--recipe", dir.sub("recipe.json"), "--out", out}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status.code, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // Standard output is where the kit names the records it wrote, so it has to stay empty when
    // nothing was packaged.
    EXPECT_EQ(r.out, "") << c.what;
    std::error_code ec;
    // A packages directory may have been created before the failure, but it must be empty; a
    // releases directory must not exist at all. The error code keeps exists() from throwing.
    EXPECT_FALSE(fs::exists(out + "/packages", ec) && !fs::is_empty(out + "/packages")) << c.what;
    EXPECT_FALSE(fs::exists(out + "/releases", ec)) << c.what;
  }
}

}  // namespace
}  // namespace vqx::catalog
