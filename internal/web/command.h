// The one runner through which the web part starts systemctl, loginctl,
// sudo, systemd-run and journalctl, with what a run printed and the limits
// it runs under.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::web {

struct Manager;

// What a system program printed, with the failure when it failed. The
// output is kept either way: a failing systemctl still says why.
struct Captured {
  std::string output;
  Status status;
};

// Limits of one system program run; the defaults are the product's. The
// deadline bounds a hang: systemctl, loginctl and systemd-run answer in well
// under a second on a quiet host, and a sudo prompt waits this long for its
// password.
struct CommandLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(45)};
  // After the deadline: SIGTERM, then SIGKILL once this has passed too.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
};

// The runner behind Manager::runCommand: /usr/bin/<program> for the five supported
// names only, with the manager's fixed eight-entry environment. Not
// interactive: empty standard input, standard output and error merged in
// arrival order. Interactive: standard input and error are this process's
// own (a sudo prompt), only standard output is captured; a prompt stopped
// at the deadline gets the terminal's saved attributes back.
Captured command(const Manager& manager, const core::Context& ctx, bool interactive, const std::string& program,
                 const std::vector<std::string>& arguments, const CommandLimits& limits = {});

// The system's trust-store update, run through sudo.
inline constexpr std::string_view kTrustStoreUpdate = "/usr/sbin/update-ca-certificates";
// The directory of trusted certificates where that update links each entry
// of the trust store (NAME.pem) and its subject hash (HASH.N).
inline constexpr std::string_view kTrustStoreLinks = "/etc/ssl/certs";

// The limits New's runner gives one command: the defaults, but for the
// trust-store update, which rebuilds the whole certificate directory with
// one openssl run per certificate. It took 44 to 93 s of wall time here at
// load 40 on 8 cores (5 to 8 s user and 10 to 16 s system CPU), so its
// bound is about three times the slowest seen.
CommandLimits commandLimits(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace vqx::web
