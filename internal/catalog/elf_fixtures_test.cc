/*
 * Supplies real ELF files, and altered copies of them, to tests that inspect programs. The first
 * call of elfFixtures() compiles small C sources in a temporary directory and publishes their
 * paths only when each tool run has succeeded; later calls return the same set. Tests alter a
 * program either through patchelf(), which works on a copy on disk, or through the edit functions,
 * which load a record from an image in memory, pass it to a callback and store it back. The
 * package helpers build an inventory and write the matching files under a root.
 */
#include "internal/catalog/elf_fixtures_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::catalog::testing {
namespace {

// A fixed environment keeps the tools independent of the caller's: LANG=C gives untranslated
// messages, and PATH lets gcc find helpers such as the linker.
const std::vector<std::string> kToolEnv = {"PATH=/usr/bin:/bin", "LANG=C"};

// Runs one tool in dir, so the steps can use bare file names. A tool that cannot be run and one
// that exits with an error are reported apart, the latter with its command line and error output.
// ADD_FAILURE does not stop the test, so callers must act on the false result.
bool runTool(const std::vector<std::string>& argv, const std::string& dir) {
  core::SpawnOptions options;
  options.argv = argv;
  options.env = kToolEnv;
  options.dir = dir;
  core::RunOptions limits;
  limits.timeout = std::chrono::seconds(120);
  auto result = core::run(options, limits);
  if (!result) {
    ADD_FAILURE() << argv[0] << ": " << result.error().message;
    return false;
  }
  if (!result->status.success()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << line << "failed:\n" << result->err;
    return false;
  }
  return true;
}

// Held until the process ends, because the paths in the fixtures point into this directory.
std::unique_ptr<vqx::testing::TempDir> fixtureDir;
std::unique_ptr<ElfFixtures> fixtures;

// Leaves the fixtures pointer null when a step fails, which is how elfFixtures() learns of the
// failure.
void build() {
  fixtureDir = std::make_unique<vqx::testing::TempDir>();
  const std::string d = fixtureDir->path();
  using vqx::testing::writeFile;
  writeFile(d + "/hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n");
  writeFile(d + "/dep.c", "int vqx_dep(void) { return 3; }\n");
  writeFile(d + "/app.c", "int vqx_dep(void);\nint main(void) { return vqx_dep(); }\n");
  // Both functions live in one library, and the version script gives each its own version: vqx_new
  // gets GLIBC_9.1 and vqx_private gets GLIBC_PRIVATE.
  writeFile(d + "/glibc.c", "int vqx_new(void) { return 1; }\nint vqx_private(void) { return 2; }\n");
  // Symbols published under glibc's own version names, so programs linked
  // against this library import them exactly as they would import glibc's.
  writeFile(d + "/glibc.map",
            "GLIBC_9.1 { global: vqx_new; };\nGLIBC_PRIVATE { global: vqx_private; local: *; };\n");
  writeFile(d + "/new.c", "int vqx_new(void);\nint main(void) { return vqx_new(); }\n");
  writeFile(d + "/private.c", "int vqx_private(void);\nint main(void) { return vqx_private(); }\n");

  const std::string gcc = "/usr/bin/gcc";
  // Order matters: each library is built before the program that links to it, and patchelf runs
  // last. The -l: form names the exact file, and the soname set here is what the program then
  // records as needed. The -L. option relies on the tools running in the fixture directory.
  const std::vector<std::vector<std::string>> steps = {
      {gcc, "-O1", "-o", "dynamic", "hello.c"},
      {gcc, "-O1", "-static", "-o", "static", "hello.c"},
      {gcc, "-O1", "-shared", "-fPIC", "-Wl,-soname,libvqxdep.so.1", "-o", "libvqxdep.so.1", "dep.c"},
      {gcc, "-O1", "-o", "app", "app.c", "-L.", "-l:libvqxdep.so.1"},
      {gcc, "-O1", "-shared", "-fPIC", "-Wl,-soname,libvqxglibc.so.1", "-Wl,--version-script=glibc.map", "-o",
       "libvqxglibc.so.1", "glibc.c"},
      {gcc, "-O1", "-o", "new", "new.c", "-L.", "-l:libvqxglibc.so.1"},
      {gcc, "-O1", "-o", "private", "private.c", "-L.", "-l:libvqxglibc.so.1"},
      // The linker may record a search path of its own; the cases set theirs.
      {"/usr/bin/patchelf", "--remove-rpath", "app"},
      {"/usr/bin/patchelf", "--remove-rpath", "new"},
      {"/usr/bin/patchelf", "--remove-rpath", "private"},
  };
  for (const auto& step : steps) {
    if (!runTool(step, d)) return;
  }

  // Created only after the last step, so a non-null pointer means the whole set exists.
  fixtures = std::make_unique<ElfFixtures>();
  fixtures->dir = d;
  fixtures->dynamic = d + "/dynamic";
  fixtures->staticProgram = d + "/static";
  fixtures->library = d + "/libvqxdep.so.1";
  fixtures->app = d + "/app";
  fixtures->glibcVersions = d + "/libvqxglibc.so.1";
  fixtures->newSymbol = d + "/new";
  fixtures->privateSymbol = d + "/private";
}

}  // namespace

const ElfFixtures& elfFixtures() {
  if (!fixtures) build();
  if (!fixtures) {
    ADD_FAILURE() << "ELF fixtures could not be built";
    // The function returns a reference and there is nothing to refer to, so the whole test process
    // ends here.
    std::abort();
  }
  return *fixtures;
}

