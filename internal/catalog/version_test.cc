/*
 * Checks the order of version texts and the package choice that rests on it, using tables of
 * literal cases. The comparison table runs each pair in both directions. The selection table runs
 * against one small manifest built in memory and folds a chosen version or an error message into
 * one text. A last test covers two candidates that rank equal and the envelope that must travel
 * with the copy.
 */
#include "internal/catalog/version.h"

#include <gtest/gtest.h>

namespace vqx::catalog {
namespace {

TEST(CompareVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Positions compare as numbers where they can: 1.10 is above 1.9 because 10 exceeds 9, though
  // plain text order would say the opposite.
  const Case cases[] = {
      {"1.0", "1.0.0", 0},
      {"1.0", "1.0.1", -1},
      {"1.0", "1.0.00", -1},  // only a lone "0" stands for a missing position
      {"1.0", "1.0-rc1", 1},
      {"1.0", "1.0a", 1},
      {"1.0", "1.0-foo", 1},
      {"1.0-rc1", "1.0-beta2", 1},
      {"1.0-beta2", "1.0-alpha", 1},
      {"1.0-alpha", "1.0-dev", 1},
      {"1.0-foo", "1.0-rc9", 1},
      {"1.0-a", "1.0-alpha", -1},
      {"1.0-b", "1.0-beta", -1},
      {"1.0-a9", "1.0-b1", -1},
      {"1.0-RC1", "1.0-rc1", 0},
      {"1.10", "1.9", 1},
      {"1.007", "1.7", 0},
      {"2.0+build5", "2.0", 0},
      {"2.0+build5", "2.0+build6", 0},
      {"2.0+1", "2.1", -1},
      {"1.123456789012345678901", "1.5", -1},  // 21 digits: a word, below any number
      {"1.18446744073709551615", "1.18446744073709551614", 1},  // the largest number token
      {"", "0", 0},
      {"", "0.0", 0},
      {"", "0.1", -1},
      {"", "dev", 1},
      {"8.4.0", "8.10.1", -1},
      {"6.5.0", "6.5.13", -1},
      {"2.36", "2.31", 1},
      {"1.2.3-beta", "1.2.3.beta", 0},  // separators only separate
      {"1.0-foo", "1.0-bar", 1},
      {"1.0-Zeta", "1.0-alpha1", 1},
      {"1.0.0.rc1", "1.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so an order that holds in one direction only
    // fails here; a want of 0 stays 0.
    EXPECT_EQ(compareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// The id is built before the moves below, which may empty the strings it reads. php, 8.4.9 and
// arm64 give php-8.4.9-arm64; the line plays no part in it.
Package pkg(std::string kind, std::string version, std::string line, std::string arch = "amd64") {
  Package p;
  p.id = kind + "-" + version + "-" + arch;
  p.kind = std::move(kind);
  p.version = std::move(version);
  p.compatibilityLine = std::move(line);
  p.architecture = std::move(arch);
  return p;
}

TEST(Select, Table) {
  Manifest m;
  // 80.1 would win for the selector 8 if a prefix could end inside a number, and 8.10.1 would lose
  // to 8.4.0 if versions were compared as text.
  m.packages = {
      pkg("php", "8.1.2", "8.1"),  pkg("php", "8.4.0", "8.4"),     pkg("php", "8.10.1", "8.10"),
      pkg("php", "80.1", "80"),    pkg("php", "9.0.0-rc1", "9.0"), pkg("php", "V8.2.0", "V8"),
      pkg("php", "8.4.9", "8.4", "arm64"), pkg("node", "20.1.0", "20"), pkg("node", "22.3.0", "22"),
      pkg("mysql", "8.4.2", "8.4"), pkg("mysql", "8.4.2+b7", "8.4"),
  };
  struct Case {
    const char* kind;
    const char* selector;
    const char* arch;
    const char* want;  // the chosen version, or the error
  };
  const Case cases[] = {
      {"php", "8", "amd64", "8.10.1"},  // never 80.1
      {"php", "8.4", "amd64", "8.4.0"},  // the arm64 8.4.9 is for another architecture
      {"php", "8.4", "arm64", "8.4.9"},
      {"php", "v8.4", "amd64", "8.4.0"},
      {"php", "  8.1.2 ", "amd64", "8.1.2"},
      {"php", "", "amd64", "80.1"},
      {"php", "Default", "amd64", "80.1"},
      {"php", "latest", "amd64", "80.1"},
      {"php", "9.0", "amd64", "9.0.0-rc1"},  // a line may name a pre-release
      {"php", " V8 ", "amd64", "V8.2.0"},    // upper-case V is kept
      {"php", "80", "amd64", "80.1"},
      {"php", "Latest", "amd64", "no published Linux php package matches \"Latest\" for amd64"},
      {"php", "v", "amd64", "80.1"},  // a lone v becomes empty
      {"php", "8.4.", "amd64", "no published Linux php package matches \"8.4.\" for amd64"},
      {"node", "20", "amd64", "20.1.0"},
      {"node", "20", "arm64", "no published Linux node package matches \"20\" for arm64"},
      {"redis", "", "amd64", "no published Linux redis package matches \"\" for amd64"},
  };
  for (const auto& c : cases) {
    auto got = select(c.kind, c.selector, c.arch, m);
    // A wrong refusal shows its whole message in the failure output this way.
    std::string text = got ? got->version : got.error().message;
    EXPECT_EQ(text, c.want) << c.kind << " " << c.selector << " " << c.arch;
  }
}

TEST(Select, ChoosesACandidateNoOtherExceedsAndKeepsTheEnvelope) {
  Manifest m;
  auto doc = std::make_shared<const std::string>("signed document");
  // 8.4.2 and 8.4.2+b7 rank equal, since build metadata is ignored, so either may be returned and
  // the check below asks for rank, not text. 8.0.40 is on another line.
  m.packages = {pkg("mysql", "8.4.2", "8.4"), pkg("mysql", "8.4.2+b7", "8.4"), pkg("mysql", "8.0.40", "8.0")};
  for (auto& p : m.packages) p.envelope = doc;
  auto got = select("mysql", "8.4", "amd64", m);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(compareVersion(got->version, "8.4.2"), 0);
  // Shared pointers compare by address: the copy must share this very document, not hold an equal
  // one.
  EXPECT_EQ(got->envelope, doc);
  // Only arm64 packages of the kind: nothing for amd64.
  Manifest arm;
  arm.packages = {pkg("node", "20.1.0", "20", "arm64")};
  auto none = select("node", "20", "amd64", arm);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no published Linux node package matches \"20\" for amd64");
}

}  // namespace
}  // namespace vqx::catalog
