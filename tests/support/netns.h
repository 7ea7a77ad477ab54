// A private network namespace for one test program: its own loopback (up),
// nothing of the host's interfaces, and the default unprivileged port start,
// so a router listening on ports 80 and 443 of every interface collides
// neither with the host nor with parallel tests. Programs join it through
// as-account --netns (AccountCommand::netns) or `nsenter --net=path()`.
// Root only.
#pragma once

#include <string>
#include <vector>

namespace vqx::testing {

class NetworkNamespace {
 public:
  // Named "vqx-<tag>-<pid>"; a failure to make it fails the test. The name
  // is appended to the file VQX_TEST_NETNS_RECORD names, when it is set.
  explicit NetworkNamespace(const std::string& tag);
  ~NetworkNamespace();  // deleted again (ip netns delete)
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }
  // The argument vector prefix that runs a program inside it as root.
  std::vector<std::string> enter() const { return {"/usr/bin/nsenter", "--net=" + path(), "--"}; }

 private:
  std::string name_;
};

}  // namespace vqx::testing
