// The database settings a PostgreSQL custom archive holds. pg_dump keeps
// them in the archive's database properties entry, which pg_restore prints
// only when it creates the database; an import restores into a database it
// created itself, so it reads that entry apart: the package's pg_restore
// lists the archive, prints that one entry as a script without a server,
// and the script's setting statements are taken apart here, never run.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "internal/core/bounded_output.h"
#include "internal/core/text.h"
#include "internal/dbimport/import_client.h"
#include "internal/servicefiles/private_file.h"
#include "internal/workspace/workspace.h"

namespace vqx::dbimport {
namespace {

// The most a printed properties entry may hold: settings are short.
constexpr std::size_t kScriptLimit = 32 << 20;

struct Token {
  enum class Kind { word, name, text, other };
  Kind kind;
  // A word lower-cased, a quoted name or a string literal as it reads, any
  // other character as itself.
  std::string value;
};

bool wordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80) != 0; }
bool wordPart(char c) { return wordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

// The statements of a script as pg_restore prints it, token by token:
// comments and the meta-commands between statements are passed over, string
// literals read with or without backslash escapes as the script's last
// standard_conforming_strings says, and a dollar-quoted body is one literal.
class ScriptReader {
 public:
  explicit ScriptReader(std::string_view script) : s_(script) {}

  // The next statement's tokens into out; false after the last.
  Result<bool> next(std::vector<Token>& out) {
    out.clear();
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const char after = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (c == '\n') {
        lineStart_ = true;
        ++i_;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
        continue;
      }
      const bool metaCommand = lineStart_ && out.empty() && c == '\\';
      lineStart_ = false;
      if (metaCommand || (c == '-' && after == '-')) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '/' && after == '*') {
        if (!blockComment()) return core::fail("unterminated comment");
        continue;
      }
      if (c == ';') {
        ++i_;
        if (out.empty()) continue;
        noteStandardStrings(out);
        return true;
      }
      if (c == '\'' || ((c == 'E' || c == 'e') && after == '\'')) {
        const bool escapes = c != '\'' || !standardStrings_;
        i_ += c == '\'' ? 1 : 2;
        auto text = literal(escapes);
        if (!text) return std::unexpected(text.error());
        out.push_back({Token::Kind::text, std::move(*text)});
        continue;
      }
      if (c == '"') {
        auto name = quotedNameAt(s_, i_);
        if (!name) return core::fail("unterminated quoted name");
        out.push_back({Token::Kind::name, std::move(*name)});
        continue;
      }
      if (c == '$') {
        if (auto body = dollarQuoted()) {
          if (!*body) return std::unexpected(body->error());
          out.push_back({Token::Kind::text, std::move(**body)});
          continue;
        }
      }
      if (wordStart(c)) {
        const auto start = i_;
        while (i_ < s_.size() && wordPart(s_[i_])) ++i_;
        out.push_back({Token::Kind::word, core::toLower(s_.substr(start, i_ - start))});
        continue;
      }
      out.push_back({Token::Kind::other, std::string(1, c)});
      ++i_;
    }
    return !out.empty();
  }

 private:
  // At "/*"; the server nests block comments.
  bool blockComment() {
    int depth = 0;
    while (i_ + 1 < s_.size()) {
      if (s_[i_] == '/' && s_[i_ + 1] == '*') {
        ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && s_[i_ + 1] == '/') {
        i_ += 2;
        if (--depth == 0) return true;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // After the opening quote: the literal's text up to its closing quote,
  // with '' for a quote and, with escapes, the server's backslash escapes.
  Result<std::string> literal(bool escapes) {
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\'') {
        if (i_ < s_.size() && s_[i_] == '\'') {
          out += '\'';
          ++i_;
          continue;
        }
        return out;
      }
      if (c != '\\' || !escapes) {
        out += c;
        continue;
      }
      if (i_ == s_.size()) break;
      const char e = s_[i_++];
      static constexpr std::string_view kLetters = "bfnrt", kControls = "\b\f\n\r\t";
      if (auto at = kLetters.find(e); at != std::string_view::npos) {
        out += kControls[at];
      } else if (e == 'u' || e == 'U') {
        return core::fail("a Unicode escape in a string literal");
      } else if (e == 'x' && i_ < s_.size() && core::hexDigit(s_[i_]) >= 0) {
        int value = core::hexDigit(s_[i_++]);
        if (i_ < s_.size() && core::hexDigit(s_[i_]) >= 0) value = value * 16 + core::hexDigit(s_[i_++]);
        out += static_cast<char>(value);
      } else if (e >= '0' && e <= '7') {
        int value = e - '0';
        for (int digits = 1; digits < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++digits) {
          value = value * 8 + (s_[i_++] - '0');
        }
        out += static_cast<char>(value & 0xff);
      } else {
        out += e;
      }
    }
    return core::fail("unterminated string literal");
  }

  // At a "$": the body of a dollar-quoted literal, or none when the "$"
  // opens no such quote.
  std::optional<Result<std::string>> dollarQuoted() {
    auto end = i_ + 1;
    if (end < s_.size() && wordStart(s_[end]) && (s_[end] & 0x80) == 0) {
      while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) ++end;
    }
    if (end >= s_.size() || s_[end] != '$') return std::nullopt;
    const auto tag = s_.substr(i_, end + 1 - i_);
    const auto close = s_.find(tag, end + 1);
    if (close == std::string_view::npos) return Result<std::string>(core::fail("unterminated dollar quote"));
    std::string body(s_.substr(end + 1, close - end - 1));
    i_ = close + tag.size();
    return Result<std::string>(std::move(body));
  }

  void noteStandardStrings(const std::vector<Token>& statement) {
    if (statement.size() < 4 || statement[0].kind != Token::Kind::word || statement[0].value != "set" ||
        statement[1].value != "standard_conforming_strings") {
      return;
    }
    const auto& value = statement.back();
    const auto text = value.kind == Token::Kind::text ? core::toLower(value.value) : value.value;
    if (text == "on" || text == "off") standardStrings_ = text == "on";
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool lineStart_ = true;
  bool standardStrings_ = true;
};

