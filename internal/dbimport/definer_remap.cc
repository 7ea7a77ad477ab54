/*
 * Copies a MySQL dump while replacing the account in its DEFINER clauses with one owner, so that
 * imported views, routines and triggers don't name accounts from the source server. Bytes go from
 * the dump through a check that refuses two SQL modes, then into a look-ahead buffer, a small SQL
 * scanner and a buffered writer. The scanner knows just enough syntax to skip quoted values and
 * comments and to tell a DEFINER clause from the same word elsewhere. An error ends the copy at
 * once, and the output written before it stays incomplete. The last entry point runs this over
 * files and gives out the copy's path only after a successful sync.
 */
#include "internal/dbimport/definer_remap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstring>
#include <vector>

#include "internal/core/text.h"
#include "internal/dbimport/import_client.h"
#include "internal/dbimport/import_request.h"
#include "internal/servicefiles/private_file.h"

namespace vqx::dbimport {
namespace {

constexpr std::size_t kRemapBuffer = 64 << 10;
// Longer runs of word bytes are taken in pieces of this size, which bounds the memory one word can
// use.
constexpr std::size_t kRemapWord = 1025;
// Bounds the text held back while a DEFINER clause is being read; a longer clause fails the
// import.
constexpr std::size_t kAccountHeader = 4096;
// Must be at least 19, one less than the 20 bytes of NO_BACKSLASH_ESCAPES, or a name split across
// two reads could be missed.
constexpr std::size_t kModeTail = 32;

constexpr const char* kModeRefused =
    "MySQL dumps containing NO_BACKSLASH_ESCAPES or ANSI_QUOTES need a reviewed vendor migration; no DEFINER "
    "mapping was applied";
constexpr const char* kUnquotedDefiner = "DEFINER must contain quoted user and host names for safe import";

// Underscore, digits and the dollar sign count as word bytes, so MY_DEFINER or DEFINER1 is read as
// one word and doesn't match DEFINER.
bool wordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Control characters, NUL included, count as white space here.
bool space(unsigned char c) { return c <= 0x20; }

// A byte that starts no quote, comment, word or statement end, and closes
// no versioned comment: copied as it is.
bool plainByte(unsigned char c) {
  // Keep this list in step with the main loop of remapMySQLDefiners: a byte that gets a rule there
  // must stop the run here, or it would be copied without its rule being tried.
  return !wordByte(c) && c != '\'' && c != '"' && c != '`' && c != '/' && c != '*' && c != '#' && c != '-' &&
         c != ';';
}

// The dump with look-ahead: a 64 KiB buffer refilled from the reader. A
// read failure is kept and returned by every later call.
class DumpInput {
 public:
  explicit DumpInput(catalog::ByteReader& in) : in_(in), buf_(kRemapBuffer) {}

  // Makes at least n bytes available when the input holds them; the number
  // available (less than n only at the end of the input).
  Result<std::size_t> ensure(std::size_t n) {
    // n must not exceed the buffer size. Unread bytes are moved to the front before a refill, so
    // the read below has room; a read of zero bytes for lack of room would pass for the end of the
    // input.
    while (len_ - pos_ < n && !ended_) {
      if (failure_) return std::unexpected(*failure_);
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
      }
      auto got = in_.read(buf_.data() + len_, buf_.size() - len_);
      if (!got) {
        failure_ = got.error();
        return std::unexpected(got.error());
      }
      if (*got == 0) ended_ = true;
      len_ += *got;
    }
    return std::min(n, len_ - pos_);
  }
  // The byte k places ahead; call after ensure(k + 1) covered it.
  unsigned char at(std::size_t k) const { return static_cast<unsigned char>(buf_[pos_ + k]); }
  // The view points into the buffer, so a later ensure() may move or overwrite its bytes. Use it,
  // or copy what is needed, before asking for more input.
  std::string_view buffered() const { return {buf_.data() + pos_, len_ - pos_}; }
  void skip(std::size_t n) { pos_ += n; }

 private:
  catalog::ByteReader& in_;
  std::vector<char> buf_;
  // The unread bytes are those from pos_ up to len_.
  std::size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
  std::optional<core::Error> failure_;
};

// The output in 64 KiB blocks; a writer that takes less than a whole block
// fails the copy.
class DumpOutput {
 public:
  explicit DumpOutput(core::ByteWriter& out) : out_(out) { buf_.reserve(kRemapBuffer); }
  Status write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kRemapBuffer) {
      if (auto st = flush(); !st) return st;
      // A piece as large as the buffer goes straight out. The flush before it keeps the bytes in
      // order.
      if (bytes.size() >= kRemapBuffer) return put(bytes);
    }
    buf_.append(bytes);
    return {};
  }
  // Must be called once after the last write, since nothing else sends out the final partial
  // block.
  Status flush() {
    if (buf_.empty()) return {};
    auto st = put(buf_);
    buf_.clear();
    return st;
  }

 private:
  Status put(std::string_view bytes) {
    auto wrote = out_.write(bytes);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote != bytes.size()) return core::fail("short write");
    return {};
  }
  core::ByteWriter& out_;
  std::string buf_;
};

