// The strict reader of signed documents and the signature, date and
// freshness checks. The reader walks the bytes once: it refuses duplicate
// keys, deep nesting and trailing data, and decodes the records in the same
// pass, so a large catalog is never held as a JSON tree.

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/manifest.h"
#include "internal/core/failf.h"
#include "internal/core/text.h"

namespace vqx::catalog {

namespace {

// A structural fault ends the walk at once; it never leaves this file.
struct Fault {
  std::string message;
};

// Keys already seen in one object. Small objects are searched linearly;
// large ones switch to a hash set.
class KeySet {
 public:
  // A set is reused by each later object at the same depth, so all three containers must be
  // emptied together.
  void clear() {
    keys_.clear();
    owned_.clear();
    set_.clear();
  }
  // False when the key was seen before. A key that is not a stable view
  // into the document is copied.
  bool insert(std::string_view key, bool stable) {
    // The stored view must point at the copy, because the caller's scratch text is overwritten by
    // the next escaped key. A deque keeps its strings in place when it grows at the end, so
    // earlier views stay valid.
    if (!stable) key = owned_.emplace_back(key);
    // An empty set_ means the object is still in its linear stage. The 17th distinct key moves all
    // of them into set_, and from then on keys_ is neither searched nor extended.
    if (set_.empty()) {
      for (auto k : keys_)
        if (k == key) return false;
      keys_.push_back(key);
      if (keys_.size() > 16) set_.insert(keys_.begin(), keys_.end());
      return true;
    }
    return set_.insert(key).second;
  }

 private:
  std::vector<std::string_view> keys_;
  std::deque<std::string> owned_;
  std::unordered_set<std::string_view> set_;
};

class Reader {
 public:
  // The reader keeps only pointers, so the bytes behind data must outlive it and every view it
  // hands out into the document.
  explicit Reader(std::string_view data) : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()) {
    // One KeySet for each depth, since an outer object's keys must survive while its nested
    // objects are read. checkDepth admits depths 0 to kMaxJSONDepth, so each index used is in
    // range, and the vector is not resized later, which keeps references into it valid.
    keys_.resize(kMaxJSONDepth + 2);
  }

  // Strings must then be valid Unicode (no invalid UTF-8, no lone
  // surrogate escapes) and numbers finite, as the general JSON parser
  // demands; otherwise such strings are repaired and numbers only scanned.
  void requireStrictText() { strictText_ = true; }

  // The text of a number value; any other value is walked over.
  std::optional<std::string_view> numberToken(std::size_t d) {
    checkDepth(d);
    char c = expectValueStart();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    skip(d);
    return std::nullopt;
  }

  // The first decoding problem (a wrong type or value for a known field);
  // structural faults anywhere in the document take precedence over it.
  const std::optional<std::string>& decodeError() const { return decodeError_; }

  // Skips white space and returns the next byte without consuming it. The end of input gives '\0',
  // as a NUL byte in the document would, so callers compare p_ with end_ before reporting which it
  // was.
  char peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
    return p_ < end_ ? *p_ : '\0';
  }
  bool atEnd() {
    peek();
    return p_ >= end_;
  }

  void checkDepth(std::size_t depth) const {
    // This bound also limits the recursion of skip, object and array, and so the stack a deeply
    // nested document can use.
    if (depth > kMaxJSONDepth) throw Fault{"JSON nesting exceeds its limit"};
  }

  // Reads the object at depth d; member(key, d + 1) must consume the value.
  template <class F>
  void object(std::size_t d, F&& member) {
    checkDepth(d);
    // Skips white space so that p_ stands on the brace stepped over next. The caller must already
    // have seen that the value is an object.
    expectValueStart();
    p_++;  // '{'
    KeySet& seen = keys_[d];
    seen.clear();
    if (peek() == '}') {
      p_++;
      return;
    }
    while (true) {
      // A comma leads back here, where only a quote is accepted, so the trailing comma in {"a":1,}
      // is a fault.
      if (peek() != '"') {
        if (p_ >= end_) unexpectedEnd();
        throw Fault{"duplicate or invalid JSON object key"};
      }
      bool stable = false;
      // Keys are decoded into their own scratch string, so reading a string value into scratch_
      // does not overwrite the key that member is still using.
      std::string_view key = stringView(keyScratch_, &stable);
      if (!seen.insert(key, stable)) throw Fault{"duplicate or invalid JSON object key"};
      if (peek() != ':') {
        if (p_ >= end_) unexpectedEnd();
        throw Fault{"invalid JSON object"};
      }
      p_++;
      member(key, d + 1);
      char c = peek();
      if (c == ',') {
        p_++;
        continue;
      }
      if (c == '}') {
        p_++;
        return;
      }
      if (p_ >= end_) unexpectedEnd();
      throw Fault{"invalid JSON object"};
    }
  }

