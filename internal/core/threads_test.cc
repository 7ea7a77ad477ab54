/*
 * Tests the thread helpers in two ways. The first test runs them for real, once with threads
 * available and once while the system refuses them, and checks both the returned status and a
 * counter of work done. The other two concern a text search for threads started without the
 * helpers: one proves the search on small made-up sources, the next runs it over the source tree
 * and expects no finds. The search is only as good as its table of shapes, so a new way to start a
 * thread belongs there first.
 */
#include "internal/core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/thread_limit.h"
#include "tests/support/thread_starts.h"

namespace vqx::core {
namespace {

TEST(StartThread, RunsTheWorkOrReturnsTheRefusal) {
  // Atomic because the three pool threads below add to it at the same time.
  std::atomic<int> ran{0};
  auto add = [&ran](int n) { ran += n; };
  std::thread plain;
  ASSERT_TRUE(startThread(plain, add, 1));
  // A std::thread that is still joinable when destroyed ends the program, so the test stops here
  // unless there is a thread to join, and joins it before reading the counter.
  ASSERT_TRUE(plain.joinable());
  plain.join();
  EXPECT_EQ(ran, 1);
  {
    // The pool lives in its own block because its jthreads join when the vector is destroyed. Only
    // after the closing brace is the count settled: 1 from before plus 3 times 10 makes 31.
    auto pool = startThreads(3, [&] { add(10); });
    EXPECT_EQ(pool.size(), 3u);
  }
  EXPECT_EQ(ran, 31);

  // With no thread to spare nothing runs and no thread is held.
  std::jthread refused;
  // The results are declared outside the callback so that they outlast it and are checked after it
  // has returned.
  Status status;
  std::vector<std::jthread> none;
  testing::withNoThreadToSpare([&] {
    // The amounts 100 and 1000 are chosen apart from the earlier ones: had either piece of work
    // run, the final count would no longer be 31.
    status = startThread(refused, add, 100);
    none = startThreads(3, [&] { add(1000); });
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("cannot start a thread: ")) << status.error().message;
  // EAGAIN is the error POSIX gives when a thread cannot be created for lack of resources or
  // because a limit is reached. The status must carry it on as well as the kind of failure.
  EXPECT_EQ(status.error().code, EAGAIN);
  EXPECT_TRUE(status.error().is(kThreadRefused));
  EXPECT_FALSE(refused.joinable());
  // startThreads stops at the first refusal, so refusing every thread leaves an empty vector and
  // not three empty jthreads.
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ran, 31);
}

// Flattens each find to "path:line what" so that whole lists compare with ==. The matched code is
// left out here; the test of the source tree prints it.
std::vector<std::string> startsIn(const std::vector<testing::SourceText>& sources) {
  std::vector<std::string> out;
  for (const auto& s : testing::threadStarts(sources))
    out.push_back(s.path + ":" + std::to_string(s.line) + " " + s.what);
  return out;
}

// One case may hold several sources, because a name can be declared in one file and used to start
// a thread in another.
struct ScanCase {
  std::string name;
  std::vector<testing::SourceText> sources;
  std::vector<std::string> found;  // "path:line what", in order
};

// These begin with a space because at() joins them directly to a place such as "a.cc:2".
constexpr const char* kBuilt = " thread built by hand";
constexpr const char* kCalled = " thread started by a threading call";
constexpr const char* kCaught = " refusal caught by hand";

std::string at(const char* where, const char* what) { return std::string(where) + what; }

// Each shape a thread can be started in without the helpers, and the
// places that only look like one.
TEST(StartThread, TheSearchFindsEveryShapeOfAThreadStartedByHand) {
  // Lines are counted by the \n inside each text, and a find is placed where the thread starts,
  // not where its type or holder is declared. In "holder_elsewhere" the vector is declared in
  // state.h but the find is run.cc:2. A statement over two lines is placed at its first. Catching
  // std::system_error counts by itself, while catching std::exception counts only around a start,
  // as "caught_around" and "caught_without_start" show. The rows with an empty list guard against
  // false finds in comments, literals, declarations and calls to the helpers.
  const std::vector<ScanCase> cases = {
      {"braced", {{"a.cc", "void f() {\n  std::jthread t{[&] { work(); }};\n}"}}, {at("a.cc:2", kBuilt)}},
      {"make_unique", {{"a.cc", "auto p = std::make_unique<std::thread>(work);"}}, {at("a.cc:1", kBuilt)}},
      {"emplace_back",
       {{"a.cc", "std::vector<std::thread> threads;\nvoid f() { threads.emplace_back(work); }"}},
       {at("a.cc:2", kBuilt)}},
      {"optional_emplace",
       {{"a.cc", "std::optional<std::jthread> t;\nvoid f() {\n  t.emplace(work);\n}"}},
       {at("a.cc:3", kBuilt)}},
      {"in_place", {{"a.cc", "std::optional<std::jthread> t{std::in_place, work};"}}, {at("a.cc:1", kBuilt)}},
      {"alias", {{"a.cc", "using Worker = std::jthread;\nvoid f() { Worker w(work); }"}}, {at("a.cc:2", kBuilt)}},
      {"alias_elsewhere",
       {{"a.cc", "Worker w(work);"}, {"internal/x/worker.h", "using Worker = std::thread;"}},
       {at("a.cc:1", kBuilt)}},
      {"typedef",
       {{"a.cc", "typedef std::thread Thread;\nThread t(std::bind(&S::run, this));"}},
       {at("a.cc:2", kBuilt)}},
      {"macro", {{"a.cc", "#define THREAD std::thread\nTHREAD t(work);"}}, {at("a.cc:2", kBuilt)}},
      {"alias_of_many",
       {{"a.cc", "using Pool = std::vector<std::jthread>;\nPool pool;\nvoid f() { pool.emplace_back(work); }"}},
       {at("a.cc:3", kBuilt)}},
      {"member_initialiser",
       {{"a.h", "class S {\n  std::thread watcher_;\n};"}, {"a.cc", "S::S()\n    : watcher_([this] { run(); }) {}"}},
       {at("a.cc:2", kBuilt)}},
      {"caught_around",
       {{"a.cc",
         "void f() {\n  try {\n    std::thread t(std::move(fn));\n    t.detach();\n"
         "  } catch (std::exception&) {\n  }\n}"}},
       {at("a.cc:3", kBuilt), at("a.cc:5", kCaught)}},
      {"refusal_caught",
       {{"a.cc", "try {\n  run();\n} catch (const std::system_error& e) {\n}"}},
       {at("a.cc:3", kCaught)}},
      {"new", {{"a.cc", "auto* t = new std::thread(work);"}}, {at("a.cc:1", kBuilt)}},
      {"using_declaration", {{"a.cc", "using std::jthread;\njthread t(work);"}}, {at("a.cc:2", kBuilt)}},
      {"using_namespace",
       {{"a.cc", "using namespace std;\nthread t(work);\nauto done = async(work);"}},
       {at("a.cc:2", kBuilt), at("a.cc:3", kCalled)}},
      {"second_declarator", {{"a.cc", "std::thread idle, busy(work);"}}, {at("a.cc:1", kBuilt)}},
      {"const_over_two_lines", {{"a.cc", "const std::jthread t(\n    work);"}}, {at("a.cc:1", kBuilt)}},
      {"spaced", {{"a.cc", "::std :: thread t ( work ) ;"}}, {at("a.cc:1", kBuilt)}},
      {"temporary",
       {{"a.cc", "t = std::jthread([] {});\nthreads.push_back(std::thread(work));"}},
       {at("a.cc:1", kBuilt), at("a.cc:2", kBuilt)}},
      {"map",
       {{"a.cc", "std::map<int, std::thread> workers;\nvoid f() { workers.try_emplace(1, work); }"}},
       {at("a.cc:2", kBuilt)}},
      {"holder_elsewhere",
       {{"internal/x/state.h", "struct State {\n  std::vector<std::jthread> workers;\n};"},
        {"internal/y/run.cc", "void f(State& s) {\n  s.workers.emplace_back(work);\n}"}},
       {at("internal/y/run.cc:2", kBuilt)}},
      {"construct_at",
       {{"a.cc", "union { std::thread t; };\nvoid f() { std::construct_at(&t, work); }"}},
       {at("a.cc:2", kBuilt)}},
      {"pool", {{"a.cc", "boost::asio::thread_pool pool;"}}, {at("a.cc:1", kCalled)}},
      {"member_of_member",
       {{"a.cc", "struct S { std::deque<std::jthread> queue; };\nvoid f(S* s) { s->queue.emplace_front(work); }"}},
       {at("a.cc:2", kBuilt)}},
      {"after_quote_and_separator",
       {{"a.cc", "char q = '\"'; int n = 1'000; std::thread t(work);"}},
       {at("a.cc:1", kBuilt)}},
      {"system_calls",
       {{"a.cc", "pthread_create(&id, nullptr, run, nullptr);\nauto done = std::async(std::launch::async, work);"}},
       {at("a.cc:1", kCalled), at("a.cc:2", kCalled)}},
      // What only looks like one.
      {"comments",
       {{"a.cc", "// std::thread t(work);\n/* std::jthread t{work};\n   pthread_create(&id, 0, f, 0); */"}},
       {}},
      {"literals", {{"a.cc", "auto s = \"std::thread t(work)\";\nauto r = R\"x(std::async(work) \")x\";"}}, {}},
      {"headers", {{"a.cc", "#include <thread>\n#include <future>"}}, {}},
      {"helpers",
       {{"a.cc",
         "std::jthread t;\n(void)core::startThread(t, work);\nauto pool = core::startThreads(3, work);\n"
         "std::vector<std::jthread> more = core::startThreads(2, work);\nmore.push_back(std::move(t));"}},
       {}},
      {"thread_facts",
       {{"a.cc",
         "unsigned n = std::thread::hardware_concurrency();\nstd::this_thread::sleep_for(1ms);\n"
         "std::thread::id id = std::this_thread::get_id();\nif (t.joinable()) t.join();"}},
       {}},
      {"declarations",
       {{"a.h",
         "void watch(std::thread& t);\nstd::vector<std::jthread> start(unsigned n, const Work& work);\n"
         "std::jthread t{};\nauto make() -> std::jthread;"}},
       {}},
      {"words",
       {{"a.cc",
         "int asyncCount = 0;\nstruct S { std::jthread thread; };\n"
         "void f(S& s) { if (s.thread.joinable()) s.thread.join(); }"}},
       {}},
      {"caught_without_start", {{"a.cc", "try {\n  run();\n} catch (const std::exception& e) {\n}"}}, {}},
  };
  // The whole list is compared in order, so a surplus find fails a case just as a missing one
  // does.
  for (const auto& c : cases) EXPECT_EQ(startsIn(c.sources), c.found) << c.name;
}

// A thread the system refuses is answered only where the helpers above
// start it. A thread started anywhere else in the product, or a refusal
// caught there by hand, is named with its place.
TEST(StartThread, TheProductStartsThreadsOnlyThroughTheseHelpers) {
  const char* source = std::getenv("VQX_SOURCE_DIR");
  // This must stop the test, not merely record a failure, since a path cannot be built from a null
  // pointer.
  ASSERT_NE(source, nullptr) << "CTest names the source tree in VQX_SOURCE_DIR";
  namespace fs = std::filesystem;
  const fs::path root(source);
  // All sources are gathered before the search runs, so that an alias or a holder declared in one
  // file is recognised in the others.
  std::vector<testing::SourceText> sources;
  for (const char* top : {"internal", "cmd"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& path = entry.path();
      const std::string name = path.filename().string();
      if (!entry.is_regular_file() || !(name.ends_with(".cc") || name.ends_with(".h"))) continue;
      // Tests are left out because they may build threads directly, as the first test above does
      // with its std::thread.
      if (name.ends_with("_test.cc") || name.ends_with("_test.h")) continue;
      const std::string rel = path.lexically_relative(root).string();
      // The helpers live in this directory and themselves construct the thread and catch
      // std::system_error, so the search would report them. The exemption covers the whole
      // directory.
      if (rel.starts_with("internal/core/")) continue;
      std::ifstream in(path);
      sources.push_back({rel, std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  // Without this floor a wrong root or a filter that matches too little would find nothing and
  // pass.
  ASSERT_GT(sources.size(), 100u) << "the product's sources are under " << root;
  // Collects every find with its code before failing, so one run names all the places to change.
  std::string list;
  for (const auto& s : testing::threadStarts(sources)) {
    list += s.path + ":" + std::to_string(s.line) + ": " + s.what + ": " + s.code + "\n";
  }
  EXPECT_TRUE(list.empty()) << list;
}

}  // namespace
}  // namespace vqx::core
