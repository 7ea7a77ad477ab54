// Adding a service as the daemon sees the request: every refusal that comes
// before anything is downloaded, and the credentials file's reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/control/manager.h"
#include "internal/control/registration.h"
#include "internal/core/text.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"
#include "tests/support/catalog_document.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/service_record.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using testing::DownloadServer;
using testing::TempDir;
using testing::freePort;

using testing::kServiceID;

// A secondary port of 0 stands for none, which is how the single-port kinds such as redis are
// registered here.
workspace::Service registered(const std::string& name, const std::string& kind, int port, int secondary = 0) {
  return testing::serviceRecord(workspace::id(), name, kind, port, secondary, false);
}

// A manager whose catalog is a stand-in server with nothing to serve, so
// that every request that reached the download step is counted there.
class Add : public ::testing::Test {
 protected:
  // The two services saved here take the names cache-db and mail and the ports 6400, 8025 and
  // 1025. The collision cases below depend on exactly these values.
  void SetUp() override {
    workspace::State state;
    state.services = {registered("cache-db", "redis", 6400), registered("mail", "mailpit", 8025, 1025)};
    ASSERT_TRUE(workspace::save(root(), state));
    manager = Manager::create(root());
    // Points the catalog at the local server, so its hit count shows whether a request got as far
    // as the download step.
    manager->options().catalog.baseURL = server.origin();
  }
  // Goes through the manager's answer with text arguments, as a client's request would, so parsing
  // the ports and resolving the kind are tested along with the rules themselves.
  Response add(const Arguments& args) {
    return manager->answer(core::Context::background(), Request{"r", "services.add", args});
  }
  const std::string& root() const { return dir.path(); }

  // Members are destroyed in reverse order: the manager goes first, while the server it may call
  // and the directory it works in still exist.
  TempDir dir;
  DownloadServer server;
  std::unique_ptr<Manager> manager;
};

TEST_F(Add, RefusalsBeforeAnythingIsDownloaded) {
  struct Case {
    Arguments args;
    std::string want;
  };
  // Each entry pairs the arguments with the exact message. For example, minio with 9000 for both
  // ports fails because the two must differ, while redis with 7000 as secondary fails because that
  // kind has none. In the collision group, redis on 1025 meets mail's secondary port, and mailpit
  // with secondary 6400 meets cache-db's main port. The last entry names no port at all, so it is
  // the kind's default ports that collide with mail.
  const std::vector<Case> cases = {
      {{{"kind", "MySQL"}}, "MySQL is not a supported service engine"},
      {{{"kind", "Postgres"}}, "Postgres is not a supported service engine"},
      {{}, " is not a supported service engine"},
      {{{"kind", "redis"}, {"name", "my cache"}}, "use a service name containing letters, digits, dots, underscores or hyphens"},
      {{{"kind", "redis"}, {"name", "-cache"}}, "use a service name containing letters, digits, dots, underscores or hyphens"},
      {{{"kind", "redis"}, {"port", "80"}}, "choose a port from 1024 to 65535"},
      {{{"kind", "redis"}, {"port", "65536"}}, "choose a port from 1024 to 65535"},
      {{{"kind", "redis"}, {"port", "abc"}}, "parsing \"abc\": invalid syntax"},
      {{{"kind", "redis"}, {"port", "99999999999999999999"}}, "parsing \"99999999999999999999\": value out of range"},
      {{{"kind", "minio"}, {"port", "9000"}, {"secondary-port", "9000"}},
       "choose a distinct secondary port from 1024 to 65535"},
      {{{"kind", "minio"}, {"secondary-port", "80"}}, "choose a distinct secondary port from 1024 to 65535"},
      {{{"kind", "minio"}, {"secondary-port", "x"}}, "parsing \"x\": invalid syntax"},
      {{{"kind", "redis"}, {"port", "7001"}, {"secondary-port", "7000"}}, "secondary port does not match service kind"},
      {{{"kind", "mailpit"}, {"port", "8026"}, {"secondary-port", "0"}}, "secondary port does not match service kind"},
      // Every port against every port, and names byte for byte.
      {{{"kind", "redis"}, {"port", "6400"}}, "a VQX service already uses that name or port"},
      {{{"kind", "valkey"}, {"name", "cache-db"}, {"port", "6401"}}, "a VQX service already uses that name or port"},
      {{{"kind", "redis"}, {"port", "1025"}}, "a VQX service already uses that name or port"},
      {{{"kind", "mailpit"}, {"port", "8030"}, {"secondary-port", "6400"}}, "a VQX service already uses that name or port"},
      {{{"kind", "mailpit"}, {"name", "mail2"}}, "a VQX service already uses that name or port"},
  };
  // One manager answers all cases in turn, so the checks after the loop cover the sum of their
  // effects.
  for (const auto& c : cases) {
    auto r = add(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.want);
  }
  // Zero hits over the whole table shows that each refusal came before the catalog was even asked
  // for.
  EXPECT_EQ(server.totalHits(), 0);
  EXPECT_EQ(workspace::load(root())->services.size(), 2u);
  struct stat st;
  // A failing lstat means that nothing exists under this name, so no refused request left a
  // service directory behind.
  EXPECT_NE(::lstat((root() + "/services").c_str(), &st), 0);
}

