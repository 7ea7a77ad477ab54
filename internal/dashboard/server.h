// The dashboard's HTTP server: the embedded page and a small JSON API for
// one signed-in browser per run. Every read and action becomes one command
// line run through Call; the server changes nothing itself and logs nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/task_group.h"
#include "internal/dashboard/call.h"
#include "internal/http/server.h"

namespace vqx::dashboard {

using Instant = std::chrono::system_clock::time_point;
using Hash = std::array<unsigned char, 32>;

// One action run, oldest first in the server's list.
struct Job {
  std::string id;
  std::string scope;
  std::string action;
  std::string name;
  std::string status;  // "running", "complete" or "failed"
  Instant startedAt{};
  Instant finishedAt{};  // unset while running
  std::shared_ptr<const core::Json> result;  // null when the command returned none
  std::string error;
};

class Server {
 public:
  // The server and the one-time sign-in token to show the user. The origin
  // must be exactly http://127.0.0.1:PORT.
  static Result<std::pair<std::unique_ptr<Server>, std::string>> create(const core::Context& context,
                                                                     const std::string& origin,
                                                                     const std::string& version, CallFunc call);

  // Serves the listener until the context given to New ends, then shuts
  // down within 5 seconds.
  Status serve(int listener);
  http::ServerResponse serveHTTP(http::ServerRequest& request);

  // The clock; the system clock unless replaced before serving.
  std::function<Instant()> now = [] { return std::chrono::system_clock::now(); };

  const std::string& origin() const { return origin_; }

 private:
  struct Session {
    Hash hash{};
    Hash csrfHash{};
    Instant expires{};
    Instant lastSeen{};
  };

  Server() = default;
  http::ServerResponse login(http::ServerRequest& request);
  bool authorized(http::ServerRequest& request);
  http::ServerResponse read(http::ServerRequest& request);
  http::ServerResponse action(http::ServerRequest& request);
  void execute(const std::string& id, const std::vector<std::string>& arguments);

  CallFunc call_;
  std::string version_;
  std::string origin_;
  std::mutex mu_;
  Hash bootstrap_{};
  Instant bootstrapExpires_{};
  bool bootstrapUsed_ = false;
  std::vector<Session> sessions_;
  std::vector<Job> jobs_;
  bool running_ = false;
  int failedLogin_ = 0;
  Instant loginWindow_{};
  std::mutex slotsMu_;
  int readSlots_ = 4;
  core::Context ctx_ = core::Context::background();
  core::TaskGroup tasks_;
};

// A job as the API writes it, keys in declared order.
core::Json jobJson(const Job& job);

}  // namespace vqx::dashboard