// Keeps the entry numbers of an archive listing's database properties
// lines, a line at a time: "NUMBER; 0 0 DATABASE PROPERTIES - NAME OWNER".
// The listing prints names with their line breaks as spaces, so no name
// starts a line.
class PropertiesEntries final : public core::ByteWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    for (char c : bytes) {
      if (c == '\n') {
        take();
        line_.clear();
      } else if (line_.size() < kKept) {
        line_ += c;
      }
    }
    return bytes.size();
  }
  const std::vector<std::string>& finish() {
    take();
    line_.clear();
    return numbers_;
  }

 private:
  static constexpr std::size_t kKept = 64;

  void take() {
    std::string_view line = line_;
    auto digits = [&] {
      std::size_t n = 0;
      while (n < line.size() && std::isdigit(static_cast<unsigned char>(line[n]))) ++n;
      auto out = line.substr(0, n);
      line.remove_prefix(n);
      return out;
    };
    auto literal = [&](std::string_view text) {
      if (!line.starts_with(text)) return false;
      line.remove_prefix(text.size());
      return true;
    };
    const auto number = digits();
    if (number.empty() || !literal("; ") || digits().empty() || !literal(" ") || digits().empty() ||
        !literal(" DATABASE PROPERTIES ")) {
      return;
    }
    numbers_.emplace_back(number);
  }

  std::string line_;
  std::vector<std::string> numbers_;
};

}  // namespace

