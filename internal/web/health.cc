// The deployment health gate. Each check builds a private directory under
// the web directory with a one-site router configuration, a certificate of
// its own and a Unix socket, starts the router package on it, asks the
// site's health path until the expected status arrives or the time limit
// ends, and removes everything again before it returns.
#include "internal/web/health.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/process_stop.h"
#include "internal/core/processes.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"
#include "internal/http/client.h"
#include "internal/http/url.h"
#include "internal/web/caddyfile.h"
#include "internal/web/local_router.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRetryInterval = 200ms;
constexpr auto kListenPoll = 5ms;
constexpr auto kBindToListen = 1ms;
constexpr int kDefaultTimeoutSeconds = 10;
constexpr const char* kUserAgent = "VQX-Health/1";
constexpr std::string_view kHealthCheckCanceled = "application health check canceled";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
void freeBio(BIO* bio) { BIO_free(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "";
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace

std::string fractionalUTC(std::chrono::system_clock::time_point t) { return core::formatRFC3339(t); }

std::string healthURL(const Site& site, bool tls) {
  static constexpr std::string_view kPrintable = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  return (tls ? "https://" : "http://") + site.domain + core::percentEncode(site.healthPath, kPrintable);
}

namespace {

// The private directory and everything in it go on every way out.
struct PrivateDirectory {
  std::string path;
  ~PrivateDirectory() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The private router, stopped and reaped before the check returns.
class HealthRouter {
 public:
  explicit HealthRouter(core::Child child) : child_(std::move(child)) {}
  HealthRouter(const HealthRouter&) = delete;
  HealthRouter& operator=(const HealthRouter&) = delete;
  ~HealthRouter() { stop(); }

  // SIGTERM; SIGKILL when it has not exited within the grace time.
  void stop() {
    if (!child_.pidfd.valid()) return;
    auto& processes = core::systemProcesses();
    const int pidfd = child_.pidfd.get();
    // The pidfd turns readable at the exit; nobody else reaps the child.
    (void)core::stopProcess(processes, child_.pid, pidfd, pidfd,
                            {SIGTERM, core::StopPlan::Target::process, kHealthRouterStopGrace});
    (void)processes.wait(core::Context::background(), pidfd);
    child_.pidfd.reset();
  }

 private:
  core::Child child_;
};

// Replaces the forwarding headers of every proxy handler below root that
// does not speak FastCGI: the private router's client is this machine.
void healthProxyIdentity(json& root, bool tls) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json& node = *pending.back();
    pending.pop_back();
    if (node.is_array()) {
      for (auto& element : node) pending.push_back(&element);
      continue;
    }
    if (!node.is_object()) continue;
    auto handler = node.find("handler");
    if (handler != node.end() && *handler == "reverse_proxy") {
      bool fastcgi = false;
      auto transport = node.find("transport");
      if (transport != node.end() && transport->is_object()) {
        auto protocol = transport->find("protocol");
        fastcgi = protocol != transport->end() && *protocol == "fastcgi";
      }
      if (!fastcgi) {
        json set = json::object();
        set["X-Forwarded-Proto"] = json::array({tls ? "https" : "http"});
        set["X-Forwarded-Host"] = json::array({"{http.request.host}"});
        set["X-Forwarded-For"] = json::array({"127.0.0.1"});
        json request = json::object();
        request["set"] = std::move(set);
        json headers = json::object();
        headers["request"] = std::move(request);
        node["headers"] = std::move(headers);
      }
    }
    for (auto& [key, value] : node.items()) {
      if (key != "headers") pending.push_back(&value);
    }
  }
}

// Replaces a file of the private health directory atomically (a new name
// renamed over it) but without flushing it: the directory is private to this
// check and removed before it returns, so nothing written there needs to
// survive a crash, and four files' and their directory's flushes were a good
// part of a check's time on a busy disk.
Status writeScratch(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".new";
  auto fd = core::openFile(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = core::writeAll(fd->get(), bytes); !ok) {
    ::unlink(temp.c_str());
    return ok;
  }
  fd->reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected(core::pathError("rename", path, saved));
  }
  return core::ok();
}

// A watch for names appearing in one directory, on an inotify instance the
// calling thread keeps for all its checks. Closing an instance makes the
// kernel wait until its marks are retired (a grace period of 8 to 25 ms
// measured on a busy machine), and that close came between the router's
// socket appearing and the first request; a watch is only added and removed,
// which costs microseconds. Whatever an earlier watch left queued only wakes
// the wait once more, since the wait looks for the socket itself.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& directory) {
    if (instance() >= 0) watch_ = ::inotify_add_watch(instance(), directory.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch() {
    if (watch_ >= 0) ::inotify_rm_watch(instance(), watch_);
  }

  bool watching() const { return watch_ >= 0; }
  int fd() const { return instance(); }
  void drain() const {
    alignas(inotify_event) char events[4096];
    while (::read(instance(), events, sizeof events) > 0) {
    }
  }

 private:
  static int instance() {
    thread_local core::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    return fd.get();
  }
  int watch_ = -1;
};

// False while the Unix socket exists but nothing listens on it yet. The
// router binds its socket, which makes the name appear, just before it
// listens; a request sent in between is refused and would wait out a whole
// retry interval. Anything but a refusal is left to the request to find out.
bool refused(const std::string& socket) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd.valid() || socket.size() >= sizeof address.sun_path) return false;
  std::copy(socket.begin(), socket.end(), address.sun_path);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

