/*
 * Finds, by reading C++ source text as tokens, where a thread is started directly or where the
 * refusal to start one is caught. Aliases of thread types are first gathered across all sources
 * until no new one turns up. Files that share a path without its extension are then scanned as a
 * group, twice: once to learn which variables and members hold threads, once to collect findings
 * with that knowledge. Scopes are not tracked, and aliases and variables are matched by the last
 * part of their name. The result is sorted and free of duplicates.
 */
#include "tests/support/thread_starts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace vqx::testing {
namespace {

// Literals have a kind of their own so that quoted text is not taken for a name.
enum class TokenKind { word, number, literal, punct };

// The line counts from 1 and is where the token begins; a name joined over `::` keeps the line of
// its first word.
struct Token {
  std::string text;
  int line = 0;
  TokenKind kind = TokenKind::punct;
};

// The cast is needed because isalpha and isalnum are undefined for the negative values a plain
// char may have.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The code's tokens: comments dropped, each literal one token that says
// nothing of its content, include lines dropped, `a :: b` one word.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> raw;
  int line = 1;
  bool lineStart = true;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto peek = [&](std::size_t k) { return k < n ? s[k] : '\0'; };
  // Block comments and raw strings are skipped in one jump, so the newlines inside them are
  // counted here to keep later line numbers right.
  auto newlinesIn = [&](std::size_t from, std::size_t to) {
    line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(from),
                                        s.begin() + static_cast<std::ptrdiff_t>(std::min(to, n)), '\n'));
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      lineStart = true;
      ++i;
      continue;
    }
    // A continued line raises the line number but leaves lineStart alone, since the same logical
    // line goes on.
    if (c == '\\' && peek(i + 1) == '\n') {
      ++line;
      i += 2;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '/' && peek(i + 1) == '/') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && peek(i + 1) == '*') {
      const auto end = s.find("*/", i + 2);
      const std::size_t to = end == std::string_view::npos ? n : end + 2;
      newlinesIn(i, to);
      i = to;
      continue;
    }
    // Other directives stay as tokens, because addAliases reads `#define`.
    if (c == '#' && lineStart) {
      std::size_t k = i + 1;
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (s.substr(k).starts_with("include")) {
        while (i < n && s[i] != '\n') ++i;
        continue;
      }
    }
    lineStart = false;
    if (identStart(c)) {
      std::size_t j = i;
      while (j < n && identChar(s[j])) ++j;
      const std::string_view word = s.substr(i, j - i);
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      const bool rawPrefix = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      if (rawPrefix && peek(j) == '"') {
        // The end is rebuilt from the delimiter: `R"x(a"b)x"` closes at `)x"`, so the quote after
        // a does not end it. A literal without an end runs to the end of the text.
        const auto open = s.find('(', j + 1);
        const std::string close =
            ")" + std::string(s.substr(j + 1, open == std::string_view::npos ? 0 : open - j - 1)) + "\"";
        const auto end = open == std::string_view::npos ? std::string_view::npos : s.find(close, open + 1);
        const std::size_t to = end == std::string_view::npos ? n : end + close.size();
        raw.push_back({"\"\"", line, TokenKind::literal});
        newlinesIn(i, to);
        i = to;
        continue;
      }
      if (prefix && (peek(j) == '"' || peek(j) == '\'')) {
        i = j;
        continue;
      }
      raw.push_back({std::string(word), line, TokenKind::word});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && std::isdigit(static_cast<unsigned char>(peek(i + 1))))) {
      std::size_t j = i + 1;
      while (j < n) {
        const char d = s[j];
        // A sign belongs to the number only after an exponent letter: 1e-5 is one token, 1+2 is
        // three. The next branch takes the quote in 1'000, which would otherwise open a character
        // literal.
        if ((d == '+' || d == '-') && std::string_view("eEpP").find(s[j - 1]) != std::string_view::npos) {
          ++j;
        } else if (identChar(d) || d == '.' || d == '\'') {
          ++j;
        } else {
          break;
        }
      }
      raw.push_back({std::string(s.substr(i, j - i)), line, TokenKind::number});
      i = j;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < n && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      raw.push_back({"\"\"", line, TokenKind::literal});
      // An escape at the very end of the text can carry j past n.
      i = std::min(j + 1, n);
      continue;
    }
    const auto rest = s.substr(i);
    // `>>` stays two tokens so that matchAngle can close nested templates one at a time; `->` is
    // one token, so its `>` closes nothing.
    const std::size_t width = rest.starts_with("::") || rest.starts_with("->") || rest.starts_with("&&") ? 2 : 1;
    raw.push_back({std::string(rest.substr(0, width)), line, TokenKind::punct});
    i += width;
  }

  std::vector<Token> out;
  for (std::size_t k = 0; k < raw.size();) {
    // A `::` with no word before it is dropped, so `(::pthread_create` yields the plain name that
    // kThreadCalls lists.
    const bool leading = raw[k].text == "::" && k + 1 < raw.size() && raw[k + 1].kind == TokenKind::word;
    if (raw[k].kind != TokenKind::word && !leading) {
      out.push_back(raw[k++]);
      continue;
    }
    Token word = leading ? raw[k + 1] : raw[k];
    k += leading ? 2 : 1;
    // `std`, `::` and `thread` become the one word `std::thread`, while `std::thread::id` becomes
    // a different word that does not equal a thread type.
    while (k + 1 < raw.size() && raw[k].text == "::" && raw[k + 1].kind == TokenKind::word) {
      word.text += "::" + raw[k + 1].text;
      k += 2;
    }
    out.push_back(std::move(word));
  }
  return out;
}

