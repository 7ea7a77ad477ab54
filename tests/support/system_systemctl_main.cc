// Stand-in for system-scope systemctl, bound over /usr/bin/systemctl only in
// a tested program's private mount namespace (no system manager runs on the
// test machines). Every invocation with --user goes unchanged to the real
// systemctl, kept as STATE/systemctl.real. For units in /etc/systemd/system
// (itself a private directory bound in that namespace) it implements the
// verbs the program uses:
//
//   daemon-reload | enable [--now] UNIT... | disable [--now] UNIT... |
//   start UNIT... | stop UNIT... | restart --no-block UNIT |
//   is-active --quiet UNIT | show UNIT --property=P... [--value]
//   (P: MainPID, InvocationID, ActiveState, UnitFileState)
//
// and the read-only listing that database discovery makes:
//
//   --system --no-pager --no-legend --plain --all list-unit-files|list-units PATTERN...
//   --system --no-pager show UNIT --property=Id,LoadState,ActiveState,SubState
//
// whose states come from STATE/UNIT.props ("Id=", "LoadState=",
// "ActiveState=", "SubState=" lines; an Id naming another unit makes UNIT an
// alias); without it a unit file is loaded, inactive and dead.
//
// Starting a unit runs its ExecStart (systemd unquoting, %% and $$) in a new
// session as its numeric User=/Group= (root without User=; with
// DynamicUser=yes the spare id 61234 of systemd's dynamic range), with its
// UMask= and exactly the ambient capabilities it lists, output to
// STATE/UNIT.log, and records the MainPID and a fresh InvocationID in
// STATE/UNIT.state; stopping sends its KillSignal= and waits. A
// Type=oneshot unit with RemainAfterExit=yes runs ExecStart to completion
// (the start fails when it does) and stays active until stop runs its
// ExecStop. A start that fails leaves the unit "failed". Other service lines
// (the sandboxing ones included) are accepted, not enforced.
//
// Markers a test sets: STATE/UNIT.active makes a unit active without a
// program (systemd-resolved.service), STATE/UNIT.activating forces
// ActiveState "activating", STATE/UNIT.unitfilestate forces UnitFileState
// (its text, such as "masked" or "static"). Enablement is STATE/UNIT.enabled.
// Every call is appended to STATE/calls as "UID ARGS".
//
// STATE is /etc/systemd/system/.vqx-standin.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kUnits = "/etc/systemd/system";
const std::string kState = kUnits + "/.vqx-standin";

[[noreturn]] void die(const std::string& message, int status = 1) {
  std::fprintf(stderr, "systemctl: %s\n", message.c_str());
  std::exit(status);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Unit {
  std::vector<std::string> exec, execStop;
  bool oneshot = false;
  std::string user, group, umask = "0022", killSignal = "SIGTERM";
  std::vector<std::string> capabilities;
};

// One ExecStart value split as systemd does: words separated by white
// space, double or single quotes with C escapes inside, then "%%" -> "%" and
// "$$" -> "$" (other specifiers and variables are not used by our units).
std::vector<std::string> splitCommand(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) break;
    std::string word;
    char quote = 0;
    if (line[i] == '"' || line[i] == '\'') quote = line[i++];
    for (; i < line.size(); i++) {
      char c = line[i];
      if (quote ? c == quote : (c == ' ' || c == '\t')) {
        if (quote) i++;
        break;
      }
      if (c == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        static const std::map<char, char> escapes = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'\\', '\\'},
                                                     {'"', '"'},  {'\'', '\''}, {'a', '\a'}, {'b', '\b'}};
        if (e == 'x' && i + 2 < line.size()) {
          word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else if (escapes.contains(e)) {
          word += escapes.at(e);
        } else {
          die("unsupported escape in ExecStart");
        }
        continue;
      }
      if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        word += c;
        i++;
        continue;
      }
      if (c == '%' || c == '$') die("unsupported specifier or variable in ExecStart");
      word += c;
    }
    words.push_back(word);
  }
  return words;
}

Unit readUnit(const std::string& name) {
  std::string path = kUnits + "/" + name;
  struct stat st {};
  if (name.find('/') != std::string::npos || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    die("Unit " + name + " not found.", 5);
  }
  Unit unit;
  std::istringstream in(readText(path));
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ExecStart") unit.exec = splitCommand(value);
    if (key == "ExecStop") unit.execStop = splitCommand(value);
    if (key == "Type") unit.oneshot = value == "oneshot";
    if (key == "DynamicUser" && value == "yes") unit.user = unit.group = "61234";
    if (key == "User") unit.user = value;
    if (key == "Group") unit.group = value;
    if (key == "UMask") unit.umask = value;
    if (key == "KillSignal") unit.killSignal = value;
    if (key == "AmbientCapabilities") {
      std::istringstream caps(value);
      for (std::string cap; caps >> cap;) unit.capabilities.push_back(cap);
    }
  }
  if (unit.exec.empty()) die("unit " + name + " has no ExecStart");
  if (unit.user.empty() && unit.group.empty()) unit.user = unit.group = "0";
  // Only numeric ids: the units this stand-in serves name them so.
  for (const auto* id : {&unit.user, &unit.group}) {
    if (id->empty() || id->find_first_not_of("0123456789") != std::string::npos) die("unit needs numeric User and Group");
  }
  return unit;
}

