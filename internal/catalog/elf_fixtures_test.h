// Real ELF programs for the native checks' tests, built once per test process
// with the system's gcc, and byte-level editors for patched copies.
#pragma once

#include <elf.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/catalog/manifest.h"

namespace vqx::catalog::testing {

struct ElfFixtures {
  std::string dir;            // where they were built
  std::string dynamic;        // puts() through glibc only
  std::string staticProgram;  // gcc -static
  std::string library;        // libvqxdep.so.1
  std::string app;            // needs libvqxdep.so.1, no search path
  std::string glibcVersions;  // libvqxglibc.so.1: vqx_new@GLIBC_9.1, vqx_private@GLIBC_PRIVATE
  std::string newSymbol;      // imports vqx_new@GLIBC_9.1, needs libvqxglibc.so.1
  std::string privateSymbol;  // imports vqx_private@GLIBC_PRIVATE, needs libvqxglibc.so.1
};

// Builds the fixtures on first use; fails the calling test when gcc fails.
const ElfFixtures& elfFixtures();

// Runs patchelf with the arguments on a copy of the file and returns the
// patched bytes.
std::string patchelf(const std::string& file, const std::vector<std::string>& arguments);

std::string contents(const std::string& path);

// In-place edits of a 64-bit little-endian ELF image held in memory.
void editHeader(std::string& image, const std::function<void(Elf64_Ehdr&)>& edit);
void editSegments(std::string& image, const std::function<void(Elf64_Phdr&)>& edit);
// Edits the section with the name; fails the test when there is none.
void editSection(std::string& image, const std::string& name, const std::function<void(Elf64_Shdr&)>& edit);
struct SectionRef {
  std::string name;
  std::size_t headerOffset;  // where its Elf64_Shdr lies in the image
  Elf64_Shdr header;
};
std::vector<SectionRef> sectionsOf(const std::string& image);

// A package of the kind and architecture around the given files.
Package makePackage(const std::string& kind, const std::string& architecture, const std::string& minimumLibc);
// Adds an inventory entry and writes it below root (a link when target is set).
void addMember(Package& package, const std::string& root, const std::string& path, const std::string& content,
               unsigned mode, const std::string& target = "");

}  // namespace vqx::catalog::testing
