#include "internal/core/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/process_stat.h"
#include "internal/core/processes.h"

namespace vqx::core {
namespace {

// The running processes under procRoot by their parent. One that has ended
// has handed its children to another parent already.
std::multimap<pid_t, pid_t> childrenByParent(const std::string& procRoot) {
  std::multimap<pid_t, pid_t> children;
  auto names = listDirectory(procRoot);
  if (!names) return children;
  for (const auto& name : *names) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || pid < 1) continue;
    auto stat = readProcessStat(pid, procRoot);
    if (!stat || stat->ended()) continue;
    if (auto parent = stat->parent()) children.emplace(*parent, pid);
  }
  return children;
}

// A descendant found, with its handle; signalled is false for one that
// refused SIGSTOP (another user's), which is then left alone.
struct Descendant {
  UniqueFd pidfd;
  bool signalled = false;
};

}  // namespace

Status killProcessTree(pid_t pid, int pidfd, std::chrono::milliseconds exitLimit, const std::string& procRoot) {
  // A tree that keeps growing faster than it is frozen is killed as far as
  // it was found.
  constexpr int kMaxLooks = 64;
  if (readableNow(pidfd)) return {};
  // A process with SIGSTOP pending or delivered creates no child: the
  // kernel drops a fork that meets a pending signal. So once every process
  // found is frozen, a look that finds no new one has found them all.
  (void)signalPidfd(pidfd, SIGSTOP);
  std::map<pid_t, Descendant> found;
  for (int look = 0; look < kMaxLooks; ++look) {
    const auto children = childrenByParent(procRoot);
    std::set<pid_t> tree{pid};
    std::vector<pid_t> pending{pid}, fresh;
    while (!pending.empty()) {
      const pid_t parent = pending.back();
      pending.pop_back();
      for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
        if (!tree.insert(it->second).second) continue;
        pending.push_back(it->second);
        if (!found.contains(it->second)) fresh.push_back(it->second);
      }
    }
    if (fresh.empty()) break;
    for (const pid_t child : fresh) {
      auto handle = openPidfd(child);
      if (!handle) continue;  // gone already
      // The number may have been taken by another process between the look
      // and the handle: that one is in the tree only under a parent of it.
      auto stat = readProcessStat(child, procRoot);
      if (!stat || !stat->parent() || !tree.contains(*stat->parent())) continue;
      const bool frozen = signalPidfd(handle->get(), SIGSTOP).has_value();
      found.emplace(child, Descendant{std::move(*handle), frozen});
    }
  }
  // The root is frozen: until it has ended its number still names its
  // group.
  if (!readableNow(pidfd) && ::getpgid(pid) == pid) (void)::kill(-pid, SIGKILL);
  (void)signalPidfd(pidfd, SIGKILL);
  for (auto& [child, d] : found) {
    if (d.signalled) (void)signalPidfd(d.pidfd.get(), SIGKILL);
  }
  const auto deadline = Clock::now() + exitLimit;
  int outlived = 0;
  for (auto& [child, d] : found) {
    if (!d.signalled) continue;
    pollfd p{d.pidfd.get(), POLLIN, 0};
    while (!readableNow(d.pidfd.get())) {
      const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    }
    if (!readableNow(d.pidfd.get())) ++outlived;
  }
  if (outlived > 0) {
    return fail("PID " + std::to_string(pid) + " and its descendants: " + std::to_string(outlived) +
                " outlived SIGKILL");
  }
  return {};
}

Status PidfdProcesses::killTree(const Child& child) { return killProcessTree(child.pid, child.pidfd.get()); }

}  // namespace vqx::core
