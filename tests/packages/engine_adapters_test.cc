// The engine adapters end to end: the built vqx, run as the test account
// against the kit's catalog at the build's download origin, adds, starts
// and stops Memcached, MariaDB, MySQL (the kit's wrappers around MariaDB),
// MongoDB, MinIO, RustFS, Mailpit, Typesense and Meilisearch (the kit's
// stand-ins) through its daemon. One daemon per data root serves every
// case of its kinds, and each engine is added once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/engine_commands.h"
#include "internal/control/listener_audit.h"
#include "internal/control/mysql_adapter.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Services given explicit ports get free ones the kernel picks; the HTTP
// kinds take their defaults (and the test holds the default-port resource
// lock).

// One data root with its daemon.
class Root {
 public:
  explicit Root(std::string path) : path_(std::move(path)) {}
  ~Root() { stop(); }

  const std::string& path() const { return path_; }
  VqxOutcome vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 120s) const {
    auto env = baseEnvironment();
    env.push_back("VQX_HOME=" + path_);
    return runVqx(args, env, "", timeout);
  }
  json vqxJSON(const std::vector<std::string>& args) const {
    auto all = args;
    all.push_back("--json");
    auto r = vqx(all);
    EXPECT_EQ(r.code, 0) << args[0] << " " << args[1] << ": " << r.err;
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
  void start() {
    auto r = vqx({"daemon", "start"}, 30s);
    ASSERT_EQ(r.code, 0) << r.err;
    started_ = true;
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    (void)vqx({"daemon", "stop"}, 60s);
    waitUntil([&] { return !core::pathExists(path_ + "/control.sock"); }, 30s);
  }
  // The data of an added service: its record from the add answer.
  json add(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"service", "add"};
    all.insert(all.end(), args.begin(), args.end());
    auto answer = vqxJSON(all);
    return answer.contains("data") ? answer["data"] : answer;
  }
  std::string generation(const json& service) const { return path_ + "/services/" + service["id"].get<std::string>(); }
  // Starts the service, which must then be running (its probe passed).
  void startRunning(const std::string& name) const {
    auto started = vqx({"service", "start", name});
    ASSERT_EQ(started.code, 0) << started.err;
    EXPECT_EQ(vqxJSON({"service", "info", name})["data"]["status"], "running");
  }
  void stopService(const std::string& name) const {
    auto stopped = vqx({"service", "stop", name});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
  }

 private:
  std::string path_;
  bool started_ = false;
};

std::string entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (core::hasPrefix(name, prefix)) found += name + " ";
  }
  return found;
}

// A blocking loopback client for Memcached's text protocol.
class TextClient {
 public:
  explicit TextClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TextClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends the request and reads until the answer ends with one of the ends.
  std::string ask(const std::string& request, const std::vector<std::string>& ends) {
    (void)!::write(fd_, request.data(), request.size());
    std::string answer;
    char buf[4096];
    for (;;) {
      for (const auto& e : ends)
        if (core::hasSuffix(answer, e)) return answer;
      auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return answer;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class EngineAdapters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir;
    main_ = new Root(home_->sub("main"));
    main_->start();
  }
  static void TearDownTestSuite() {
    delete main_;
    delete home_;
  }
  static inline TempDir* home_ = nullptr;
  static inline Root* main_ = nullptr;
};

TEST_F(EngineAdapters, MemcachedAuthenticatesWithItsTokenAndForgetsOnRestart) {
  Root& root = *main_;
  const int memcachedPort = freePort();
  auto added = root.add({"memcached", "--name", "cache", "--port", std::to_string(memcachedPort)});
  root.startRunning("cache");
  auto env = root.vqxJSON({"service", "env", "cache"})["data"];
  EXPECT_EQ(env["authentication"], "text token (-Y); not SASL");
  EXPECT_EQ(env["cacheWarning"], "Cached entries are discarded on stop, restart, update or recovery.");
  const std::string password = env["password"];
  const std::string auth = "set _vqx_auth 0 0 68\r\nvqx " + password + "\r\n";
  {
    TextClient c(memcachedPort);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask("get k\r\n", {"\r\n"}).substr(0, 5), "CLIEN");  // nothing before the token
  }
  {
    TextClient c(memcachedPort);
    EXPECT_EQ(c.ask(auth, {"\r\n"}), "STORED\r\n");
    EXPECT_EQ(c.ask("set k 0 0 5\r\nvalue\r\n", {"\r\n"}), "STORED\r\n");
    EXPECT_EQ(c.ask("get k\r\n", {"END\r\n"}), "VALUE k 0 5\r\nvalue\r\nEND\r\n");
  }
  auto restarted = root.vqx({"service", "restart", "cache"});
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  {
    TextClient c(memcachedPort);
    EXPECT_EQ(c.ask(auth, {"\r\n"}), "STORED\r\n");
    EXPECT_EQ(c.ask("get k\r\n", {"END\r\n"}), "END\r\n");
  }
  root.stopService("cache");
}