// Returns once the router listens on its socket or limited ends. The
// directory is watched, so the first request goes out as soon as the socket
// appears rather than at the next poll; only when no watch can be set does it
// fall back to polling. Between the socket's appearing and the router's
// listening (a moment) it is asked again after a millisecond, then after
// twice as long each time up to the retry interval.
void waitForListener(const core::Context& limited, const std::string& socket) {
  auto slash = socket.rfind('/');
  std::string directory = slash == std::string::npos ? "." : socket.substr(0, slash);
  DirectoryWatch watch(directory);
  bool watching = watch.watching();
  struct stat st {};
  std::chrono::milliseconds pause = kBindToListen;
  // The socket is looked for after the watch is set, so one made in between is not missed.
  while (!limited.done()) {
    if (::lstat(socket.c_str(), &st) == 0) {
      if (!refused(socket)) return;
      limited.waitFor(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kRetryInterval);
      continue;
    }
    if (!watching) {
      limited.waitFor(kListenPoll);
      continue;
    }
    pollfd ready[2] = {{watch.fd(), POLLIN, 0}, {limited.fd(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
      watching = false;
      continue;
    }
    watch.drain();
  }
}

// Asks the health path until the expected status, a redirect, or the end
// of the limited context; returns the last status received with the
// failure, if any.
std::pair<int, Status> healthRequest(const core::Context& caller, const core::Context& limited,
                                     const std::string& socket, const std::string& pool, const Site& site) {
  http::Options options;
  options.unixSocket = socket;
  options.serverName = site.domain;
  options.trustRoots = pool;
  options.connectTimeout = 2s;
  options.maxHeaderSize = 16384;
  options.maxRedirects = 0;
  http::Client client(std::move(options));
  int expected = site.healthStatus != 0 ? site.healthStatus : 200;
  std::string url = healthURL(site, !pool.empty());
  if (!http::parseUrl(url)) return {0, core::fail("invalid application health request")};
  http::Request request{.url = url, .headers = {{"User-Agent", kUserAgent}}};
  int received = 0;
  // Asking before the router listens could only fail and cost a whole retry interval.
  waitForListener(limited, socket);
  while (!limited.done()) {
    if (auto stream = client.open(limited, request)) {
      received = stream->status();
      stream->close();
      if (received == expected) return {received, core::ok()};
      if (received >= 300 && received <= 399) {
        return {received, core::fail(fmt::format("health endpoint returned HTTP {}; redirects are not followed", received))};
      }
    }
    limited.waitFor(kRetryInterval);
  }
  if (caller.done()) return {received, core::fail(std::string(kHealthCheckCanceled))};
  if (received != 0) {
    return {received, core::fail(fmt::format(
                          "health endpoint returned HTTP {}; expected {} within the configured timeout", received, expected))};
  }
  return {0, core::fail("application health check did not receive a valid response within the configured timeout")};
}

void writeCheckTime(const std::chrono::system_clock::time_point& t, core::Json& slot) { slot = fractionalUTC(t); }

const core::Fields<HealthResult>& healthResultFields() {
  using core::Presence;
  static const core::Fields<HealthResult> table{
      core::field("domain", &HealthResult::domain),
      core::field("configured", &HealthResult::configured),
      core::field("healthy", &HealthResult::healthy),
      core::field("expectedStatus", &HealthResult::expectedStatus, Presence::omitEmpty),
      core::field("receivedStatus", &HealthResult::receivedStatus, Presence::omitEmpty),
      core::field("checkedAt", &HealthResult::checkedAt,
                  core::Codec<std::chrono::system_clock::time_point>{writeCheckTime, core::readTimeMember}),
  };
  return table;
}

}  // namespace

core::Json toJson(const HealthResult& result) { return healthResultFields().encode(result); }

Result<std::string> healthCertificate(const std::string& directory, const std::string& domain) {
  auto failed = [] {
    ERR_clear_error();
    return core::fail("private health certificate could not be created");
  };
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  if (!key || !cert || !serial) return failed();
  if (BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return failed();
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool built = X509_set_version(cert.get(), 2) == 1 &&
               BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
               X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>("VQX private deployment check"), -1,
                                          -1, 0) == 1 &&
               X509_set_issuer_name(cert.get(), name) == 1 &&
               X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
               X509_gmtime_adj(X509_getm_notAfter(cert.get()), 600) != nullptr &&
               X509_set_pubkey(cert.get(), key.get()) == 1 &&
               addExtension(cert.get(), NID_subject_alt_name, ("DNS:" + domain).c_str()) &&
               addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
               addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
               X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return failed();
  BioPtr certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failed();
  }
  std::string pem = bioText(certOut.get());
  std::string keyPem = bioText(keyOut.get());
  if (auto s = writeScratch(directory + "/cert.pem", pem); !s) return std::unexpected(s.error());
  if (auto s = writeScratch(directory + "/key.pem", keyPem); !s) return std::unexpected(s.error());
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr back(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!back) return core::fail("private health certificate could not be loaded");
  return pem;
}

