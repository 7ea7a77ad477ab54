// Where the daemon reads other processes from and who it is: the /proc
// tree, its own pid and its effective user. The defaults are the running
// system; tests point the root at a tree they built.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vqx::control {

struct ProcessView {
  std::string root = "/proc";
  pid_t self = ::getpid();
  uid_t user = ::geteuid();
};

}  // namespace vqx::control