std::vector<std::string> packageEnv(const std::string& k) {
  return {"PATH=" + k + "/bin:/usr/bin:/bin", "HOME=/nonexistent", "LD_LIBRARY_PATH=" + k + "/lib", "LC_ALL=C",
          "LANG=C"};
}

// MariaDB and MySQL (the kit's wrappers around MariaDB) share one test: the
// MySQL service's installer, bootstrap server and server start beside the
// running MariaDB one, which is what shows their temporary directories apart.
TEST_F(EngineAdapters, MariaDBAndMySQLAreInitialisedPrivatelyAndKeepTheirTemporaryTablesApart) {
  Root& root = *main_;
  const int mariaPort = freePort();
  auto added = root.add({"mariadb", "--name", "maria", "--port", std::to_string(mariaPort)});
  ASSERT_TRUE(added.contains("id")) << added.dump();
  const std::string g = root.generation(added);
  auto env = root.vqxJSON({"service", "env", "maria"})["data"];
  const std::string password = env["password"];
  auto log = readFile(g + "/service.log");
  // The installer's output, then the bootstrap server's, off the network.
  auto installer = log.find("Installing MariaDB/MySQL system tables");
  EXPECT_NE(installer, std::string::npos) << log;
  EXPECT_NE(log.find("ready for connections", installer), std::string::npos) << log;
  EXPECT_NE(log.find("port: 0"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(entriesWithPrefix(g, ".mariadb-initialize.sql") + entriesWithPrefix(g, ".mysql-client-"), "");

  root.startRunning("maria");
  // The package's own client over TCP as vqx with the password from env.
  const std::string k = root.path() + "/packages/" + added["packageID"].get<std::string>();
  writeFile(home_->sub("maria.cnf"), "[client]\nuser=vqx\npassword=" + password +
                                         "\nprotocol=TCP\nhost=127.0.0.1\nport=" + std::to_string(mariaPort) + "\n");
  core::SpawnOptions client;
  client.argv = {k + "/bin/mariadb", "--defaults-file=" + home_->sub("maria.cnf"), "--batch", "--skip-column-names"};
  client.env = packageEnv(k);
  core::RunOptions query;
  query.input = "SELECT CONCAT(User, '@', Host) FROM mysql.global_priv ORDER BY 1;\n";
  query.timeout = vqx::testing::allowFor(20s);
  auto accounts = core::run(client, query);
  ASSERT_TRUE(accounts.has_value());
  EXPECT_EQ(accounts->out, "mariadb.sys@localhost\nroot@localhost\nvqx@127.0.0.1\nvqx@localhost\n") << accounts->err;

  // The probe against the running server: its pid file names it; another
  // number there is another process.
  control::MySQLClient probe{"mariadb", k + "/bin/mariadb", packageEnv(k), g, mariaPort, ""};
  const std::string pidFile = g + "/mysqld.pid";
  const std::string recorded = readFile(pidFile);
  const pid_t pid = std::stoi(recorded);
  EXPECT_TRUE(
      control::probeMySQLServer(core::systemProcesses(), core::Context::background(), probe, password, pid, g + "/data")
          .has_value());
  writeFile(pidFile, std::to_string(pid + 1) + "\n");
  auto refused = control::probeMySQLServer(core::systemProcesses(), core::Context::background(), probe, password, pid,
                                           g + "/data");
  writeFile(pidFile, recorded);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "MySQL process identity differs");

  // The running server's temporary directory, as the server reports it, and
  // a temporary-table file in it. Every MariaDB server deletes the "#sql"
  // files of its temporary directory as it starts: in a directory shared
  // with the MySQL service's programs below, this file would be gone.
  query.input = "SELECT @@tmpdir;\n";
  auto reported = core::run(client, query);
  ASSERT_TRUE(reported.has_value());
  const std::string mariaTemp = core::trimSpace(reported->out);
  EXPECT_EQ(mariaTemp, g + "/tmp") << reported->err;
  ASSERT_FALSE(mariaTemp.empty());
  const std::string mariaTable = mariaTemp + "/#sql-vqx-maria-table";
  writeFile(mariaTable, "");
  struct RemoveTable {
    std::string path;
    ~RemoveTable() { ::unlink(path.c_str()); }
  } removeTable{mariaTable};

  auto my = root.add({"mysql", "--name", "my", "--port", std::to_string(freePort())});
  ASSERT_TRUE(my.contains("id")) << my.dump();
  const std::string myTemp = root.generation(my) + "/tmp";
  // A stale file of the MySQL service's own, which its server clears.
  writeFile(myTemp + "/#sql-vqx-stale", "");
  root.startRunning("my");
  EXPECT_EQ(entriesWithPrefix(root.generation(my), ".mysql-"), "");
  EXPECT_TRUE(core::pathExists(mariaTable));
  EXPECT_FALSE(core::pathExists(myTemp + "/#sql-vqx-stale"));
  for (const auto& dir : {mariaTemp, myTemp}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  root.stopService("my");
  root.stopService("maria");
}

TEST_F(EngineAdapters, MongoDBBootstrapsOnAPrivateSocket) {
  Root& root = *main_;
  const int mongoPort = freePort();
  auto added = root.add({"mongodb", "--name", "mongo", "--port", std::to_string(mongoPort)});
  ASSERT_TRUE(added.contains("id")) << added.dump();
  root.startRunning("mongo");
  root.stopService("mongo");
  EXPECT_EQ(entriesWithPrefix(root.path() + "/run", ".mongo-client-"), "");
  for (const auto& e : fs::directory_iterator(root.path() + "/run"))
    EXPECT_FALSE(core::hasSuffix(e.path().string(), ".mongo.sock")) << "the bootstrap socket is left";

  // A data root whose bootstrap socket path would be 101 bytes long: the
  // run directory, an 8-character name, ".sock" and ".mongo.sock".
  std::string path = home_->sub("long-");
  path += std::string(72 - path.size(), 'x');
  ASSERT_EQ((path + "/run/01234567.sock.mongo.sock").size(), 101u);
  Root longRoot(path);
  longRoot.start();
  auto refused = longRoot.vqx({"service", "add", "mongodb", "--name", "mongo", "--port", std::to_string(mongoPort)});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(core::hasSuffix(refused.err, "\nvqx: VQX_HOME is too long for secure MongoDB initialization socket\n"))
      << refused.err;
  // No server ran: the stand-in mongod leaves mongod.lock wherever it starts.
  for (const auto& e : fs::recursive_directory_iterator(path))
    EXPECT_NE(e.path().filename(), "mongod.lock") << e.path();
}

struct HTTPKind {
  std::string kind;
  int port, secondary;
  std::vector<std::string> envKeys;
};

void exerciseHTTPKind(Root& root, const HTTPKind& h) {
  SCOPED_TRACE(h.kind);
  auto added = root.add({h.kind, "--name", h.kind});
  ASSERT_TRUE(added.contains("id")) << added.dump();
  EXPECT_EQ(added["port"], h.port);
  EXPECT_EQ(added.value("secondaryPort", 0), h.secondary);
  root.startRunning(h.kind);
  auto env = root.vqxJSON({"service", "env", h.kind})["data"];
  for (const auto& key : h.envKeys) EXPECT_TRUE(env.contains(key)) << key << " in " << env.dump();
  const std::string password = env["password"];
  // The engine's output reaches its log through the daemon's copier thread,
  // which a finished start does not wait for.
  std::string logs;
  EXPECT_TRUE(waitUntil(
      [&] {
        logs = root.vqxJSON({"service", "logs", h.kind})["data"].get<std::string>();
        return logs.find("[redacted]") != std::string::npos;
      },
      30s))
      << logs;
  EXPECT_EQ(logs.find(password), std::string::npos) << logs;
  root.stopService(h.kind);
}

TEST_F(EngineAdapters, HTTPEnginesOnTheirDefaultPorts) {
  for (const auto& h : std::vector<HTTPKind>{
           {"minio", 9000, 9001, {"accessKey", "secretKey", "consolePort"}},
           {"mailpit", 8025, 1025, {"smtpPort", "authentication"}},
           {"typesense", 8108, 8107, {"apiKey"}},
           {"meilisearch", 7700, 0, {"apiKey"}},
       })
    exerciseHTTPKind(*main_, h);
  EXPECT_EQ(main_->vqxJSON({"service", "env", "mailpit"})["data"]["authentication"],
            "basic and SMTP PLAIN on loopback");
  // RustFS shares MinIO's default ports, so it lives in a data root of its own.
  Root objects(home_->sub("objects"));
  objects.start();
  exerciseHTTPKind(objects, {"rustfs", 9000, 9001, {"accessKey", "secretKey", "consolePort"}});
}


std::string rawIPv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

TEST_F(EngineAdapters, ListenersOutsideTheConfiguredPortsStopTheEngine) {
  Root root(home_->sub("audit"));
  root.start();
  // An extra listener on every address.
  const std::string meiliPort = std::to_string(freePort()), extraPort = std::to_string(freePort());
  auto meili = root.add({"meilisearch", "--name", "search", "--port", meiliPort});
  ASSERT_TRUE(meili.contains("id")) << meili.dump();
  const std::string switchFile = root.generation(meili) + "/data/vqx-standin-listen";
  writeFile(switchFile, "0.0.0.0:" + extraPort + "\n");
  auto refused = root.vqx({"service", "start", "search"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "vqx: service opened unexpected TCP listener 0.0.0.0:" + extraPort + " outside its configured ports [" +
                meiliPort + "]; it was stopped\n");
  EXPECT_EQ(root.vqxJSON({"service", "info", "search"})["data"]["status"], "stopped");
  ::unlink(switchFile.c_str());
  root.startRunning("search");
  root.stopService("search");

  // MinIO at its main port on 127.0.0.2, which this machine's loopback
  // interface does not carry: refused with the real interface list.
  auto assigned = control::loopbackInterfaceAddresses();
  ASSERT_TRUE(assigned.has_value());
  ASSERT_EQ(std::count(assigned->begin(), assigned->end(), rawIPv4("127.0.0.2")), 0)
      << "127.0.0.2 is assigned to an interface here";
  const int mainPort = freePort(), consolePort = freePort();
  const std::string main = std::to_string(mainPort), console = std::to_string(consolePort);
  const std::string ports = "[" + main + " " + console + "]";
  auto minio = root.add({"minio", "--name", "objects", "--port", main, "--secondary-port", console});
  ASSERT_TRUE(minio.contains("id")) << minio.dump();
  const std::string minioData = root.generation(minio) + "/data";
  for (const std::string& port : {main, console}) {
    writeFile(minioData + "/vqx-standin-listen", "127.0.0.2:" + port + "\n");
    auto r = root.vqx({"service", "start", "objects"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vqx: service opened unexpected TCP listener 127.0.0.2:" + port + " outside its configured ports " +
                         ports + "; it was stopped\n");
  }

  // With 127.0.0.2 in the interface list the main port there is accepted,
  // the console port still refused. The engine runs exactly as the daemon
  // runs it, from its package.
  workspace::Service service;
  service.id = minio["id"];
  service.kind = "minio";
  service.port = mainPort;
  service.secondaryPort = consolePort;
  const std::string k = root.path() + "/packages/" + minio["packageID"].get<std::string>();
  const std::string password = root.vqxJSON({"service", "env", "objects"})["data"]["password"];
  auto command = control::engineCommand(root.path(), k, password, service);
  ASSERT_TRUE(command.has_value()) << command.error().message;
  auto interfaces = [] { return Result<std::vector<std::string>>(std::vector{rawIPv4("127.0.0.1"), rawIPv4("127.0.0.2")}); };
  for (const std::string& port : {main, console}) {
    writeFile(minioData + "/vqx-standin-listen", "127.0.0.2:" + port + "\n");
    core::SpawnOptions o;
    o.argv = {k + "/bin/minio"};
    o.argv.insert(o.argv.end(), command->arguments.begin(), command->arguments.end());
    o.env = packageEnv(k);
    o.env->insert(o.env->end(), command->environment.begin(), command->environment.end());
    o.dir = minioData;
    auto pid = core::spawn(o);
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(waitUntil([&] { return control::ownsAllListeners(*pid, service); }, 10s));
    auto audit = control::unexpectedServiceListener(*pid, service, {}, interfaces);
    if (port == main) {
      EXPECT_TRUE(audit.has_value()) << audit.error().message;
    } else {
      ASSERT_FALSE(audit.has_value());
      EXPECT_EQ(audit.error().message, "service opened unexpected TCP listener 127.0.0.2:" + console +
                                           " outside its configured ports " + ports + "; it was stopped");
    }
    ::kill(*pid, SIGTERM);
    (void)core::waitChild(*pid);
  }
}

}  // namespace
}  // namespace vqx::testing