std::string_view lastPart(std::string_view name) {
  const auto at = name.rfind("::");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}

// These are compared with whole joined words; a bare `thread` is handled through bareTypes_.
constexpr std::array<std::string_view, 3> kThreadTypes = {"std::thread", "std::jthread", "boost::thread"};
// Calls that start threads, and pools whose building starts them.
constexpr std::array<std::string_view, 6> kThreadCalls = {
    "pthread_create",     "std::async", "thrd_create", "boost::asio::thread_pool", "boost::asio::static_thread_pool",
    "boost::thread_group"};
constexpr std::string_view kRefusal = "std::system_error";
// push_back needs no entry: the `std::thread(f)` handed to it is found as a temporary by
// declaration.
constexpr std::array<std::string_view, 5> kEmplace = {"emplace", "emplace_back", "emplace_front", "emplace_hint",
                                                      "try_emplace"};
// Words that begin an expression operand, not a declaration's type.
constexpr std::array<std::string_view, 12> kOperandWords = {
    "new", "return", "sizeof", "co_await", "throw", "delete", "typeid", "alignof", "not", "and", "or", "noexcept"};
constexpr std::array<std::string_view, 13> kParameterStarts = {"const",    "volatile", "int",  "char",  "bool",
                                                               "unsigned", "signed",   "long", "short", "double",
                                                               "float",    "void",     "auto"};
