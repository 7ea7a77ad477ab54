// A stand-in daemon and its engine for the owned-process tests.
//
//   owned_process_probe starter DIR KIND
//     Holds a locked DIR/daemon.lock and a socket listening at DIR/probe.sock,
//     starts "owned_process_probe record DIR" as an owned process of KIND from
//     a thread that ends right after the start, writes DIR/started and waits
//     to be killed.
//   owned_process_probe record DIR
//     Writes its signal mask, ignored and caught signals and the descriptors
//     it holds above 2 to DIR/child-state, then the name of the first of
//     SIGTERM, SIGINT or SIGHUP it receives to DIR/signal. Gives up after 60 s.
//   owned_process_probe private-file PATH
//   owned_process_probe private-dir PATH
//   owned_process_probe scan-data PATH
//     Opens PATH read-only as the daemon opens its private files, checks it
//     as a private directory without creating it, or scans it as a
//     service's data tree, and prints "ok" or the error, for checks that
//     must run as the daemon's account.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "internal/control/owned_processes.h"
#include "internal/control/private_file.h"
#include "internal/control/snapshots.h"
#include "internal/core/files.h"

namespace {

std::string dir;

bool writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

void recordSignal(int sig) {
  const char* name = sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "HUP";
  std::string path = dir + "/signal";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, name, std::strlen(name));
    ::close(fd);
  }
  ::_exit(0);
}

int record() {
  std::string state;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      if (!std::strncmp(line, "SigBlk:", 7) || !std::strncmp(line, "SigIgn:", 7) || !std::strncmp(line, "SigCgt:", 7)) {
        state += line;
      }
    }
    std::fclose(f);
  }
  // Probing keeps this from opening a descriptor of its own while it looks.
  state += "fds:";
  for (int fd = 3; fd < 4096; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0) state += " " + std::to_string(fd);
  }
  state += "\n";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, recordSignal);
  if (!writeFile(dir + "/child-state", state)) return 1;
  ::alarm(60);
  for (;;) ::pause();
}

int starter(const std::string& kind) {
  auto lock = vqx::control::privateFile(dir + "/daemon.lock", O_RDWR | O_CREAT);
  if (!lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return 2;
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/probe.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 4) != 0) return 3;

  auto self = vqx::core::executablePath();
  if (!self) return 4;
  pid_t child = 0;
  std::thread caller([&] {
    vqx::core::SpawnOptions options;
    options.argv = {*self, "record", dir};
    if (auto started = vqx::control::startOwnedCommand(vqx::core::systemProcesses(), options, kind))
      child = started->pid;
  });
  caller.join();
  if (child == 0 || !writeFile(dir + "/started", std::to_string(child))) return 5;
  ::alarm(60);
  for (;;) ::pause();
}

}  // namespace

int privateFileCheck(const std::string& path) {
  auto fd = vqx::control::privateFile(path, O_RDONLY);
  std::printf("%s\n", fd ? "ok" : fd.error().message.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  if (std::string(argv[1]) == "private-file") return privateFileCheck(argv[2]);
  if (std::string(argv[1]) == "private-dir") {
    auto st = vqx::control::privateDir(argv[2], false);
    std::printf("%s\n", st ? "ok" : st.error().message.c_str());
    return 0;
  }
  if (std::string(argv[1]) == "scan-data") {
    auto scanned = vqx::control::scanData(argv[2]);
    std::printf("%s\n", scanned ? "ok" : scanned.error().message.c_str());
    return 0;
  }
  dir = argv[2];
  std::string mode = argv[1];
  if (mode == "record") return record();
  if (mode == "starter" && argc == 4) return starter(argv[3]);
  return 64;
}