  // Reads the array at depth d; element(d + 1) must consume each value.
  template <class F>
  void array(std::size_t d, F&& element) {
    // The same depth rule as for objects; an array needs no KeySet, so its slot in keys_ stays
    // unused.
    checkDepth(d);
    expectValueStart();
    p_++;  // '['
    if (peek() == ']') {
      p_++;
      return;
    }
    while (true) {
      // After a comma an element must follow: in [1,] the closing bracket is met where a value
      // should start, and expectValueStart refuses it.
      element(d + 1);
      char c = peek();
      if (c == ',') {
        p_++;
        continue;
      }
      if (c == ']') {
        p_++;
        return;
      }
      if (p_ >= end_) unexpectedEnd();
      throw Fault{"invalid JSON array"};
    }
  }

  // Walks any value, building nothing.
  void skip(std::size_t d) {
    checkDepth(d);
    // Skipped values get the same checks as wanted ones: object still refuses duplicate keys and
    // checkDepth still applies at each level, so an unknown field cannot hide a structural fault.
    switch (expectValueStart()) {
      case '{':
        object(d, [this](std::string_view, std::size_t inner) { skip(inner); });
        return;
      case '[':
        array(d, [this](std::size_t inner) { skip(inner); });
        return;
      case '"':
        stringView(scratch_, nullptr);
        return;
      case 't':
        literal("true");
        return;
      case 'f':
        literal("false");
        return;
      case 'n':
        literal("null");
        return;
      default:
        number();
        return;
    }
  }

  // Typed readers: null leaves the target as it is; a value of another
  // type is noted as a decoding error and walked over.
  bool isNull() {
    // The first letter decides, and literal then faults on anything but the full word.
    if (peek() == 'n') {
      literal("null");
      return true;
    }
    return false;
  }

  void readString(std::size_t d, std::string& out, std::string_view field) {
    checkDepth(d);
    char c = expectValueStart();
    if (c == '"') {
      bool stable = false;
      auto v = stringView(scratch_, &stable);
      // The view may lie in scratch_, which the next string reuses, so the text is copied out at
      // once.
      out.assign(v);
      return;
    }
    if (isNull()) return;
    typeError(field, "string");
    skip(d);
  }

  // A string as a view: into the document when it holds no escapes,
  // else into scratch. Null gives an empty view.
  std::string_view readStringView(std::size_t d, std::string& scratch, std::string_view field) {
    checkDepth(d);
    char c = expectValueStart();
    // The result lasts only until scratch is written again or the document goes away; a caller
    // that keeps it longer must copy it. A value of another type also gives an empty view, but
    // with a decoding error noted.
    if (c == '"') return stringView(scratch, nullptr);
    if (isNull()) return {};
    typeError(field, "string");
    skip(d);
    return {};
  }

