// The one owner of a libelf descriptor, for every reader of ELF programs.
#pragma once

#include <libelf.h>

namespace vqx::catalog {

// libelf must be told the ELF version it is used with once per process
// before any handle is made.
bool libelfReady();

class ElfHandle {
 public:
  explicit ElfHandle(Elf* elf) : elf_(elf) {}
  ~ElfHandle() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

}  // namespace vqx::catalog
