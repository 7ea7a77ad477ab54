#include "internal/core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/thread_limit.h"

namespace vqx::core {
namespace {

TEST(StartThread, RunsTheWorkOrReturnsTheRefusal) {
  std::atomic<int> ran{0};
  auto add = [&ran](int n) { ran += n; };
  std::thread plain;
  ASSERT_TRUE(startThread(plain, add, 1));
  ASSERT_TRUE(plain.joinable());
  plain.join();
  EXPECT_EQ(ran, 1);
  {
    auto pool = startThreads(3, [&] { add(10); });
    EXPECT_EQ(pool.size(), 3u);
  }
  EXPECT_EQ(ran, 31);

  // With no thread to spare nothing runs and no thread is held.
  std::jthread refused;
  Status status;
  std::vector<std::jthread> none;
  testing::withNoThreadToSpare([&] {
    status = startThread(refused, add, 100);
    none = startThreads(3, [&] { add(1000); });
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("cannot start a thread: ")) << status.error().message;
  EXPECT_EQ(status.error().code, EAGAIN);
  EXPECT_FALSE(refused.joinable());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ran, 31);
}

// A thread the system refuses is answered only where the helpers above
// start it. A thread built anywhere else in the product, or a refusal
// caught there by hand, is named with its place.
TEST(StartThread, TheProductStartsThreadsOnlyThroughTheseHelpers) {
  const char* source = std::getenv("VQX_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "CTest names the source tree in VQX_SOURCE_DIR";
  namespace fs = std::filesystem;
  const fs::path root(source);
  // A temporary or assigned thread; a named one built with a function (a
  // lambda, a reference or a name, here or on the next line); the system's
  // own calls; the refusal.
  const std::regex built(R"(\bstd::j?thread\s*[({]|\bstd::j?thread\s+\w+\s*[({]\s*($|\[|&|\w+\s*[,)}])|)"
                         R"(\bpthread_create\s*\(|\bstd::async\s*\(|catch\s*\(\s*(const\s+)?std::system_error)");
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const char* top : {"internal", "cmd"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& path = entry.path();
      const std::string name = path.filename().string();
      if (!entry.is_regular_file() || !(name.ends_with(".cc") || name.ends_with(".h"))) continue;
      if (name.ends_with("_test.cc") || name.ends_with("_test.h")) continue;
      const std::string rel = path.lexically_relative(root).string();
      if (rel.starts_with("internal/core/")) continue;
      ++files;
      std::ifstream in(path);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        if (line.find("thread") == std::string::npos && line.find("system_error") == std::string::npos &&
            line.find("async") == std::string::npos)
          continue;
        if (std::regex_search(line, built)) found.push_back(rel + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  ASSERT_GT(files, 100u) << "the product's sources are under " << root;
  std::string list;
  for (const auto& f : found) list += f + "\n";
  EXPECT_TRUE(found.empty()) << list;
}

}  // namespace
}  // namespace vqx::core