  template <class Int>
  void readInteger(std::size_t d, Int& out, std::string_view field) {
    checkDepth(d);
    char c = expectValueStart();
    if (c == '-' || (c >= '0' && c <= '9')) {
      // number accepts the whole JSON grammar, while from_chars takes only an integer of the
      // target's type. For 1.5 it stops at the point, so end falls short; a value too large, or a
      // minus sign for an unsigned target, sets ec. In each case out keeps its old value.
      std::string_view text = number();
      Int value{};
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size()) {
        decodeFailure(fmt::format("cannot decode number {} into the integer field {}", text, core::quote(field)));
        return;
      }
      out = value;
      return;
    }
    if (isNull()) return;
    typeError(field, "number");
    skip(d);
  }

  void typeError(std::string_view field, std::string_view wanted) {
    const char* kind = "value";
    // Looks at the value without consuming it, so it must be called before skip. Null is absent
    // from the cases because the typed readers have handled it by then.
    switch (peek()) {
      case '{': kind = "object"; break;
      case '[': kind = "array"; break;
      case '"': kind = "string"; break;
      case 't': case 'f': kind = "boolean"; break;
      default: kind = "number"; break;
    }
    decodeFailure(fmt::format("cannot decode {} into the {} field {}", kind, wanted, core::quote(field)));
  }

  void decodeFailure(std::string message) {
    // Only the first problem is kept, and the walk goes on. That lets a structural fault further
    // along still be thrown, and so be reported instead of this message.
    if (!decodeError_) decodeError_ = std::move(message);
  }

  // The one value has been read: only white space may follow.
  void finish() {
    if (!atEnd()) throw Fault{"catalog contains trailing JSON data"};
  }

  // Reads a value that must be an object (or null) into a record.
  template <class F>
  void record(std::size_t d, std::string_view what, F&& member) {
    // Null leaves the record's fields as they were, and member is not called. A value of another
    // type is noted under the name in what and walked over.
    checkDepth(d);
    char c = expectValueStart();
    if (c == '{') {
      object(d, std::forward<F>(member));
      return;
    }
    if (isNull()) return;
    typeError(what, "object");
    skip(d);
  }

  // Reads a value that must be an array (or null).
  template <class F>
  void list(std::size_t d, std::string_view what, F&& element) {
    // Null calls element not at all, so a caller that wants an empty list must clear it
    // beforehand.
    checkDepth(d);
    char c = expectValueStart();
    if (c == '[') {
      array(d, std::forward<F>(element));
      return;
    }
    if (isNull()) return;
    typeError(what, "array");
    skip(d);
  }

 private:
  [[noreturn]] void unexpectedEnd() { throw Fault{"unexpected end of JSON input"}; }

  [[noreturn]] void invalidCharacter(std::string_view context) {
    // Reads the byte at p_, so callers must first have ruled out the end of input. The offset in
    // the message counts bytes from zero.
    std::string shown = core::quote(std::string_view(p_, 1));
    throw Fault{fmt::format("invalid character {} {} at offset {}", shown, context, p_ - begin_)};
  }

  char expectValueStart() {
    // Checks only the first byte and leaves it in place. End of input, a misplaced delimiter and
    // any other byte get separate messages; the value's own reader checks the rest.
    char c = peek();
    if (p_ >= end_) unexpectedEnd();
    switch (c) {
      case '{': case '[': case '"': case 't': case 'f': case 'n': case '-':
        return c;
      case '}': case ']': case ',': case ':':
        throw Fault{"unexpected JSON delimiter"};
      default:
        if (c >= '0' && c <= '9') return c;
        invalidCharacter("looking for beginning of value");
    }
  }

  void literal(std::string_view word) {
    // Stops right after the word without looking at what follows. In [nullx] the x is refused by
    // array, which expects a comma or a bracket there.
    for (char w : word) {
      if (p_ >= end_) unexpectedEnd();
      if (*p_ != w) invalidCharacter(fmt::format("in literal {}", word));
      p_++;
    }
  }

  std::string_view number() {
    // Only scans: p_ moves past the longest valid number and the text is returned unconverted, so
    // each caller decides how to read it.
    const char* start = p_;
    auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ < end_ && *p_ == '-') p_++;
    if (!digit()) {
      if (p_ >= end_) unexpectedEnd();
      invalidCharacter("in numeric literal");
    }
    // A leading zero ends the integer part. For 012 the token is 0, and the 1 is then refused by
    // whoever expects a delimiter or the end of input.
    if (*p_ == '0') {
      p_++;
    } else {
      while (digit()) p_++;
    }
    if (p_ < end_ && *p_ == '.') {
      p_++;
      if (!digit()) {
        if (p_ >= end_) unexpectedEnd();
        invalidCharacter("after decimal point in numeric literal");
      }
      while (digit()) p_++;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (!digit()) {
        if (p_ >= end_) unexpectedEnd();
        invalidCharacter("in exponent of numeric literal");
      }
      while (digit()) p_++;
    }
    std::string_view text(start, p_ - start);
    // Without strict text an out-of-range number such as 1e400 passes as text, and only a typed
    // reader would object to it.
    if (strictText_ && !finiteNumber(text)) throw Fault{"JSON number out of range"};
    return text;
  }

  // Integers that fit 64 bits, and anything strtod keeps finite.
  static bool finiteNumber(std::string_view text) {
    // Plain integers are tried as signed and then unsigned 64-bit values, which avoids the copy
    // below. Longer ones and those with a fraction or exponent go to strtod, which needs a
    // terminated string; 1e400 becomes infinity there and is refused.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i;
      std::uint64_t u;
      const char* e = text.data() + text.size();
      if (std::from_chars(text.data(), e, i).ec == std::errc()) return true;
      if (std::from_chars(text.data(), e, u).ec == std::errc()) return true;
    }
    return std::isfinite(std::strtod(std::string(text).c_str(), nullptr));
  }

  static void appendUTF8(std::string& out, std::uint32_t cp) {
    // The caller has already replaced surrogates, and a surrogate pair yields at most U+10FFFF, so
    // four bytes are enough. U+20AC takes the three-byte branch and becomes E2 82 AC.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    // Checked once for all four digits, so the loop can read without testing for the end.
    if (end_ - p_ < 4) unexpectedEnd();
    std::uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      int h = core::hexDigit(*p_);
      if (h < 0) invalidCharacter("in \\u hexadecimal character escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
      p_++;
    }
    return v;
  }

  // Reads a string token (p_ at its opening quote). Without escapes or
  // invalid UTF-8 the result is a view into the document (*stable set);
  // otherwise it is decoded into scratch, invalid UTF-8 and lone
  // surrogates becoming U+FFFD.
  std::string_view stringView(std::string& scratch, bool* stable) {
    p_++;  // opening quote
    const char* start = p_;
    // The fast path copies nothing. It leaves the loop at the first escape or invalid sequence,
    // with p_ still on it, and only then is a copy begun with the text scanned so far.
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view v(start, p_ - start);
        p_++;
        if (stable) *stable = true;
        return v;
      }
      if (c == '\\') break;
      // Raw control characters are refused, here and on the slow path; a newline inside a string
      // has to be written as an escape.
      if (c < 0x20) invalidCharacter("in string literal");
      if (c < 0x80) {
        p_++;
        continue;
      }
      std::size_t n = core::utf8SequenceLength(std::string_view(p_, end_ - p_), 0);
      if (n == 0) break;
      p_ += n;
    }
    // The loop ends either by running out of input, which is an unclosed string, or by a break
    // with p_ still inside the document.
    if (p_ >= end_) unexpectedEnd();
    // Slow path: decode escapes and repair invalid UTF-8.
    scratch.assign(start, p_ - start);
    while (true) {
      if (p_ >= end_) unexpectedEnd();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        p_++;
        // Tells object that the key lies in scratch, so that KeySet copies it.
        if (stable) *stable = false;
        return scratch;
      }
      if (c < 0x20) invalidCharacter("in string literal");
      if (c == '\\') {
        p_++;
        if (p_ >= end_) unexpectedEnd();
        char e = *p_++;
        switch (e) {
          case '"': scratch += '"'; break;
          case '\\': scratch += '\\'; break;
          case '/': scratch += '/'; break;
          case 'b': scratch += '\b'; break;
          case 'f': scratch += '\f'; break;
          case 'n': scratch += '\n'; break;
          case 'r': scratch += '\r'; break;
          case 't': scratch += '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              std::uint32_t low = hex4();
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                p_ = save;  // the second escape stands on its own
              }
            }
            // Whatever is still in the surrogate range here had no partner, whether it was a high
            // half or a low one.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              if (strictText_) throw Fault{"invalid JSON surrogate escape"};
              cp = 0xFFFD;
            }
            appendUTF8(scratch, cp);
            break;
          }
          default:
            // Steps back onto the letter after the backslash, so that the message shows it and
            // gives its offset.
            p_--;
            invalidCharacter("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        scratch += static_cast<char>(c);
        p_++;
        continue;
      }
      std::size_t n = core::utf8SequenceLength(std::string_view(p_, end_ - p_), 0);
      // One byte is replaced at a time and scanning resumes at the next, so two FF bytes become
      // two U+FFFD. Strict text ends in a fault instead; the fast path leaves such bytes to this
      // check.
      if (n == 0) {
        if (strictText_) throw Fault{"invalid UTF-8 in JSON string"};
        appendUTF8(scratch, 0xFFFD);
        p_++;
      } else {
        scratch.append(p_, n);
        p_ += n;
      }
    }
  }

  // The whole input runs from begin_ to end_, and p_ is the next unread byte; begin_ serves only
  // to compute offsets in messages.
  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<KeySet> keys_;
  std::string keyScratch_, scratch_;
  std::optional<std::string> decodeError_;
  bool strictText_ = false;
};

