// A stand-in for a released vqx executable, for self-update tests: it prints
// a fixed marker and the path it runs from, so a test can tell that the file
// at a path was replaced by it. Asked for its version it answers as release
// 0.7.1 does, but only in an environment of PATH alone: anything more is
// named on standard error and fails the run.
//
// A file release-standin-mode beside it changes how it answers: "fork"
// answers from a process whose child keeps standard output open for an
// hour; "hang" never answers. Either way the pids that must not outlive the
// check are written to release-standin-pids beside it, one a line.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string besideSelf(const char* name) {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  std::string dir(path);
  dir = dir.substr(0, dir.rfind('/') + 1);
  return dir + name;
}

std::string mode() {
  std::FILE* f = std::fopen(besideSelf("release-standin-mode").c_str(), "r");
  if (f == nullptr) return "";
  char buf[16] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string m(buf, n);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

void notePid(pid_t pid) {
  std::FILE* f = std::fopen(besideSelf("release-standin-pids").c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%d\n", static_cast<int>(pid));
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    bool other = false;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PATH=", 5) == 0) continue;
      std::fprintf(stderr, "unexpected environment: %s\n", *e);
      other = true;
    }
    if (other) return 3;
    std::string m = mode();
    if (m == "hang") {
      notePid(::getpid());
      for (;;) ::pause();
    }
    if (m == "fork") {
      pid_t child = ::fork();
      if (child == 0) {
        ::sleep(3600);
        ::_exit(0);
      }
      notePid(child);
    }
    std::printf("VQX 0.7.1 linux amd64\n");
    return 0;
  }
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  std::printf("vqx release stand-in %s\n", path);
  return 0;
}
