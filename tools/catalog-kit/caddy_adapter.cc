// The "caddy" program of the catalog kit's router package: a small front of
// Debian's Caddy 2.6.2, which the package carries as libexec/caddy/caddy.
// That release lacks three things the generated router configuration needs,
// so this program translates them and hands everything else to it unchanged:
//
//   adapt     drops the global "persist_config off" line and writes
//             admin.config.persist = false into the JSON instead; strips the
//             "|MODE" suffix of the admin socket address and allows the
//             "localhost" origin, so the admin API on the Unix socket
//             answers requests that carry "Host: localhost".
//   run       rewrites every "unix/PATH|MODE" listen address into a private
//             copy of the configuration and runs the real program with
//             umask 077, so its sockets are private to the account. This
//             program stays the parent: it forwards SIGTERM, SIGINT and
//             SIGQUIT, binds the child to itself with a parent-death signal
//             and exits with the child's status.
//   validate  and every other command pass through.
//
// Test tooling only; it is never part of vqx.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "caddy adapter: " << message << "\n";
  std::exit(1);
}

std::string realCaddy() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find its own executable");
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../libexec/caddy/caddy";
}

[[noreturn]] void execReal(const std::vector<std::string>& args) {
  std::string program = realCaddy();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  die("cannot run " + program + ": " + std::strerror(errno));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private temporary file holding the text; removed by the caller.
std::string privateCopy(const std::string& text, const char* suffix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vqx-caddy-XXXXXX" + suffix;
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) die(std::string("cannot create a temporary file: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) die("cannot write a temporary file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return name.data();
}

// The value of "--config" among the arguments, and its index.
int configIndex(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--config") return static_cast<int>(i + 1);
  }
  return -1;
}

bool hasArgument(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

// "unix/PATH|MODE" -> "unix/PATH"; anything else unchanged.
std::string withoutMode(const std::string& address) {
  if (address.rfind("unix/", 0) != 0) return address;
  auto bar = address.rfind('|');
  return bar == std::string::npos ? address : address.substr(0, bar);
}

// The Caddyfile without the options this release does not know.
std::string translateCaddyfile(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    std::string trimmed = line;
    trimmed.erase(0, trimmed.find_first_not_of(" \t"));
    if (trimmed == "persist_config off") continue;
    if (trimmed.rfind("admin ", 0) == 0) {
      auto bar = line.rfind('|');
      auto quote = line.rfind('"');
      if (bar != std::string::npos && quote != std::string::npos && bar < quote) {
        line.erase(bar, quote - bar);
      } else if (bar != std::string::npos && quote == std::string::npos) {
        line.erase(bar);
      }
    }
    out += line + "\n";
  }
  return out;
}

// Applies fn to every string in the tree.
template <class Fn>
void eachString(nlohmann::json& node, const Fn& fn) {
  if (node.is_string()) {
    node = fn(node.get<std::string>());
  } else if (node.is_object() || node.is_array()) {
    for (auto& child : node) eachString(child, fn);
  }
}

int adapt(std::vector<std::string> args) {
  int at = configIndex(args);
  if (at < 0 || hasArgument(args, "--validate")) execReal(args);
  std::string original = args[at];
  std::string copy = privateCopy(translateCaddyfile(readFile(original)), ".Caddyfile");
  args[at] = copy;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    execReal(args);
  }
  ::close(out[1]);
  std::string json;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read");
    }
    json.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(copy.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cout << json;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  auto config = nlohmann::json::parse(json, nullptr, false);
  if (config.is_discarded() || !config.is_object()) die("the adapter printed no JSON object");
  // The file server hides the configuration file it was adapted from.
  eachString(config, [&](const std::string& s) { return s == copy ? original : s; });
  auto& admin = config["admin"];
  if (!admin.is_object()) admin = nlohmann::json::object();
  admin["config"]["persist"] = false;
  if (admin.contains("listen") && admin["listen"].is_string()) {
    admin["listen"] = withoutMode(admin["listen"].get<std::string>());
    admin["origins"] = nlohmann::json::array({"localhost"});
  }
  std::cout << config.dump() << "\n";
  return 0;
}


pid_t child = -1;

void forward(int signo) {
  if (child > 0) ::kill(child, signo);
}

int run(std::vector<std::string> args) {
  int at = configIndex(args);
  if (at >= 0 && !hasArgument(args, "--adapter")) {
    auto config = nlohmann::json::parse(readFile(args[at]), nullptr, false);
    if (config.is_discarded()) die("cannot read the JSON configuration " + args[at]);
    eachString(config, withoutMode);
    // An anonymous memory file rather than a temporary one: nothing is left
    // behind when this wrapper is killed outright.
    int fd = ::memfd_create("vqx-caddy.json", 0);
    if (fd < 0) die(std::string("cannot create a memory file: ") + std::strerror(errno));
    std::string text = config.dump();
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) die("cannot write a memory file");
      done += static_cast<std::size_t>(n);
    }
    args[at] = "/dev/fd/" + std::to_string(fd);
  }
  ::umask(077);
  struct sigaction sa {};
  sa.sa_handler = forward;
  ::sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGQUIT}) ::sigaction(s, &sa, nullptr);
  pid_t parent = ::getpid();
  child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGTERM, SIGINT, SIGQUIT}) ::sigaction(s, &dfl, nullptr);
    execReal(args);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "adapt") return adapt(args);
  if (!args.empty() && args[0] == "run") return run(args);
  execReal(args);
}
