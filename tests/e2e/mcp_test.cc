// `vqx mcp` as a user's AI client meets it: the configuration it prints, and
// the official MCP client starting `vqx mcp serve` from that configuration
// over a real data root with a running daemon, including a call the client
// aborts while the command waits on a stopped daemon.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The pid of a running `vqx services --json`, or 0.
pid_t servicesChild() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  const std::string want = std::filesystem::canonical(vqxBinary()).string() + std::string("\0services\0--json\0", 17);
  while (auto* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process that ends while it is read fails the read (ESRCH): not ours.
    auto cmdline = core::readFileNoFollow("/proc/" + std::to_string(pid) + "/cmdline", 64 << 10);
    if (cmdline && *cmdline == want) found = pid;
  }
  ::closedir(d);
  return found;
}

// The client program's report lines, read as they come.
class ClientLines {
 public:
  explicit ClientLines(int fd) : fd_(fd) {}
  json next(std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + vqx::testing::allowFor(limit);
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        auto line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        auto v = json::parse(line, nullptr, false);
        EXPECT_FALSE(v.is_discarded()) << line;
        return v;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return json();
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

TEST(Mcp, TheOfficialClientOverARealDataRoot) {
  TempDir dir;
  VqxDaemon daemon(dir.sub("root"));
  ASSERT_TRUE(daemon.start()) << daemon.log();

  auto config = daemon.vqx({"mcp", "config"});
  ASSERT_EQ(config.code, 0) << config.err;
  auto parsed = json::parse(config.out);
  auto exe = std::filesystem::canonical(vqxBinary()).string();
  EXPECT_EQ(parsed, json::parse(R"({"mcpServers":{"vqx":{"command":")" + exe +
                                R"(","args":["mcp","serve"],"env":{"VQX_HOME":")" + daemon.root() + R"("}}}})"));
  auto withWrites = daemon.vqx({"mcp", "config", "--allow-writes"});
  ASSERT_EQ(withWrites.code, 0) << withWrites.err;
  EXPECT_EQ(json::parse(withWrites.out)["mcpServers"]["vqx"]["args"], json::parse(R"(["mcp","serve","--allow-writes"])"));
  auto refused = daemon.vqx({"mcp", "config", "--json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(errorLine(refused), "vqx: --json is not valid for this command");
  writeFile(dir.sub("read-only.json"), config.out);
  writeFile(dir.sub("writes.json"), withWrites.out);

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  core::UniqueFd inR(in[0]), inW(in[1]), outR(out[0]), outW(out[1]);
  core::UniqueFd errFile(::open(dir.sub("client.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  core::SpawnOptions spawn;
  spawn.argv = {"node", std::string(std::getenv("VQX_BUILD_DIR")) + "/mcp-client/client.mjs", dir.sub("read-only.json"),
                dir.sub("writes.json")};
  spawn.in = core::Stdio::from(inR.get());
  spawn.out = core::Stdio::from(outW.get());
  spawn.err = core::Stdio::from(errFile.get());
  spawn.newProcessGroup = true;
  auto node = core::spawn(spawn);
  ASSERT_TRUE(node.has_value()) << node.error().message;
  inR.reset();
  outW.reset();
  bool stopped = false;
  struct Cleanup {
    pid_t node, daemon;
    bool& stopped;
    ~Cleanup() {
      if (stopped) ::kill(daemon, SIGCONT);
      ::kill(-node, SIGKILL);
      (void)core::waitChild(node);
    }
  } cleanup{*node, daemon.pid(), stopped};
  ClientLines lines(outR.get());
  auto step = [&](const std::string& name) {
    auto v = lines.next();
    EXPECT_EQ(v.value("step", ""), name) << v.dump() << "\n" << readFile(dir.sub("client.err"));
    return v;
  };

  // The client asks for its own, newer version and accepts ours.
  auto connected = step("connect");
  EXPECT_NE(connected["asked"], "2025-06-18");
  EXPECT_EQ(connected["server"], json::parse(R"({"name":"vqx-linux","version":"0.7.0"})"));
  EXPECT_TRUE(connected["instructions"].get<std::string>().starts_with("Use VQX tools only"));

  auto listed = step("listTools");
  ASSERT_EQ(listed["names"].size(), 23u);
  EXPECT_EQ(listed["names"][0], "vqx_status");
  EXPECT_EQ(listed["names"][22], "vqx_share_info");

  auto dns = step("vqx_local_dns");
  EXPECT_EQ(dns["isError"], false) << dns.dump();
  auto status = json::parse(dns["content"][0]["text"].get<std::string>(), nullptr, false);
  EXPECT_EQ(status["installed"], false) << dns.dump();

  auto missing = step("vqx_service_info");
  EXPECT_EQ(missing["isError"], true);
  EXPECT_TRUE(missing["content"][0]["text"].get<std::string>().starts_with("vqx: ")) << missing.dump();

  auto resource = step("readResource");
  ASSERT_EQ(resource["contents"].size(), 1u) << resource.dump();
  EXPECT_EQ(resource["contents"][0]["uri"], "vqx://runtimes");
  EXPECT_EQ(resource["contents"][0]["mimeType"], "application/json");
  EXPECT_FALSE(json::parse(resource["contents"][0]["text"].get<std::string>(), nullptr, false).is_discarded());

  EXPECT_EQ(step("ping")["result"], json::object());
  auto refusedWrite = step("writeRefused");
  EXPECT_EQ(refusedWrite["refused"], true);
  EXPECT_EQ(refusedWrite["code"], -32602);
  EXPECT_NE(refusedWrite["message"].get<std::string>().find("Unknown or disabled tool/resource"), std::string::npos);

  auto all = step("listToolsWithWrites");
  ASSERT_EQ(all["names"].size(), 39u);
  EXPECT_EQ(all["names"][38], "vqx_run_backup_plan");

  // The command the aborted call started waits on the stopped daemon; the
  // abort ends its whole group and the server still answers the id.
  step("awaitStop");
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  stopped = true;
  ASSERT_EQ(::write(inW.get(), "stopped\n", 8), 8);
  step("calling");
  pid_t child = 0;
  ASSERT_TRUE(waitUntil([&] { return (child = servicesChild()) > 0; }));
  ASSERT_EQ(::write(inW.get(), "abort\n", 6), 6);
  auto cancelled = step("cancelled");
  EXPECT_EQ(cancelled["outcome"]["settled"], "rejected");
  EXPECT_EQ(cancelled["notified"], true);
  EXPECT_EQ(cancelled["answer"]["result"]["isError"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["answer"]["result"]["content"][0]["text"], "context canceled");
  EXPECT_TRUE(waitUntil([&] { return ::kill(-child, 0) != 0 && errno == ESRCH; }));
  ::kill(daemon.pid(), SIGCONT);
  stopped = false;
  auto ended = core::waitChild(*node);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0) << readFile(dir.sub("client.err"));
}

// `vqx mcp serve` under a limit of threads, in a user namespace of its own
// so that the limit counts its threads alone: a call it cannot run says why
// (no thread for the call, or no process for its command), never that the
// server is busy or that the command failed for no reason given.
TEST(Mcp, UnderAThreadLimitACallItCannotRunSaysWhy) {
  TempDir dir;
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  const std::string noThread = "VQX did not run this request: cannot start a thread: Resource temporarily unavailable";
  const std::string noProcess = "VQX command failed: fork: resource temporarily unavailable";
  const std::string requests =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vqx_runtimes","arguments":{}}})"
      "\n";
  for (int limit : {1, 2, 3, 4}) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " threads");
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    core::UniqueFd inR(in[0]), inW(in[1]), outR(out[0]), outW(out[1]);
    core::SpawnOptions spawn;
    spawn.argv = {"/usr/bin/unshare", "--user", "--map-user=" + uid, "--map-group=" + gid, "/usr/bin/prlimit",
                  "--nproc=" + std::to_string(limit), vqxBinary(), "mcp", "serve"};
    spawn.env = baseEnvironment();
    spawn.env->push_back("VQX_HOME=" + dir.sub("root"));
    spawn.in = core::Stdio::from(inR.get());
    spawn.out = core::Stdio::from(outW.get());
    auto server = core::spawn(spawn);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    inR.reset();
    outW.reset();
    ASSERT_EQ(::write(inW.get(), requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    ClientLines lines(outR.get());
    const json initialized = lines.next();
    const json answer = lines.next();
    // The end of its input ends the server; one that answered nothing is
    // ended here.
    inW.reset();
    if (answer.is_null()) ::kill(*server, SIGKILL);
    auto ended = core::waitChild(*server);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(initialized.is_object() && answer.is_object()) << initialized.dump() << "\n" << answer.dump();
    EXPECT_EQ(initialized.value("id", -1), 0) << initialized.dump();
    ASSERT_EQ(answer.value("id", -1), 2) << answer.dump();
    EXPECT_EQ(ended->code, 0);
    if (answer.contains("error")) {
      EXPECT_EQ(answer["error"].value("message", ""), noThread) << answer.dump();
    } else if (answer["result"].value("isError", false)) {
      EXPECT_EQ(answer["result"]["content"][0].value("text", ""), noProcess) << answer.dump();
    }
    if (limit == 1) {
      EXPECT_TRUE(answer.contains("error")) << "no thread can start for the call: " << answer.dump();
    }
  }
}

// A line of 100,000 nested lists, well under the line limit, in a member
// the server never reads: answered as an invalid request, and the next line
// is still read, by the executable an AI client starts.
TEST(Mcp, ServeAnswersADeeplyNestedLineAndReadsOn) {
  TempDir dir;
  const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}\n";
  core::SpawnOptions spawn;
  spawn.argv = {vqxBinary(), "mcp", "serve"};
  spawn.env = baseEnvironment();
  spawn.env->push_back("VQX_HOME=" + dir.sub("root"));
  core::RunOptions limits;
  limits.timeout = allowFor(30s);
  limits.input = deep + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  auto run = core::run(spawn, limits);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->status.signal, 0);
  EXPECT_EQ(run->status.code, 0) << run->err;
  EXPECT_EQ(run->out,
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{}})"
            "\n");
}

}  // namespace
}  // namespace vqx::testing
