// A dashboard for the browser tests: the real dashboard server, whose command
// runner answers from a JSON file of canned results instead of running vqx.
// Test tooling only, never part of vqx.
//
//   vqx_fixture_dashboard CANNED-FILE
//
// CANNED-FILE maps an argument list, its words joined by single spaces, to
// {"result": VALUE} or {"error": TEXT}, optionally with "delayMs". An
// argument list without an entry fails with "no canned answer: WORDS".
//
// It prints the banner as vqx dashboard does, then "control: PORT" for a
// second loopback listener that the test drives:
//   GET  /log            every request the dashboard saw, in order:
//                        [{"method","target","authorization","csrf","contentType"}]
//   GET  /calls          every argument list the runner was given, in order
//   POST /hold?key=K     answers for the argument list K wait until released
//   POST /release?key=K
//   POST /canned         the body (an object of entries) replaces those keys
//   POST /clock?seconds=N
//                        the dashboard's clock moves N seconds ahead
//   POST /restart        a new dashboard (new sign-in token, no sessions) on
//                        the same listener; answers {"token"}
//   GET  /beacon         counted: hostile content points here, and nothing
//                        of it must ever be fetched; GET /beacons tells how
//                        many arrived
// It runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/dashboard/server.h"
#include "internal/http/server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vqx::core::Context;

struct Fixture {
  std::mutex mu;
  std::condition_variable changed;
  json canned = json::object();
  std::set<std::string> held;
  json log = json::array();
  json calls = json::array();
  std::atomic<long long> clockOffset{0};
  std::atomic<int> beacons{0};
  std::shared_ptr<vqx::dashboard::Server> server;
  std::string origin;
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string queryValue(const std::string& query, const std::string& key) {
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) {
    auto eq = part.find('=');
    if (eq == std::string::npos || part.substr(0, eq) != key) continue;
    std::string raw = part.substr(eq + 1), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out.push_back(' ');
      } else if (raw[i] == '%' && i + 2 < raw.size()) {
        out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  }
  return "";
}

vqx::Result<vqx::core::Json> answer(Fixture& f, const Context& context, const std::vector<std::string>& words) {
  const std::string key = joined(words);
  json entry;
  {
    std::unique_lock lock(f.mu);
    f.calls.push_back(words);
    while (f.held.contains(key) && !context.done()) f.changed.wait_for(lock, 10ms);
    if (context.done()) return std::unexpected(context.err());
    if (!f.canned.contains(key)) return vqx::core::fail("no canned answer: " + key);
    entry = f.canned[key];
  }
  if (entry.contains("delayMs")) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(entry["delayMs"].get<int>());
    while (std::chrono::steady_clock::now() < until && !context.done()) std::this_thread::sleep_for(5ms);
  }
  if (entry.contains("error")) return vqx::core::fail(entry["error"].get<std::string>());
  return vqx::core::Json::parse(entry.value("result", json()).dump());
}

std::string makeServer(Fixture& f, const Context& context) {
  auto made = vqx::dashboard::Server::create(context, f.origin, "0.7.0",
                                          [&f](const Context& c, const std::vector<std::string>& w) { return answer(f, c, w); });
  if (!made) {
    std::cerr << "fixture dashboard: " << made.error().message << "\n";
    std::exit(1);
  }
  auto& [server, token] = *made;
  server->now = [&f] { return std::chrono::system_clock::now() + std::chrono::seconds(f.clockOffset.load()); };
  std::lock_guard lock(f.mu);
  f.server = std::shared_ptr<vqx::dashboard::Server>(std::move(server));
  return token;
}

vqx::http::ServerResponse reply(int status, const json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump() + "\n"};
}

