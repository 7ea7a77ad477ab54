// Test tooling: a stand-in for the tunnel connector, written from what the
// share worker tells it and expects of it. It accepts exactly the worker's
// two argument lists (anything else: exit 2), writes its arguments and
// environment to <its own path>.calls, serves "/ready" on the --metrics
// address (503 until a delay has passed, then 200), prints JSON log lines —
// for a quick share one with "https://" + a random label + the quick-tunnel
// domain — and exits 0 on SIGTERM. A quick share's stand-in is also its
// "edge": a loopback port that passes each connection on to the --url
// origin, its first request's Host replaced by --http-host-header. When it
// runs from an installed package (whose files must stay as signed), the
// record goes to $HOME/connector-standin.calls instead, with "edge PORT".
// A named share's stand-in reads --config and the credentials file it names,
// has the control channel (below) check the credentials as the API stand-in
// knows them (one JSON error line and exit 1 when refused, as a connector
// whose credentials are refused), and its edge routes each request by Host
// to the first ingress rule of that hostname (Host set to the rule's
// httpHostHeader), else 404.
// The control channel is the abstract Unix socket "vqx-connector-standin",
// one per network namespace, served by the test that runs the API stand-in:
// one line asked, one answer, then close. Asked: "behaviour" (lines as in the
// file below), "check TUNNEL ACCOUNT SECRET" ("ok" or "refused") and, with
// ready-when-told, "ready" ("yes" or "no") at every "/ready" request. Without
// a channel (the in-process tests) nothing is asked and credentials pass.
// Its behaviour comes from <its own path>.behaviour (and the channel), one
// "key value" a line:
//   ready-after-ms N   (default 100; -1: never ready)
//   ready-when-told    ready only while the channel answers "yes"
//   exit-after-ms N    exit on its own after N ms ...
//   exit-code N        ... with this status (default 0)
//   second-url         print a second, different quick URL
//   bad-url            print an invalid quick URL first
//   long-line          print a line over 64 KiB first
//   flood-mb N         print N MiB of output first
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/sharing/domains.h"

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

// One question on the control channel; "" when there is none.
std::string ask(const std::string& question) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const char name[] = "vqx-connector-standin";
  std::memcpy(a.sun_path + 1, name, sizeof name - 1);
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) {
    ::close(fd);
    return "";
  }
  std::string line = question + "\n", answer;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