Result<std::string> healthConfiguration(std::string_view adapted, const std::string& directory,
                                        const std::string& socket, bool tls) {
  auto parsed = core::parseJSON(adapted, {.maxBytes = adapted.size(), .rejectDuplicateKeys = true});
  if (!parsed || !parsed->is_object()) return core::fail("invalid health router");
  json tree = core::sortedCopy(*parsed);
  auto apps = tree.find("apps");
  if (apps == tree.end() || !apps->is_object() || !apps->contains("http") || !(*apps)["http"].is_object()) {
    return core::fail("health router has no HTTP application");
  }
  json httpApp = (*apps)["http"];
  auto servers = httpApp.find("servers");
  if (servers == httpApp.end() || !servers->is_object() || servers->size() != 1) {
    return core::fail("health router must contain exactly one isolated listener");
  }
  json& server = servers->begin().value();
  if (!server.is_object()) return core::fail("invalid health router");
  server["listen"] = json::array({"unix/" + socket + "|0600"});
  server["automatic_https"] = json::object({{"disable", true}});
  server["protocols"] = json::array({"h1"});
  server.erase("logs");
  if (tls) server["tls_connection_policies"] = json::array({json::object()});
  if (auto routes = server.find("routes"); routes != server.end()) healthProxyIdentity(*routes, tls);

  tree["admin"] = json::object({{"disabled", true}});
  tree.erase("logging");
  tree.erase("storage");
  json onlyHTTP = json::object();
  onlyHTTP["http"] = std::move(httpApp);
  if (tls) {
    json files = json::object();
    files["certificate"] = directory + "/cert.pem";
    files["key"] = directory + "/key.pem";
    json certificates = json::object();
    certificates["load_files"] = json::array({std::move(files)});
    json tlsApp = json::object();
    tlsApp["certificates"] = std::move(certificates);
    onlyHTTP["tls"] = std::move(tlsApp);
  }
  tree["apps"] = std::move(onlyHTTP);
  return tree.dump(2, ' ', false, json::error_handler_t::replace);
}