TEST_F(Add, APortHeldByAnotherProgramIsLeftToIt) {
  // The port is free when picked and is then taken by the test itself, so it belongs to no
  // registered service and the refusal must come from looking at the port, not at the saved state.
  const int port = freePort();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  auto r = add({{"kind", "redis"}, {"port", std::to_string(port)}});
  EXPECT_EQ(r.message, "port " + std::to_string(port) + " is already in use; its owner was left untouched");
  EXPECT_EQ(server.totalHits(), 0);
  // The holder still listens and accepts.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No accept call is needed: the kernel completes the connection into the listen backlog. It
  // would be refused if the add had closed or displaced the listener.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(client);
  ::close(holder);
}

TEST_F(Add, AcceptedRequestsGoOnToTheCatalog) {
  // Aliases, a name differing only in case, and a free default port reach
  // the download step, where the empty stand-in ends them.
  const std::vector<Arguments> cases = {
      {{"kind", "postgres"}, {"port", std::to_string(freePort())}},
      {{"kind", "pgsql"}, {"port", std::to_string(freePort())}},
      {{"kind", "mariaDB"}, {"port", std::to_string(freePort())}},
      {{"kind", "redis"}, {"name", "Cache-db"}, {"port", std::to_string(freePort())}},
  };
  // Counts along with the server, which must see exactly one more request per add: 1 after the
  // first case, 4 after the last. A retry or a second download would break the match.
  int hits = 0;
  for (const auto& args : cases) {
    auto r = add(args);
    // The 404 is the server's answer to a path without a rule, so this message proves that the
    // request passed all the earlier checks.
    EXPECT_EQ(r.message, "VQX download server returned HTTP 404") << args.at("kind");
    EXPECT_EQ(server.totalHits(), ++hits) << args.at("kind");
  }
  EXPECT_EQ(server.requests().back().target, "/linux/v1/catalog-stable.json");
}

// A signed package id may be up to 160 characters, a registration's package
// id only 64: a registration made from a longer one would be saved into a
// state file that the loader, and with it every later request, refuses. A
// catalog whose one Redis package, 1.0.1 on line 1, has a 65-character id;
// an add and an update of the Redis 1.0.0 registered on that line are both
// refused before anything is downloaded.
TEST_F(Add, APackageIDLongerThanARegistrationAllowsIsRefusedBeforeTheDownload) {
  // The prefix "redis-1.0.1-linux-amd64-" has 24 characters, and 41 more make 65, one above the
  // registration's limit of 64.
  auto p = testing::catalogPackage("redis", "1.0.1", "redis-1.0.1-linux-amd64-" + std::string(41, 'x'), "redis-server");
  ASSERT_EQ(p.id.size(), 65u);
  const auto now = std::time(nullptr);
  // The two times lie one day back and 100 days ahead, so the present falls well between them and
  // the clock gives no reason to refuse the catalog.
  const auto text = testing::catalogText({p}, core::formatUTC(now - 86400), core::formatUTC(now + 100 * 86400));
  const auto signer = testing::Signer::generate();
  server.setRule("/linux/v1/catalog-stable.json", {.body = signer.envelope(text)});
  // The key must match the signer made above, or the add would end at the signature and never
  // reach the check on the id's length.
  manager->options().catalog.publicKey = signer.publicKey();
  // Kept as raw bytes, so the comparison at the end also notices a rewrite that would load as the
  // same state.
  const std::string before = testing::readFile(root() + "/workspace.json");

  auto added = add({{"kind", "redis"}, {"port", std::to_string(freePort())}});
  EXPECT_EQ(added.message, "invalid service registration");
  // The update names the service that SetUp registered, so it takes the other path by which a
  // package id could enter the state file.
  auto updated = manager->answer(core::Context::background(),
                                 Request{"u", "services.update", Arguments{{"service", "cache-db"}}});
  EXPECT_EQ(updated.message, "invalid service registration");
  // A package download would show up here as a request for a different target.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/linux/v1/catalog-stable.json");
  EXPECT_EQ(testing::readFile(root() + "/workspace.json"), before);
  EXPECT_TRUE(workspace::load(root()));
}