struct Running {
  pid_t pid = 0;
  std::string start, invocation;
};

std::string startTime(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 20 || f[0] == "Z") return "";
  return f[19];
}

std::optional<Running> running(const std::string& name) {
  std::istringstream in(readText(kState + "/" + name + ".state"));
  Running r;
  if (!(in >> r.pid >> r.start >> r.invocation)) return std::nullopt;
  if (r.pid < 2 || startTime(r.pid) != r.start) return std::nullopt;
  return r;
}

int signalNumber(const std::string& name) {
  static const std::map<std::string, int> signals = {
      {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT}, {"SIGINT", SIGINT}, {"SIGKILL", SIGKILL}, {"SIGHUP", SIGHUP}};
  auto it = signals.find(name);
  if (it == signals.end()) die("unsupported KillSignal " + name);
  return it->second;
}

bool marked(const std::string& name, const std::string& marker) {
  struct stat st {};
  return ::lstat((kState + "/" + name + marker).c_str(), &st) == 0;
}

void mark(const std::string& name, const std::string& marker, bool on) {
  std::string path = kState + "/" + name + marker;
  if (on) {
    std::ofstream(path) << "\n";
  } else {
    ::unlink(path.c_str());
  }
}

bool active(const std::string& name) {
  return marked(name, ".active") || marked(name, ".oneshot") || running(name).has_value();
}

pid_t launch(const Unit& unit, const std::vector<std::string>& command, const std::string& name);