vqx::http::ServerResponse control(Fixture& f, const Context& context, vqx::http::ServerRequest& r) {
  const std::string& path = r.path();
  if (path == "/beacon") {
    ++f.beacons;
    return reply(200, json::object());
  }
  if (path == "/beacons") return reply(200, json{{"count", f.beacons.load()}});
  if (path == "/log") {
    std::lock_guard lock(f.mu);
    return reply(200, f.log);
  }
  if (path == "/calls") {
    std::lock_guard lock(f.mu);
    return reply(200, f.calls);
  }
  if (r.method() != "POST") return reply(404, json{{"error", "unknown"}});
  if (path == "/hold" || path == "/release") {
    std::lock_guard lock(f.mu);
    if (path == "/hold") f.held.insert(queryValue(r.query(), "key"));
    else f.held.erase(queryValue(r.query(), "key"));
    f.changed.notify_all();
    return reply(200, json::object());
  }
  if (path == "/canned") {
    auto body = r.body(64 << 20);
    if (!body) return reply(400, json{{"error", "body"}});
    json entries = json::parse(*body, nullptr, false);
    if (!entries.is_object()) return reply(400, json{{"error", "not an object"}});
    std::lock_guard lock(f.mu);
    for (auto& [k, v] : entries.items()) f.canned[k] = v;
    return reply(200, json::object());
  }
  if (path == "/clock") {
    f.clockOffset += std::stoll(queryValue(r.query(), "seconds"));
    return reply(200, json::object());
  }
  if (path == "/restart") return reply(200, json{{"token", makeServer(f, context)}});
  return reply(404, json{{"error", "unknown"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "use: vqx_fixture_dashboard CANNED-FILE\n";
    return 2;
  }
  Fixture f;
  {
    std::ifstream in(argv[1]);
    f.canned = json::parse(in, nullptr, false);
    if (!f.canned.is_object()) {
      std::cerr << "fixture dashboard: the canned file is not a JSON object\n";
      return 1;
    }
  }
  vqx::core::SignalContext signals({SIGINT, SIGTERM});
  const Context& context = signals.context();
  auto listener = vqx::http::listenTCP4("127.0.0.1", 0);
  auto controlListener = vqx::http::listenTCP4("127.0.0.1", 0);
  if (!listener || !controlListener) {
    std::cerr << "fixture dashboard: cannot listen\n";
    return 1;
  }
  const int port = vqx::http::localTCP4(listener->get())->second;
  const int controlPort = vqx::http::localTCP4(controlListener->get())->second;
  f.origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string token = makeServer(f, context);

  std::printf(
      "VQX dashboard\n\nOpen this private link within 10 minutes:\n%s/#%s\n\nFor a remote server, forward the same port "
      "over SSH:\nssh -L %d:127.0.0.1:%d your-server\n\nKeep this command running. Ctrl-C closes the dashboard; services "
      "keep running.\ncontrol: %d\n",
      f.origin.c_str(), token.c_str(), port, port, controlPort);
  std::fflush(stdout);

  std::thread controlThread([&] {
    (void)vqx::http::serveHTTP(context, controlListener->get(),
                               [&](vqx::http::ServerRequest& r) { return control(f, context, r); });
  });
  // The dashboard is served as vqx dashboard serves it, with every request
  // recorded first.
  auto status = vqx::http::serveHTTP(context, listener->get(), [&](vqx::http::ServerRequest& r) {
    std::shared_ptr<vqx::dashboard::Server> server;
    {
      std::lock_guard lock(f.mu);
      const auto& h = r.headers();
      f.log.push_back(json{{"method", r.method()},
                           {"target", r.target()},
                           {"authorization", vqx::http::findHeader(h, "Authorization").value_or("")},
                           {"csrf", vqx::http::findHeader(h, "X-VQX-CSRF").value_or("")},
                           {"contentType", vqx::http::findHeader(h, "Content-Type").value_or("")}});
      server = f.server;
    }
    return server->serveHTTP(r);
  });
  controlThread.join();
  if (!status) {
    std::cerr << "fixture dashboard: " << status.error().message << "\n";
    return 1;
  }
  return 0;
}
