// Serves a directory over loopback for end-to-end tests, so that the built
// vqx can be pointed at a stand-in download server.
//
//   vqx_download_server --root DIR [--port N] [--https --certificate FILE [--name NAME]...]
//                       [--origin-file FILE] [--stable-catalog FILE] [--file URLPATH=FILE]...
//                       [--rules FILE] [--log FILE]
//
// --file serves FILE at URLPATH (relative, without a leading "/") in place of
// anything under DIR, so a test can serve documents of its own without
// writing into DIR; --stable-catalog FILE (a kit variant document, for
// example) is --file linux/v1/catalog-stable.json=FILE.
// Prints the origin (for example http://127.0.0.1:40123) on its own line on
// standard output once it is listening, and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

int main(int argc, char** argv) {
  vqx::testing::DownloadServer::Options options;
  std::string certificateFile;
  std::string originFile;
  std::vector<std::pair<std::string, std::string>> files;
  std::string rulesFile;
  std::string logFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") {
      options.root = value();
    } else if (a == "--port") {
      options.port = std::atoi(value().c_str());
    } else if (a == "--https") {
      options.https = true;
    } else if (a == "--certificate") {
      certificateFile = value();
    } else if (a == "--name") {
      options.certificateNames.push_back(value());
    } else if (a == "--rules") {
      rulesFile = value();
    } else if (a == "--log") {
      logFile = value();
    } else if (a == "--origin-file") {
      originFile = value();
    } else if (a == "--stable-catalog") {
      files.emplace_back("linux/v1/catalog-stable.json", value());
    } else if (a == "--file") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "--file needs URLPATH=FILE\n";
        return 2;
      }
      files.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      std::cerr << "usage: vqx_download_server --root DIR [--port N] [--https --certificate FILE [--name NAME]...]"
                   " [--origin-file FILE] [--stable-catalog FILE] [--file URLPATH=FILE]... [--rules FILE] [--log FILE]\n";
      return 2;
    }
  }
  if (options.root.empty()) {
    std::cerr << "--root is required\n";
    return 2;
  }
  // Block the signals before any thread starts so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex logMutex;
  std::ofstream log;
  if (!logFile.empty()) {
    log.open(logFile, std::ios::app);
    options.handler = [&](const vqx::testing::DownloadServer::Recorded& r) {
      std::lock_guard lock(logMutex);
      log << r.header("Host").value_or("") << ' ' << r.target << std::endl;
      return std::optional<vqx::testing::DownloadServer::Rule>();
    };
  }
  vqx::testing::DownloadServer server(options);
  for (const auto& [path, file] : files) server.setRule("/" + path, {.body = vqx::testing::readFile(file)});
  if (!rulesFile.empty()) {
    auto rules = nlohmann::json::parse(vqx::testing::readFile(rulesFile), nullptr, false);
    if (!rules.is_object()) {
      std::cerr << "--rules needs a JSON object\n";
      return 2;
    }
    for (const auto& [path, r] : rules.items()) {
      vqx::testing::DownloadServer::Rule rule;
      rule.status = r.value("status", 0);
      rule.location = r.value("location", std::string());
      if (r.contains("body")) rule.body = r.at("body").get<std::string>();
      server.setRule(path, rule);
    }
  }
  if (!certificateFile.empty()) vqx::testing::writeFile(certificateFile, server.certificatePem(), 0644);
  if (!originFile.empty()) vqx::testing::writeFile(originFile, server.origin() + "\n", 0644);
  std::cout << server.origin() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