constexpr std::array<std::string_view, 8> kSpecifiers = {"static",       "inline", "const",   "constexpr",
                                                         "thread_local", "extern", "mutable", "volatile"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// A thread is started by its constructor's arguments; threads stands for a container, optional or
// owning pointer, which an emplace call can fill as well.
enum class Holds { nothing, thread, threads };

// Names that hold threads: type aliases across all sources, or variables
// and members within a stem.
struct Names {
  std::set<std::string, std::less<>> thread, threads;
  // Tells whether the name was new, which is what lets the alias search in threadStarts end.
  bool add(Holds kind, std::string_view name) {
    auto& set = kind == Holds::thread ? thread : threads;
    return set.emplace(lastPart(name)).second;
  }
  Holds of(std::string_view name) const {
    const auto last = lastPart(name);
    if (thread.contains(last)) return Holds::thread;
    if (threads.contains(last)) return Holds::threads;
    return Holds::nothing;
  }
};

// The token is an index into the list of the File that was scanned, so a finding must go to that
// same File's report.
struct Finding {
  std::size_t token;
  std::string what;
};

constexpr std::string_view kBuilt = "thread built by hand";
constexpr std::string_view kCalled = "thread started by a threading call";
constexpr std::string_view kCaught = "refusal caught by hand";

// Keeps references to its source and to the shared alias table, so both must outlive it. The table
// is filled after construction, and the methods see it as it stands when they are called.
class File {
 public:
  File(const SourceText& source, const Names& aliases) : source_(source), aliases_(aliases), t_(tokenize(source.text)) {
    // Names made visible without their namespace.
    for (std::size_t i = 0; i + 1 < t_.size(); ++i) {
      // A using counts for the whole file, wherever it stands. In `using std::thread;` the
      // qualified name is one word, so the semicolon is two tokens on.
      if (t_[i].text != "using") continue;
      if (at(i + 1) == "namespace" && at(i + 2) == "std" && at(i + 3) == ";") {
        bareTypes_.insert({"thread", "jthread"});
        bareCalls_.insert("async");
        bareRefusal_ = true;
      } else if (at(i + 2) == ";") {
        const auto& name = t_[i + 1].text;
        if (among(kThreadTypes, name)) bareTypes_.emplace(lastPart(name));
        if (among(kThreadCalls, name)) bareCalls_.emplace(lastPart(name));
        if (name == kRefusal) bareRefusal_ = true;
      }
    }
  }

  // The aliases this file declares of what holds threads, added to names;
  // whether any was new.
  bool addAliases(Names& names) const {
    bool added = false;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      std::size_t from = 0, to = 0;
      std::string name;
      // Each form below sets the name and the range from `from` up to, but not including, `to`
      // that holds the aliased type.
      if (t_[i].text == "using" && i + 2 < t_.size() && t_[i + 1].kind == TokenKind::word && at(i + 2) == "=") {
        name = t_[i + 1].text;
        from = i + 3;
        to = until(from, ";");
      } else if (t_[i].text == "typedef") {
        // In `typedef std::vector<std::thread> Pool;` the name is the last word before the
        // semicolon, and lowering `to` leaves just the type in the range.
        to = until(i + 1, ";");
        if (to == i + 1 || t_[to - 1].kind != TokenKind::word) continue;
        name = t_[to - 1].text;
        from = i + 1;
        --to;
      } else if (t_[i].text == "#" && at(i + 1) == "define" && i + 2 < t_.size() && t_[i + 2].kind == TokenKind::word &&
                 !(at(i + 3) == "(" && t_[i + 3].line == t_[i + 2].line)) {
        name = t_[i + 2].text;
        from = i + 3;
        // A macro has no closing semicolon, so its body is whatever shares the line of the `#`.
        to = from;
        while (to < t_.size() && t_[to].line == t_[i].line) ++to;
      } else {
        continue;
      }
      while (from < to && (at(from) == "const" || at(from) == "volatile" || at(from) == "typename")) ++from;
      if (from >= to) continue;
      auto [kind, end] = holds(from);
      // An alias of a pointer or reference, such as `std::thread*`, builds no thread where it is
      // used.
      if (kind == Holds::nothing || (end < to && (at(end) == "*" || at(end) == "&" || at(end) == "&&"))) continue;
      // The call to add stands first, as `||` would skip it once added is true.
      added = names.add(kind, name) || added;
    }
    return added;
  }

  // One pass over the code: the variables and members it declares that
  // hold threads are added to vars; what it finds is returned. Holders
  // names the holders of threads declared anywhere.
  std::vector<Finding> scan(Names& vars, const Names& holders) const {
    std::vector<Finding> found;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const Token& tok = t_[i];
      if (tok.kind != TokenKind::word) continue;
      // No bracket is required after the name, because the pools in the list are types that a
      // variable's name may follow.
      if (among(kThreadCalls, tok.text) || bareCalls_.contains(tok.text)) found.push_back({i, std::string(kCalled)});
      if (tok.text == "catch" && at(i + 1) == "(") {
        std::size_t k = i + 2;
        while (at(k) == "const" || at(k) == "volatile") ++k;
        if (at(k) == kRefusal || (bareRefusal_ && at(k) == "system_error")) found.push_back({i, std::string(kCaught)});
      }
      // vars grows as the pass goes on, so a use ahead of its declaration is matched only if an
      // earlier pass filled vars.
      declaration(i, vars, found);
      emplacement(i, vars, holders, found);
      constructAt(i, vars, found);
      memberInitialiser(i, vars, found);
    }
    // A start inside a try block whose handlers answer the refusal.
    for (std::size_t i = 0; i + 1 < t_.size(); ++i) {
      if (t_[i].text != "try" || t_[i + 1].text != "{") continue;
      const std::size_t close = match(i + 1);
      // A handler nested in the block is itself a finding but starts nothing, hence the test
      // against kCaught.
      const bool starts = std::any_of(found.begin(), found.end(), [&](const Finding& f) {
        return f.token > i && f.token < close && f.what != kCaught;
      });
      if (!starts) continue;
      // Once the block starts a thread, each handler in its chain is reported whatever it catches,
      // `catch (...)` included. k moves past each body and the walk stops at the first token that
      // is not another catch.
      for (std::size_t k = close + 1; at(k) == "catch" && at(k + 1) == "(";) {
        found.push_back({k, std::string(kCaught)});
        const std::size_t paren = match(k + 1);
        k = at(paren + 1) == "{" ? match(paren + 1) + 1 : paren + 1;
      }
    }
    return found;
  }

  std::vector<ThreadStart> report(const std::vector<Finding>& found) const {
    std::vector<std::string_view> lines;
    std::string_view text = source_.text;
    // With `<=`, the empty piece after a final newline also becomes a line; `from` then exceeds
    // the size and the loop ends.
    for (std::size_t from = 0; from <= text.size();) {
      auto end = text.find('\n', from);
      if (end == std::string_view::npos) end = text.size();
      auto line = text.substr(from, end - from);
      const auto first = line.find_first_not_of(" \t");
      lines.push_back(first == std::string_view::npos ? std::string_view() : line.substr(first));
      from = end + 1;
    }
    std::vector<ThreadStart> out;
    for (const auto& f : found) {
      const int line = t_[f.token].line;
      // Token lines count from 1, the vector from 0.
      const auto code = line - 1 < static_cast<int>(lines.size()) ? lines[static_cast<std::size_t>(line - 1)] : "";
      out.push_back({source_.path, line, f.what, std::string(code)});
    }
    return out;
  }

 private:
  // Gives empty text past the end, so callers may look ahead freely. With i at 0, at(i - 1) wraps
  // to a huge index and gives the same.
  std::string_view at(std::size_t i) const { return i < t_.size() ? std::string_view(t_[i].text) : ""; }

  // The first token at or after from that is text, outside brackets.
  std::size_t until(std::size_t from, std::string_view text) const {
    int depth = 0;
    for (std::size_t k = from; k < t_.size(); ++k) {
      const auto& w = t_[k].text;
      if (depth == 0 && w == text) return k;
      if (w == "(" || w == "[" || w == "{") ++depth;
      if (w == ")" || w == "]" || w == "}") {
        // The bracket that closes the surrounding pair also ends the search, so a default argument
        // stops at the end of its parameter list.
        if (depth == 0) return k;
        --depth;
      }
    }
    return t_.size();
  }

  // The bracket that closes the one at open (t_.size() when none does).
  std::size_t match(std::size_t open) const {
    // All three kinds of bracket share one count, which relies on balanced code; the token at open
    // must itself be an opening bracket.
    int depth = 0;
    for (std::size_t k = open; k < t_.size(); ++k) {
      const auto& w = t_[k].text;
      if (w == "(" || w == "[" || w == "{") ++depth;
      if (w == ")" || w == "]" || w == "}") {
        if (--depth == 0) return k;
      }
    }
    return t_.size();
  }

  // The `>` that closes the template arguments opened at open, or
  // t_.size() when the `<` is no such bracket.
  std::size_t matchAngle(std::size_t open) const {
    int depth = 0;
    for (std::size_t k = open; k < t_.size(); ++k) {
      const auto& w = t_[k].text;
      // In `a < b;` the semicolon comes before any `>`, so the `<` was a comparison.
      if (w == ";" || w == "{" || w == "}") return t_.size();
      if (w == "(" || w == "[") {
        k = match(k);
        continue;
      }
      if (w == "<") ++depth;
      if (w == ">" && --depth == 0) return k;
    }
    return t_.size();
  }

  bool threadType(std::string_view w) const {
    return among(kThreadTypes, w) || bareTypes_.contains(w) || aliases_.of(w) == Holds::thread;
  }

  // Whether the type that begins at i holds a thread or threads (a
  // container, an optional, a pointer that owns one, make_unique's
  // argument), and the token after it.
  std::pair<Holds, std::size_t> holds(std::size_t i) const {
    if (i >= t_.size() || t_[i].kind != TokenKind::word) return {Holds::nothing, i};
    const std::string_view w = t_[i].text;
    if (threadType(w)) return {Holds::thread, i + 1};
    const bool alias = aliases_.of(w) == Holds::threads;
    if (at(i + 1) == "<") {
      const std::size_t close = matchAngle(i + 1);
      if (close < t_.size()) {
        bool element = alias;
        for (std::size_t k = i + 2; k < close && !element; ++k) {
          if (t_[k].kind != TokenKind::word) continue;
          // The token after the type decides: `std::vector<std::thread>` holds threads,
          // `std::vector<std::thread*>` does not. The loop runs flat to the outer `>`, so nested
          // arguments are covered too.
          element = (threadType(t_[k].text) && (at(k + 1) == ">" || at(k + 1) == ",")) ||
                    aliases_.of(t_[k].text) == Holds::threads;
        }
        if (element) return {Holds::threads, close + 1};
      }
    }
    return {alias ? Holds::threads : Holds::nothing, i + 1};
  }

  // Whether the brackets from open to close hold a function's parameters
  // rather than a constructor's arguments.
  bool parameters(std::size_t open, std::size_t close) const {
    // `std::thread t();` declares a function.
    if (close == open + 1) return true;
    const auto after = at(close + 1);
    for (std::string_view w : {"{", "const", "noexcept", "override", "final", "->", "=", "try"}) {
      if (after == w) return true;
    }
    if (among(kParameterStarts, at(open + 1))) return true;
    // Two words in a row outside inner brackets read as a type and a name: `make(Job job)`
    // declares a function, while `t(run, 3)` passes arguments, and so does `t(new Job)`, because
    // `new` is an operand word.
    int depth = 0;
    for (std::size_t k = open + 1; k < close; ++k) {
      const auto& w = t_[k].text;
      if (w == "(" || w == "[" || w == "{") ++depth;
      if (w == ")" || w == "]" || w == "}") --depth;
      if (depth != 0) continue;
      if (w == "const") return true;
      if (t_[k].kind == TokenKind::word && !among(kOperandWords, w) && k + 1 < close &&
          t_[k + 1].kind == TokenKind::word)
        return true;
    }
    return false;
  }

  // Whether a declaration may begin at i: a statement or member begins
  // there, perhaps after specifiers.
  bool statementStart(std::size_t i) const {
    while (i > 0 && among(kSpecifiers, at(i - 1))) --i;
    if (i == 0) return true;
    const auto before = at(i - 1);
    // The colon covers labels such as `private:`.
    return before == ";" || before == "{" || before == "}" || before == ":";
  }

  // A type that holds threads at i, built with arguments as a temporary or
  // as each variable it declares.
  void declaration(std::size_t i, Names& vars, std::vector<Finding>& found) const {
    auto [kind, j] = holds(i);
    // After `->` the type is a trailing return type, after `operator` a conversion's target;
    // neither builds a thread.
    if (kind == Holds::nothing || at(i - 1) == "->" || at(i - 1) == "operator") return;
    while (at(j) == "const" || at(j) == "volatile") ++j;
    if (at(j) == "(" || at(j) == "{") {
      // Empty brackets make a thread object that runs nothing, so only brackets with contents
      // count.
      if (match(j) > j + 1) found.push_back({i, std::string(kBuilt)});
      return;
    }
    // In `f(std::thread a, int b)` the comma leads to another parameter, so a list of variables is
    // followed only from the start of a statement.
    const bool several = statementStart(i);
    // For the statement `std::thread a(f), *p, b;` the rounds report a, pass over p as a pointer,
    // and add a and b to vars.
    for (;;) {
      bool indirect = false;
      while (at(j) == "*" || at(j) == "&" || at(j) == "&&" || at(j) == "const") {
        indirect = indirect || at(j) != "const";
        ++j;
      }
      if (j >= t_.size() || t_[j].kind != TokenKind::word || at(j) == "operator") return;
      const std::string_view name = t_[j].text;
      const std::size_t nameAt = j++;
      while (at(j) == "[") j = match(j) + 1;
      if (at(j) == "(") {
        const std::size_t close = match(j);
        if (parameters(j, close)) return;
        if (!indirect && close > j + 1) found.push_back({nameAt, std::string(kBuilt)});
        j = close + 1;
      } else if (at(j) == "{") {
        const std::size_t close = match(j);
        if (!indirect && close > j + 1) found.push_back({nameAt, std::string(kBuilt)});
        j = close + 1;
      } else if (at(j) == "=") {
        // The value is skipped here because scan reaches a thread type inside it on its own.
        j = std::min(until(j + 1, ","), until(j + 1, ";"));
      }
      // A pointer to a container still leads to calls such as `pool->emplace_back(f)`, so its name
      // is kept; a pointer to a single thread is not.
      if (kind == Holds::threads || !indirect) vars.add(kind, name);
      if (!several || at(j) != ",") return;
      ++j;
    }
  }

  // A holder of threads filled in place: v.emplace_back(f), o->emplace(f).
  void emplacement(std::size_t i, const Names& vars, const Names& holders, std::vector<Finding>& found) const {
    if (vars.of(t_[i].text) != Holds::threads && holders.of(t_[i].text) != Holds::threads) return;
    // Subscripts are stepped over, so `slots[i].emplace(f)` is found; `emplace_back()` without
    // arguments starts nothing and is left out.
    std::size_t j = i + 1;
    while (at(j) == "[") j = match(j) + 1;
    if ((at(j) == "." || at(j) == "->") && among(kEmplace, at(j + 1)) && at(j + 2) == "(" && match(j + 2) > j + 3)
      found.push_back({j + 1, std::string(kBuilt)});
  }

  // A thread built in storage of its own: std::construct_at(&t, f).
  void constructAt(std::size_t i, const Names& vars, std::vector<Finding>& found) const {
    if (lastPart(t_[i].text) != "construct_at" || at(i + 1) != "(") return;
    const std::size_t close = match(i + 1);
    for (std::size_t k = i + 2; k < close; ++k) {
      if (t_[k].kind == TokenKind::word &&
          (vars.of(t_[k].text) != Holds::nothing || holds(k).first != Holds::nothing)) {
        // One argument that names a holder or its type is enough, and returning here keeps it to
        // one finding per call.
        found.push_back({i, std::string(kBuilt)});
        return;
      }
    }
  }

  // A member that holds threads built in a constructor's initialisers.
  void memberInitialiser(std::size_t i, const Names& vars, std::vector<Finding>& found) const {
    // With worker_ known from its class, `: worker_(run)` and `, worker_{run}` match, while
    // `worker_()` starts nothing and does not.
    if (vars.of(t_[i].text) == Holds::nothing || i == 0) return;
    if (at(i - 1) != ":" && at(i - 1) != ",") return;
    if ((at(i + 1) == "(" || at(i + 1) == "{") && match(i + 1) > i + 2) found.push_back({i, std::string(kBuilt)});
  }

  const SourceText& source_;
  const Names& aliases_;
  std::vector<Token> t_;
  std::set<std::string, std::less<>> bareTypes_, bareCalls_;
  bool bareRefusal_ = false;
};