Result<std::vector<ImportSetting>> scriptDatabaseSettings(std::string_view script) {
  std::vector<ImportSetting> out;
  ScriptReader reader(script);
  std::vector<Token> t;
  const auto unreadable = [] { return core::fail("a database setting of the dump does not read"); };
  for (;;) {
    auto more = reader.next(t);
    if (!more) return unreadable();
    if (!*more) return out;
    auto is = [&](std::size_t k, Token::Kind kind, std::string_view value = {}) {
      return k < t.size() && t[k].kind == kind && (value.empty() || t[k].value == value);
    };
    auto word = [&](std::size_t k, std::string_view value) { return is(k, Token::Kind::word, value); };
    auto identifier = [&](std::size_t k) { return is(k, Token::Kind::word) || is(k, Token::Kind::name); };
    ImportSetting setting;
    std::size_t k = 0;
    if (word(0, "alter") && word(1, "database") && identifier(2)) {
      k = 3;
    } else if (word(0, "alter") && (word(1, "role") || word(1, "user")) && identifier(2) && word(3, "in") &&
               word(4, "database") && identifier(5)) {
      setting.role = t[2].value;
      k = 6;
    } else {
      continue;
    }
    // Owner, connection limit and the like are no settings.
    if (!word(k, "set") || word(k + 1, "tablespace")) continue;
    for (++k;; k += 2) {
      if (!identifier(k)) return unreadable();
      setting.name += t[k].value;
      if (!is(k + 1, Token::Kind::other, ".")) break;
      setting.name += '.';
    }
    ++k;
    if (!word(k, "to") && !is(k, Token::Kind::other, "=")) return unreadable();
    std::vector<std::string> values;
    for (++k;; k += 2) {
      if (!is(k, Token::Kind::text)) return unreadable();
      values.push_back(t[k].value);
      if (k + 1 == t.size()) break;
      if (!is(k + 1, Token::Kind::other, ",")) return unreadable();
    }
    // As the catalog keeps it: a list's names quoted, since the server
    // would fold a bare one to lower case; another setting's texts joined.
    const bool list = nameListSetting(setting.name);
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (v > 0) setting.value += ", ";
      setting.value += list ? sqlIdentifier("postgresql", values[v]) : values[v];
    }
    out.push_back(std::move(setting));
  }
}

Result<std::vector<ImportSetting>> ImportConnection::archiveSettings(const core::Context& ctx,
                                                                     const std::string& dumpPath) const {
  if (kind != "postgresql") return std::vector<ImportSetting>{};
  const auto failed = [&]() -> Result<std::vector<ImportSetting>> {
    if (ctx.done()) return std::unexpected(ctx.err());
    return core::fail("the dump's database settings could not be read");
  };
  auto archive = servicefiles::privateFile(dumpPath, O_RDONLY);
  if (!archive) return std::unexpected(archive.error());
  // The database entries are listed only for a restore that creates the
  // database; no program here connects anywhere, having no database named.
  auto listing = command("pg_restore", "", {"--list", "--create"});
  if (!listing) return std::unexpected(listing.error());
  PropertiesEntries entries;
  if (!runImportClient(*processes, ctx, std::move(*listing), &entries, archive->get())) return failed();
  const auto& numbers = entries.finish();
  if (numbers.empty()) return std::vector<ImportSetting>{};

  std::string list;
  for (const auto& number : numbers) list += number + "\n";
  const auto listPath = core::joinPath(directory, ".import-list-" + workspace::id());
  if (auto st = workspace::atomicBytes(listPath, list, 0600); !st) return std::unexpected(st.error());
  if (::lseek(archive->get(), 0, SEEK_SET) != 0) {
    ::unlink(listPath.c_str());
    return std::unexpected(core::pathError("seek", dumpPath, errno));
  }
  auto printing =
      command("pg_restore", "",
              {"--create", "--no-owner", "--no-privileges", "--no-tablespaces", "--use-list=" + listPath, "--file=-"});
  if (!printing) {
    ::unlink(listPath.c_str());
    return std::unexpected(printing.error());
  }
  core::BoundedOutput script(kScriptLimit);
  const bool printed = runImportClient(*processes, ctx, std::move(*printing), &script, archive->get());
  ::unlink(listPath.c_str());
  if (!printed || script.overflow()) return failed();
  return scriptDatabaseSettings(script.bytes());
}

}  // namespace vqx::dbimport
