/*
 * Checks how the manager answers services.import and services.detect, looking at the reply and not
 * at imported data. The fixture saves a state file that already holds a service named shop-copy,
 * so a request that passes validation is refused at the name check, before a package or database
 * server is needed. Two tests hand requests straight to answer(), one of them holding the
 * operation slot itself to tell a queued command from one that runs beside it. The last test runs
 * the daemon loop in a thread and sends its request through the client call, so encoding and the
 * line limit take part.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;

// A valid request passes every rule and stops at the preparation: the
// fixture registers a service of the request's name.
const std::string kUnavailable = "a managed service already uses that target name or port";

// Baseline that passes the rules for both mysql and postgresql, so a case needs to name only what
// it changes. It has no source-password, which the rules accept.
Arguments importArguments(const std::string& kind) {
  return {{"kind", kind},        {"name", "shop-copy"}, {"trust-source", "yes"},
          {"source-user", "app"}, {"databases", "shop"}, {"port", "15432"}};
}

// Builds count comma-separated names of exactly length characters: names(2, 4) gives "d0xx,d1xx".
// The index comes before the padding, so names stay unique as long as length has room for "d" and
// the digits.
std::string names(int count, std::size_t length) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    auto n = "d" + std::to_string(i);
    n.resize(length, 'x');
    out += (i ? "," : "") + n;
  }
  return out;
}

class ImportOperation : public ::testing::Test {
 protected:
  // The entry shares only its name with the baseline request; kind and port differ, so the name is
  // what makes prepareImport refuse. Saving after the manager exists is enough, because
  // prepareImport loads the state again for each request.
  void SetUp() override {
    manager = Manager::create(dir.path());
    workspace::State state;
    workspace::Service taken;
    taken.id = workspace::id();
    taken.name = "shop-copy";
    taken.kind = "redis";
    taken.packageID = "redis-7.0.15-linux-amd64";
    taken.version = "7.0.15";
    taken.compatibilityLine = "7.0";
    taken.port = 16379;
    state.services.push_back(taken);
    ASSERT_TRUE(workspace::save(dir.path(), state));
  }
  // Skips the socket and the request line. The fixed id lets a test check that the answer carries
  // it back.
  Response call(const std::string& command, const Arguments& args) {
    return manager->answer(core::Context::background(), Request{"req-1", command, args});
  }
  testing::TempDir dir;
  std::unique_ptr<Manager> manager;
};

// The rules run in a fixed order, so each case also pins which message wins.
TEST_F(ImportOperation, RequestRulesAnswerWithTheFirstFailingStep) {
  const std::string kKind =
      "logical import supports MySQL and PostgreSQL; use service backup-import for authenticated Redis backups";
  // Also the answer to a source port of 0, although the text goes on to speak of target ports.
  const std::string kRange = "invalid database port; target ports must be 1024 through 65535";
  const std::string kHost = "source-host must be a loopback address; use a private SSH tunnel for another host";
  const std::string kNames = "choose unique non-system database names separated by commas";
  const std::string kChoose = "choose --databases NAME[,NAME] or --all-databases";
  // One message covers a reserved username in either letter case, a missing password, a password
  // with a line break and one longer than 4096 bytes.
  const std::string kApp = "choose a non-administrator application username and supply its password privately";
  const std::string kDump = "a selected dump requires one --databases name and an absolute regular-file path";
  const std::string kEither = "choose either a dump file or a source server";
  const std::string kSource = "supply the source username and its password privately";
  // The changes are laid over importArguments, and kUnavailable as the wanted text means that
  // every rule passed. Limits are tested on both sides: 128 names pass and 129 do not, a 4096-byte
  // application password passes and 4097 bytes do not. Cases that break two rules fix the order: a
  // bad host together with the system database "mysql" must give the host message.
  struct Case {
    std::string kind;
    Arguments change;
    std::string want;
  } cases[] = {
      {"mariadb", {}, kKind},
      {"redis", {}, kKind},
      {"mysql", {{"name", "-bad"}}, "choose a new service name with --name"},
      {"mysql", {{"trust-source", "true"}}, "database dumps contain executable SQL; use --trust-source only for a server or dump you trust"},
      {"mysql", {{"port", "abc"}}, "invalid target port"},
      {"mysql", {{"source-port", "abc"}}, "invalid source port"},
      {"mysql", {{"port", "abc"}, {"source-port", "abc"}}, "invalid target port"},
      {"mysql", {{"port", "1023"}}, kRange},
      {"mysql", {{"source-port", "0"}}, kRange},
      {"mysql", {{"port", "65536"}}, kRange},
      {"mysql", {{"source-port", "65535"}}, kUnavailable},
      {"mysql", {{"port", ""}}, kUnavailable},
      {"mysql", {{"source-host", "::1"}}, kUnavailable},
      {"mysql", {{"source-host", "127.0.0.2"}}, kUnavailable},
      {"mysql", {{"source-host", "localhost"}}, kUnavailable},
      {"mysql", {{"source-host", "db.example"}}, kHost},
      {"mysql", {{"source-host", "10.0.0.1"}}, kHost},
      {"mysql", {{"source-host", "10.0.0.1"}, {"databases", "mysql"}}, kHost},
      {"mysql", {{"databases", "shop,shop"}}, kNames},
      {"mysql", {{"databases", "shop,"}}, kNames},
      {"postgresql", {{"databases", "Template1"}}, kNames},
      {"postgresql", {{"databases", "PG_stats"}}, kNames},
      {"mysql", {{"databases", "information_schema"}}, kNames},
      {"mysql", {{"databases", "Shop$Main,_x-1"}}, kUnavailable},
      {"mysql", {{"databases", "1shop"}}, kNames},
      {"mysql", {{"databases", ""}}, kChoose},
      {"mysql", {{"all-databases", "yes"}}, kChoose},
      {"mysql", {{"databases", ""}, {"all-databases", "yes"}}, kUnavailable},
      {"mysql", {{"databases", names(128, 63)}}, kUnavailable},
      {"mysql", {{"databases", names(129, 10)}}, "select no more than 128 databases"},
      {"mysql", {{"app-user", "Root"}, {"app-password", "pw"}}, kApp},
      {"mysql", {{"app-user", "VQX"}, {"app-password", "pw"}}, kApp},
      {"postgresql", {{"app-user", "vqx_app"}, {"app-password", "pw"}}, kApp},
      {"postgresql", {{"app-user", "pg_app"}, {"app-password", "pw"}}, kApp},
      {"mysql", {{"app-user", "app"}}, kApp},
      {"mysql", {{"app-user", "app"}, {"app-password", "a\rb"}}, kApp},
      {"mysql", {{"app-user", "app"}, {"app-password", std::string(4097, 'p')}}, kApp},
      {"mysql", {{"app-user", std::string(33, 'a')}, {"app-password", "pw"}},
       "MySQL application usernames may contain at most 32 characters"},
      {"mysql", {{"app-user", std::string(32, 'a')}, {"app-password", std::string(4096, 'p')}}, kUnavailable},
      {"postgresql", {{"app-user", std::string(63, 'a')}, {"app-password", "pw"}}, kUnavailable},
      {"mysql", {{"app-password", "pw"}}, "an application password requires --app-user"},
      {"mysql", {{"source-user", ""}, {"dump", "/dumps/../x.sql"}}, kDump},
      {"mysql", {{"source-user", ""}, {"dump", "/dumps/x.sql/"}}, kDump},
      {"mysql", {{"source-user", ""}, {"dump", "x.sql"}}, kDump},
      {"mysql", {{"source-user", ""}, {"dump", "/dumps//x.sql"}}, kDump},
      {"mysql", {{"source-user", ""}, {"dump", "/dumps/x.sql"}, {"databases", "a,b"}}, kDump},
      {"mysql", {{"source-user", ""}, {"dump", "/dumps/x.sql"}}, kUnavailable},
      {"postgresql", {{"source-user", ""}, {"dump", "/dumps/x.sql"}, {"source-port", "5432"}}, kEither},
      {"postgresql", {{"source-user", ""}, {"dump", "/dumps/x.sql"}, {"source-host", "127.0.0.1"}}, kEither},
      {"postgresql", {{"dump", "/dumps/x.sql"}}, kEither},
      {"postgresql", {{"source-user", ""}, {"dump", "/dumps/x.sql"}, {"source-password", "pw"}}, kEither},
      {"postgresql", {{"source-user", ""}}, kSource},
      {"postgresql", {{"source-password", "a\nb"}}, kSource},
      {"postgresql", {{"source-password", ""}}, kUnavailable},
      {"postgresql", {{"source-password", std::string(4096, 'p')}}, kUnavailable},
  };
  for (const auto& c : cases) {
    auto args = importArguments(c.kind);
    // Replaces or adds a key but never removes one, so a case that wants an argument treated as
    // absent sets it to an empty string.
    for (const auto& [k, v] : c.change) args[k] = v;
    // Names only the first changed argument, and cuts its value to 40 characters so that a
    // password of thousands of bytes does not flood the output.
    SCOPED_TRACE(c.kind + " " + (c.change.empty() ? "" : c.change.begin()->first + "=" + c.change.begin()->second.substr(0, 40)));
    auto r = call("services.import", args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(r.id, "req-1");
    EXPECT_FALSE(r.data);
  }
}

// An invalid request still queues behind the slot; detection never does.
TEST_F(ImportOperation, ImportWaitsForTheSlotWhileDetectionRunsBeside) {
  // An empty /proc tree and closed candidate ports answer quickly.
  manager->options().discovery.procRoot = dir.sub("proc");
  manager->options().discovery.firstAttempt = 50ms;
  manager->options().discovery.retryAttempt = 50ms;
  // Taken before the thread starts, so the import cannot get its answer ahead of the check below.
  auto slot = manager->operation(core::Context::background());
  ASSERT_TRUE(slot);
  std::atomic<bool> answered{false};
  Response imported;
  // The main thread reads imported only after join(), so it needs no lock; answered is atomic
  // because it is read while this thread may still be running.
  std::thread importer([&] {
    imported = call("services.import", {{"kind", "redis"}});
    answered = true;
  });
  // Runs on the thread that holds the slot. If detection queued for it, this call would wait for a
  // release that comes only afterwards.
  auto detected = call("services.detect", {});
  EXPECT_TRUE(detected.ok) << detected.message;
  EXPECT_EQ(detected.message,
            "Reachable local database servers. Authentication is required to read their databases.");
  // Has to be read before release(), since the import may finish at any moment after that.
  EXPECT_FALSE(answered.load());
  slot->release();
  importer.join();
  EXPECT_FALSE(imported.ok);
  EXPECT_TRUE(imported.message.starts_with("logical import supports MySQL and PostgreSQL")) << imported.message;
}

// The largest request the front end can send still fits one request line.
TEST_F(ImportOperation, LargestValidRequestIsAnsweredNotDropped) {
  std::string controls;
  for (int i = 0; i < 4096; ++i) controls += static_cast<char>(1 + i % 7);
  auto args = importArguments("mysql");
  args["databases"] = names(128, 63);
  args["source-password"] = controls;
  args["app-user"] = std::string(32, 'a');
  args["app-password"] = controls;
  args["dump"] = "";
  args["source-host"] = "127.0.0.1";
  args["source-port"] = "3306";
  args["version"] = "latest";
  auto line = core::dumpCompact(toJson(Request{"req-1", "services.import", args}));
  ASSERT_LT(line.size() + 1, 65536u);
  // The lower bound proves that the escapes did expand; without it a smaller request would pass
  // and test nothing near the limit.
  ASSERT_GT(line.size(), 56000u);
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  // The init capture gives the thread its own copy of the context, which cancel() ends later.
  std::thread daemon([&, ctx = ctx] {
    auto st = manager->run(ctx);
    EXPECT_TRUE(st) << st.error().message;
  });
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // terminates the program.
  EXPECT_TRUE(testing::waitUntil([&] {
    return sendContext(core::Context::background(), dir.path(), "probe", "status", std::nullopt).has_value();
  }));
  auto r = sendContext(core::Context::background(), dir.path(), "big", "services.import", args);
  // The daemon is stopped and joined before the ASSERT below for the same reason.
  cancel();
  daemon.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "big");
  // This message comes from the step after validation, so the whole request arrived and was
  // parsed.
  EXPECT_EQ(r->message, kUnavailable);
}

}  // namespace
}  // namespace vqx::control