// Runs a oneshot command to completion; its exit status.
int runToCompletion(const Unit& unit, const std::vector<std::string>& command, const std::string& name) {
  pid_t pid = launch(unit, command, name);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(const std::string& name) {
  if (marked(name, ".oneshot")) {
    Unit unit = readUnit(name);
    mark(name, ".oneshot", false);
    if (!unit.execStop.empty() && runToCompletion(unit, unit.execStop, name) != 0) {
      mark(name, ".failed", true);
      die("Job for " + name + " failed.");
    }
    return;
  }
  auto r = running(name);
  if (!r) return;
  ::kill(r->pid, signalNumber(readUnit(name).killSignal));
  for (int i = 0; i < 600 && running(name); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (running(name)) die("unit " + name + " did not stop");
}

std::string capabilityName(std::string cap) {
  for (auto& c : cap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (cap.rfind("cap_", 0) != 0) die("unsupported capability " + cap);
  return cap.substr(4);
}

pid_t launch(const Unit& unit, const std::vector<std::string>& command, const std::string& name) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + unit.user, "--regid=" + unit.group, "--clear-groups"};
  if (unit.capabilities.empty()) {
    argv.push_back("--inh-caps=-all");
  } else {
    std::string list;
    for (const auto& cap : unit.capabilities) list += (list.empty() ? "+" : ",+") + capabilityName(cap);
    argv.push_back("--inh-caps=" + list);
    argv.push_back("--ambient-caps=" + list);
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());

  std::string log = kState + "/" + name + ".log";
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) die("cannot open the unit's log");
  mode_t mask = static_cast<mode_t>(std::strtol(unit.umask.c_str(), nullptr, 8));
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::setsid();
    ::umask(mask);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (int fd = 3; fd < 1024; fd++) ::close(fd);
    if (::chdir("/") != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char* env[] = {nullptr};
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  return pid;
}

void start(const std::string& name) {
  if (active(name)) return;
  Unit unit = readUnit(name);
  mark(name, ".failed", false);
  if (unit.oneshot) {
    if (runToCompletion(unit, unit.exec, name) != 0) {
      mark(name, ".failed", true);
      die("Job for " + name + " failed.");
    }
    mark(name, ".oneshot", true);
    return;
  }
  pid_t pid = launch(unit, unit.exec, name);
  std::string start;
  for (int i = 0; i < 100 && (start = startTime(pid)).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::random_device random;
  char invocation[33];
  for (int i = 0; i < 32; i++) invocation[i] = "0123456789abcdef"[random() % 16];
  invocation[32] = 0;
  std::ofstream(kState + "/" + name + ".state") << pid << " " << start << " " << invocation << "\n";
  // A unit whose program fails at once is not active, as with Type=exec.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!running(name)) {
    mark(name, ".failed", true);
    die("Job for " + name + " failed.", 1);
  }
}

// The properties of a unit file as the listing and show report them.
std::map<std::string, std::string> unitProperties(const std::string& name) {
  std::map<std::string, std::string> p = {{"Id", name}, {"LoadState", "not-found"}, {"ActiveState", "inactive"},
                                          {"SubState", "dead"}};
  struct stat st {};
  if (::lstat((kUnits + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) p["LoadState"] = "loaded";
  std::istringstream in(readText(kState + "/" + name + ".props"));
  std::string line;
  while (std::getline(in, line)) {
    if (auto eq = line.find('='); eq != std::string::npos) p[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return p;
}

int systemScope(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && (args[i] == "--system" || args[i] == "--no-pager" || args[i] == "--no-legend" ||
                             args[i] == "--plain" || args[i] == "--all")) {
    i++;
  }
  if (i >= args.size()) die("missing verb");
  const std::string verb = args[i];
  if (verb == "show" && args.size() == i + 3 && args[i + 2] == "--property=Id,LoadState,ActiveState,SubState") {
    auto p = unitProperties(args[i + 1]);
    for (const char* key : {"Id", "LoadState", "ActiveState", "SubState"}) std::printf("%s=%s\n", key, p[key].c_str());
    return 0;
  }
  if (verb != "list-unit-files" && verb != "list-units") die("the stand-in does not support this invocation");
  std::vector<std::string> names;
  if (DIR* d = ::opendir(kUnits.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 8 && n.ends_with(".service")) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    bool match = false;
    for (std::size_t k = i + 1; k < args.size(); k++) match = match || ::fnmatch(args[k].c_str(), n.c_str(), 0) == 0;
    if (!match) continue;
    auto p = unitProperties(n);
    if (verb == "list-unit-files") {
      std::printf("%s %s enabled\n", n.c_str(), p["Id"] == n ? "disabled" : "alias");
    } else if (p["Id"] == n) {
      std::printf("%s %s %s %s %s\n", n.c_str(), p["LoadState"].c_str(), p["ActiveState"].c_str(),
                  p["SubState"].c_str(), n.c_str());
    }
  }
  return 0;
}

void record(int argc, char** argv) {
  std::string line = std::to_string(::getuid());
  for (int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
  std::ofstream(kState + "/calls", std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--user") {
      std::string real = kState + "/systemctl.real";
      argv[0] = real.data();
      ::execv(real.c_str(), argv);
      die("cannot run the real systemctl");
    }
  }
  record(argc, argv);
  if (!args.empty() && args[0] == "--system") return systemScope(args);
  auto is = [&](std::vector<std::string> want) { return args == want; };
  if (is({"daemon-reload"})) return 0;
  if (!args.empty() && (args[0] == "enable" || args[0] == "disable" || args[0] == "start" || args[0] == "stop")) {
    bool now = args.size() > 1 && args[1] == "--now";
    std::vector<std::string> units(args.begin() + (now ? 2 : 1), args.end());
    if (units.empty() || (now && (args[0] == "start" || args[0] == "stop"))) die("the stand-in does not support this invocation");
    for (const auto& u : units) {
      readUnit(u);
      if (args[0] == "enable") mark(u, ".enabled", true);
      if (args[0] == "disable") mark(u, ".enabled", false);
    }
    for (const auto& u : units) {
      if (args[0] == "start" || (args[0] == "enable" && now)) start(u);
      if (args[0] == "stop" || (args[0] == "disable" && now)) stop(u);
    }
    return 0;
  }
  if (args.size() == 3 && is({"restart", "--no-block", args[2]})) {
    stop(args[2]);
    start(args[2]);
    return 0;
  }
  if (args.size() == 3 && is({"is-active", "--quiet", args[2]})) return active(args[2]) ? 0 : 3;
  if (args.size() >= 4 && args[0] == "show") {
    bool value = false;
    std::vector<std::string> properties;
    for (std::size_t i = 2; i < args.size(); i++) {
      if (args[i] == "--value") {
        value = true;
      } else if (args[i].rfind("--property=", 0) == 0) {
        properties.push_back(args[i].substr(11));
      } else {
        die("unsupported show argument " + args[i]);
      }
    }
    auto r = running(args[1]);
    for (const auto& p : properties) {
      std::string v;
      if (p == "MainPID") {
        v = r ? std::to_string(r->pid) : "0";
      } else if (p == "InvocationID") {
        v = r ? r->invocation : "";
      } else if (p == "ActiveState") {
        v = marked(args[1], ".activating") ? "activating"
            : active(args[1])              ? "active"
            : marked(args[1], ".failed")   ? "failed"
                                           : "inactive";
      } else if (p == "UnitFileState") {
        v = marked(args[1], ".unitfilestate") ? readText(kState + "/" + args[1] + ".unitfilestate")
            : marked(args[1], ".enabled")     ? "enabled"
                                              : "disabled";
        while (!v.empty() && v.back() == '\n') v.pop_back();
      } else {
        die("unsupported property " + p);
      }
      std::printf("%s%s\n", value ? "" : (p + "=").c_str(), v.c_str());
    }
    return 0;
  }
  die("the stand-in does not support this invocation");
}