// `src/pool.cc` and `src/pool.h` both give `src/pool`; a dot before the last slash belongs to a
// directory, so `a.b/c` stays whole.
std::string stem(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot);
}

}  // namespace

std::vector<ThreadStart> threadStarts(const std::vector<SourceText>& sources) {
  Names aliases;
  std::vector<File> files;
  files.reserve(sources.size());
  for (const auto& s : sources) files.emplace_back(s, aliases);
  // An alias may rest on one read later: if `using B = std::vector<A>;` comes before `using A =
  // std::thread;`, the first round finds A and the second B. Names are only ever added, so the
  // rounds come to an end.
  for (bool added = true; added;) {
    added = false;
    for (const auto& f : files) added = f.addAliases(aliases) || added;
  }
  std::map<std::string, std::vector<std::size_t>> stems;
  for (std::size_t i = 0; i < sources.size(); ++i) stems[stem(sources[i].path)].push_back(i);
  // Members holding threads are filled in place from other files too; a
  // thread member is built in its own class's files.
  std::map<std::string, Names> vars;
  Names holders;
  for (const auto& [name, members] : stems) {
    // This pass serves only to fill vars; its findings are dropped because declarations further on
    // were still unknown.
    for (std::size_t i : members) (void)files[i].scan(vars[name], holders);
    holders.threads.insert(vars[name].threads.begin(), vars[name].threads.end());
  }
  std::vector<ThreadStart> out;
  for (const auto& [name, members] : stems) {
    for (std::size_t i : members) {
      // By now vars and holders are complete, so the order in which a header and its source file
      // are scanned does not matter.
      auto found = files[i].report(files[i].scan(vars[name], holders));
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  std::sort(out.begin(), out.end(), [](const ThreadStart& a, const ThreadStart& b) {
    return std::tie(a.path, a.line, a.what) < std::tie(b.path, b.line, b.what);
  });
  // unique removes only neighbours, so it depends on the sort above. Findings of one kind on one
  // line become one, as with `std::thread a(f), b(g);` or a handler that both catch rules in scan
  // report.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const ThreadStart& a, const ThreadStart& b) {
                          return a.path == b.path && a.line == b.line && a.what == b.what;
                        }),
            out.end());
  return out;
}

}  // namespace vqx::testing