// Where a quoted value's bytes go: the output, or (inside a DEFINER clause)
// only the account header.
struct QuotedSink {
  DumpOutput* out = nullptr;
  std::string* header = nullptr;
  Status pass(std::string_view bytes) {
    // The limit is checked before appending, so an endless quoted account name can't grow the
    // header without bound.
    if (header != nullptr) {
      if (header->size() + bytes.size() > kAccountHeader) return core::fail("SQL account header exceeds import limit");
      header->append(bytes);
    }
    return out != nullptr ? out->write(bytes) : Status{};
  }
};

// After an opening quote: the value up to and including its closing quote,
// doubled quotes and (except in backticks) backslash escapes kept whole.
Status copyMySQLQuoted(DumpInput& in, QuotedSink sink, char quote) {
  for (;;) {
    auto have = in.ensure(1);
    if (!have) return std::unexpected(have.error());
    if (*have == 0) return core::fail("unterminated quoted SQL value");
    auto view = in.buffered();
    std::size_t at = view.size();
    // Finds the nearest byte that matters, the quote or a backslash before it. In it\'s' the
    // backslash at 2 wins over the quote at 3, so that quote is passed on as an escaped byte and
    // only the last one closes the value.
    if (const void* q = std::memchr(view.data(), quote, view.size())) {
      at = static_cast<std::size_t>(static_cast<const char*>(q) - view.data());
    }
    if (quote != '`') {
      if (const void* b = std::memchr(view.data(), '\\', at)) {
        at = static_cast<std::size_t>(static_cast<const char*>(b) - view.data());
      }
    }
    // Neither byte is in the buffer, so it is passed on whole and the search goes on in the next
    // block. Long values are thus copied in blocks and not byte by byte.
    if (at == view.size()) {
      if (auto st = sink.pass(view); !st) return st;
      in.skip(view.size());
      continue;
    }
    // Saved before the next ensure(), which may overwrite the bytes that view points at.
    const char found = view[at];
    if (auto st = sink.pass(view.substr(0, at + 1)); !st) return st;
    in.skip(at + 1);
    auto next = in.ensure(1);
    if (!next) return std::unexpected(next.error());
    if (found == quote) {
      // A quote followed by the same quote stands for one quote inside the value: in a''b' the
      // pair is passed on and the last quote closes. A closing quote may also be the last byte of
      // the input.
      if (*next == 0 || static_cast<char>(in.at(0)) != quote) return {};
      if (auto st = sink.pass(std::string_view(&quote, 1)); !st) return st;
      in.skip(1);
      continue;
    }
    if (*next == 0) return core::fail("unterminated SQL escape");
    // The escaped byte is copied without being looked at, so a quote or a second backslash here
    // has no meaning of its own.
    const char escaped = static_cast<char>(in.at(0));
    if (auto st = sink.pass(std::string_view(&escaped, 1)); !st) return st;
    in.skip(1);
  }
}

// White space into the header.
Status skipSpace(DumpInput& in, std::string& header) {
  for (;;) {
    auto have = in.ensure(1);
    if (!have) return std::unexpected(have.error());
    if (*have == 0 || !space(in.at(0))) return {};
    if (header.size() + 1 > kAccountHeader) return core::fail("SQL account header exceeds import limit");
    header += static_cast<char>(in.at(0));
    in.skip(1);
  }
}

