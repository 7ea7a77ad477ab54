// The MySQL definer remapping of a 200 MB dump next to the plain copy of the
// same file that a dump import makes, in the same run (goal: remapping
// within 2 times the copy). Both stream through 64 KiB buffers into the
// import's space-checking writer on the same file system. The dump is made
// of the statements a real export holds: long INSERT lines of quoted values
// with escapes, and now and then a routine, a trigger and a view with their
// DEFINER clauses. Run as the unprivileged account (the copy accepts only a
// file of its own), e.g.
//   tests/launch account build/bench/import_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/catalog/tar.h"
#include "internal/core/context.h"
#include "internal/dbimport/definer_remap.h"
#include "internal/dbimport/import_client.h"
#include "internal/dbimport/import_pipeline.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDumpBytes = 200u << 20;

const std::string& workDir() {
  static const std::string dir = [] {
    const char* home = std::getenv("HOME");
    std::string d = std::string(home ? home : "/nonexistent") + "/vqx-bench-import-" + std::to_string(::getpid());
    fs::remove_all(d);
    fs::create_directories(d + "/root");
    fs::create_directories(d + "/dumps");
    fs::permissions(d, fs::perms::owner_all);
    return d;
  }();
  return dir;
}

const std::string& dumpFile() {
  static const std::string path = [] {
    std::string p = workDir() + "/dumps/shop.dump";
    std::ofstream out(p, std::ios::binary);
    std::string block;
    for (int i = 0; i < 200; ++i) {
      block += "INSERT INTO `items` VALUES (" + std::to_string(i) + ",'name \\'" + std::to_string(i) +
               "\\' with ''quotes''','" + std::string(300, 'x') + "',9.99,NULL),";
    }
    block += "(0,'',0,0,NULL);\n";
    block += "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\nSELECT 1 ;;\nDELIMITER ;\n";
    block += "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR "
             "EACH ROW SET NEW.a = 1 */;\n";
    block += "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
             "/*!50001 VIEW `v` AS select 1 */;\n-- a comment line\n";
    for (std::size_t written = 0; written < kDumpBytes; written += block.size()) out << block;
    out.close();
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }();
  return path;
}

void BM_RemapDefiners(benchmark::State& state) {
  const auto& dump = dumpFile();
  const auto target = workDir() + "/root/shop.dump.restricted.sql";
  for (auto _ : state) {
    fs::remove(target);
    int in = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    vqx::catalog::FdReader reader(in);
    vqx::dbimport::ImportSpaceWriter writer(out, workDir() + "/root");
    auto r = vqx::dbimport::remapMySQLDefiners(vqx::core::Context::background(), reader, writer, "app");
    if (!r.status) state.SkipWithError(r.status.error().message.c_str());
    ::fsync(out);
    ::close(in);
    ::close(out);
    state.counters["definers"] = static_cast<double>(r.count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(dump)));
}

void BM_CopyDump(benchmark::State& state) {
  const auto& dump = dumpFile();
  const auto target = workDir() + "/root/shop.dump";
  for (auto _ : state) {
    fs::remove(target);
    auto st = vqx::dbimport::copyImportDump(vqx::core::Context::background(), dump, target, workDir() + "/root");
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(dump)));
}

BENCHMARK(BM_CopyDump)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemapDefiners)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(workDir());
  return 0;
}