int listenOn(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Where the edge sends a request of a Host: the origin ("127.0.0.1:PORT")
// and the Host it gets there. An empty hostname matches every Host.
struct Route {
  std::string hostname, origin, host;
};

// One visitor's connection through the edge: the request head with the
// origin's Host, then bytes both ways until either side is done.
void passOn(int visitor, std::vector<Route> routes) {
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
    ssize_t n = ::recv(visitor, buf, sizeof buf, 0);
    if (n <= 0) return (void)::close(visitor);
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t end = head.find("\r\n\r\n");
  std::string rest = end == std::string::npos ? "" : head.substr(end + 4);
  head.resize(end == std::string::npos ? head.size() : end + 2);
  std::string asked;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(at, eol - at);
    at = eol + 2;
    if (line.size() >= 5 && ::strncasecmp(line.c_str(), "host:", 5) == 0) {
      asked = line.substr(5);
      while (!asked.empty() && asked.front() == ' ') asked.erase(0, 1);
      while (!asked.empty() && asked.back() == ' ') asked.pop_back();
    }
  }
  const Route* route = nullptr;
  for (const auto& r : routes) {
    if (r.hostname.empty() || ::strcasecmp(r.hostname.c_str(), asked.c_str()) == 0) {
      route = &r;
      break;
    }
  }
  if (route == nullptr) {
    const char* missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(visitor, missing, std::strlen(missing));
    return (void)::close(visitor);
  }
  const std::string& origin = route->origin;
  std::string rewritten;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(at, eol - at);
    at = eol + 2;
    if (line.size() >= 5 && ::strncasecmp(line.c_str(), "host:", 5) == 0) line = "Host: " + route->host;
    rewritten += line + "\r\n";
  }
  rewritten += "\r\n" + rest;
  auto colon = origin.rfind(':');
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, origin.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(origin.substr(colon + 1).c_str())));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !sendAll(upstream, rewritten.data(), rewritten.size())) {
    const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(visitor, bad, std::strlen(bad));
    ::close(upstream);
    return (void)::close(visitor);
  }
  pollfd fds[2] = {{visitor, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    fds[0].events = open[0] ? POLLIN : 0;
    fds[1].events = open[1] ? POLLIN : 0;
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open[i] = false;
        ::shutdown(fds[1 - i].fd, SHUT_WR);
        if (i == 1) open[0] = false;  // the origin is done: so is the visitor's answer
      } else if (!sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) {
        open[0] = open[1] = false;
      }
    }
  }
  ::close(upstream);
  ::close(visitor);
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
    std::istringstream in(ask("behaviour"));
    std::string key, value;
    while (in >> key) {
      std::getline(in, value);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      behaviour[key] = value;
    }
  }
  std::string record;
  for (const auto& a : args) record += "arg " + a + "\n";
  for (char** e = environ; *e != nullptr; ++e) record += std::string("env ") + *e + "\n";
  record += "pid " + std::to_string(::getpid()) + "\n";
  std::string callsFile = self + ".calls";
  std::string package = self.substr(0, self.rfind('/'));
  package = package.substr(0, package.rfind('/'));
  if (::access((package + "/.vqx-receipt.json").c_str(), F_OK) == 0 && std::getenv("HOME") != nullptr) {
    callsFile = std::string(std::getenv("HOME")) + "/connector-standin.calls";
  }
  auto remember = [&](const std::string& text) {
    std::ofstream calls(callsFile, std::ios::app);
    calls << text;
  };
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

  auto colon = metrics.rfind(':');
  int listener = listenOn(metrics.substr(0, colon), static_cast<std::uint16_t>(std::atoi(metrics.substr(colon + 1).c_str())));
  bool listening = listener >= 0;
  std::vector<Route> routes;
  if (quick && args[15].starts_with("http://")) routes.push_back({"", args[15].substr(7), args[17]});
  if (named) {
    // What a connector would refuse to run with: an unreadable configuration,
    // credentials of another tunnel, or credentials the API does not know.
    auto readJson = [](const std::string& path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return nlohmann::json::parse(text.str(), nullptr, false);
    };
    auto refuse = [&](const std::string& why) {
      remember(record);
      say("{\"level\":\"error\",\"message\":\"" + why + "\"}");
      return 1;
    };
    nlohmann::json config = readJson(args[2]);
    if (!config.is_object() || !config.contains("credentials-file") || !config["credentials-file"].is_string()) {
      return refuse("invalid configuration");
    }
    nlohmann::json credentials = readJson(config["credentials-file"].get<std::string>());
    if (!credentials.is_object()) return refuse("unreadable tunnel credentials");
    std::string tunnel = credentials.value("TunnelID", "");
    if (tunnel != args[15] || config.value("tunnel", "") != tunnel) return refuse("tunnel credentials of another tunnel");
    std::string verdict = ask("check " + tunnel + " " + credentials.value("AccountTag", "") + " " +
                              credentials.value("TunnelSecret", ""));
    if (!verdict.empty() && verdict != "ok") return refuse("tunnel credentials refused");
    for (const auto& rule : config.value("ingress", nlohmann::json::array())) {
      std::string service = rule.value("service", "");
      if (!rule.contains("hostname") || !service.starts_with("http://")) continue;
      std::string host = rule.value("hostname", "");
      if (rule.contains("originRequest")) host = rule["originRequest"].value("httpHostHeader", host);
      routes.push_back({rule.value("hostname", ""), service.substr(7), host});
    }
  }
  int edge = -1;
  if (!routes.empty()) {
    edge = listenOn("127.0.0.1", 0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(edge, reinterpret_cast<sockaddr*>(&bound), &size);
    record += "edge " + std::to_string(ntohs(bound.sin_port)) + "\n";
  }
  remember(record);
  say(std::string("{\"level\":\"info\",\"message\":\"metrics ") + (listening ? "serving" : "unavailable") + "\"}");

  if (behaviour.contains("flood-mb")) {
    std::string block(1 << 20, 'x');
    for (long i = 0; i < number("flood-mb", 0); ++i) say(block);
  }
  if (behaviour.contains("long-line")) say(std::string(70 * 1024, 'y') + " https://long-line." + std::string(vqx::sharing::kQuickTunnelDomain));
  std::string domain(vqx::sharing::kQuickTunnelDomain);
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
    pollfd p[2] = {{listener, POLLIN, 0}, {edge, POLLIN, 0}};
    if (!listening) {
      ::usleep(50 * 1000);
      continue;
    }
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[1].revents & POLLIN) {
      int visitor = ::accept4(edge, nullptr, nullptr, SOCK_CLOEXEC);
      if (visitor >= 0) std::thread(passOn, visitor, routes).detach();
    }
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[4096];
    [[maybe_unused]] auto got = ::recv(c, buf, sizeof buf, 0);
    bool ready = readyAfter >= 0 && elapsed >= readyAfter;
    if (behaviour.contains("ready-when-told")) ready = ask("ready") == "yes";
    std::string answer = ready ? "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"
                               : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  return 0;
}