// Right after a DEFINER word that may open a clause: true when the clause
// was replaced by the owner's, false when the word was no clause (it is
// written back in upper case with the white space that followed it).
Result<bool> readMySQLDefiner(DumpInput& in, DumpOutput& out, std::string_view owner) {
  // Collects the clause as it is read. It is written back only when no equals sign follows; for a
  // real clause it is dropped and serves just to enforce the size limit.
  std::string header = "DEFINER";
  if (auto st = skipSpace(in, header); !st) return std::unexpected(st.error());
  auto have = in.ensure(1);
  if (!have) return std::unexpected(have.error());
  if (*have == 0 || in.at(0) != '=') {
    if (auto st = out.write(header); !st) return std::unexpected(st.error());
    return false;
  }
  header += '=';
  in.skip(1);
  // The first round reads the user name and the @ sign, the second the host name. White space is
  // accepted around both the equals sign and the @ sign.
  for (int part = 0; part < 2; ++part) {
    if (auto st = skipSpace(in, header); !st) return std::unexpected(st.error());
    have = in.ensure(1);
    if (!have) return std::unexpected(have.error());
    // The end of the input gives a NUL, which is refused below like an unquoted name.
    // DEFINER=CURRENT_USER is refused here too.
    const char quote = *have == 0 ? '\0' : static_cast<char>(in.at(0));
    if (quote != '\'' && quote != '"' && quote != '`') return core::fail(kUnquotedDefiner);
    in.skip(1);
    if (header.size() + 1 > kAccountHeader) return core::fail("SQL account header exceeds import limit");
    header += quote;
    if (auto st = copyMySQLQuoted(in, QuotedSink{nullptr, &header}, quote); !st) return std::unexpected(st.error());
    if (part == 1) break;
    if (auto st = skipSpace(in, header); !st) return std::unexpected(st.error());
    have = in.ensure(1);
    if (!have) return std::unexpected(have.error());
    if (*have == 0 || in.at(0) != '@') return core::fail("invalid DEFINER account");
    in.skip(1);
    if (header.size() + 1 > kAccountHeader) return core::fail("SQL account header exceeds import limit");
    header += '@';
  }
  // Nothing is written before the whole account has parsed. The bytes after the host name are
  // still unread, so in DEFINER=`root`@`%` VIEW the main loop goes on with the space before VIEW.
  if (auto st = out.write("DEFINER=" + mysqlAccount(owner)); !st) return std::unexpected(st.error());
  return true;
}

// Words that may stand between CREATE and its DEFINER clause, as in CREATE OR REPLACE
// ALGORITHM=MERGE DEFINER=... Another word, such as TABLE, ends the wait for a clause. Entries
// must be upper case and at most nine bytes, because the caller blanks longer words.
bool keepsCreate(std::string_view word) {
  static constexpr std::string_view kKeep[] = {"OR", "REPLACE", "ALGORITHM", "UNDEFINED",
                                               "MERGE", "TEMPTABLE", "TEMPORARY"};
  return std::find(std::begin(kKeep), std::end(kKeep), word) != std::end(kKeep);
}

}  // namespace

