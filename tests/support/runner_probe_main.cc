// A stand-in for the command line under the runner's test. It reads the file
// "runner-probe" in its working directory (the runner keeps the caller's, and
// the dashboard runner's filtered environment would not carry a switch); the
// line whose first word is this run's first argument says what to do:
//   json TEXT...          print the rest of the line on standard output, exit 0
//   out N CODE            a JSON string of exactly N bytes, exit CODE
//   err N CODE            N bytes of standard error, the last a line feed
//   errjson N             {"ok":true} and N bytes of standard error, exit 0
//   blank                 only blanks on standard error, exit 1
//   describe              argv, working directory, environment, descriptors
//                         and process group as JSON; leaves "started"
//   termexit              prints its pid to "pid.<word>", exits 0 on SIGTERM
//   ignoreterm            the same, but ignores SIGTERM, as does a child
//   holdout               a grandchild keeps standard output open; exit 0
//   detach                a detached child on the null device; exit 0
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    auto n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void writePid(const std::string& word) {
  std::ofstream("pid." + word) << ::getpid() << "\n";
}

[[noreturn]] void sleepForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string word = argc > 1 ? argv[1] : "";
  std::ifstream in("runner-probe");
  std::string line, mode;
  std::istringstream fields;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string first;
    l >> first;
    if (first == word) {
      l >> mode;
      auto at = static_cast<std::streamoff>(l.tellg());
      fields.str(line.substr(at < 0 ? line.size() : static_cast<std::size_t>(at)));
      break;
    }
  }
  in.close();
  if (mode == "json") {
    std::string rest;
    std::getline(fields, rest);
    writeAll(1, rest.empty() ? rest : rest.substr(1));
    return 0;
  }
  if (mode == "out") {
    std::size_t n = 0;
    int code = 0;
    fields >> n >> code;
    writeAll(1, "\"" + std::string(n - 2, 'x') + "\"");
    return code;
  }
  if (mode == "err") {
    std::size_t n = 0;
    int code = 0;
    fields >> n >> code;
    std::string text;
    for (std::size_t i = 0; i + 1 < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    writeAll(2, text + "\n");
    return code;
  }
  if (mode == "errjson") {
    std::size_t n = 0;
    fields >> n;
    writeAll(1, "{\"ok\":true}\n");
    writeAll(2, std::string(n, 'e'));
    return 0;
  }
  if (mode == "blank") {
    writeAll(2, "  \n\t \n");
    return 1;
  }
  if (mode == "describe") {
    std::ofstream("started") << "yes\n";
    nlohmann::json d;
    d["argv"] = std::vector<std::string>(argv, argv + argc);
    char cwd[4096] = {};
    d["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    d["env"] = env;
    std::vector<std::string> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (auto* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && std::atoi(name.c_str()) != ::dirfd(dir)) fds.push_back(name);
      }
      ::closedir(dir);
    }
    d["fds"] = fds;
    char target[4096] = {};
    auto n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    d["stdin"] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    d["pid"] = ::getpid();
    d["pgid"] = ::getpgrp();
    writeAll(1, d.dump() + "\n");
    return 0;
  }
  if (mode == "termexit") {
    struct sigaction sa {};
    sa.sa_handler = [](int) { ::_exit(0); };
    ::sigaction(SIGTERM, &sa, nullptr);
    writePid(word);
    sleepForever();
  }
  if (mode == "ignoreterm") {
    ::signal(SIGTERM, SIG_IGN);
    if (::fork() == 0) sleepForever();
    writePid(word);
    sleepForever();
  }
  if (mode == "holdout") {
    if (::fork() == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    writePid(word);
    writeAll(1, "{}\n");
    return 0;
  }
  if (mode == "detach") {
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::sleep(60);
      ::_exit(0);
    }
    std::ofstream("pid." + word) << child << "\n";
    writeAll(1, "{}\n");
    return 0;
  }
  writeAll(2, "vqx: runner probe has no mode for " + word + "\n");
  return 2;
}