HealthCheck Manager::checkHTTPHealth(const core::Context& ctx, const State& state, const Site& site) const {
  HealthCheck check;
  HealthResult& result = check.result;
  result.domain = site.domain;
  result.configured = !site.healthPath.empty();
  result.expectedStatus = site.healthStatus != 0 ? site.healthStatus : 200;
  check.status = [&]() -> Status {
    if (auto s = validateHealth(site); !s) return s;
    if (site.healthPath.empty()) {
      result.expectedStatus = 0;
      return core::ok();
    }
    // Declared first, so it goes last: after the router has stopped.
    PrivateDirectory directory;
    std::string socket, caddyfilePath, pool;
    bool tls = site.tls != "off";
    Status prepared, certified;
    // Loading the router package hashes every file of it and is the longest
    // step before the router can run. What needs none of its programs (the
    // private directory, the Caddyfile, the certificate) is made meanwhile;
    // nothing of the package runs before the load has passed, and failures
    // are reported in the order of the steps.
    auto prepare = [&] {
      prepared = [&]() -> Status {
        std::string pattern = webDirectory() + "/h-XXXXXXXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
          return std::unexpected(core::pathError("create private health directory", pattern, errno));
        }
        directory.path = pattern;
        if (::chmod(directory.path.c_str(), 0700) != 0) {
          return std::unexpected(core::pathError("chmod", directory.path, errno));
        }
        socket = directory.path + "/s";
        if (socket.size() > kMaxSocketPath) {
          return core::fail("VQX_HOME is too long for the private health-check socket");
        }
        // The private router's only client is this process over a private
        // socket, where the router cannot read a client address: the
        // local-only guard would refuse every request, so it is left out.
        Site served = site;
        served.localOnly = false;
        // A router told to stop (by stopHealthRouter, or by its parent-death
        // signal when this process dies) would otherwise wait without end
        // for a request that hangs in the application: a PHP worker never
        // lets go.
        std::string caddyfile =
            "{\n admin off\n auto_https off\n persist_config off\n skip_install_trust\n grace_period 1s\n}\n";
        caddyfile += "http://" + site.domain + " {\n";
        renderSiteHandlers(caddyfile, served);
        caddyfile += "}\n";
        caddyfilePath = directory.path + "/Caddyfile";
        return writeScratch(caddyfilePath, caddyfile);
      }();
      if (!prepared || !tls) return;
      auto certificate = healthCertificate(directory.path, site.domain);
      if (certificate) {
        pool = std::move(*certificate);
      } else {
        certified = std::unexpected(certificate.error());
      }
    };
    // Without a thread to spare, the same steps run here first.
    std::jthread preparing;
    if (!core::startThread(preparing, prepare)) prepare();
    auto package = load(root, state.caddyPackageID);
    if (preparing.joinable()) preparing.join();
    if (!package) return std::unexpected(package.error());
    auto executable = package->package.executables.find("caddy");
    if (package->package.kind != "caddy" || executable == package->package.executables.end()) {
      return core::fail("health checks require the authenticated Caddy runtime");
    }
    if (!prepared) return prepared;

    auto adapted = runRouter(ctx, *package, {"adapt", "--adapter", "caddyfile", "--config", caddyfilePath});
    if (!adapted) return core::fail("the private application health configuration could not be prepared");
    if (!certified) return certified;
    auto configuration = healthConfiguration(*adapted, directory.path, socket, tls);
    if (!configuration) return std::unexpected(configuration.error());
    std::string configPath = directory.path + "/health.json";
    if (auto s = writeScratch(configPath, *configuration); !s) return s;

    core::SpawnOptions command;
    command.argv = {package->dir + "/" + executable->second, "run", "--config", configPath};
    command.env = {"PATH=/usr/bin:/bin", "HOME=" + directory.path, "XDG_DATA_HOME=" + directory.path,
                   "XDG_CONFIG_HOME=" + directory.path};
    auto child = startHealthRouter(std::move(command));
    if (!child) return core::fail("the private application health router could not start");
    HealthRouter router(std::move(*child));

    int seconds = site.healthTimeout != 0 ? site.healthTimeout : kDefaultTimeoutSeconds;
    auto limited = core::Context::withTimeout(ctx, std::chrono::seconds(seconds));
    auto [received, status] = healthRequest(ctx, limited.context, socket, pool, site);
    limited.cancel();
    result.receivedStatus = received;
    result.healthy = status.has_value();
    return status;
  }();
  // A step that fails because the caller gave up (the router killed during
  // its adapt, a request cut short) says nothing about the site: whatever
  // the step, the answer is the cancellation.
  if (!check.status && ctx.done()) {
    result.healthy = false;
    check.status = core::fail(std::string(kHealthCheckCanceled));
  }
  result.checkedAt = std::chrono::system_clock::now();
  return check;
}

Status Manager::checkCandidateHealth(const core::Context& ctx, const State& next, const State& previous) const {
  for (const auto& site : next.sites) {
    if (!site.enabled || site.healthPath.empty()) continue;
    auto old = std::find_if(previous.sites.begin(), previous.sites.end(),
                            [&](const Site& candidate) { return candidate.id == site.id; });
    if (old != previous.sites.end() && *old == site) continue;
    auto check = checkHTTPHealth(ctx, next, site);
    if (!check.status) {
      const Error& cause = check.status.error();
      // An interrupted gate is not a failed check of the site.
      if (ctx.done()) return std::unexpected(cause);
      return std::unexpected(Error{"application health check failed for " + site.domain +
                                       "; existing routes were left in place: " + cause.message,
                                   cause.code, cause.kind});
    }
  }
  return core::ok();
}

}  // namespace vqx::web