// Passes blocks through unchanged while searching an upper-case copy for the two mode names. Both
// modes change how quotes or backslashes are read, which copyMySQLQuoted relies on. The search
// ignores SQL structure, so a name inside a row value or comment refuses the dump as well.
Result<std::size_t> ImportSQLModeReader::read(char* buf, std::size_t n) {
  if (refused_) return core::fail(kModeRefused);
  auto got = in_.read(buf, n);
  if (!got || *got == 0) return got;
  // The upper-case form as far as the two names can tell: only ASCII letters
  // and the dotless i (U+0131) and long s (U+017F), whose upper-case forms
  // are I and S, can spell them; every other byte stays as it is.
  std::string& text = scratch_;
  // Starts with the end of the previous text, so that NO_BACK in one block and SLASH_ESCAPES in
  // the next are still found as one name.
  text.assign(tail_);
  const std::size_t base = text.size();
  text.resize(base + *got);
  char* upper = text.data() + base;
  // Pure ASCII, the usual case, in one branch-free pass.
  unsigned char high = 0;
  for (std::size_t i = 0; i < *got; ++i) {
    auto c = static_cast<unsigned char>(buf[i]);
    high |= c;
    // The unsigned subtraction makes one comparison enough: b gives 1 and becomes B, while an
    // underscore lies below a, wraps to a huge number and stays.
    upper[i] = static_cast<char>(c - (static_cast<unsigned>(c - 'a') < 26u ? 32 : 0));
  }
  // Otherwise again, byte by byte, with the two letters that shrink.
  std::size_t k = high >= 0x80 ? 0 : *got;
  for (std::size_t i = 0; high >= 0x80 && i < *got; ++i) {
    auto c = static_cast<unsigned char>(buf[i]);
    if (c < 0x80) {
      upper[k++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      continue;
    }
    // A two-byte letter whose lead byte ended the previous block.
    if (i == 0 && base > 0 && (c == 0xB1 || c == 0xBF)) {
      auto lead = static_cast<unsigned char>(text[base - 1]);
      if ((lead == 0xC4 && c == 0xB1) || (lead == 0xC5 && c == 0xBF)) {
        // The lead byte is already in the carried tail, so it is overwritten in place and this
        // byte adds nothing to the text.
        text[base - 1] = c == 0xB1 ? 'I' : 'S';
        continue;
      }
    }
    if (i + 1 < *got && ((c == 0xC4 && static_cast<unsigned char>(buf[i + 1]) == 0xB1) ||
                         (c == 0xC5 && static_cast<unsigned char>(buf[i + 1]) == 0xBF))) {
      upper[k++] = c == 0xC4 ? 'I' : 'S';
      ++i;
      continue;
    }
    upper[k++] = static_cast<char>(c);
  }
  // Cuts off the spare bytes left where a two-byte letter became one.
  text.resize(base + k);
  constexpr std::string_view kNoEscapes = "NO_BACKSLASH_ESCAPES", kAnsiQuotes = "ANSI_QUOTES";
  if (::memmem(text.data(), text.size(), kNoEscapes.data(), kNoEscapes.size()) != nullptr ||
      ::memmem(text.data(), text.size(), kAnsiQuotes.data(), kAnsiQuotes.size()) != nullptr) {
    refused_ = true;
    return core::fail(kModeRefused);
  }
  tail_.assign(text.size() > kModeTail ? std::string_view(text).substr(text.size() - kModeTail) : std::string_view(text));
  return got;
}

DefinerRemap remapMySQLDefiners(const core::Context& ctx, catalog::ByteReader& input, core::ByteWriter& output,
                                std::string_view owner) {
  DefinerRemap result;
  // Checked before any input is read, because the owner is written into the SQL of the output.
  if (!importAccountName(owner)) {
    result.status = core::fail("invalid import owner");
    return result;
  }
  // The mode check sits below the buffer, so the scanner sees no byte of a block that hasn't been
  // searched yet.
  ImportSQLModeReader guarded(input);
  catalog::ContextReader cancellable(ctx, guarded);
  DumpInput in(cancellable);
  DumpOutput out(output);
  bool create = false, versioned = false, opening = false;
  auto fail = [&](const Status& st) {
    result.status = st;
    return result;
  };
  auto write = [&](std::string_view bytes) { return out.write(bytes); };
  std::string word;
  for (;;) {
    auto have = in.ensure(1);
    if (!have) return fail(std::unexpected(have.error()));
    // The normal end: despite its name, the helper returns the result with the status of this last
    // flush, which may be success.
    if (*have == 0) return fail(out.flush());
    const auto c = in.at(0);
    const char ch = static_cast<char>(c);

    // Tested before the other rules, since the closing star would otherwise be copied as an
    // ordinary byte. create is left alone, so CREATE in one versioned comment still covers a
    // DEFINER in the next.
    if (versioned && c == '*') {
      auto two = in.ensure(2);
      if (!two) return fail(std::unexpected(two.error()));
      if (*two == 2 && in.at(1) == '/') {
        in.skip(2);
        if (auto st = write("*/"); !st) return fail(st);
        versioned = opening = false;
        continue;
      }
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      in.skip(1);
      if (auto st = write(std::string_view(&ch, 1)); !st) return fail(st);
      if (auto st = copyMySQLQuoted(in, QuotedSink{&out, nullptr}, ch); !st) return fail(st);
      opening = false;
      continue;
    }
    if (!versioned && c == '/') {
      auto two = in.ensure(2);
      if (!two) return fail(std::unexpected(two.error()));
      if (*two == 2 && in.at(1) == '*') {
        in.skip(2);
        if (auto st = write("/*"); !st) return fail(st);
        auto bang = in.ensure(1);
        if (!bang) return fail(std::unexpected(bang.error()));
        if (*bang == 1 && in.at(0) == '!') {
          in.skip(1);
          if (auto st = write("!"); !st) return fail(st);
          for (;;) {
            auto digit = in.ensure(1);
            if (!digit) return fail(std::unexpected(digit.error()));
            if (*digit == 0 || in.at(0) < '0' || in.at(0) > '9') break;
            const char d = static_cast<char>(in.at(0));
            in.skip(1);
            if (auto st = write(std::string_view(&d, 1)); !st) return fail(st);
          }
          versioned = opening = true;
          continue;
        }
        // A plain comment: up to the first "*/" after its opening.
        bool star = false;
        for (;;) {
          auto more = in.ensure(1);
          if (!more) return fail(std::unexpected(more.error()));
          if (*more == 0) return fail(core::fail("unterminated SQL comment"));
          const char b = static_cast<char>(in.at(0));
          in.skip(1);
          if (auto st = write(std::string_view(&b, 1)); !st) return fail(st);
          if (star && b == '/') break;
          star = b == '*';
        }
        continue;
      }
    }
    if (!versioned && (c == '#' || c == '-')) {
      bool comment = c == '#';
      if (!comment) {
        auto three = in.ensure(3);
        if (!three) return fail(std::unexpected(three.error()));
        // Two dashes start a comment only when white space or a control character follows, so 5--1
        // is copied as an expression.
        comment = *three == 3 && in.at(1) == '-' && space(in.at(2));
      }
      if (comment) {
        for (;;) {
          auto more = in.ensure(1);
          if (!more) return fail(std::unexpected(more.error()));
          // A line comment may end with the input, unlike a block comment, which must be closed.
          if (*more == 0) break;
          auto view = in.buffered();
          auto end = view.find('\n');
          auto take = end == std::string_view::npos ? view.size() : end + 1;
          if (auto st = write(view.substr(0, take)); !st) return fail(st);
          in.skip(take);
          if (end != std::string_view::npos) break;
        }
        continue;
      }
    }
    if (wordByte(c)) {
      word.clear();
      // Goes round again only when the word reaches the end of the buffered bytes and may continue
      // in the next block.
      while (word.size() < kRemapWord) {
        auto more = in.ensure(1);
        if (!more) return fail(std::unexpected(more.error()));
        if (*more == 0) break;
        const auto view = in.buffered();
        const auto room = std::min(view.size(), kRemapWord - word.size());
        std::size_t n = 0;
        while (n < room && wordByte(static_cast<unsigned char>(view[n]))) ++n;
        word.append(view.data(), n);
        in.skip(n);
        if (n < view.size()) break;  // a byte of another class, or the word is full
      }
      // No keyword is longer than nine bytes.
      std::string upper = word.size() <= 9 ? word : std::string();
      for (auto& u : upper) u = static_cast<char>(u >= 'a' && u <= 'z' ? u - 32 : u);
      if (upper == "DEFINER" && (create || opening)) {
        auto rewritten = readMySQLDefiner(in, out, owner);
        if (!rewritten) return fail(std::unexpected(rewritten.error()));
        if (*rewritten) ++result.count;
      } else {
        if (auto st = write(word); !st) return fail(st);
        if (upper == "CREATE") {
          create = true;
        } else if (!(create && keepsCreate(upper))) {
          create = false;
        }
      }
      opening = false;
      continue;
    }
    // Only the first byte needs this test, since the run below stops before another semicolon.
    if (ch == ';') create = false;
    // This byte and the bytes after it that no rule above could take.
    const auto view = in.buffered();
    // Starts at one so that a byte such as a lone dash or slash, which a rule above looked at but
    // didn't take, is still consumed and the loop moves on.
    std::size_t n = 1;
    bool blank = space(c);
    while (n < view.size() && plainByte(static_cast<unsigned char>(view[n]))) {
      blank = blank && space(static_cast<unsigned char>(view[n]));
      ++n;
    }
    if (auto st = write(view.substr(0, n)); !st) return fail(st);
    in.skip(n);
    // Only white space keeps opening set, so DEFINER must be the first thing after the version
    // number.
    opening = opening && blank;
  }
}

RemappedDump ImportConnection::remappedMySQLDump(const core::Context& ctx, const std::string& dumpPath) const {
  RemappedDump result;
  auto dump = servicefiles::privateFile(dumpPath, O_RDONLY);
  if (!dump) {
    result.status = std::unexpected(dump.error());
    return result;
  }
  // Without a slash, rfind returns npos and adding one wraps to 0, which keeps the whole name. A
  // dump at backup/site.sql gives site.sql.restricted.sql in this connection's directory.
  const auto base = dumpPath.substr(dumpPath.rfind('/') + 1);
  const auto copyPath = core::joinPath(directory, base + ".restricted.sql");
  // O_EXCL asks for a new file, so an existing copy is not to be reused or overwritten.
  auto copy = servicefiles::privateFile(copyPath, O_WRONLY | O_CREAT | O_EXCL);
  if (!copy) {
    result.status = std::unexpected(copy.error());
    return result;
  }
  catalog::FdReader reader(dump->get());
  ImportSpaceWriter writer(copy->get(), directory, *space);
  auto remap = remapMySQLDefiners(ctx, reader, writer, user);
  // Set before the status is checked, so a failed result may still carry the number of clauses
  // replaced so far.
  result.count = remap.count;
  if (!remap.status) {
    result.status = remap.status;
    return result;
  }
  if (::fsync(copy->get()) != 0) {
    result.status = std::unexpected(core::pathError("sync", copyPath, errno));
    return result;
  }
  // Set last, so a path is given only for a copy that was completed and synced.
  result.path = copyPath;
  return result;
}

}  // namespace vqx::dbimport
