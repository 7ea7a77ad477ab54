/*
 * Orders version strings and picks the best package for a request. A version is cut into runs of
 * digits and runs of letters, which are compared position by position: numbers by value, words
 * with pre-release names lowest. The selection goes through the manifest once, filters by kind,
 * architecture and selector, and keeps the highest version by that same comparison.
 */
#include "internal/catalog/version.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "internal/core/failf.h"
#include "internal/core/text.h"

namespace vqx::catalog {

namespace {

// text points into the string that was tokenized, which must outlive the token. number is false
// for a digit run that does not fit, and value is then 0.
struct Token {
  std::string_view text;
  bool number = false;
  std::uint64_t value = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Everything from the first plus sign is dropped, and other characters only separate: 1.2rc3+b5
// gives 1, 2, rc, 3.
std::vector<Token> tokenize(std::string_view v) {
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (isDigit(v[i])) {
      std::size_t j = i;
      std::uint64_t value = 0;
      bool fits = true;
      while (j < v.size() && isDigit(v[j])) {
        auto d = static_cast<std::uint64_t>(v[j] - '0');
        // Tests before multiplying, so value never wraps. 18446744073709551615 still fits; with a
        // last digit of 6 it does not. The scan goes on regardless, so the run stays one token.
        if (fits && value > (UINT64_MAX - d) / 10) fits = false;
        if (fits) value = value * 10 + d;
        j++;
      }
      out.push_back({v.substr(i, j - i), fits, fits ? value : 0});
      i = j;
    } else if (isLetter(v[i])) {
      std::size_t j = i;
      while (j < v.size() && isLetter(v[j])) j++;
      out.push_back({v.substr(i, j - i), false, 0});
      i = j;
    } else {
      i++;
    }
  }
  return out;
}

// Only word is folded; lowerText must already be in lower case.
bool equalsLower(std::string_view word, std::string_view lowerText) {
  if (word.size() != lowerText.size()) return false;
  for (std::size_t i = 0; i < word.size(); i++)
    if (lower(word[i]) != lowerText[i]) return false;
  return true;
}

// Pre-release words sort below any other word; a digit run too long for 64
// bits is a word too, and ranks like any other word.
int rank(std::string_view word) {
  if (equalsLower(word, "dev")) return 0;
  if (equalsLower(word, "a") || equalsLower(word, "alpha")) return 1;
  if (equalsLower(word, "b") || equalsLower(word, "beta")) return 2;
  if (equalsLower(word, "rc")) return 3;
  return 4;
}

// Rank decides first, then the letters without regard to case, then length: rc equals RC, and beta
// sorts below rc.
int compareWords(std::string_view a, std::string_view b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; i++) {
    auto ca = static_cast<unsigned char>(lower(a[i]));
    auto cb = static_cast<unsigned char>(lower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

int compareVersion(std::string_view a, std::string_view b) {
  auto ta = tokenize(a);
  auto tb = tokenize(b);
  for (std::size_t i = 0;; i++) {
    bool aDone = i >= ta.size(), bDone = i >= tb.size();
    if (aDone && bDone) return 0;
    if (aDone || bDone) {
      // A missing position against a word: the release outranks its
      // pre-release. Against a lone "0": equal (1.0 is 1.0.0).
      const Token& t = aDone ? tb[i] : ta[i];
      if (!t.number) return aDone ? 1 : -1;
      // Later positions still count: 1.0 equals 1.0.0 but is below 1.0.0.1.
      if (t.text == "0") continue;
      return aDone ? -1 : 1;
    }
    const Token& x = ta[i];
    const Token& y = tb[i];
    if (x.number && y.number) {
      if (x.value != y.value) return x.value < y.value ? -1 : 1;
      continue;
    }
    // A number outranks a word at the same position, so 1.0.1 is above 1.0.rc1.
    if (x.number != y.number) return x.number ? 1 : -1;
    if (int c = compareWords(x.text, y.text); c != 0) return c;
  }
}

Result<Package> select(std::string_view kind, std::string_view selector, std::string_view architecture,
                       const Manifest& manifest) {
  std::string wanted = core::trimSpace(selector);
  // Only one v is removed, so v20 becomes 20. A bare v becomes empty and then matches any version.
  if (!wanted.empty() && wanted[0] == 'v') wanted.erase(0, 1);
  bool any = wanted.empty() || core::toLower(wanted) == "default" || wanted == "latest";
  const Package* best = nullptr;
  for (const auto& p : manifest.packages) {
    if (p.kind != kind || p.architecture != architecture) continue;
    // A prefix must end at a dot: 20.1 matches 20.1.0 but not 20.10.0. The size test comes first
    // so that the index stays inside the string.
    bool match = any || p.version == wanted || p.compatibilityLine == wanted ||
                 (p.version.size() > wanted.size() && core::hasPrefix(p.version, wanted) &&
                  p.version[wanted.size()] == '.');
    if (!match) continue;
    // Among versions that compare equal the first in catalog order stays.
    if (best == nullptr || compareVersion(p.version, best->version) > 0) best = &p;
  }
  if (best == nullptr) {
    return core::failf("no published Linux {} package matches {} for {}", kind, core::quote(wanted), architecture);
  }
  // best points into the manifest; the caller gets a copy.
  return *best;
}

}  // namespace vqx::catalog
