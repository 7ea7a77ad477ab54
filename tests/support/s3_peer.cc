/*
 * Runs a Node.js S3 server as a child process for the lifetime of one object and steers it over
 * HTTP. The constructor makes a temporary directory with certificate and configuration, spawns the
 * server and learns its two ports from the first line it prints. Tests then reach the storage at
 * endpoint(), while the other public calls go through control() to the second port. The destructor
 * stops the child before it deletes the directory.
 */
#include "tests/support/s3_peer.h"
#include "tests/support/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/http/client.h"

namespace vqx::testing {

namespace {

std::string peerDir() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return std::string(b ? b : ".") + "/s3-peer";
}

// A constructor has no result to return, so a failed set-up is recorded for the test report and
// ends the whole program.
[[noreturn]] void die(const std::string& what) {
  ADD_FAILURE() << "S3 peer: " << what;
  std::abort();
}

}  // namespace

S3Peer::S3Peer(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vqx-s3-peer-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  dir_ = tmpl;
  std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  core::SpawnOptions gen;
  // The certificate signs itself and is marked as a CA, so a client can be given it as its trust
  // root; the IP entry matches the host in endpoint().
  gen.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=vqx test CA",
              "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"};
  auto made = core::run(gen);
  if (!made || !made->status.success()) die("cannot make the test certificate");
  pem_ = core::readFileNoFollow(cert, 1 << 20).value_or("");
  std::filesystem::create_directory(dir_ + "/data");
  core::Json config = {{"cert", cert},         {"key", key},
                       {"directory", dir_ + "/data"}, {"bucket", options_.bucket},
                       {"accessKeyId", options_.accessKeyId}, {"secret", options_.secret},
                       {"sessionToken", options_.sessionToken}};
  std::string configPath = dir_ + "/config.json";
  {
    auto fd = core::openFile(configPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd || !core::writeAll(fd->get(), core::dumpCompact(config))) die("cannot write the configuration");
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  core::SpawnOptions o;
  o.argv = {"node", peerDir() + "/front.js", configPath};
  o.out = core::Stdio::from(out[1]);
  o.err = core::Stdio::inherit();
  // The destructor does not run when the test program aborts or crashes; this signal ends the
  // server then.
  o.parentDeathSignal = SIGKILL;
  auto pid = core::spawn(o);
  ::close(out[1]);
  if (!pid) die(pid.error().message);
  pid_ = *pid;
  // Reads up to the first line feed. A server that exits early ends the loop instead of blocking
  // it, because the parent's copy of the write end is already closed. "ready 4001 4002" gives
  // front port 4001 and control port 4002.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "ready %d %d", &frontPort_, &controlPort_) != 2) die("did not start: " + line);
}

S3Peer::~S3Peer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string S3Peer::endpoint() const { return "https://127.0.0.1:" + std::to_string(frontPort_); }

// A failed request or a status other than 200 marks the test as failed without stopping it, and
// the caller gets a null value.
core::Json S3Peer::control(const std::string& path, const std::string& body) const {
  http::Client client;
  http::Request r{"POST", "http://127.0.0.1:" + std::to_string(controlPort_) + path, {}, body};
  auto res = client.send(core::Context::background(), r);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "S3 peer control " << path << ": " << (res ? std::to_string(res->status) : res.error().message);
    return core::Json();
  }
  auto v = core::parseJSON(res->body, {.maxBytes = 64 << 20});
  return v ? *v : core::Json();
}

void S3Peer::fault(const core::Json& f) { control("/fault", core::dumpCompact(f)); }
core::Json S3Peer::log() const { return control("/log"); }
core::Json S3Peer::openUploads() const { return control("/uploads"); }
core::Json S3Peer::held() const { return control("/held"); }
void S3Peer::release() { control("/release"); }

::testing::AssertionResult S3Peer::settle() const {
  // Declared outside the lambda so that the last answer is still there for the failure message.
  core::Json unsettled;
  bool settled = waitUntil(
      [&] {
        unsettled = control("/unsettled");
        // control() returns null on failure, and null counts as empty too; without the array check
        // a failed request would pass for a settled peer.
        return unsettled.is_array() && unsettled.empty();
      },
      std::chrono::minutes(1));
  if (settled) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the S3 peer did not settle; still under way: " << unsettled.dump();
}
void S3Peer::setClockOffset(long long ms) { control("/clock", core::dumpCompact(core::Json{{"offsetMs", ms}})); }
void S3Peer::reset() { control("/reset"); }

}  // namespace vqx::testing
