/*
 * Runs validateELFs over small packages written to temporary directories, and validateELFSections
 * over hand-made section tables. The package tests start from compiled ELF fixtures, change one
 * with patchelf or by editing its headers in memory, and register the result with addMember, which
 * gives the package record and the files under the root that validateELFs compares. Table rows
 * carry an expected message, where an empty one usually means acceptance. Other tests cancel the
 * context, replace or remove files after they were registered, or pass the first bytes of members
 * directly, to show when a member is opened. The last ones check openRegular's descriptor and the
 * section size limits.
 */
#include "internal/catalog/native.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "internal/catalog/elf_fixtures_test.h"
#include "internal/catalog/package_file.h"
#include "tests/support/tempdir.h"

namespace vqx::catalog {
namespace {

using testing::addMember;
using testing::contents;
using testing::editHeader;
using testing::editSection;
using testing::editSegments;
using testing::elfFixtures;
using testing::makePackage;
using testing::patchelf;

// What one addMember call needs. Rows for links leave content empty, use mode 0 and set target
// instead.
struct Member {
  std::string path;
  std::string content;
  // The default makes a member executable, which puts it under the ELF-or-wrapper rule; rows for
  // libraries and data therefore pass 0644.
  unsigned mode = 0755;
  // Empty for regular files. A link target is relative to the link's own directory:
  // lib/libvqxdep.so.1 with target libvqxdep.so.1.0.0 leads to lib/libvqxdep.so.1.0.0.
  std::string target;
};

// Rows fill this by position and stop at the last field they change. Nearly every field is a
// string, so a new field in the middle would shift later values without a compile error; add new
// ones at the end, with a default.
struct Case {
  std::string name;
  std::vector<Member> members;
  std::string error;  // empty: accepted
  std::string kind = "php";
  std::string architecture = "amd64";
  // Higher than the GLIBC_2.x versions that programs built on the host import, so those pass here,
  // while the fixture symbol at GLIBC_9.1 is just above it.
  std::string minimumLibc = "9.0";
  // Maps a role to the member that fills it, such as node to bin/node. The node wrapper rows
  // depend on this mapping as well as on the package kind.
  std::map<std::string, std::string> executables = {};
};

// Writes the case below its own directory in tmp and returns the verdict of validateELFs unjudged,
// so the caller compares it with the expected error. The case name becomes the directory name and
// must be new within tmp.
Status check(const Case& c, const vqx::testing::TempDir& tmp) {
  const std::string root = tmp.sub(c.name);
  // A repeated name fails here with EEXIST. EXPECT is used because ASSERT returns without a value
  // and does not compile in a function that returns Status.
  EXPECT_EQ(::mkdir(root.c_str(), 0700), 0) << root;
  Package package = makePackage(c.kind, c.architecture, c.minimumLibc);
  package.executables = c.executables;
  for (const auto& m : c.members) addMember(package, root, m.path, m.content, m.mode, m.target);
  return validateELFs(core::Context::background(), root, package);
}

// Takes the image by value, so an edit that works in place can be written inside a table row while
// the shared fixture bytes stay unchanged for the other rows.
std::string edited(std::string image, const std::function<void(std::string&)>& edit) {
  edit(image);
  return image;
}

// Gives the position of the first section with this name. The same number serves as an sh_link
// value, so it has to count the sections as the file's own header table does.
std::size_t sectionIndex(const std::string& image, const std::string& name) {
  const auto sections = testing::sectionsOf(image);
  for (std::size_t i = 0; i < sections.size(); i++) {
    if (sections[i].name == name) return i;
  }
  // Marks the test as failed but does not stop it; the 0 returned next merely lets the caller go
  // on.
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// The image with its .dynstr section moved to a decoy copy appended to the
// file in which one name is replaced by another of at most its length. The
// loader still finds the real table through DT_STRTAB.
std::string withDecoyStrings(std::string image, const std::string& real, const std::string& decoy) {
  // A copy: the section list is a temporary.
  const auto header = testing::sectionsOf(image)[sectionIndex(image, ".dynstr")].header;
  // The copy has the size of the original table, so string offsets held elsewhere in the image are
  // valid in both.
  std::string table = image.substr(header.sh_offset, header.sh_size);
  // Searching with the terminator keeps a longer name that begins with real from matching.
  const auto at = table.find(real + '\0');
  EXPECT_NE(at, std::string::npos) << real;
  EXPECT_LE(decoy.size(), real.size());
  // The expectations above do not stop the function. Without this return, replace would throw on
  // npos, and the padding length below would wrap around to a huge unsigned value.
  if (at == std::string::npos || decoy.size() > real.size()) return image;
  // NUL padding keeps the table's length and the offsets of later names. Replacing libvqxdep.so.1
  // (14 bytes) by libm.so.6 (9 bytes) adds 5 NULs.
  table.replace(at, real.size(), decoy + std::string(real.size() - decoy.size(), '\0'));
  // Must be read before the append: the old end of the file is where the decoy starts. Only
  // sh_offset needs to change, since the size is the same.
  const auto offset = image.size();
  image += table;
  editSection(image, ".dynstr", [&](Elf64_Shdr& s) { s.sh_offset = offset; });
  return image;
}

// Each row is built as a package of its own and has to be accepted or refused with exactly the
// given message. Most rows differ from an accepted package in one respect, so the message shows
// which check stopped it.
TEST(ValidateELFs, Packages) {
  const auto& f = elfFixtures();
  const std::string hello = contents(f.dynamic);
  const std::string library = contents(f.library);
  const std::string app = contents(f.app);
  // From bin/app, $ORIGIN is bin, so this path leads to the package's lib directory.
  const std::string appLib = patchelf(f.app, {"--set-rpath", "$ORIGIN/../lib"});
  const std::string glibcLib = contents(f.glibcVersions);
  // The search path lets the bundled libvqxglibc.so.1 be found, so the rows using these programs
  // are decided by the symbol version and not by a missing dependency.
  const std::string newSym = patchelf(f.newSymbol, {"--set-rpath", "$ORIGIN/../lib"});
  const std::string privateSym = patchelf(f.privateSymbol, {"--set-rpath", "$ORIGIN/../lib"});
  // Builds the app fixture with another search path; rows use it where the path itself is under
  // test.
  auto appWith = [&](const std::string& runpath) { return patchelf(f.app, {"--set-rpath", runpath}); };

  const std::string badBinary = "invalid Linux binary bin/app: ";
  const std::string notBundled = badBinary + "dependency libvqxdep.so.1 is not bundled on an origin-relative search path";
  const std::string headerMismatch = "invalid Linux binary bin/hello: ELF architecture, ABI or program type does not match the package";

  // Two wrapper rows bracket the length limit: 9 characters, 246 spaces and a newline make 256
  // bytes and pass, while 10 characters, 300 spaces and a newline make 311 and fail. The row with
  // a NUL gives the length 11 explicitly, because a string built from the literal alone would end
  // after the 9 characters before the NUL.
  const std::vector<Case> cases = {
      {"dynamic", {{"bin/hello", hello}}, ""},
      {"static", {{"bin/hello", contents(f.staticProgram)}}, ""},
      {"arm64 package with an x86-64 program", {{"bin/hello", hello}}, headerMismatch, "php", "arm64"},
      {"foreign machine",
       {{"bin/hello", edited(hello, [](std::string& b) { editHeader(b, [](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }); })}},
       headerMismatch},
      {"aarch64 program with its loader in an arm64 package",
       {{"bin/hello", edited(patchelf(f.dynamic, {"--set-interpreter", "/lib/ld-linux-aarch64.so.1"}),
                             [](std::string& b) { editHeader(b, [](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }); })}},
       "", "php", "arm64"},
      {"FreeBSD ABI",
       {{"bin/hello", edited(hello, [](std::string& b) { editHeader(b, [](Elf64_Ehdr& h) { h.e_ident[EI_OSABI] = ELFOSABI_FREEBSD; }); })}},
       headerMismatch},
      {"GNU ABI",
       {{"bin/hello", edited(hello, [](std::string& b) { editHeader(b, [](Elf64_Ehdr& h) { h.e_ident[EI_OSABI] = ELFOSABI_GNU; }); })}},
       ""},
      {"relocatable object",
       {{"bin/hello", edited(hello, [](std::string& b) { editHeader(b, [](Elf64_Ehdr& h) { h.e_type = ET_REL; }); })}},
       headerMismatch},
      {"aarch64 loader in an amd64 package",
       {{"bin/hello", patchelf(f.dynamic, {"--set-interpreter", "/lib/ld-linux-aarch64.so.1"})}},
       "invalid Linux binary bin/hello: ELF interpreter is not the supported Linux glibc loader"},
      {"multiarch loader path", {{"bin/hello", patchelf(f.dynamic, {"--set-interpreter", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"})}}, ""},
      {"private loader copy",
       {{"bin/hello", patchelf(f.dynamic, {"--set-interpreter", "/opt/glibc/ld-linux-x86-64.so.2"})}},
       "invalid Linux binary bin/hello: ELF interpreter is not the supported Linux glibc loader"},
      {"loader without its NUL",
       {{"bin/hello", edited(hello, [](std::string& b) {
           // Cuts the terminating NUL off the loader path. The path itself is unchanged, and the
           // row expects it to be accepted.
           editSegments(b, [](Elf64_Phdr& p) {
             if (p.p_type == PT_INTERP) p.p_filesz -= 1;
           });
         })}},
       ""},
      {"loader segment too long",
       {{"bin/hello", edited(hello, [](std::string& b) {
           // The loader path at the start of the segment is still the supported one, so the
           // refusal has to come from the length.
           editSegments(b, [](Elf64_Phdr& p) {
             if (p.p_type == PT_INTERP) p.p_filesz = 4097;
           });
         })}},
       "invalid Linux binary bin/hello: ELF interpreter is too long"},
      {"segment beyond the file",
       {{"bin/hello", edited(hello, [&](std::string& b) {
           // Puts the end of the segment one byte past the file. With a 16000-byte file and a
           // 32-byte note, the offset becomes 15969 and the end 16001.
           editSegments(b, [&](Elf64_Phdr& p) {
             if (p.p_type == PT_NOTE) p.p_offset = hello.size() - p.p_filesz + 1;
           });
         })}},
       "invalid Linux binary bin/hello: ELF segment extends beyond the file"},
      {"load segment smaller in memory than in the file",
       {{"bin/hello", edited(hello, [](std::string& b) {
           // Empty segments are left out because 0 - 1 wraps around to a huge memory size, which
           // would be larger than the file size instead of smaller.
           editSegments(b, [](Elf64_Phdr& p) {
             if (p.p_type == PT_LOAD && p.p_filesz > 0) p.p_memsz = p.p_filesz - 1;
           });
         })}},
       "invalid Linux binary bin/hello: ELF load segment is truncated"},
      {"no loadable segment",
       {{"bin/hello", edited(hello, [](std::string& b) {
           // PT_NULL entries are ignored by ELF readers, so the table keeps its length while no
           // segment is left to load.
           editSegments(b, [](Elf64_Phdr& p) {
             if (p.p_type == PT_LOAD) p.p_type = PT_NULL;
           });
         })}},
       "invalid Linux binary bin/hello: ELF image has no loadable segments"},
      {"section beyond the file",
       {{"bin/hello", edited(hello, [&](std::string& b) {
           // Same arithmetic as for the segment: the section keeps its size and ends one byte past
           // the file.
           editSection(b, ".text", [&](Elf64_Shdr& s) { s.sh_offset = hello.size() - s.sh_size + 1; });
         })}},
       "invalid Linux binary bin/hello: ELF section extends beyond its authenticated file"},
      {"huge uninitialised data",
       {{"bin/hello", edited(hello, [](std::string& b) { editSection(b, ".bss", [](Elf64_Shdr& s) { s.sh_size = 300u << 20; }); })}},
       "invalid Linux binary bin/hello: ELF section exceeds its inspection limit"},
      // The libraries checked must be the ones the loader reads.
      {"decoy dynamic string table",
       {{"bin/app", withDecoyStrings(app, "libvqxdep.so.1", "libm.so.6")}},
       badBinary + "ELF dynamic string table is not the one the loader reads"},
      {"dynamic section linked to another string table",
       {{"bin/hello", edited(hello, [](std::string& b) {
           // The section names are a well-formed string table too, but not the one DT_STRTAB
           // points at, so a check of the linked section's type alone would not catch this.
           const auto names = sectionIndex(b, ".shstrtab");
           editSection(b, ".dynamic", [&](Elf64_Shdr& s) { s.sh_link = static_cast<Elf64_Word>(names); });
         })}},
       "invalid Linux binary bin/hello: ELF dynamic string table is not the one the loader reads"},
      {"dynamic segment without its section",
       {{"bin/hello", edited(hello, [](std::string& b) { editSection(b, ".dynamic", [](Elf64_Shdr& s) { s.sh_type = SHT_PROGBITS; }); })}},
       "invalid Linux binary bin/hello: ELF dynamic segment is not described by its dynamic section"},

      // Libraries and their search paths.
      {"bundled library on RUNPATH", {{"bin/app", appLib}, {"lib/libvqxdep.so.1", library, 0644}}, ""},
      {"library reached through a link",
       {{"bin/app", appLib},
        {"lib/libvqxdep.so.1", "", 0, "libvqxdep.so.1.0.0"},
        {"lib/libvqxdep.so.1.0.0", library, 0644}},
       ""},
      {"library on the second search directory",
       {{"bin/app", appWith("$ORIGIN/../share:$ORIGIN/../lib")}, {"share/readme", "text", 0644}, {"lib/libvqxdep.so.1", library, 0644}},
       ""},
      {"braced origin", {{"bin/app", appWith("${ORIGIN}/../lib")}, {"lib/libvqxdep.so.1", library, 0644}}, ""},
      {"RPATH instead of RUNPATH",
       {{"bin/app", patchelf(f.app, {"--force-rpath", "--set-rpath", "$ORIGIN/../lib"})}, {"lib/libvqxdep.so.1", library, 0644}},
       ""},
      {"library beside a top-level program", {{"app", appWith("$ORIGIN")}, {"libvqxdep.so.1", library, 0644}}, ""},
      {"no search path", {{"bin/app", app}, {"lib/libvqxdep.so.1", library, 0644}}, notBundled},
      {"missing library", {{"bin/app", appLib}}, notBundled},
      {"library name is a directory",
       {{"bin/app", appLib}, {"lib/libvqxdep.so.1/x", "text", 0644}},
       notBundled},
      {"library link to a directory",
       {{"bin/app", appLib}, {"lib/libvqxdep.so.1", "", 0, "real"}, {"lib/real/x", "text", 0644}},
       notBundled},
      {"library is not ELF",
       {{"bin/app", appLib}, {"lib/libvqxdep.so.1", "#!/bin/sh\n", 0644}},
       badBinary + "dependency libvqxdep.so.1 is not an ELF library"},
      {"library is shorter than the ELF magic",
       {{"bin/app", appLib}, {"lib/libvqxdep.so.1", "\x7f" "E", 0644}},
       badBinary + "dependency libvqxdep.so.1 is not an ELF library"},
      {"missing library after the system ones",
       {{"bin/hello", patchelf(f.dynamic, {"--add-needed", "libssl.so.3"})}},
       "invalid Linux binary bin/hello: dependency libssl.so.3 is not bundled on an origin-relative search path"},
      {"needed name with a directory",
       {{"bin/hello", patchelf(f.dynamic, {"--add-needed", "/usr/lib/libz.so.1"})}},
       "invalid Linux binary bin/hello: ELF dependency contains a path"},
      {"system libraries need no search", {{"bin/hello", patchelf(f.dynamic, {"--add-needed", "libm.so.6", "--add-needed", "libresolv.so.2"})}}, ""},
      {"absolute RUNPATH", {{"bin/app", appWith("/usr/lib")}}, badBinary + "ELF library path is not relative to its package"},
      {"empty RUNPATH entry", {{"bin/app", appWith("$ORIGIN/../lib:")}, {"lib/libvqxdep.so.1", library, 0644}},
       badBinary + "ELF library path is not relative to its package"},
      {"origin as a prefix of a longer word", {{"bin/app", appWith("$ORIGINAL/lib")}}, badBinary + "ELF library path is not relative to its package"},
      {"escaping RUNPATH", {{"bin/app", appWith("$ORIGIN/../../x")}}, badBinary + "ELF library path escapes the package"},
      {"escaping from the top", {{"app", appWith("$ORIGIN/..")}}, "invalid Linux binary app: ELF library path escapes the package"},
      {"expansion in RUNPATH", {{"bin/app", appWith("$ORIGIN/$LIB")}}, badBinary + "unsupported ELF library path expansion"},
      {"backslash in RUNPATH", {{"bin/app", appWith("$ORIGIN/..\\lib")}}, badBinary + "unsupported ELF library path expansion"},
      {"escaping RPATH",
       {{"bin/app", patchelf(f.app, {"--force-rpath", "--set-rpath", "$ORIGIN/../.."})}},
       badBinary + "ELF library path escapes the package"},

      // glibc symbol versions.
      {"symbol version above the baseline",
       {{"bin/new", newSym}, {"lib/libvqxglibc.so.1", glibcLib, 0644}},
       "invalid Linux binary bin/new: binary imports GLIBC_9.1 above its declared glibc 9.0 baseline"},
      {"symbol version at the baseline", {{"bin/new", newSym}, {"lib/libvqxglibc.so.1", glibcLib, 0644}}, "", "php", "amd64", "9.1"},
      {"GLIBC_PRIVATE",
       {{"bin/private", privateSym}, {"lib/libvqxglibc.so.1", glibcLib, 0644}},
       "invalid Linux binary bin/private: binary imports GLIBC_PRIVATE above its declared glibc 9.1 baseline", "php",
       "amd64", "9.1"},

      // Shell wrappers and other members.
      {"wrappers",
       {{"bin/hello", hello},
        {"bin/a", "#!/bin/sh\nexec true\n"},
        {"bin/b", "#!/bin/bash\n"},
        {"bin/c", "#! /usr/bin/env sh \n"},
        {"bin/d", "#!/usr/bin/env bash\n"},
        {"share/notes.txt", "plain text, not executable", 0644},
        {"share/empty", "", 0644}},
       ""},
      {"wrapper interpreter with an option", {{"bin/hello", hello}, {"bin/run", "#!/bin/sh -e\n"}},
       "wrapper bin/run uses an unsupported or non-relocatable interpreter"},
      {"wrapper with a private interpreter", {{"bin/hello", hello}, {"bin/run", "#!/opt/python/bin/python3\n"}},
       "wrapper bin/run uses an unsupported or non-relocatable interpreter"},
      {"wrapper with a carriage return", {{"bin/hello", hello}, {"bin/run", "#!/bin/sh\r\nexec true\r\n"}},
       "executable bin/run is neither Linux ELF nor a supported shell wrapper"},
      {"wrapper with a NUL", {{"bin/hello", hello}, {"bin/run", std::string("#!/bin/sh\0\n", 11)}},
       "executable bin/run is neither Linux ELF nor a supported shell wrapper"},
      {"wrapper line longer than the classified bytes", {{"bin/hello", hello}, {"bin/run", "#!/bin/sh " + std::string(300, ' ') + "\n"}},
       "executable bin/run is neither Linux ELF nor a supported shell wrapper"},
      {"wrapper line at the limit", {{"bin/hello", hello}, {"bin/run", "#!/bin/sh" + std::string(246, ' ') + "\n"}}, ""},
      {"executable text", {{"bin/hello", hello}, {"bin/notes", "plain text"}},
       "executable bin/notes is neither Linux ELF nor a supported shell wrapper"},
      {"group-executable text", {{"bin/hello", hello}, {"bin/notes", "plain text", 0654}},
       "executable bin/notes is neither Linux ELF nor a supported shell wrapper"},
      {"node wrapper in a node package",
       {{"bin/node", hello}, {"bin/npm", "#!/usr/bin/env node\nrequire('npm')\n"}},
       "", "node", "amd64", "9.0", {{"node", "bin/node"}}},
      {"node wrapper in another package",
       {{"bin/node", hello}, {"bin/npm", "#!/usr/bin/env node\n"}},
       "wrapper bin/npm uses an unsupported or non-relocatable interpreter", "php", "amd64", "9.0", {{"node", "bin/node"}}},
      {"node wrapper when the node role is elsewhere",
       {{"bin/node", hello}, {"libexec/node", hello}, {"bin/npm", "#!/usr/bin/env node\n"}},
       "wrapper bin/npm uses an unsupported or non-relocatable interpreter", "node", "amd64", "9.0", {{"node", "libexec/node"}}},
      {"node runtime that is a script",
       {{"lib/helper", hello}, {"bin/node", "#!/bin/sh\n"}},
       "JavaScript runtime packages require a native Linux executable", "node", "amd64", "9.0", {{"node", "bin/node"}}},
      {"bun runtime that is a script",
       {{"bin/bun", "#!/bin/sh\n"}},
       "JavaScript runtime packages require a native Linux executable", "bun", "amd64", "9.0", {{"bun", "bin/bun"}}},
      {"only wrappers", {{"bin/a", "#!/bin/sh\n"}, {"bin/b", "#!/bin/bash\n"}}, "runtime package contains no native Linux ELF program"},
      {"ELF only behind a link",
       {{"bin/a", "#!/bin/sh\n"}, {"bin/hello", "", 0, "a"}},
       "runtime package contains no native Linux ELF program"},
  };

  // Shared by all rows, which is why each needs a directory name of its own.
  vqx::testing::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Case numbered = c;
    // The readable name stays in the trace, while check gets case0, case1 and so on, which are
    // unique and free of spaces.
    numbered.name = "case" + std::to_string(n++);
    auto result = check(numbered, tmp);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      // Has to be an ASSERT, since the next line reads an error that an accepted package does not
      // have. It ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(result.has_value());
      // Compares the whole text, which also pins the member path and, for dependencies, the
      // library named in it.
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// A program built here imports glibc's own symbol versions: it passes with
// the running glibc as its baseline and fails with an older one.
TEST(ValidateELFs, ProgramsBuiltHereMatchTheRunningGlibc) {
  const auto& f = elfFixtures();
  vqx::testing::TempDir tmp;
  // The baseline is the version of the glibc this process runs on, read at run time, so the test
  // follows the host.
  Case c{"current", {{"bin/hello", contents(f.dynamic)}}, "", "php", "amd64", gnu_get_libc_version()};
  auto result = check(c, tmp);
  EXPECT_TRUE(result.has_value()) << result.error().message;

  // The directory "current" already exists in tmp, and check would fail to create it again.
  c.name = "old";
  // The oldest symbol version of glibc on x86-64 is 2.2.5, which is above 2.2, so a fixture built
  // there exceeds this baseline on any host.
  c.minimumLibc = "2.2";
  result = check(c, tmp);
  ASSERT_FALSE(result.has_value());
  // Which version is reported depends on the host's toolchain, so the pattern leaves it open, with
  // 2.2.5 and 2.34 both matching. MatchesRegex has to match the whole message.
  EXPECT_THAT(result.error().message,
              ::testing::MatchesRegex("invalid Linux binary bin/hello: binary imports GLIBC_2\\.[0-9.]+ above its "
                                      "declared glibc 2\\.2 baseline"));
}

// The one member is a valid program that would pass, so a failure can come only from the context,
// which is cancelled before the call.
TEST(ValidateELFs, CancelledContextStopsBeforeTheNextMember) {
  const auto& f = elfFixtures();
  vqx::testing::TempDir tmp;
  Package package = makePackage("php", "amd64", "9.0");
  addMember(package, tmp.path(), "bin/hello", contents(f.dynamic), 0755);
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  cancel();
  auto result = validateELFs(ctx, tmp.path(), package);
  ASSERT_FALSE(result.has_value());
  // The context's error comes back as it is, without a member name in front.
  EXPECT_EQ(result.error().message, ctx.err().message);
}

// The members are read only as regular, singly linked files of this account:
// whatever replaced a member on disk is refused before anything is read.
TEST(ValidateELFs, MembersReplacedOnDiskAreRefused) {
  const auto& f = elfFixtures();
  const std::string hello = contents(f.dynamic);
  // An empty error or a code of 0 means that this part is not compared, so a row can check the
  // message, the errno or both.
  struct Replacement {
    std::string name;
    std::function<void(const std::string& path)> replace;
    std::string error;
    int code = 0;
  };
  const std::vector<Replacement> replacements = {
      {"symbolic link",
       [&](const std::string& p) {
         // The link leads to an intact copy of the same program, so the refusal is due to the link
         // and not to what it points at.
         vqx::testing::writeFile(p + ".real", hello, 0755);
         // Opening a final symbolic link without following it gives ELOOP, the code this row
         // expects. A failing ASSERT in a lambda leaves only the lambda, not the test.
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "", ELOOP},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "expected a regular package file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "expected a regular package file"},
      {"hard link",
       [&](const std::string& p) {
         // Content and mode are those that were registered; the second name raises the link count
         // to 2, and that is the sole difference.
         vqx::testing::writeFile(p, hello, 0755);
         ASSERT_EQ(::link(p.c_str(), (p + ".second").c_str()), 0);
       },
       "package files must belong to this account and must not be hard linked"},
  };
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.name);
    // A new directory per row lets them share the path bin/hello and removes the .real and .second
    // files between rows.
    vqx::testing::TempDir tmp;
    Package package = makePackage("php", "amd64", "9.0");
    addMember(package, tmp.path(), "bin/hello", hello, 0755);
    const std::string path = tmp.path() + "/bin/hello";
    // The package was filled in first and still describes the original file; from here on only the
    // disk changes.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    r.replace(path);
    // For the FIFO this call must also return at all: a blocking read-only open would wait for a
    // writer that never comes.
    auto result = validateELFs(core::Context::background(), tmp.path(), package);
    ASSERT_FALSE(result.has_value());
    if (!r.error.empty()) {
      EXPECT_EQ(result.error().message, r.error);
    }
    if (r.code != 0) {
      EXPECT_EQ(result.error().code, r.code) << result.error().message;
    }
  }
}

// With the first bytes the inventory check read, only ELF members are
// opened again: a member classified from them is judged on them, and one
// without them is read from disk as before.
TEST(ValidateELFs, MembersWithKnownFirstBytesAreOpenedOnlyWhenELF) {
  const std::string hello = contents(elfFixtures().dynamic);
  vqx::testing::TempDir tmp;
  Package package = makePackage("php", "amd64", "9.0");
  // The order of these three calls matters, because the first bytes below are matched to the
  // members by position.
  addMember(package, tmp.path(), "bin/hello", hello, 0755);
  addMember(package, tmp.path(), "bin/run", "#!/bin/sh\nexec true\n", 0755);
  addMember(package, tmp.path(), "share/data", "plain", 0644);
  const auto ctx = core::Context::background();
  // Gone from disk: only a member that is opened notices.
  ASSERT_EQ(::unlink((tmp.path() + "/share/data").c_str()), 0);
  // The wrapper and the data file are now missing while the package still lists them, so opening
  // either one makes validation fail.
  ASSERT_EQ(::unlink((tmp.path() + "/bin/run").c_str()), 0);
  // One entry per member in the order added: bin/hello, bin/run, share/data. The program's entry
  // is cut to the number of bytes used for classifying.
  FileHeads heads = {hello.substr(0, kClassifyBytes), "#!/bin/sh\nexec true\n", "plain"};
  EXPECT_TRUE(validateELFs(ctx, tmp.path(), package, &heads));
  EXPECT_FALSE(validateELFs(ctx, tmp.path(), package)) << "without first bytes every member is read";
  // With its entry gone, share/data has to be read from disk, where it no longer exists; bin/run
  // still has its bytes and is not the cause.
  heads[2] = std::nullopt;
  EXPECT_FALSE(validateELFs(ctx, tmp.path(), package, &heads)) << "a member without first bytes is read";

  // The first bytes decide: a wrapper's interpreter is checked on them, and
  // an ELF member is opened and checked in full.
  heads = {hello.substr(0, kClassifyBytes), "#!/usr/local/bin/ruby\n", "plain"};
  // bin/run is not on disk, so this message can come only from the bytes passed in.
  auto wrapper = validateELFs(ctx, tmp.path(), package, &heads);
  ASSERT_FALSE(wrapper);
  EXPECT_EQ(wrapper.error().message, "wrapper bin/run uses an unsupported or non-relocatable interpreter");
  // Back to the bytes that passed above, so the one new cause of failure is the removal of
  // bin/hello.
  heads = {hello.substr(0, kClassifyBytes), "#!/bin/sh\nexec true\n", "plain"};
  ASSERT_EQ(::unlink((tmp.path() + "/bin/hello").c_str()), 0);
  EXPECT_FALSE(validateELFs(ctx, tmp.path(), package, &heads)) << "an ELF member is opened";
}

TEST(OpenRegular, OpensWithoutBlockingOrInheritance) {
  vqx::testing::TempDir tmp;
  vqx::testing::writeFile(tmp.sub("file"), "content", 0600);
  auto fd = openRegular(tmp.sub("file"));
  ASSERT_TRUE(fd.has_value()) << fd.error().message;
  // Close-on-exec is a descriptor flag and is read with F_GETFD; the access mode below is a status
  // flag and needs F_GETFL.
  const int flags = ::fcntl(fd->get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  const int status = ::fcntl(fd->get(), F_GETFL);
  // O_RDONLY is 0, so it cannot be tested as a bit. The mask drops the other status flags and
  // leaves the access mode to compare.
  EXPECT_EQ(status & O_ACCMODE, O_RDONLY);
  auto missing = openRegular(tmp.sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

// Works on section headers alone: the sizes are just numbers, so limits of up to 2 GiB are tested
// without creating such files.
TEST(ValidateELFSections, Limits) {
  // The 64-bit type matters, since 2048 * MiB is 2^31 and would overflow a 32-bit int.
  constexpr std::uint64_t MiB = 1 << 20;
  // Lies between the general limit of 256 MiB and the 2 GiB allowed for read-only data, so a row
  // with this size shows which limit was applied.
  constexpr std::uint64_t kBig = 300 * MiB;
  // Read-only data that qualifies for the larger limit, starting at offset 0 with equal sizes in
  // file and memory, so it fills a file of that size exactly.
  auto rodata = [](std::uint64_t size) {
    return SectionHeader{".rodata", SHT_PROGBITS, SHF_ALLOC | SHF_MERGE, 0, size, size, 0};
  };
  struct Table {
    std::string name;
    std::vector<SectionHeader> sections;
    std::uint64_t fileSize;
    std::string error;
  };
  const std::string beyond = "ELF section extends beyond its authenticated file";
  const std::string limit = "ELF section exceeds its inspection limit";
  // Changes a copy of the header. Several rows use it to take away one property of the read-only
  // data, after which 300 MiB is too much.
  auto with = [](SectionHeader s, const std::function<void(SectionHeader&)>& edit) {
    edit(s);
    return s;
  };
  // In the row whose size wraps around, 100 plus 2^64 - 1 gives 99, which is below the file size
  // of 1000; adding offset and size without an overflow check would accept it.
  const std::vector<Table> table = {
      {"empty table", {}, 0, ""},
      {"section ending at the end of the file", {{".text", SHT_PROGBITS, SHF_ALLOC, 100, 900, 900, 0}}, 1000, ""},
      {"empty section at the end of the file", {{".text", SHT_PROGBITS, SHF_ALLOC, 1000, 0, 0, 0}}, 1000, ""},
      {"offset past the end", {{".text", SHT_PROGBITS, SHF_ALLOC, 1001, 0, 0, 0}}, 1000, beyond},
      {"one byte too long", {{".text", SHT_PROGBITS, SHF_ALLOC, 100, 901, 901, 0}}, 1000, beyond},
      {"size that wraps around", {{".text", SHT_PROGBITS, SHF_ALLOC, 100, ~0ull, ~0ull, 0}}, 1000, beyond},
      {"uninitialised data needs no file bytes", {{".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 5000, 4096, 4096, 0}}, 1000, ""},
      {"huge uninitialised data", {{".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0, kBig, kBig, 0}}, 1000, limit},
      {"section at the limit", {{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 256 * MiB, 256 * MiB, 0}}, 256 * MiB, ""},
      {"code over the limit", {{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, kBig, kBig, 0}}, kBig, limit},
      {"read-only data over the limit", {rodata(kBig)}, kBig, ""},
      {"read-only strings over the limit", {with(rodata(kBig), [](auto& s) { s.flags |= SHF_STRINGS; })}, kBig, ""},
      {"read-only data of 2 GiB", {rodata(2048 * MiB)}, 2048 * MiB, ""},
      {"read-only data over 2 GiB", {rodata(2048 * MiB + 1)}, 2048 * MiB + 1, limit},
      {"writable read-only data", {with(rodata(kBig), [](auto& s) { s.flags |= SHF_WRITE; })}, kBig, limit},
      {"read-only data not loaded", {with(rodata(kBig), [](auto& s) { s.flags = SHF_MERGE; })}, kBig, limit},
      {"read-only data under another name", {with(rodata(kBig), [](auto& s) { s.name = ".rodata1"; })}, kBig, limit},
      {"read-only data of another type", {with(rodata(kBig), [](auto& s) { s.type = SHT_STRTAB; })}, kBig, limit},
      {"compressed read-only data",
       {with(rodata(kBig), [](auto& s) {
         s.flags |= SHF_COMPRESSED;
         // The stored bytes fit the file easily while the size in memory stays at 300 MiB, so the
         // refusal rests on the inflated size.
         s.fileSize = 1000;
       })},
       kBig, limit},
      {"read-only data used as a linked table",
       {rodata(kBig), {".rela", SHT_RELA, 0, 0, 24, 24, 1}},
       kBig, limit},
      {"read-only data linked to another table", {rodata(kBig), {".rela", SHT_RELA, 0, 0, 24, 24, 0}}, kBig, ""},
      {"compressed section inflating past the limit", {{".debug_info", SHT_PROGBITS, SHF_COMPRESSED, 0, 1000, kBig, 0}}, 1000, limit},
      {"sections are checked in index order",
       {{".text", SHT_PROGBITS, SHF_ALLOC, 0, kBig, kBig, 0}, {".data", SHT_PROGBITS, SHF_ALLOC, kBig + 1, 10, 10, 0}},
       kBig, limit},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    // Index 0 is the null section of every real table; a link field of 0
    // names it, not the first real section.
    std::vector<SectionHeader> sections = {SectionHeader{}};
    // A row's first section lands at index 1, so the .rela section with link 1 refers to the
    // read-only data and takes away its larger limit.
    sections.insert(sections.end(), t.sections.begin(), t.sections.end());
    // The first error ends the check. In the index order row, .text breaks the limit and .data
    // lies past the file, and the limit is what is reported.
    auto result = validateELFSections(sections, t.fileSize);
    if (t.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, t.error);
    }
  }
}

}  // namespace
}  // namespace vqx::catalog
