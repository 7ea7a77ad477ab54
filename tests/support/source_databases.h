// Existing database servers for the import tests: Debian's MariaDB and
// PostgreSQL run as the test account with their data in a directory of the
// account, optionally inside a private network namespace, each stopped by
// its pid (SIGTERM for MariaDB, SIGINT for PostgreSQL). Root only.
// They are throwaway sources: nothing is flushed to disk, which a machine
// busy with other writers would otherwise make the tests wait on.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::testing {

class SourceDatabase {
 public:
  enum class Kind { mariadb, postgresql };
  struct Options {
    // A directory of the account that holds the data, socket and log.
    std::string dir;
    int port = 0;
    // The one address it listens on.
    std::string address = "127.0.0.1";
    // A network namespace to run in (NetworkNamespace::name), or none.
    std::string netns;
    // More server arguments (for example MariaDB's --version=…).
    std::vector<std::string> extra;
  };

  // Initialises a new data directory, starts the server and waits until it
  // answers on its Unix socket.
  static Result<std::unique_ptr<SourceDatabase>> start(const core::Account& account, Kind kind, const Options& options);
  ~SourceDatabase();  // stops the server and waits for it
  SourceDatabase(const SourceDatabase&) = delete;
  SourceDatabase& operator=(const SourceDatabase&) = delete;

  // Runs SQL through the engine's own client on the Unix socket: for MariaDB
  // as the account's socket login, for PostgreSQL as its superuser
  // "postgres" (password superuserPassword()). The client's output.
  // With a database, in that database instead of the default one.
  Result<std::string> sql(const std::string& statement, const std::string& database = "") const;

  pid_t pid() const { return pid_; }
  int port() const { return options_.port; }
  static std::string superuserPassword() { return "source-superuser-pw"; }

 private:
  SourceDatabase(const core::Account& account, Kind kind, Options options)
      : account_(account), kind_(kind), options_(std::move(options)) {}
  std::string socketDir() const { return options_.dir + "/run"; }
  std::vector<std::string> client(const std::string& statement, const std::string& database) const;

  core::Account account_;
  Kind kind_;
  Options options_;
  pid_t pid_ = 0;
};

}  // namespace vqx::testing
