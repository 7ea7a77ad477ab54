/*
 * Pins down the JSON that packages and manifests are written as, what validate accepts and
 * refuses, which relative paths pass safePath, and how symbolic links resolve inside an inventory.
 * Two builders supply packages that pass validate as they stand, and two smaller ones make the
 * inventory entries. The validation table starts each case from a newly built package, applies one
 * mutation and compares the whole error text, so it also fixes which check reports first. The path
 * and link tables run literal inputs through the same kind of loop.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/manifest.h"
#include "internal/core/text.h"

namespace vqx::catalog {
namespace {

// Has the form of a real digest, since 'a' is a lowercase hexadecimal digit and the length is 64.
// The same length in 'A' is refused further down.
const std::string kSha(64, 'a');

// The defaults give an entry that validate accepts, so a case spells out only the mode or size it
// is about. The empty target is what makes it a regular file and not a link.
File regular(std::string path, std::uint32_t mode = 0644, std::int64_t size = 10) {
  return File{std::move(path), kSha, size, mode, ""};
}
// Digest, size and mode stay empty or zero because validate refuses a link that carries
// regular-file metadata.
File link(std::string path, std::string target) { return File{std::move(path), "", 0, 0, std::move(target)}; }

// Builds the smallest package the tables start from: one executable and one library. Cases that
// count entries or bytes rely on there being exactly two files of 10 bytes each.
Package base() {
  Package p;
  p.id = "node-20.1.0-amd64";
  p.kind = "node";
  p.version = "20.1.0";
  p.compatibilityLine = "20";
  p.architecture = "amd64";
  p.libc = "glibc";
  p.minimumLibc = "2.31";
  p.minimumKernel = "4.18";
  p.archive.sha256 = kSha;
  p.archive.size = 1000;
  // Must follow kind, version, architecture and digest, because the release path is made from
  // them. Computed earlier, it would not match the finished package and validate would refuse the
  // archive.
  p.archive.path = releasePath(p);
  p.executables = {{"node", "bin/node"}};
  p.files = {regular("bin/node", 0755), regular("lib/libnode.so.1")};
  return p;
}

// Key order and the members left out when empty, which signed fixtures and
// receipts depend on byte for byte.
TEST(JsonForms, KeyOrderAndOmittedMembers) {
  // The optional requirements are unset here, so the expected text has none of their keys.
  Package p = base();
  // A two-character digest is enough because toJson only writes what it is given; nothing in this
  // test goes through validate.
  p.archive = {"a.tar.gz", "ab", 7};
  // Given in reverse order on purpose: the output lists node before z, so executables are written
  // sorted by role and not as entered.
  p.executables = {{"z", "bin/z"}, {"node", "bin/node"}};
  // One entry of each kind shows what is dropped: the regular file has no target key, and the link
  // has no sha256, size or mode. Mode 0755 comes out in decimal, 7*64 + 5*8 + 5 = 493.
  p.files = {{.path = "bin/node", .sha256 = "ab", .size = 3, .mode = 0755}, link("bin/z", "node")};
  EXPECT_EQ(core::dumpCompact(toJson(p)),
            R"({"id":"node-20.1.0-amd64","kind":"node","version":"20.1.0","compatibilityLine":"20",)"
            R"("architecture":"amd64","libc":"glibc","minimumLibc":"2.31","minimumKernel":"4.18","archive":)"
            R"({"path":"a.tar.gz","sha256":"ab","size":7},"executables":{"node":"bin/node","z":"bin/z"},"files":)"
            R"([{"path":"bin/node","sha256":"ab","size":3,"mode":493},{"path":"bin/z","target":"node"}]})");
  // Once set, the four optional members appear between minimumKernel and archive, in the order of
  // the expected text. Changing their place changes the bytes.
  p.requiredCPUFeatures = {"avx2"};
  p.minimumCPU = "x86-64-v3";
  p.requiredPageSize = 4096;
  p.incompatibleKernels = {{"5.0", "5.1"}};
  // Unlike the optional members, an empty file list is still written, as "files":[]. The ends_with
  // check below also shows that files is the last key.
  p.files.clear();
  const auto full = core::dumpCompact(toJson(p));
  EXPECT_NE(full.find(R"("minimumKernel":"4.18","requiredCPUFeatures":["avx2"],"minimumCPU":"x86-64-v3",)"
                      R"("requiredPageSize":4096,"incompatibleKernels":[{"minimum":"5.0","maximum":"5.1"}],"archive":)"),
            std::string::npos)
      << full;
  EXPECT_TRUE(full.ends_with(R"("files":[]})")) << full;

  // A manifest without packages likewise keeps its packages key with an empty array.
  Manifest m{1, "linux", "2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z", {}};
  EXPECT_EQ(core::dumpCompact(toJson(m)),
            R"({"schemaVersion":1,"platform":"linux","generatedAt":"2026-01-01T00:00:00Z",)"
            R"("expiresAt":"2026-02-01T00:00:00Z","packages":[]})");
}

// The base package turned into one that meets the extra Bun rules: sse4_2 declared on amd64, a
// single bun role at bin/bun, and the major number 1 of version 1.2.3 as its line.
Package bun() {
  Package p = base();
  p.id = "bun-1.2.3-amd64";
  p.kind = "bun";
  p.version = "1.2.3";
  p.compatibilityLine = "1";
  p.requiredCPUFeatures = {"sse4_2"};
  p.executables = {{"bun", "bin/bun"}};
  p.files = {regular("bin/bun", 0755)};
  // Recomputed because kind and version changed after base filled it in; the digest is still the
  // same.
  p.archive.path = releasePath(p);
  return p;
}

// A case should break one rule only, or the message could come from another check. Where two rules
// are broken at once, the expected text records which one is reported.
TEST(Validate, Table) {
  using Mutate = std::function<void(Package&)>;
  struct Case {
    const char* name;
    // A factory and not a package, so the inventories of 100000 files exist only while their own
    // case runs and no mutation reaches the next case.
    std::function<Package()> make;
    Mutate mutate;
    // Either "ok" or the exact error message; rewording a message in validate means changing it
    // here too.
    std::string want;
  };
  // Shared by several fields, so the case name printed on failure is what tells them apart.
  const std::string ident = "unsupported identity, version, architecture or Linux baseline";
  const std::string archive = "archive is not an immutable Linux release";
  // Covers a line that is not the bare major number, a second role, and a bun role pointing
  // elsewhere than bin/bun.
  const std::string bunRule =
      "Bun packages require the single bun role at bin/bun and their numeric major compatibility line";
  const std::string limits = "package inventory or executables exceed their limits";
  // Applies to climbing paths such as ../x and to elements starting with .vqx- such as
  // lib/.vqx-receipt.json. The name lib/.vqxb passes, as the hyphen is part of the reserved
  // prefix.
  const std::string unsafe = "inventory contains an unsafe or reserved path";
  // An empty file with mode 0644 is fine, but modes 0, 0200, 0666 and 01644, a missing digest, a
  // negative size and a size of 2147483649 all end here.
  const std::string regularMeta = "invalid regular-file checksum, size or permissions";
  // The path was found, yet it leads to a directory or to a file without an execute bit. A path
  // that leads to nothing gets the next message instead.
  const std::string notExec = "declared executable is not an executable inventory file";
  const std::string undeclared = "symbolic link or executable points to an undeclared file";
  // Brings the release path back in step after a mutation changes a field it is made from, so a
  // stale path cannot be what validate objects to. The case with version 20.1.1 leaves it out
  // precisely to get that mismatch.
  auto rearchive = [](Package& p) { p.archive.path = releasePath(p); };
  // Limits are tried at the last accepted and the first refused value: ids of 160 and 161
  // characters, 8 and 9 kernel ranges, archives of 2147483648 and 2147483649 bytes. A kernel range
  // may have equal bounds, as 5.1 to 5.1 does, but may not run backwards.
  const Case cases[] = {
      {"valid", base, [](Package&) {}, "ok"},
      {"valid bun", bun, [](Package&) {}, "ok"},
      {"page size 16384", base, [](Package& p) { p.requiredPageSize = 16384; }, "ok"},
      {"page size 8192", base, [](Package& p) { p.requiredPageSize = 8192; }, "invalid required memory page size"},
      {"page size before identity", base,
       [](Package& p) {
         // Two faults at once: the page size message wins over the empty id, so page size has to
         // be checked before identity.
         p.requiredPageSize = -1;
         p.id = "";
       },
       "invalid required memory page size"},
      {"id", base, [](Package& p) { p.id = "-node"; }, ident},
      {"id of 161", base, [](Package& p) { p.id = std::string(161, 'a'); }, ident},
      {"id of 160", base, [](Package& p) { p.id = std::string(160, 'a'); }, "ok"},
      {"kind", base, [](Package& p) { p.kind = "Node"; }, ident},
      {"version", base, [](Package& p) { p.version = "v20"; }, ident},
      {"line", base, [](Package& p) { p.compatibilityLine = ""; }, ident},
      {"architecture", base, [](Package& p) { p.architecture = "x86_64"; }, ident},
      {"libc", base, [](Package& p) { p.libc = "musl"; }, ident},
      {"minimum libc", base, [](Package& p) { p.minimumLibc = "2"; }, ident},
      {"minimum kernel of five parts", base, [](Package& p) { p.minimumKernel = "4.18.0.1.2"; }, ident},
      {"minimum kernel of four parts", base, [](Package& p) { p.minimumKernel = "4.18.0.1"; }, "ok"},
      {"bun without sse4_2", bun, [](Package& p) { p.requiredCPUFeatures.clear(); },
       "Bun AMD64 packages must declare the SSE4.2 requirement"},
      {"two features", base, [](Package& p) { p.requiredCPUFeatures = {"sse4_2", "avx"}; },
       "unsupported required CPU features"},
      {"avx2 feature", base, [](Package& p) { p.requiredCPUFeatures = {"avx2"}; },
       "unsupported required CPU feature for this package architecture"},
      {"sse4_2 on arm64", base,
       [&](Package& p) {
         // The feature that amd64 accepts is refused here, so the allowed set depends on the
         // architecture.
         p.architecture = "arm64";
         p.requiredCPUFeatures = {"sse4_2"};
         rearchive(p);
       },
       "unsupported required CPU feature for this package architecture"},
      {"arm level on amd64", base, [](Package& p) { p.minimumCPU = "armv8.2-a"; },
       "unsupported CPU requirement for this package architecture"},
      {"unknown level", base, [](Package& p) { p.minimumCPU = "x86-64-v4"; },
       "unsupported CPU requirement for this package architecture"},
      {"v3 level", base, [](Package& p) { p.minimumCPU = "x86-64-v3"; }, "ok"},
      {"nine kernel ranges", base,
       [](Package& p) { p.incompatibleKernels.assign(9, KernelRange{"5.0", "5.1"}); },
       "too many incompatible kernel ranges"},
      {"eight kernel ranges", base, [](Package& p) { p.incompatibleKernels.assign(8, KernelRange{"5.1", "5.1"}); },
       "ok"},
      {"reversed range", base, [](Package& p) { p.incompatibleKernels = {{"6.5.20", "6.5.0"}}; },
       "invalid incompatible kernel range"},
      {"range bound not numeric", base, [](Package& p) { p.incompatibleKernels = {{"6.5.0-35", "6.6"}}; },
       "invalid incompatible kernel range"},
      {"archive digest", base,
       [&](Package& p) {
         // Uppercase digits of the right length are refused. The path is rebuilt from them,
         // leaving the digest itself as the only fault.
         p.archive.sha256 = std::string(64, 'A');
         rearchive(p);
       },
       archive},
      {"archive size 0", base, [](Package& p) { p.archive.size = 0; }, archive},
      {"archive size 2 GiB", base, [](Package& p) { p.archive.size = 2147483648; }, "ok"},
      {"archive size above 2 GiB", base, [](Package& p) { p.archive.size = 2147483649; }, archive},
      {"archive path of another version", base, [](Package& p) { p.version = "20.1.1"; }, archive},
      {"bun line 1.2", bun, [](Package& p) { p.compatibilityLine = "1.2"; }, bunRule},
      {"bun line with a letter", bun,
       [&](Package& p) {
         // The line equals the first part of the version, so only the letter in it breaks the
         // rule; matching the version is not enough, it must be numeric.
         p.version = "1a.2";
         p.compatibilityLine = "1a";
         rearchive(p);
       },
       bunRule},
      {"bun second role", bun, [](Package& p) { p.executables["bunx"] = "bin/bun"; }, bunRule},
      {"bun role path", bun, [](Package& p) { p.executables["bun"] = "bin/bunx"; }, bunRule},
      {"no files", base, [](Package& p) { p.files.clear(); }, limits},
      {"100001 files", base,
       [](Package& p) {
         // 99999 added to the two files of base make 100001, one over the limit.
         for (int i = 0; i < 99999; i++) p.files.push_back(regular(fmt::format("f/{}", i)));
       },
       limits},
      {"100000 files", base,
       [](Package& p) {
         // 99998 + 2 = 100000, the largest inventory accepted.
         for (int i = 0; i < 99998; i++) p.files.push_back(regular(fmt::format("f/{}", i)));
       },
       "ok"},
      {"no executables", base, [](Package& p) { p.executables.clear(); }, limits},
      {"65 executables", base,
       [](Package& p) {
         // 64 added roles and base's node make 65. Several roles may share one file, so the count
         // is the only fault.
         for (int i = 0; i < 64; i++) p.executables[fmt::format("r{}", i)] = "bin/node";
       },
       limits},
      {"parent element", base, [](Package& p) { p.files.push_back(regular("../x")); }, unsafe},
      {"reserved element", base, [](Package& p) { p.files.push_back(regular("lib/.vqx-receipt.json")); }, unsafe},
      {"reserved-looking element", base, [](Package& p) { p.files.push_back(regular("lib/.vqxb")); }, "ok"},
      {"duplicate path", base, [](Package& p) { p.files.push_back(regular("lib/libnode.so.1")); },
       "inventory contains duplicate paths"},
      {"link with digest", base,
       [](Package& p) {
         // Without the digest this would be a good link, as lib/libnode.so.1 exists in base.
         File f = link("lib/libnode.so", "libnode.so.1");
         f.sha256 = kSha;
         p.files.push_back(f);
       },
       "symbolic link contains regular-file metadata"},
      {"link with mode", base,
       [](Package& p) {
         File f = link("lib/libnode.so", "libnode.so.1");
         f.mode = 0777;
         p.files.push_back(f);
       },
       "symbolic link contains regular-file metadata"},
      {"empty file 0644", base, [](Package& p) { p.files.push_back(regular("lib/empty", 0644, 0)); }, "ok"},
      {"mode 0", base, [](Package& p) { p.files.push_back(regular("lib/x", 0)); }, regularMeta},
      {"mode 0666", base, [](Package& p) { p.files.push_back(regular("lib/x", 0666)); }, regularMeta},
      {"mode 0200", base, [](Package& p) { p.files.push_back(regular("lib/x", 0200)); }, regularMeta},
      {"mode 01644", base, [](Package& p) { p.files.push_back(regular("lib/x", 01644)); }, regularMeta},
      {"no digest", base, [](Package& p) { p.files.push_back(File{"lib/x", "", 1, 0644, ""}); }, regularMeta},
      {"negative size", base, [](Package& p) { p.files.push_back(regular("lib/x", 0644, -1)); }, regularMeta},
      {"file above 2 GiB", base, [](Package& p) { p.files.push_back(regular("lib/x", 0644, 2147483649)); },
       regularMeta},
      {"exactly 8 GiB expanded", base,
       [](Package& p) {
         // Replaces both files of base, with bin/node at size 0, so the sum is exactly 4 *
         // 2147483648 = 8589934592 bytes. Each big file also sits right at the limit for a single
         // file.
         p.files = {regular("bin/node", 0755, 0)};
         for (int i = 0; i < 4; i++) p.files.push_back(regular(fmt::format("big{}", i), 0644, 2147483648));
       },
       "ok"},
      {"above 8 GiB expanded", base,
       [](Package& p) {
         // Here base's two files stay, and their 20 bytes push the same four files over the total.
         for (int i = 0; i < 4; i++) p.files.push_back(regular(fmt::format("big{}", i), 0644, 2147483648));
       },
       "expanded package exceeds its size limit"},
      {"file is a directory", base, [](Package& p) { p.files.push_back(regular("bin/node/x")); },
       "an inventory file is also another member's directory"},
      {"link escapes", base, [](Package& p) { p.files.push_back(link("lib/a", "../../x")); },
       "symbolic link escapes the package"},
      {"link to dot", base, [](Package& p) { p.files.push_back(link("a", ".")); }, "symbolic link escapes the package"},
      {"link to reserved", base, [](Package& p) { p.files.push_back(link("lib/a", ".vqx-x")); },
       "symbolic link escapes the package"},
      {"absolute link", base, [](Package& p) { p.files.push_back(link("lib/a", "/etc/passwd")); },
       "symbolic link has an unsafe target"},
      {"link with line feed", base, [](Package& p) { p.files.push_back(link("lib/a", "a\nb")); },
       "symbolic link has an unsafe target"},
      {"link with control", base, [](Package& p) { p.files.push_back(link("lib/a", "a\x01" "b")); },
       "symbolic link has control characters"},
      {"link cycle", base,
       [](Package& p) {
         // Targets are relative to the link's own directory, so b means lib/b, which leads back to
         // lib/a.
         p.files.push_back(link("lib/a", "b"));
         p.files.push_back(link("lib/b", "a"));
       },
       "symbolic links contain a cycle"},
      {"63 links", base,
       [](Package& p) {
         // l0 points to l1 and so on up to l62, which points to l63: 63 links in a row are still
         // accepted.
         for (int i = 0; i < 63; i++) p.files.push_back(link(fmt::format("l{}", i), fmt::format("l{}", i + 1)));
         p.files.push_back(regular("l63"));
       },
       "ok"},
      {"64 links", base,
       [](Package& p) {
         for (int i = 0; i < 64; i++) p.files.push_back(link(fmt::format("l{}", i), fmt::format("l{}", i + 1)));
         // The chain ends at a real file, so the 64 links before it fail for depth and not for a
         // missing target.
         p.files.push_back(regular("l64"));
       },
       "symbolic link chain is too deep"},
      {"dangling link", base, [](Package& p) { p.files.push_back(link("lib/a", "missing")); }, undeclared},
      {"link to implied directory", base, [](Package& p) { p.files.push_back(link("libs", "lib")); }, "ok"},
      {"bad role", base, [](Package& p) { p.executables["-x"] = "bin/node"; }, "invalid executable role or path"},
      {"bad executable path", base, [](Package& p) { p.executables["x"] = "bin//node"; },
       "invalid executable role or path"},
      {"executable through a link", base,
       [](Package& p) {
         // The link has no mode of its own; the execute bit that counts is that of bin/node, where
         // it leads.
         p.files.push_back(link("bin/nodejs", "node"));
         p.executables["nodejs"] = "bin/nodejs";
       },
       "ok"},
      {"executable through a linked directory", base,
       [](Package& p) {
         // sbin/node is not an inventory path itself. It resolves because sbin leads to bin, so
         // links in the middle of a path are followed too.
         p.files.push_back(link("sbin", "bin"));
         p.executables["nodejs"] = "sbin/node";
       },
       "ok"},
      {"executable is an implied directory", base, [](Package& p) { p.executables["lib"] = "lib"; }, notExec},
      {"executable links to a directory", base,
       [](Package& p) {
         // ../lib from bin is lib, a directory that exists only because lib/libnode.so.1 lies in
         // it. There is no file behind it to execute.
         p.files.push_back(link("bin/libdir", "../lib"));
         p.executables["x"] = "bin/libdir";
       },
       notExec},
      {"executable without execute bit", base, [](Package& p) { p.executables["lib"] = "lib/libnode.so.1"; }, notExec},
      {"executable undeclared", base, [](Package& p) { p.executables["x"] = "bin/other"; }, undeclared},
  };
  for (const auto& c : cases) {
    Package p = c.make();
    c.mutate(p);
    auto s = validate(p);
    EXPECT_EQ(s ? std::string("ok") : s.error().message, c.want) << c.name;
  }
}

TEST(SafePath, Table) {
  struct Case {
    // A std::string and not a char pointer, so the path with an embedded NUL keeps its full length
    // of 3.
    std::string path;
    bool safe;
  };
  std::string deep;
  // 32 one-letter elements joined by slashes take just 63 characters, so adding one more fails on
  // the number of elements and not on the length limit of 1024.
  for (int i = 0; i < 32; i++) deep += (i ? "/d" : "d");
  // Literals such as "a\x1f" "b" are split because a hexadecimal escape would otherwise take the b
  // as another digit. The reserved prefix counts only at the start of an element: a/.vqx- is
  // refused, while .vqx and a/b.vqx- pass.
  const Case cases[] = {
      {"bin/node", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {"/bin", false},
      {"a\\b", false},
      {"a%b", false},
      {"a:b", false},
      {"a#b", false},
      {"a?b", false},
      {std::string("a\0b", 3), false},
      {"a\rb", false},
      {"a\nb", false},
      {"a\x1f" "b", false},
      {"a\x7f" "b", false},
      {"caf\xc3\xa9", true},
      {"a\xff" "b", true},  // invalid UTF-8 passes as U+FFFD
      {deep, true},         // 32 elements
      {deep + "/d", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {".vqx-stage-1", false},
      {"a/.vqx-", false},
      {".vqx", true},
      {".vqxb", true},
      {"a/b.vqx-", true},
      {"releases/linux/node/20.1.0/amd64/x/vqx-node-20.1.0-linux-amd64.tar.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safePath(c.path), c.safe) << core::quote(c.path);
}

// linkDestination works on the text of one link, while resolveLink follows links through an
// inventory until it reaches a file or directory.
TEST(Links, DestinationAndResolution) {
  struct Dest {
    const char* link;
    const char* target;
    const char* want;
  };
  // The target is joined to the link's directory and dots are folded: a/b with ./c/./d gives
  // a/c/d. Landing on the package's top is refused as well as climbing above it, which is why a/b
  // with .. fails.
  const Dest dests[] = {
      {"bin/node", "../lib/node", "lib/node"},
      {"a", "b/c", "b/c"},
      {"a/b/c", "../../x", "x"},
      {"a/b", "./c/./d", "a/c/d"},
      {"lib/a", "../../x", "symbolic link escapes the package"},
      {"a", ".", "symbolic link escapes the package"},
      {"a/b", "..", "symbolic link escapes the package"},
      {"a", "x/../../y", "symbolic link escapes the package"},
      {"a", "", "symbolic link has an unsafe target"},
      {"a", "b\\c", "symbolic link has an unsafe target"},
      {"a", "b\tc", "symbolic link has control characters"},
  };
  for (const auto& d : dests) {
    auto r = linkDestination(d.link, d.target);
    EXPECT_EQ(r ? *r : r.error().message, d.want) << d.link << " -> " << d.target;
  }

  Package p;
  p.files = {File{"lib/x86_64/libz.so.1.2", kSha, 1, 0644, ""}, link("lib/x86_64/libz.so.1", "libz.so.1.2"),
             link("lib64", "lib/x86_64"), link("loop", "loop")};
  // Built without calling validate, which would refuse the loop entry. resolveLink therefore has
  // to notice the cycle itself.
  Members m = membersOf(p);
  struct Res {
    const char* path;
    const char* want;  // final path, "dir:" prefix for an implied directory, or the error
  };
  // The first path takes two links: lib64 becomes lib/x86_64, then libz.so.1 there becomes
  // libz.so.1.2. The last one shows that a cycle in a leading element is caught as well.
  const Res res[] = {
      {"lib64/libz.so.1", "lib/x86_64/libz.so.1.2"},
      {"lib64", "dir:lib/x86_64"},
      {"lib", "dir:lib"},
      {"lib64/missing", "symbolic link or executable points to an undeclared file"},
      {"loop", "symbolic links contain a cycle"},
      {"loop/x", "symbolic links contain a cycle"},
  };
  for (const auto& r : res) {
    auto got = resolveLink(r.path, m);
    // member is null when the path ends at an implied directory, which has no inventory entry of
    // its own.
    std::string text = !got ? got.error().message : (got->member ? got->path : "dir:" + got->path);
    EXPECT_EQ(text, r.want) << r.path;
  }
}

}  // namespace
}  // namespace vqx::catalog
