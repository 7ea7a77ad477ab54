// Damaged copies of real ELF files: truncations, corrupted header fields,
// section and segment offsets and sizes, dynamic entries, string-table
// indexes and version tables, and random byte flips. Each must end in an
// error or a pass, never a crash, an out-of-bounds read or a hang.
//
// The suite runs in every build. It earns its keep under AddressSanitizer
// and UndefinedBehaviorSanitizer, which turn a silent overread into a
// failure; scripts/sanitize builds a separate sanitizer tree and runs it:
//
//   scripts/sanitize                      # build-asan/, the native checks
//   scripts/sanitize -R catalog_test      # any CTest selection
//
// or by hand:
//
//   cmake -S . -B build-asan -G Ninja -DVQX_TESTS=ON -DVQX_SANITIZE=ON -DVQX_STATIC=OFF
//   cmake --build build-asan --target catalog_test
//   ctest --test-dir build-asan -R catalog_test --output-on-failure
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>

#include "internal/catalog/elf_fixtures_test.h"
#include "internal/catalog/native.h"
#include "internal/core/files.h"
#include "tests/support/tempdir.h"

namespace vqx::catalog {
namespace {

using testing::addMember;
using testing::contents;
using testing::editHeader;
using testing::editSegments;
using testing::elfFixtures;
using testing::makePackage;
using testing::patchelf;
using testing::SectionRef;
using testing::sectionsOf;

// One package directory whose program is replaced by each mutant in turn; its
// libraries stay in place so that library resolution runs too.
class Harness {
 public:
  Harness() : package_(makePackage("php", "amd64", "9.1")) {
    const auto& f = elfFixtures();
    addMember(package_, tmp_.path(), "bin/app", "", 0755);
    addMember(package_, tmp_.path(), "lib/libvqxdep.so.1", contents(f.library), 0644);
    addMember(package_, tmp_.path(), "lib/libvqxglibc.so.1", contents(f.glibcVersions), 0644);
    members_ = membersOf(package_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The program is read from memory: the checks use only the descriptor,
  // and thousands of mutants would otherwise each be written to disk.
  Status run(const std::string& image) {
    core::UniqueFd fd(::memfd_create("mutant", MFD_CLOEXEC));
    if (!fd.valid() || !core::writeAll(fd.get(), image)) {
      ADD_FAILURE() << "cannot hold a mutant in memory";
      return core::fail("no mutant");
    }
    runs_++;
    auto result = validateELF(fd.get(), tmp_.path(), "bin/app", members_, package_);
    if (!result) {
      failures_++;
      EXPECT_FALSE(result.error().message.empty());
    }
    return result;
  }

  // A mutant whose outcome is known.
  void expectError(const std::string& image, const std::string& message, const std::string& what) {
    auto result = run(image);
    ASSERT_FALSE(result.has_value()) << what;
    if (!message.empty()) {
      EXPECT_EQ(result.error().message, message) << what;
    }
  }

  std::size_t runs() const { return runs_; }
  std::size_t failures() const { return failures_; }

 private:
  vqx::testing::TempDir tmp_;
  Package package_;
  Members members_;
  std::size_t runs_ = 0, failures_ = 0;
};

struct Base {
  std::string name;
  std::string image;
};

std::vector<Base> bases() {
  const auto& f = elfFixtures();
  return {
      {"dynamic program with a bundled library", patchelf(f.app, {"--set-rpath", "$ORIGIN/../lib"})},
      {"program importing versioned symbols", patchelf(f.newSymbol, {"--set-rpath", "$ORIGIN/../lib:$ORIGIN"})},
      {"static program", contents(f.staticProgram)},
      {"shared library", contents(f.library)},
  };
}

template <class T>
void put(std::string& image, std::uint64_t at, T value) {
  if (at <= image.size() && sizeof(T) <= image.size() - at) std::memcpy(image.data() + at, &value, sizeof(T));
}

template <class T>
T get(const std::string& image, std::uint64_t at) {
  T value{};
  if (at <= image.size() && sizeof(T) <= image.size() - at) std::memcpy(&value, image.data() + at, sizeof(T));
  return value;
}

const SectionRef* section(const std::vector<SectionRef>& sections, std::uint32_t type) {
  for (const auto& s : sections) {
    if (s.header.sh_type == type) return &s;
  }
  return nullptr;
}

// Field values that sit on and around the edges that bounds checks guard.
std::vector<std::uint64_t> edgeValues(std::uint64_t size) {
  return {0, 1, 7, size - 1, size, size + 1, 0x7fffffff, 0xffffffff, 0x7fffffffffffffffull, ~0ull};
}

TEST(NativeMutation, BasesPass) {
  Harness h;
  for (const auto& b : bases()) {
    auto result = h.run(b.image);
    EXPECT_TRUE(result.has_value()) << b.name << ": " << result.error().message;
  }
}

TEST(NativeMutation, Truncations) {
  Harness h;
  for (const auto& b : bases()) {
    SCOPED_TRACE(b.name);
    // The section table lies at the end of these files, so every shorter
    // copy loses part of it.
    for (std::size_t size = 0; size < b.image.size(); size += size < 128 ? 1 : std::max<std::size_t>(37, b.image.size() / 1500)) {
      h.expectError(b.image.substr(0, size), "", "truncated to " + std::to_string(size));
    }
    h.expectError(b.image.substr(0, b.image.size() - 1), "", "one byte short");
  }
}

TEST(NativeMutation, HeaderFields) {
  Harness h;
  for (const auto& b : bases()) {
    SCOPED_TRACE(b.name);
    const std::uint64_t size = b.image.size();
    for (auto v : edgeValues(size)) {
      const auto v16 = static_cast<std::uint16_t>(v);
      const std::vector<std::pair<std::string, std::function<void(Elf64_Ehdr&)>>> edits = {
          {"e_phoff", [&](Elf64_Ehdr& e) { e.e_phoff = v; }},
          {"e_shoff", [&](Elf64_Ehdr& e) { e.e_shoff = v; }},
          {"e_phnum", [&](Elf64_Ehdr& e) { e.e_phnum = v16; }},
          {"e_shnum", [&](Elf64_Ehdr& e) { e.e_shnum = v16; }},
          {"e_shstrndx", [&](Elf64_Ehdr& e) { e.e_shstrndx = v16; }},
          {"e_phentsize", [&](Elf64_Ehdr& e) { e.e_phentsize = v16; }},
          {"e_shentsize", [&](Elf64_Ehdr& e) { e.e_shentsize = v16; }},
          {"e_ehsize", [&](Elf64_Ehdr& e) { e.e_ehsize = v16; }},
          {"e_entry", [&](Elf64_Ehdr& e) { e.e_entry = v; }},
          {"e_flags", [&](Elf64_Ehdr& e) { e.e_flags = static_cast<std::uint32_t>(v); }},
          {"class", [&](Elf64_Ehdr& e) { e.e_ident[EI_CLASS] = static_cast<unsigned char>(v); }},
          {"data", [&](Elf64_Ehdr& e) { e.e_ident[EI_DATA] = static_cast<unsigned char>(v); }},
          {"version", [&](Elf64_Ehdr& e) { e.e_ident[EI_VERSION] = static_cast<unsigned char>(v); }},
      };
      for (const auto& [field, edit] : edits) {
        std::string image = b.image;
        editHeader(image, edit);
        (void)h.run(image);
      }
      // Tables placed past the end of the file cannot be read.
      if (v >= size) {
        std::string image = b.image;
        editHeader(image, [&](Elf64_Ehdr& e) { e.e_shoff = v; });
        h.expectError(image, "", "e_shoff " + std::to_string(v));
        image = b.image;
        editHeader(image, [&](Elf64_Ehdr& e) { e.e_phoff = v; });
        h.expectError(image, "", "e_phoff " + std::to_string(v));
      }
    }
    // Extended section numbering: the count comes from section 0.
    std::string image = b.image;
    editHeader(image, [](Elf64_Ehdr& e) { e.e_shnum = 0; });
    const auto shoff = get<Elf64_Ehdr>(b.image, 0).e_shoff;
    for (auto v : edgeValues(size)) {
      put<std::uint64_t>(image, shoff + offsetof(Elf64_Shdr, sh_size), v);
      (void)h.run(image);
    }
  }
}

TEST(NativeMutation, SectionHeaders) {
  Harness h;
  for (const auto& b : bases()) {
    SCOPED_TRACE(b.name);
    const std::uint64_t size = b.image.size();
    const auto sections = sectionsOf(b.image);
    ASSERT_GT(sections.size(), 10u);
    for (const auto& s : sections) {
      const auto at = s.headerOffset;
      auto mutate = [&](std::uint64_t field, auto value) {
        std::string image = b.image;
        put(image, at + field, value);
        return image;
      };
      for (auto v : edgeValues(size)) {
        (void)h.run(mutate(offsetof(Elf64_Shdr, sh_offset), v));
        (void)h.run(mutate(offsetof(Elf64_Shdr, sh_size), v));
        (void)h.run(mutate(offsetof(Elf64_Shdr, sh_entsize), v));
        (void)h.run(mutate(offsetof(Elf64_Shdr, sh_link), static_cast<std::uint32_t>(v)));
        (void)h.run(mutate(offsetof(Elf64_Shdr, sh_info), static_cast<std::uint32_t>(v)));
        (void)h.run(mutate(offsetof(Elf64_Shdr, sh_name), static_cast<std::uint32_t>(v)));
      }
      for (std::uint32_t type : {SHT_NULL, SHT_PROGBITS, SHT_NOBITS, SHT_DYNAMIC, SHT_DYNSYM, SHT_STRTAB, SHT_SYMTAB,
                                 SHT_RELA, SHT_GNU_versym, SHT_GNU_verneed, SHT_GNU_verdef}) {
        (void)h.run(mutate(offsetof(Elf64_Shdr, sh_type), type));
      }
      (void)h.run(mutate(offsetof(Elf64_Shdr, sh_flags), s.header.sh_flags | SHF_COMPRESSED));
      (void)h.run(mutate(offsetof(Elf64_Shdr, sh_flags), ~0ull));

      if (s.header.sh_type == SHT_NOBITS || s.header.sh_type == SHT_NULL) continue;
      // A section with file bytes must lie inside the file.
      h.expectError(mutate(offsetof(Elf64_Shdr, sh_offset), size + 1),
                    "ELF section extends beyond its authenticated file", s.name + " offset");
      if (s.header.sh_offset > 0) {
        h.expectError(mutate(offsetof(Elf64_Shdr, sh_size), size - s.header.sh_offset + 1),
                      "ELF section extends beyond its authenticated file", s.name + " size");
      }
    }
  }
}

TEST(NativeMutation, ProgramHeaders) {
  Harness h;
  for (const auto& b : bases()) {
    SCOPED_TRACE(b.name);
    const std::uint64_t size = b.image.size();
    const auto header = get<Elf64_Ehdr>(b.image, 0);
    for (std::size_t i = 0; i < header.e_phnum; i++) {
      const std::uint64_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
      const auto ph = get<Elf64_Phdr>(b.image, at);
      auto mutate = [&](std::uint64_t field, auto value) {
        std::string image = b.image;
        put(image, at + field, value);
        return image;
      };
      for (auto v : edgeValues(size)) {
        (void)h.run(mutate(offsetof(Elf64_Phdr, p_filesz), v));
        (void)h.run(mutate(offsetof(Elf64_Phdr, p_memsz), v));
        (void)h.run(mutate(offsetof(Elf64_Phdr, p_vaddr), v));
      }
      for (std::uint32_t type : {PT_NULL, PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_PHDR, PT_TLS, PT_GNU_STACK}) {
        (void)h.run(mutate(offsetof(Elf64_Phdr, p_type), type));
      }
      h.expectError(mutate(offsetof(Elf64_Phdr, p_offset), size + 1), "ELF segment extends beyond the file",
                    "segment " + std::to_string(i) + " offset");
      h.expectError(mutate(offsetof(Elf64_Phdr, p_filesz), size - ph.p_offset + 1),
                    "ELF segment extends beyond the file", "segment " + std::to_string(i) + " size");
    }
  }
}

TEST(NativeMutation, DynamicEntriesAndStrings) {
  Harness h;
  for (const auto& b : bases()) {
    SCOPED_TRACE(b.name);
    const auto sections = sectionsOf(b.image);
    const auto* dynamic = section(sections, SHT_DYNAMIC);
    if (dynamic == nullptr) continue;
    ASSERT_LT(dynamic->header.sh_link, sections.size());
    const auto& strings = sections[dynamic->header.sh_link].header;
    const std::uint64_t entries = dynamic->header.sh_size / sizeof(Elf64_Dyn);
    for (std::uint64_t i = 0; i < entries; i++) {
      const std::uint64_t at = dynamic->header.sh_offset + i * sizeof(Elf64_Dyn);
      const auto entry = get<Elf64_Dyn>(b.image, at);
      for (std::int64_t tag : {DT_NEEDED, DT_RPATH, DT_RUNPATH, DT_NULL, DT_STRTAB, DT_VERNEED}) {
        std::string image = b.image;
        put(image, at + offsetof(Elf64_Dyn, d_tag), tag);
        (void)h.run(image);
      }
      for (auto v : edgeValues(strings.sh_size)) {
        std::string image = b.image;
        put(image, at + offsetof(Elf64_Dyn, d_un), v);
        (void)h.run(image);
      }
      if (entry.d_tag == DT_NEEDED || entry.d_tag == DT_RUNPATH) {
        // A string index past the table is refused, not read.
        std::string image = b.image;
        put<std::uint64_t>(image, at + offsetof(Elf64_Dyn, d_un), strings.sh_size);
        h.expectError(image, "ELF string index lies outside its string table", "entry " + std::to_string(i));
      }
    }
    // A string table whose last string lost its terminator.
    std::string image = b.image;
    std::memset(image.data() + strings.sh_offset + strings.sh_size - 16, 'A', 16);
    (void)h.run(image);
    // The last entry of a dynamic table without its terminator.
    image = b.image;
    for (std::uint64_t i = 0; i < entries; i++) {
      const std::uint64_t at = dynamic->header.sh_offset + i * sizeof(Elf64_Dyn);
      if (get<Elf64_Dyn>(image, at).d_tag == DT_NULL) put<std::int64_t>(image, at, DT_NEEDED);
    }
    (void)h.run(image);
  }
}

TEST(NativeMutation, VersionTables) {
  Harness h;
  const auto all = bases();
  const auto& b = all[1];  // the program importing versioned symbols
  const auto sections = sectionsOf(b.image);
  const auto* need = section(sections, SHT_GNU_verneed);
  const auto* versym = section(sections, SHT_GNU_versym);
  ASSERT_NE(need, nullptr);
  ASSERT_NE(versym, nullptr);
  const std::uint64_t size = need->header.sh_size;
  // Every 16-bit and 32-bit field of the requirement records and of their
  // auxiliary records, wherever it lies, takes each edge value.
  for (std::uint64_t at = 0; at + 2 <= size; at += 2) {
    for (auto v : edgeValues(size)) {
      std::string image = b.image;
      put(image, need->header.sh_offset + at, static_cast<std::uint16_t>(v));
      (void)h.run(image);
      if (at % 4 == 0 && at + 4 <= size) {
        image = b.image;
        put(image, need->header.sh_offset + at, static_cast<std::uint32_t>(v));
        (void)h.run(image);
      }
    }
  }
  for (std::uint64_t at = 0; at + 2 <= versym->header.sh_size; at += 2) {
    for (std::uint16_t v : {0, 1, 2, 3, 4, 5, 0x7fff, 0x8002, 0xffff}) {
      std::string image = b.image;
      put(image, versym->header.sh_offset + at, v);
      (void)h.run(image);
    }
  }
  // A requirement chain that points back at itself must end, not loop.
  std::string image = b.image;
  put<std::uint32_t>(image, need->header.sh_offset + offsetof(Elf64_Verneed, vn_next), 0);
  put<std::uint16_t>(image, need->header.sh_offset + offsetof(Elf64_Verneed, vn_cnt), 0xffff);
  const auto aux = need->header.sh_offset + get<std::uint32_t>(b.image, need->header.sh_offset + offsetof(Elf64_Verneed, vn_aux));
  put<std::uint32_t>(image, aux + offsetof(Elf64_Vernaux, vna_next), 0x10000000);
  h.expectError(image, "ELF version requirements are malformed", "aux chain past the table");
}

TEST(NativeMutation, RandomByteFlips) {
  Harness h;
  std::mt19937_64 random(20261214);
  for (const auto& b : bases()) {
    SCOPED_TRACE(b.name);
    const auto header = get<Elf64_Ehdr>(b.image, 0);
    // Half of the flips land in the headers and tables the checks parse,
    // where a change matters most; the rest anywhere in the file.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hot = {
        {0, sizeof(Elf64_Ehdr)},
        {header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr)},
        {header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr)}};
    for (const auto& s : sectionsOf(b.image)) {
      if (s.header.sh_type == SHT_DYNAMIC || s.header.sh_type == SHT_DYNSYM || s.header.sh_type == SHT_GNU_versym ||
          s.header.sh_type == SHT_GNU_verneed || s.header.sh_type == SHT_STRTAB) {
        hot.emplace_back(s.header.sh_offset, s.header.sh_size);
      }
    }
    std::size_t before = h.failures();
    for (int round = 0; round < 1500; round++) {
      std::string image = b.image;
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; i++) {
        std::uint64_t at;
        if (random() % 2 == 0) {
          const auto& [start, length] = hot[random() % hot.size()];
          at = start + random() % std::max<std::uint64_t>(length, 1);
        } else {
          at = random() % image.size();
        }
        if (at < image.size()) image[at] = static_cast<char>(random());
      }
      (void)h.run(image);
    }
    // Most flips in those places break something the checks notice.
    EXPECT_GT(h.failures() - before, 100u);
  }
  EXPECT_EQ(h.runs(), 4u * 1500u);
}

}  // namespace
}  // namespace vqx::catalog