std::string contents(const std::string& path) { return vqx::testing::readFile(path); }

std::string patchelf(const std::string& file, const std::vector<std::string>& arguments) {
  const auto& f = elfFixtures();
  // The random suffix keeps copies from different calls apart, and patching a copy leaves the
  // shared fixture unchanged.
  const std::string copy = f.dir + "/patched-" + core::randomHex(8);
  vqx::testing::writeFile(copy, contents(file), 0755);
  std::vector<std::string> argv = {"/usr/bin/patchelf"};
  // The caller's options come first and the file name last. For example, --remove-rpath yields the
  // command patchelf --remove-rpath followed by the copy's path.
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(copy);
  // An empty string tells the caller that patching failed; runTool has already recorded why.
  if (!runTool(argv, f.dir)) return {};
  auto bytes = contents(copy);
  ::unlink(copy.c_str());
  return bytes;
}

namespace {

// Copies a record out with memcpy, because an offset within the string need not be aligned for T.
// A read outside the image fails the test and returns a zeroed record; a zeroed file header has no
// segments or sections, so the loops below then do nothing.
template <class T>
T load(const std::string& image, std::size_t at) {
  T value{};
  // The first test keeps the subtraction from wrapping below zero. With a 100-byte image and a
  // 64-byte record at 40, 60 bytes remain, so the read is refused.
  if (at > image.size() || sizeof(T) > image.size() - at) {
    ADD_FAILURE() << "ELF image too short for a record at " << at;
    return value;
  }
  std::memcpy(&value, image.data() + at, sizeof(T));
  return value;
}

// The counterpart of load() with the same bounds: it overwrites bytes in place and does not grow
// the image.
template <class T>
void store(std::string& image, std::size_t at, const T& value) {
  if (at > image.size() || sizeof(T) > image.size() - at) {
    ADD_FAILURE() << "ELF image too short for a record at " << at;
    return;
  }
  std::memcpy(image.data() + at, &value, sizeof(T));
}

}  // namespace

void editHeader(std::string& image, const std::function<void(Elf64_Ehdr&)>& edit) {
  auto h = load<Elf64_Ehdr>(image, 0);
  edit(h);
  store(image, 0, h);
}

// The callback sees each program header in turn and has to pick the ones it wants, usually by
// p_type. Headers it leaves alone are written back unchanged.
void editSegments(std::string& image, const std::function<void(Elf64_Phdr&)>& edit) {
  auto h = load<Elf64_Ehdr>(image, 0);
  for (std::size_t i = 0; i < h.e_phnum; i++) {
    const std::size_t at = h.e_phoff + i * sizeof(Elf64_Phdr);
    auto ph = load<Elf64_Phdr>(image, at);
    edit(ph);
    store(image, at, ph);
  }
}

std::vector<SectionRef> sectionsOf(const std::string& image) {
  std::vector<SectionRef> out;
  auto h = load<Elf64_Ehdr>(image, 0);
  // Without a valid section name table no section can be named, so the list is empty. A file with
  // no sections ends here too, as 0 >= 0.
  if (h.e_shstrndx >= h.e_shnum) return out;
  auto names = load<Elf64_Shdr>(image, h.e_shoff + h.e_shstrndx * sizeof(Elf64_Shdr));
  for (std::size_t i = 0; i < h.e_shnum; i++) {
    const std::size_t at = h.e_shoff + i * sizeof(Elf64_Shdr);
    auto sh = load<Elf64_Shdr>(image, at);
    std::string name;
    // A name starts at the table's offset plus sh_name: a table at 5000 and sh_name 27 give byte
    // 5027, read up to the next NUL. A name beyond the image is left empty, but the section is
    // still listed.
    if (names.sh_offset + sh.sh_name < image.size()) name = image.c_str() + names.sh_offset + sh.sh_name;
    out.push_back({name, at, sh});
  }
  return out;
}

// sectionsOf() returns copies of the headers, so the edited one must be stored back at its offset.
// Only the first section with the name is changed.
void editSection(std::string& image, const std::string& name, const std::function<void(Elf64_Shdr&)>& edit) {
  for (auto& s : sectionsOf(image)) {
    if (s.name != name) continue;
    edit(s.header);
    store(image, s.headerOffset, s.header);
    return;
  }
  ADD_FAILURE() << "no section " << name;
}

// Sets no CPU, page size or kernel range requirement; a test adds those it needs.
Package makePackage(const std::string& kind, const std::string& architecture, const std::string& minimumLibc) {
  Package p;
  p.id = kind + "-test";
  p.kind = kind;
  p.version = "1.0.0";
  p.compatibilityLine = "1";
  p.architecture = architecture;
  p.libc = "glibc";
  p.minimumLibc = minimumLibc;
  p.minimumKernel = "4.18";
  return p;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves before the entry is
// added to the package, so the inventory does not list a file that could not be written.
void addMember(Package& package, const std::string& root, const std::string& path, const std::string& content,
               unsigned mode, const std::string& target) {
  const std::string full = root + "/" + path;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  File f;
  f.path = path;
  // A non-empty target makes a symbolic link, and content and mode are then ignored.
  if (!target.empty()) {
    ASSERT_EQ(::symlink(target.c_str(), full.c_str()), 0) << full;
    f.target = target;
  } else {
    vqx::testing::writeFile(full, content, mode);
    f.sha256 = std::string(64, '0');
    f.size = static_cast<std::int64_t>(content.size());
    f.mode = mode;
  }
  package.files.push_back(std::move(f));
}

}  // namespace vqx::catalog::testing