// Lists are kept one entry past their limit so the limit check still sees
// them too long, without a hostile document growing them further.
template <class T, class F>
void appendBounded(std::vector<T>& v, std::size_t limit, F&& read) {
  // With a limit of 8 the ninth entry is still stored and the tenth goes to discard. A discarded
  // entry is read all the same, because its bytes must be consumed and its faults still count.
  if (v.size() <= limit) {
    read(v.emplace_back());
  } else {
    T discard;
    read(discard);
  }
}

void readFile(Reader& r, std::size_t d, File& f) {
  // Keys not listed are walked over, so a document may carry extra fields. A missing or null field
  // leaves the member as it was.
  r.record(d, "files", [&](std::string_view key, std::size_t in) {
    if (key == "path") r.readString(in, f.path, key);
    else if (key == "sha256") r.readString(in, f.sha256, key);
    else if (key == "size") r.readInteger(in, f.size, key);
    else if (key == "mode") r.readInteger(in, f.mode, key);
    else if (key == "target") r.readString(in, f.target, key);
    else r.skip(in);
  });
}

void readPackage(Reader& r, std::size_t d, Package& p) {
  r.record(d, "packages", [&](std::string_view key, std::size_t in) {
    if (key == "id") r.readString(in, p.id, key);
    else if (key == "kind") r.readString(in, p.kind, key);
    else if (key == "version") r.readString(in, p.version, key);
    else if (key == "compatibilityLine") r.readString(in, p.compatibilityLine, key);
    else if (key == "architecture") r.readString(in, p.architecture, key);
    else if (key == "libc") r.readString(in, p.libc, key);
    else if (key == "minimumLibc") r.readString(in, p.minimumLibc, key);
    else if (key == "minimumKernel") r.readString(in, p.minimumKernel, key);
    else if (key == "minimumCPU") r.readString(in, p.minimumCPU, key);
    else if (key == "requiredPageSize") r.readInteger(in, p.requiredPageSize, key);
    else if (key == "requiredCPUFeatures") {
      // Cleared before list runs, because list does nothing on null; the result is then an empty
      // list and not the former content.
      p.requiredCPUFeatures.clear();
      r.list(in, key, [&](std::size_t e) {
        appendBounded(p.requiredCPUFeatures, 8, [&](std::string& s) { r.readString(e, s, "requiredCPUFeatures"); });
      });
    } else if (key == "incompatibleKernels") {
      p.incompatibleKernels.clear();
      r.list(in, key, [&](std::size_t e) {
        appendBounded(p.incompatibleKernels, 8, [&](KernelRange& k) {
          r.record(e, "incompatibleKernels", [&](std::string_view rk, std::size_t ri) {
            if (rk == "minimum") r.readString(ri, k.minimum, rk);
            else if (rk == "maximum") r.readString(ri, k.maximum, rk);
            else r.skip(ri);
          });
        });
      });
    } else if (key == "archive") {
      r.record(in, key, [&](std::string_view ak, std::size_t ai) {
        if (ak == "path") r.readString(ai, p.archive.path, ak);
        else if (ak == "sha256") r.readString(ai, p.archive.sha256, ak);
        else if (ak == "size") r.readInteger(ai, p.archive.size, ak);
        else r.skip(ai);
      });
    } else if (key == "executables") {
      p.executables.clear();
      // This object is used as a map: its keys are free role names, not a fixed set, so each
      // member is taken. A null path is stored as an empty string.
      r.record(in, key, [&](std::string_view roleView, std::size_t ei) {
        std::string role(roleView), path;
        r.readString(ei, path, "executables");
        // One past the limit is enough for the limit check to refuse it.
        if (p.executables.size() <= 64) p.executables.insert_or_assign(std::move(role), std::move(path));
      });
    } else if (key == "files") {
      // The limit passed below admits 100,001 stored files, the last one serving only to show that
      // the list is too long.
      p.files.clear();
      r.list(in, key, [&](std::size_t e) {
        appendBounded(p.files, 100'000, [&](File& f) { readFile(r, e, f); });
      });
    } else {
      r.skip(in);
    }
  });
}

Result<Manifest> decodeManifest(std::string_view data) {
  Manifest m;
  try {
    Reader r(data);
    // The strings are copied into m, so the manifest does not depend on data after the return. A
    // bare null passes this step with an empty manifest, which verify then refuses for having no
    // packages.
    r.record(0, "manifest", [&](std::string_view key, std::size_t in) {
      if (key == "schemaVersion") r.readInteger(in, m.schemaVersion, key);
      else if (key == "platform") r.readString(in, m.platform, key);
      else if (key == "generatedAt") r.readString(in, m.generatedAt, key);
      else if (key == "expiresAt") r.readString(in, m.expiresAt, key);
      else if (key == "packages") {
        m.packages.clear();
        r.list(in, key, [&](std::size_t e) {
          appendBounded(m.packages, 512, [&](Package& p) { readPackage(r, e, p); });
        });
      } else {
        r.skip(in);
      }
    });
    // finish must come before the decoding error is looked at, so that trailing data, a structural
    // fault, is reported first.
    r.finish();
    if (r.decodeError()) return core::fail(*r.decodeError());
  } catch (const Fault& f) {
    return core::fail(f.message);
  }
  return m;
}

int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; i++) {
    // Gives -1 for a missing or non-digit character, which cannot be mistaken for a value since
    // signs are not accepted. The callers ask for two or four digits, so v cannot overflow.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

namespace {

// 2006-01-02T15:04:05[.fraction] followed by Z or a numeric offset; offsets
// other than zero only when anyOffset is set.
std::optional<UTCTime> parseDateTime(std::string_view s, bool anyOffset) {
  // Nineteen characters of date and time plus at least one of zone make 20, which also keeps the
  // fixed indexes within the text.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  // A leap second written as 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // Catches what the digit checks let through, such as month 13, day 0 or 30 February.
  if (!date.ok()) return std::nullopt;
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    std::size_t first = i;
    // The first digit is worth 100,000,000 ns, so .5 gives 500,000,000. After nine digits scale is
    // 0, and further ones are consumed without effect, so the fraction is cut off and not rounded.
    std::int32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    // A point must be followed by at least one digit.
    if (i == first) return std::nullopt;
  }
  std::string_view zone = s.substr(i);
  std::int64_t offset = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    // Without anyOffset only Z and +00:00 remain: this line refuses every non-zero offset and the
    // next one refuses -00:00.
    if (offset != 0 && !anyOffset) return std::nullopt;
    if (offset == 0 && !anyOffset && zone[0] != '+') return std::nullopt;
  }
  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 7200 and becomes
  // 10:00:00.
  return UTCTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace

bool verifySignature(std::string_view payload, std::string_view signature, std::string_view key) {
  // The lengths are checked before OpenSSL sees either value. A key or signature of the wrong size
  // counts as a failed check, not as a separate error.
  if (key.size() != kPublicKeyBytes || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes the message in one call and has its hash built in, so no digest is named. Only a
  // result of 1 is success; OpenSSL also reports errors with other values, which must not read as
  // true.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  // Both objects are released on success and failure alike; EVP_MD_CTX_free accepts null, which
  // covers a context that could not be created.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<UTCTime> parseUTCTime(std::string_view s) { return parseDateTime(s, false); }

std::optional<UTCTime> parseRFC3339Time(std::string_view s) { return parseDateTime(s, true); }

UTCTime UTCTime::from(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns
  // the pair 0 and -1 becomes -1 s and 999,999,999 ns, which keeps the nanoseconds from 0 to
  // 999,999,999.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec--;
  }
  return UTCTime{sec, static_cast<std::int32_t>(rem)};
}

Status checkStrictJSON(std::string_view data) {
  try {
    Reader r(data);
    // Walks the entire document as one unwanted value. Strict text is not requested, so this pass
    // does not refuse invalid UTF-8 or lone surrogate escapes.
    r.skip(0);
    r.finish();
  } catch (const Fault& f) {
    return core::fail(f.message);
  }
  return core::ok();
}

Result<core::Json> decodeUnique(std::string_view data) {
  // The text is read twice: this pass refuses duplicate keys and trailing data before parseJSON
  // builds a tree from the same bytes.
  if (auto s = checkStrictJSON(data); !s) return std::unexpected(s.error());
  core::ParseOptions options;
  options.maxBytes = data.size();
  return core::parseJSON(data, options);
}

Result<ReceiptFields> decodeReceiptFields(std::string_view data) {
  ReceiptFields out;
  try {
    Reader r(data);
    r.requireStrictText();
    // A value of another kind is still walked to its end, so that malformed JSON is reported as
    // such before the complaint about its type.
    if (r.peek() != '{') {
      r.skip(0);
      r.finish();
      return core::fail("receipt is not a JSON object");
    }
    std::string scratch;
    r.object(0, [&](std::string_view key, std::size_t in) {
      if (key == "schemaVersion") {
        auto n = r.numberToken(in);
        // Compares the text and not the number, so 1.0 and 1e0 do not count as version one, nor
        // does the string "1".
        out.schemaVersionOne = n && *n == "1";
      } else if (key == "packageID" || key == "envelope") {
        // Taken before the value is consumed, because it is needed afterwards to tell null from
        // the other non-string values.
        char c = r.peek();
        std::optional<std::string_view> text;
        if (c == '"') text = r.readStringView(in, scratch, key);
        else r.skip(in);
        if (key == "packageID") {
          if (text) out.packageID = std::string(*text);
        } else {
          out.envelope = c == 'n' ? ReceiptFields::Envelope::null
                         : text   ? ReceiptFields::Envelope::text
                                  : ReceiptFields::Envelope::other;
          if (text) {
            // Unescaped text is the data's own; escaped text was decoded
            // into the scratch space, which the next member reuses.
            std::less_equal<const char*> le;
            // less_equal orders pointers even when they belong to different objects, where the
            // built-in operator promises no order. A view that falls outside data must lie in
            // scratch.
            bool inData = le(data.data(), text->data()) && le(text->data() + text->size(), data.data() + data.size());
            if (inData) {
              // No copy is made here, so data must stay alive for as long as envelopeText is used.
              out.envelopeText = *text;
            } else {
              // The string sits on the heap so that its characters stay put when out is moved; a
              // short string held directly would take them along and leave envelopeText dangling.
              out.unescaped = std::make_unique<const std::string>(*text);
              out.envelopeText = *out.unescaped;
            }
          }
        }
      } else {
        r.skip(in);
      }
    });
    r.finish();
  } catch (const Fault& f) {
    return core::fail(f.message);
  }
  return out;
}

namespace {

// The envelope's fields decoded straight from their views into the
// document, so the large payload text is never copied before decoding.
Result<Envelope> readEnvelope(std::string_view data) {
  Envelope env;
  try {
    Reader r(data);
    std::string scratch;
    r.record(0, "envelope", [&](std::string_view key, std::size_t in) {
      if (key != "payload" && key != "signature") {
        r.skip(in);
        return;
      }
      std::string_view text = r.readStringView(in, scratch, key);
      auto bytes = core::base64Decode(text);
      if (!bytes) {
        // Noted and not thrown, so the walk continues and a structural fault later in the envelope
        // is still the one reported.
        r.decodeFailure(fmt::format("illegal base64 data in the field {}", core::quote(key)));
        return;
      }
      (key == "payload" ? env.payload : env.signature) = std::move(*bytes);
    });
    r.finish();
    if (r.decodeError()) return core::fail(*r.decodeError());
  } catch (const Fault& f) {
    return core::fail(f.message);
  }
  return env;
}

}  // namespace

// Decodes only; the signature is not checked on this path.
Result<Envelope> decodeEnvelope(std::string_view data) { return readEnvelope(data); }

Result<Manifest> verify(std::string document, std::string_view key, Clock::time_point now, bool fresh) {
  return verify(std::make_shared<const std::string>(std::move(document)), key, now, fresh);
}

Result<Manifest> verify(std::shared_ptr<const std::string> document, std::string_view key, Clock::time_point now,
                        bool fresh) {
  // The size and key checks come first, so an oversized document is refused before any of it is
  // read.
  if (!document || document->size() > kMaxDocumentBytes || key.size() != kPublicKeyBytes) {
    return core::fail("catalog or signing key exceeds its limits");
  }
  Manifest manifest;
  {
    auto env = readEnvelope(*document);
    if (!env) return std::unexpected(core::wrap("invalid catalog envelope", env.error()));
    // The signature covers the decoded payload bytes, not the JSON around them. It must hold
    // before decodeManifest runs, so that the manifest is only ever built from signed content.
    if (env->payload.empty() || env->payload.size() > kMaxPayloadBytes || env->signature.size() != kSignatureBytes ||
        !verifySignature(env->payload, env->signature, key)) {
      return core::fail("VQX could not verify the catalog signature; nothing was installed");
    }
    auto decoded = decodeManifest(env->payload);
    if (!decoded) return std::unexpected(core::wrap("invalid catalog payload", decoded.error()));
    manifest = std::move(*decoded);
  }  // the payload bytes go here

  auto generated = parseUTCTime(manifest.generatedAt);
  auto expires = parseUTCTime(manifest.expiresAt);
  // The two optionals are tested before they are dereferenced, so the order of these conditions
  // matters. The interval must be positive and at most 370 days: a catalog generated at
  // 2024-01-01T00:00:00Z may expire no later than 2025-01-05T00:00:00Z.
  if (manifest.schemaVersion != 1 || manifest.platform != "linux" || manifest.packages.empty() ||
      manifest.packages.size() > 512 || !generated || !expires || *expires <= *generated ||
      *expires > generated->plusSeconds(370 * 86400)) {
    return core::fail("the Linux catalog has an unsupported format or date interval");
  }
  auto current = UTCTime::from(now);
  // With fresh unset the clock is ignored, though the interval above still applies. A date up to
  // five minutes ahead is accepted, while an expiry equal to the current second and fraction
  // counts as expired.
  if (fresh && (*generated > current.plusSeconds(5 * 60) || *expires <= current)) {
    return core::fail("the Linux catalog is expired or dated in the future; check for updates again");
  }
  std::unordered_set<std::string_view> ids, tuples;
  std::vector<std::string> tupleText;
  // tuples holds views into these strings. Reserving the full count keeps the vector from
  // reallocating, which would move short strings and leave those views dangling.
  tupleText.reserve(manifest.packages.size());
  for (auto& p : manifest.packages) {
    const auto& tuple = tupleText.emplace_back(fmt::format("{}/{}/{}/{}", p.kind, p.version, p.architecture, p.libc));
    // Two packages clash if they share an id, or if kind, version, architecture and libc all agree
    // under different ids.
    if (!ids.insert(p.id).second || !tuples.insert(tuple).second) {
      return core::fail("catalog contains duplicate package identities");
    }
    if (auto s = validate(p); !s) {
      return core::failf("invalid package {}: {}", core::quote(p.id), s.error().message);
    }
    // The packages share ownership of one document, so its text stays alive as long as a package
    // refers to it and is not copied for each.
    p.envelope = document;
  }
  return manifest;
}

}  // namespace vqx::catalog
