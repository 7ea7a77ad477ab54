// Test tooling: a stand-in for the tunnel connector, written from what the
// share worker tells it and expects of it. It accepts exactly the worker's
// two argument lists (anything else: exit 2), writes its arguments and
// environment to <its own path>.calls, serves "/ready" on the --metrics
// address (503 until a delay has passed, then 200), prints JSON log lines —
// for a quick share one with "https://" + a random label + the quick-tunnel
// domain — and exits 0 on SIGTERM. Its behaviour comes from
// <its own path>.behaviour, one "key value" a line:
//   ready-after-ms N   (default 100; -1: never ready)
//   exit-after-ms N    exit on its own after N ms ...
//   exit-code N        ... with this status (default 0)
//   second-url         print a second, different quick URL
//   bad-url            print an invalid quick URL first
//   long-line          print a line over 64 KiB first
//   flood-mb N         print N MiB of output first
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/web/share_domains.h"

extern char** environ;

namespace {

std::atomic<bool> terminated{false};

void onTerm(int) { terminated = true; }

std::string randomLabel() {
  std::random_device rd;
  std::string out;
  const char* words[] = {"brave", "quiet", "amber", "otter", "maple", "river"};
  out += words[rd() % 6];
  out += "-";
  out += words[rd() % 6];
  out += "-" + std::to_string(rd() % 1000);
  return out;
}

void say(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string self = argv[0];
  std::map<std::string, std::string> behaviour;
  {
    std::ifstream in(self + ".behaviour");
    std::string key, value;
    while (in >> key) {
      std::getline(in, value);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      behaviour[key] = value;
    }
  }
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    for (const auto& a : args) calls << "arg " << a << "\n";
    for (char** e = environ; *e != nullptr; ++e) calls << "env " << *e << "\n";
    calls << "pid " << ::getpid() << "\n";
  }
  // tunnel --config F --no-autoupdate --metrics A --protocol http2 --grace-period 10s --loglevel info --output json
  // then --url U --http-host-header H, or run ID.
  std::vector<std::string> head = {"tunnel", "--config", "", "--no-autoupdate", "--metrics", "", "--protocol", "http2",
                                   "--grace-period", "10s", "--loglevel", "info", "--output", "json"};
  if (args.size() < head.size()) return 2;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (!head[i].empty() && args[i] != head[i]) return 2;
  }
  std::string metrics = args[5];
  bool quick = args.size() == 18 && args[14] == "--url" && args[16] == "--http-host-header";
  bool named = args.size() == 16 && args[14] == "run";
  if (!quick && !named) return 2;

  ::signal(SIGTERM, onTerm);
  ::signal(SIGPIPE, SIG_IGN);
  auto number = [&](const std::string& key, long fallback) {
    auto it = behaviour.find(key);
    return it == behaviour.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  };
  long readyAfter = number("ready-after-ms", 100);
  long exitAfter = number("exit-after-ms", -1);
  int exitCode = static_cast<int>(number("exit-code", 0));
  auto started = std::chrono::steady_clock::now();

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  auto colon = metrics.rfind(':');
  ::inet_pton(AF_INET, metrics.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(metrics.substr(colon + 1).c_str())));
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 16) == 0;
  say(std::string("{\"level\":\"info\",\"message\":\"metrics ") + (listening ? "serving" : "unavailable") + "\"}");

  if (behaviour.contains("flood-mb")) {
    std::string block(1 << 20, 'x');
    for (long i = 0; i < number("flood-mb", 0); ++i) say(block);
  }
  if (behaviour.contains("long-line")) say(std::string(70 * 1024, 'y') + " https://long-line." + std::string(vqx::web::kQuickTunnelDomain));
  std::string domain(vqx::web::kQuickTunnelDomain);
  if (quick) {
    if (behaviour.contains("bad-url")) say("{\"message\":\"https://Bad_Name." + domain + "\"}");
    say("{\"level\":\"info\",\"message\":\"Your quick link: https://" + randomLabel() + "." + domain + " (ready)\"}");
    if (behaviour.contains("second-url")) say("{\"message\":\"https://second-" + randomLabel() + "." + domain + "\"}");
  } else {
    say("{\"level\":\"info\",\"message\":\"Registered tunnel connection\"}");
  }

  while (!terminated) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (exitAfter >= 0 && elapsed >= exitAfter) return exitCode;
    pollfd p{listener, POLLIN, 0};
    if (!listening || ::poll(&p, 1, 50) <= 0) {
      if (!listening) ::usleep(50 * 1000);
      continue;
    }
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[4096];
    [[maybe_unused]] auto got = ::recv(c, buf, sizeof buf, 0);
    bool ready = readyAfter >= 0 && elapsed >= readyAfter;
    std::string answer = ready ? "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"
                               : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  return 0;
}