// Aliases are matched as spelled: mariaDB is known, but MariaDB comes back unchanged. Passing
// unknown kinds through is what lets a refusal quote the caller's own text.
TEST(Ports, KindRulesAndNumbers) {
  EXPECT_EQ(canonicalKind("postgres"), "postgresql");
  EXPECT_EQ(canonicalKind("pgsql"), "postgresql");
  EXPECT_EQ(canonicalKind("mariaDB"), "mariadb");
  EXPECT_EQ(canonicalKind("MariaDB"), "MariaDB");
  // A leading plus sign is accepted, while a leading space or a sign without digits is not.
  EXPECT_EQ(parsePort("+6379").value(), 6379);
  EXPECT_FALSE(parsePort(" 6379"));
  EXPECT_FALSE(parsePort("-"));
  auto s = registered("m", "minio", 9000, 9001);
  EXPECT_TRUE(validateEnginePorts(s));
  // Without its second port the same minio record turns invalid. The redis record below fails with
  // the same message for the opposite reason, having a port its kind does not use.
  s.secondaryPort = 0;
  EXPECT_EQ(validateEnginePorts(s).error().message, "service secondary port is missing or not supported for this engine");
  auto r = registered("r", "redis", 6379, 6380);
  EXPECT_EQ(validateEnginePorts(r).error().message, "service secondary port is missing or not supported for this engine");
  // Clearing the secondary port leaves port 80, below the minimum of 1024, as the only thing
  // wrong, and that gives the more general message.
  r.secondaryPort = 0;
  r.port = 80;
  EXPECT_EQ(validateEnginePorts(r).error().message, "invalid service registration");
}

// The service directory of kServiceID with its credentials file.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list runs from parent to child because mkdir creates one level at a time.
    for (const std::string& d : {std::string("/services"), "/services/" + kServiceID, "/services/" + kServiceID + "/data"}) {
      ASSERT_EQ(::mkdir((root() + d).c_str(), 0700), 0);
    }
    ::chmod(root().c_str(), 0700);
    manager = Manager::create(root());
    service = registered("db", "postgresql", 5432);
    // Replaces the generated id, so that the record points at the directory made above, where
    // file() puts the credentials.
    service.id = kServiceID;
  }
  std::string file() const { return root() + "/services/" + kServiceID + "/credentials.json"; }
  const std::string& root() const { return dir.path(); }
  TempDir dir;
  std::unique_ptr<Manager> manager;
  workspace::Service service;
};

TEST_F(Credentials, OnlyTheExactFormIsAccepted) {
  // Sixty letters and four more characters give the required 64, and the ending covers both ends
  // of the digits and of the lowercase hex letters.
  const std::string good = std::string(60, 'a') + "09fe";
  struct Case {
    std::string content;
    std::string want;  // "" accepted
  };
  // The refused passwords miss the form by one step each: 64 characters with a capital B, or only
  // 63. Extra members are allowed if they are strings, and nothing but white space may follow the
  // object. The object itself is 99 bytes long, so the padding in the last two entries brings the
  // file to 4097 bytes, which is refused, and to 4096, which is the largest size accepted.
  const std::vector<Case> cases = {
      {R"({"password": ")" + good + R"(", "username": "vqx"})" "\n", ""},
      {R"({"password": ")" + good + R"(", "username": "vqx", "note": "kept"})", ""},
      {R"({"password": ")" + good + R"(", "username": "VQX"})", "invalid private service credentials"},
      {R"({"password": ")" + std::string(63, 'a') + "B" + R"(", "username": "vqx"})", "invalid private service credentials"},
      {R"({"password": ")" + std::string(63, 'a') + R"(", "username": "vqx"})", "invalid private service credentials"},
      {R"({"username": "vqx"})", "invalid private service credentials"},
      {R"({"password": ")" + good + R"(", "username": "vqx"} {})", "invalid private service credentials"},
      {R"({"password": ")" + good + R"(", "username": "vqx"})" + std::string(1, '\0') + "{}",
       "invalid private service credentials"},
      {R"({"password": ")" + good + R"(", "username": "VQX", "username": "vqx"})", "duplicate JSON key \"username\""},
      {R"({"password": ")" + good + R"(", "username": "vqx", "port": 5432})",
       "invalid JSON: member \"port\" must be a string, not number"},
      {R"({"password": ")" + good + R"(", "username": "vqx"})" + std::string(4097 - 99, ' '),
       "invalid or oversized private service credentials"},
      {R"({"password": ")" + good + R"(", "username": "vqx"})" + std::string(4096 - 99, ' '), ""},
  };
  for (const auto& c : cases) {
    ::unlink(file().c_str());
    // The previous file is removed first, so every case is read from a newly created one.
    testing::writeFile(file(), c.content);
    auto got = manager->credentials(service);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message << " for " << c.content.size() << " bytes";
      EXPECT_EQ((*got)["password"], good);
      EXPECT_EQ((*got)["username"], "vqx");
    } else {
      // This has to stop the test on failure, because the next line reads an error that exists
      // only in a refused result.
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().message, c.want) << c.content;
    }
  }
  // A file others may read is not the service's private file.
  ::chmod(file().c_str(), 0644);
  // The content is still that of the last case, which was accepted, so the mode alone causes this
  // refusal.
  EXPECT_FALSE(manager->credentials(service));
  // Nor is an id that is not a name.
  service.id = "../x";
  // Used as a path component, this id would lead out of the services directory. The message shows
  // that the id is judged before the file.
  EXPECT_EQ(manager->credentials(service).error().message, "invalid service identity");
}

}  // namespace
}  // namespace vqx::control
