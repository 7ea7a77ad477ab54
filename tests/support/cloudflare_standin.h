// A stand-in for the Cloudflare API version 4 as far as the sharing code
// uses it: zones, tunnels and DNS records of accounts whose bearer tokens
// the test sets up, answered over HTTPS on 127.0.0.1 with a certificate it
// makes (certificatePem()). The test can make it misbehave per kind of
// request, hold a request before or after acting on it, change resources
// behind the client's back, and read every request it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/download_server.h"

namespace vqx::testing {

class CloudflareStandin {
 public:
  // The kinds of request the sharing code sends.
  enum class Kind { zones, findTunnels, createTunnel, readTunnel, deleteTunnel, findDNS, createDNS, readDNS, deleteDNS };

  struct Tunnel {
    std::string id, name, accountTag, configSrc, deletedAt, secret, createdBy;
  };
  struct Record {
    std::string id, zoneID, type, name, content, comment, createdBy;
    bool proxied = false;
  };
  struct Zone {
    std::string id, name, status, accountID;
  };

  // A canned answer given instead of acting (an envelope with an error, a
  // redirect, a huge body, ...). Built by the helpers below.
  using Answer = DownloadServer::Rule;
  static Answer failure(int status);          // {"success":false,"errors":[...]} with this status
  static Answer refusal();                    // 200 with success false
  static Answer redirect();                   // 302 to another place
  static Answer oversized();                  // a success envelope over 2 MiB
  static Answer undecodable();                // success with a result of the wrong shape

  explicit CloudflareStandin(int port = 0);
  ~CloudflareStandin();
  CloudflareStandin(const CloudflareStandin&) = delete;
  CloudflareStandin& operator=(const CloudflareStandin&) = delete;

  std::string origin() const { return server_->origin(); }
  std::string base() const { return origin() + "/client/v4"; }
  const std::string& certificatePem() const { return server_->certificatePem(); }

  // A new account (its id) and zones in it; a token that authorizes some of
  // them.
  std::string addAccount();
  std::string addZone(const std::string& account, const std::string& name, const std::string& status = "active");
  void addToken(const std::string& token, const std::string& account, const std::vector<std::string>& zoneIDs);

  // Resources put in place as somebody else would (createdBy "test").
  std::string addTunnel(const std::string& account, const std::string& name);
  std::string addRecord(const Record& record);

  // Faults for the next requests of a kind (until cleared): a canned answer,
  // or acting and then cutting the connection without an answer.
  void answer(Kind kind, Answer canned);
  void cutAfterActing(Kind kind);
  void clearFaults();
  // Holds the next request of the kind before (or after) acting on it until
  // release(); waitHeld() returns once one is held. A request held before
  // acting is dropped unanswered, without acting, when released with
  // proceed false (its client was killed meanwhile).
  void hold(Kind kind, bool afterActing);
  bool waitHeld(std::chrono::milliseconds within);
  void release(bool proceed = true);

  // The state, for inspection and out-of-band changes.
  std::vector<Tunnel> tunnels() const;
  std::vector<Record> records() const;
  void changeRecord(const std::string& id, const std::function<void(Record&)>& change);
  void changeTunnel(const std::string& id, const std::function<void(Tunnel&)>& change);
  void removeRecord(const std::string& id);
  // True when a live tunnel of that id, account and secret exists.
  bool genuine(const std::string& tunnelID, const std::string& account, const std::string& secret) const;

  // Answers the connector stand-in's control channel, the abstract Unix
  // socket "vqx-connector-standin", from now on: the behaviour lines it
  // asks for, whether it counts as ready (with ready-when-told), and its
  // credential checks against these tunnels. The socket belongs to the
  // network namespace of the calling thread.
  void serveConnectors();
  void setConnectorBehaviour(std::string lines);
  void setConnectorReady(bool ready);
  // The credential checks answered so far, in order: "ok" or "refused".
  std::vector<std::string> connectorChecks() const;

  // Every request received, in order (bodies of creating requests included).
  std::vector<DownloadServer::Recorded> requests() const { return server_->requests(); }
  // How many requests of a kind were answered or held so far.
  int count(Kind kind) const;

 private:
  std::optional<DownloadServer::Rule> handle(const DownloadServer::Recorded& request);
  std::optional<DownloadServer::Rule> act(Kind kind, const std::string& token, const std::vector<std::string>& path,
                                          const std::map<std::string, std::string>& query, const std::string& body);
  void holdHere(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> accounts_;  // token -> account
  std::map<std::string, std::set<std::string>> tokenZones_;
  std::vector<Zone> zones_;
  std::vector<Tunnel> tunnels_;
  std::vector<Record> records_;
  std::map<Kind, Answer> canned_;
  std::set<Kind> cut_;
  std::optional<std::pair<Kind, bool>> hold_;
  bool held_ = false;
  bool released_ = false;
  bool proceed_ = true;
  std::map<Kind, int> counts_;
  std::unique_ptr<DownloadServer> server_;
  std::string connectorBehaviour_;
  bool connectorReady_ = false;
  std::vector<std::string> connectorChecks_;
  int channelFd_ = -1;
  int channelWake_ = -1;
  std::thread channel_;
};

}  // namespace vqx::testing
