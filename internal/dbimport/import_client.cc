/*
 * Runs the database engines' own client programs as child processes to read metadata from a
 * server, dump its databases and restore them into another. An operation forms SQL or arguments,
 * ImportConnection::command joins them with the login, which the program reads from an inherited
 * descriptor, and runImportClient starts the program and streams its output into a ByteWriter.
 * Queries gather that output in a bounded buffer and parse it as tab-separated lines, while dumps
 * stream it into a file. Settings read from a source are turned back into ALTER DATABASE
 * statements for the copy. Accounts have to exist before the databases and grants that name them,
 * so the preparing methods create the account first.
 */
#include "internal/dbimport/import_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>

#include "internal/core/bounded_output.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"
#include "internal/dbimport/import_request.h"
#include "internal/servicefiles/package_programs.h"
#include "internal/servicefiles/private_file.h"
#include "internal/workspace/workspace.h"

namespace vqx::dbimport {
namespace {

using core::Clock;

// The most one collected answer may hold, 32 MiB; collect fails a longer one instead of handing on
// a cut text.
constexpr std::size_t kQueryLimit = 32 << 20;

// What every PostgreSQL session of the import is given, overriding the
// database's and the login's own settings: the text forms of times, dates,
// intervals, floats and byte strings, identifiers quoted only where needed,
// and a search path without the login's or the database's schemas, so that
// names are printed schema-qualified alike on the source and on the target,
// whose accounts and database settings differ; and transactions that may
// write, since a read-only database's settings carried to its copy would
// otherwise stop the import's own later statements there.
constexpr std::string_view kPgSessionSettings[][2] = {
    {"timezone", "UTC"},           {"datestyle", "ISO,YMD"},     {"intervalstyle", "postgres"},
    {"extra_float_digits", "3"},   {"search_path", "pg_catalog"}, {"bytea_output", "hex"},
    {"quote_all_identifiers", "off"}, {"default_transaction_read_only", "off"}};

// One environment entry that libpq passes to the server at connect: "PGOPTIONS=-c timezone=UTC -c
// datestyle=ISO,YMD ...". The server splits it at white space, so a value in the table above must
// not hold a bare space.
std::string pgOptions() {
  std::string out = "PGOPTIONS=";
  for (const auto& [name, value] : kPgSessionSettings) {
    // Only the first pair follows the equals sign directly; the later ones need a space before
    // them.
    if (out.back() != '=') out += ' ';
    out.append("-c ").append(name).append("=").append(value);
  }
  return out;
}

constexpr const char* kTooOld =
    "this importer requires MySQL8.4 or newer, or PostgreSQL17 or newer; older sources need a separately "
    "qualified vendor migration";

// Writes the text to a pipe and closes it, run on a thread of its own; a
// program that stops reading early gets no SIGPIPE into this process.
void feedInput(const core::UniqueFd& fd, const std::string& text) {
  // The signal of a broken pipe goes to the thread that writes, so blocking it on this thread is
  // enough: write then returns EPIPE and the loop ends.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::size_t put = 0;
  while (put < text.size()) {
    auto n = ::write(fd.get(), text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    // A failure here is not reported; the caller judges the run by the program's exit status.
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
}

// Guards the character set and collation names that prepareDatabases later puts into CREATE
// DATABASE without quotes, so widening it would let other SQL text through there.
bool plainName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Keeps empty fields: "a", two tabs and "b" give three fields, and an empty line gives one empty
// field. Callers therefore check the count before they index.
std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    auto tab = line.find('\t', i);
    out.emplace_back(line.substr(i, tab == std::string_view::npos ? std::string_view::npos : tab - i));
    if (tab == std::string_view::npos) return out;
    i = tab + 1;
  }
}

struct Version {
  long major = 0, minor = 0;
};

// Reads the major and minor number and ignores what follows the minor's digits: "8.4.3" gives 8
// and 4, "17.5 (Debian)" gives 17 and 5. A text without a dot fails.
Result<Version> parseVersion(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return core::fail("invalid database version");
  auto first = text.substr(0, dot);
  auto second = text.substr(dot + 1);
  Version v;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v.major);
  // The number must reach up to the dot, so "8x.4" fails; from_chars takes a minus sign, which is
  // refused apart.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size() || first[0] == '-' || first[0] == '+') {
    return core::fail("invalid database version");
  }
  std::size_t digits = 0;
  while (digits < second.size() && second[digits] >= '0' && second[digits] <= '9') ++digits;
  if (digits == 0) return core::fail("invalid database version");
  auto [end2, ec2] = std::from_chars(second.data(), second.data() + digits, v.minor);
  if (ec2 != std::errc()) return core::fail("invalid database version");
  return v;
}

// The cast to unsigned char matters: tolower is undefined for the negative values that bytes above
// 127 have where char is signed.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The names of a list setting's value as the server reads it: separated by
// commas and optional white space, each a double-quoted name ("" for a
// quote) or a bare word, which the server reads lower-cased. None when the
// text is no such list; an empty or blank text is the empty list.
std::optional<std::vector<std::string>> listElements(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return out;
  // At the start of each pass i stands on a character that is not blank, so text[i] is in range;
  // the checks for the end of the text before the loop and at its foot keep this so. The text
  // "$user" in double quotes, a comma and Public give the names $user and public.
  for (;;) {
    std::string element;
    if (text[i] == '"') {
      auto name = quotedNameAt(text, i);
      if (!name) return std::nullopt;
      element = std::move(*name);
    } else {
      while (i < text.size() && text[i] != ',' && !blank(text[i])) element += text[i++];
      // A comma where a name should start, as in ",a" or "a,,b".
      if (element.empty()) return std::nullopt;
      element = lowered(element);
    }
    out.push_back(std::move(element));
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) return out;
    // Two names with only white space between them, as in "a b", are no list.
    if (text[i] != ',') return std::nullopt;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    // A comma has to be followed by another name, so "a," is refused.
    if (i == text.size()) return std::nullopt;
  }
}

// One statement through the engine's shell client. MySQL statements run in
// UTC and, except the version question (which must reach servers that lack
// the setting), read table statistics uncached: a cached AUTO_INCREMENT of
// a busy source would differ from the restored target's real one.
Status runStatement(const ImportConnection& c, const core::Context& ctx, const std::string& database,
                    const std::string& statement, core::ByteWriter& sink, bool freshStatistics) {
  std::vector<std::string> arguments;
  // The statement goes to the program's standard input and not into its arguments, since it may
  // hold a new account's password and arguments show in the process list.
  std::string input;
  if (c.kind == "mysql") {
    arguments = {"--binary-mode", "--local-infile=0", "--batch", "--raw", "--skip-column-names",
                 "--default-character-set=utf8mb4"};
    if (!database.empty()) arguments.push_back("--database=" + database);
    input = "SET SESSION time_zone='+00:00'; ";
    if (freshStatistics) input += "SET SESSION information_schema_stats_expiry=0; ";
    input += statement + ";\n";
  } else {
    // Without alignment, headings and row counts, and with a tab between fields, psql prints rows
    // in the same form as the mysql options above, so one set of parsers serves both.
    // ON_ERROR_STOP makes psql exit with a failure when a statement fails; otherwise a script's
    // failure would pass as success.
    arguments = {"--no-psqlrc", "--set=ON_ERROR_STOP=1", "--no-align", "--tuples-only", "--quiet",
                 "--field-separator=\t"};
    input = statement + ";\n";
  }
  // The mysql shell already has its database in the arguments; command itself names a database
  // only for PostgreSQL.
  auto prepared = c.command(c.kind == "mysql" ? "mysql" : "psql", c.kind == "mysql" ? "" : database, arguments);
  if (!prepared) return std::unexpected(prepared.error());
  bool ok = runImportClient(*c.processes, ctx, std::move(*prepared), &sink, -1, input);
  // The feeding thread has been joined by now, so nothing reads the buffer any more. It is wiped
  // on success and failure alike.
  explicit_bzero(input.data(), input.size());
  if (ok) return {};
  // Cancelling also makes the run fail, so it is asked about first and reported as itself.
  if (ctx.done()) return std::unexpected(ctx.err());
  return core::fail(kImportQueryFailed);
}

// Gathers the whole output of a query. White space is trimmed at both ends, so an empty first or
// last column of the answer would be lost; a query has to put a column that is never empty there.
Result<std::string> collect(const std::function<Status(core::ByteWriter&)>& run) {
  core::BoundedOutput out(kQueryLimit);
  if (auto st = run(out); !st) return std::unexpected(st.error());
  if (out.overflow()) return core::fail("database metadata exceeds the import limit");
  return std::string(core::trimSpace(out.bytes()));
}

}  // namespace

// True only when the program exited with success, was not killed from here and the sink took every
// block. An input descriptor of zero or more becomes the program's standard input as it stands,
// read from its current offset, and inputText is then ignored; with a negative one inputText is
// fed through a pipe, and an empty text is an immediate end of input. The descriptor stays the
// caller's.
bool runImportClient(core::Processes& processes, const core::Context& ctx, ImportCommand command,
                     core::ByteWriter* sink, int input, const std::string& inputText) {
  if (ctx.done()) return false;
  int outPipe[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; one holding
  // the write end would delay the end of file here.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
  core::UniqueFd readEnd(outPipe[0]), writeEnd(outPipe[1]);
  core::UniqueFd inRead, inWrite;
  auto& spawn = command.spawn;
  if (input >= 0) {
    spawn.in = core::Stdio::from(input);
  } else {
    int inPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return false;
    inRead = core::UniqueFd(inPipe[0]);
    inWrite = core::UniqueFd(inPipe[1]);
    spawn.in = core::Stdio::from(inRead.get());
  }
  spawn.out = core::Stdio::from(writeEnd.get());
  // The program's messages are dropped, so callers can report only texts of their own.
  spawn.err = core::Stdio::null();
  spawn.inheritedFd = command.credentials.get();
  auto child = processes.start(std::move(spawn));
  command.credentials.reset();
  // These ends must not stay open here. With the write end open, the loop below would never read
  // an end of file; with the input's read end open, the feeder could block on a full pipe after
  // the program is gone.
  writeEnd.reset();
  inRead.reset();
  if (!child) return false;
  // The input is written on another thread because the program may fill its output pipe before it
  // has read all its input; a single thread writing first and reading afterwards could then wait
  // forever.
  std::thread feeder;
  if (inWrite.valid() &&
      !core::startThread(feeder, [fd = std::move(inWrite), &inputText] { feedInput(fd, inputText); })) {
    // No thread to write its input: the program is ended unread.
    (void)processes.signal(child->pidfd.get(), SIGKILL);
    (void)processes.wait(core::Context::background(), child->pidfd.get());
    return false;
  }
  bool accepted = true, killed = false;
  // Set when the program is seen to have exited. What it left in the pipe is still read, but only
  // for kImportOutputAfterExit, since a descendant that kept the write end could hold off the end
  // of file.
  std::optional<Clock::time_point> exitedAt;
  // Sends the signal once at most. A killed run counts as failed even if the program had just
  // ended by itself.
  auto kill = [&] {
    if (killed) return;
    killed = true;
    (void)processes.signal(child->pidfd.get(), SIGKILL);
  };
  char buffer[64 << 10];
  for (;;) {
    // Cancelling does not leave the loop by itself: the killed program's end of the pipe closes,
    // and the loop ends with the end of file or with the time allowed after the exit.
    if (ctx.done()) kill();
    pollfd fds[3] = {{readEnd.get(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}, {child->pidfd.get(), POLLIN, 0}};
    int timeout = -1;
    if (exitedAt) {
      // Worked out anew in each pass, so the limit holds for all the remaining output together and
      // not for each wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*exitedAt + kImportOutputAfterExit - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
      // poll passes over a negative descriptor. The pidfd of an exited program stays readable and
      // would otherwise end every wait at once.
      fds[2].fd = -1;
    }
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[2].revents != 0 && !exitedAt) exitedAt = Clock::now();
    // Woken by cancelling, by the exit or by the timeout; the head of the loop deals with each.
    if (fds[0].revents == 0) continue;
    auto got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of file, which comes when the last copy of the write end is closed.
    if (got <= 0) break;
    if (!accepted) continue;
    // Without a sink the output is still read, so that the program does not block on a full pipe.
    if (sink == nullptr) continue;
    std::string_view block(buffer, static_cast<std::size_t>(got));
    auto wrote = sink->write(block);
    // A sink has to take the whole block: fewer bytes count as a refusal, just as an error does.
    if (!wrote || *wrote != block.size()) {
      accepted = false;
      kill();
      // The program is gone; what it still had in the pipe is not needed.
      break;
    }
  }
  // Closed before the wait, so that a program still writing gets a broken pipe and does not block
  // while it is waited for. The wait uses the background context, since a cancelled one could end
  // it before the program does.
  readEnd.reset();
  auto status = processes.wait(core::Context::background(), child->pidfd.get());
  // The program has ended and its end of the input pipe is closed, so a feeder still writing fails
  // and returns. The join must come before this function returns, as the thread holds inputText by
  // reference.
  if (feeder.joinable()) feeder.join();
  return accepted && !killed && status && status->success();
}

// Builds a command without starting it. The password is never an argument: it goes into a file
// that is opened and unlinked before this returns, and afterwards is reached through the returned
// descriptor alone.
Result<ImportCommand> ImportConnection::command(const std::string& tool, const std::string& database,
                                                const std::vector<std::string>& arguments) const {
  auto program = servicefiles::executable(packageDirectory, tool, package);
  if (!program) return std::unexpected(program.error());
  const auto authPath = core::joinPath(directory, ".import-auth-" + workspace::id());
  auto env = servicefiles::packageEnv(packageDirectory);
  std::vector<std::string> connection;
  std::string auth;
  if (kind == "mysql") {
    auth = "[client]\nuser=" + mysqlConfigValue(user) + "\npassword=" + mysqlConfigValue(password) +
           "\nprotocol=TCP\nhost=" + mysqlConfigValue(host) + "\nport=" + std::to_string(port) + "\n";
    // The path names descriptor 3, so the program must receive the inherited credentials under
    // that number. MySQL programs accept --defaults-file only as their first option, which is why
    // the connection options go before the caller's arguments below; it also keeps them from
    // reading the machine's other option files.
    connection = {"--defaults-file=/proc/self/fd/3", "--no-login-paths"};
    if (tool == "mysql") connection.push_back("--connect-timeout=10");
  } else {
    // A password file line is host, port, database, user and password with colons between; the
    // asterisk lets the one line match any database.
    auth = pgPassValue(host) + ":" + std::to_string(port) + ":*:" + pgPassValue(user) + ":" + pgPassValue(password) +
           "\n";
    // The service file settings keep connection parameters configured on this machine from mixing
    // with the ones given here.
    env.insert(env.end(), {"PGPASSFILE=/proc/self/fd/3", "PGSERVICEFILE=/dev/null", "PGSYSCONFDIR=/nonexistent",
                           "PGCONNECT_TIMEOUT=10", "PGSSLMODE=disable", "PGCLIENTENCODING=UTF8", pgOptions()});
    connection = {"--host=" + host, "--port=" + std::to_string(port), "--username=" + user, "--no-password"};
    // An empty name leaves the option out, and pg_restore then works on the archive alone without
    // connecting.
    if (!database.empty()) connection.push_back("--dbname=" + database);
  }
  // Mode 0600 is required as well as prudent: libpq ignores a password file that the group or
  // others can read.
  auto written = workspace::atomicBytes(authPath, auth, 0600);
  // Wiped before the result is looked at, so that a failed write does not skip it.
  explicit_bzero(auth.data(), auth.size());
  if (!written) return std::unexpected(written.error());
  auto fd = servicefiles::privateFile(authPath, O_RDONLY);
  if (!fd) {
    ::unlink(authPath.c_str());
    return std::unexpected(fd.error());
  }
  // The open descriptor still reads the file after its name is gone. If the name cannot be
  // removed, the command is refused, as the login would stay on disk.
  if (::unlink(authPath.c_str()) != 0) return std::unexpected(core::pathError("remove", authPath, errno));
  ImportCommand out;
  out.spawn.argv = {*program};
  out.spawn.argv.insert(out.spawn.argv.end(), connection.begin(), connection.end());
  out.spawn.argv.insert(out.spawn.argv.end(), arguments.begin(), arguments.end());
  out.spawn.env = std::move(env);
  out.credentials = std::move(*fd);
  return out;
}

// Streams rows to the sink as they arrive, without the size limit and the trimming that query
// applies, so it suits answers of unknown length.
Status ImportConnection::queryTo(const core::Context& ctx, const std::string& database, const std::string& statement,
                                 core::ByteWriter& sink) const {
  return runStatement(*this, ctx, database, statement, sink, true);
}

Result<std::string> ImportConnection::query(const core::Context& ctx, const std::string& database,
                                            const std::string& statement) const {
  return collect([&](core::ByteWriter& out) { return queryTo(ctx, database, statement, out); });
}

Status ImportConnection::checkVersion(const core::Context& ctx) const {
  auto version = kind == "mysql" ? collect([&](core::ByteWriter& out) {
    return runStatement(*this, ctx, "", "SELECT VERSION()", out, false);
  })
                                 : query(ctx, "postgres", "SHOW server_version");
  if (!version) return std::unexpected(version.error());
  // Looked for before the numbers are compared, because a text such as "10.11.6-MariaDB" would
  // otherwise be read as version 10.11 of MySQL.
  if (lowered(*version).find("mariadb") != std::string::npos) {
    return core::fail("MariaDB logical migration is not qualified by this MySQL importer");
  }
  if (auto st = importVersionAllowed(kind, *version, package.version); !st) return st;
  if (kind == "mysql") {
    auto lower = query(ctx, "", "SELECT @@lower_case_table_names");
    if (!lower) return std::unexpected(lower.error());
    // Zero means that table names are stored as given and compared with their case.
    if (*lower != "0") {
      return core::fail("the source uses case-insensitive table identifiers; VQX Linux uses case-sensitive "
                        "identifiers, so this source needs a reviewed vendor migration");
    }
  }
  return {};
}

Result<std::vector<std::string>> ImportConnection::databases(const core::Context& ctx) const {
  auto list = kind == "mysql"
                  ? query(ctx, "", "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME")
                  : query(ctx, "postgres",
                          "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname");
  if (!list) return std::unexpected(list.error());
  static const char* const kSystem[] = {"sys",       "mysql",     "postgres",          "template0",
                                        "template1", "information_schema", "performance_schema"};
  std::vector<std::string> out;
  std::size_t i = 0;
  // Runs up to and including the size, so that a last line without a line feed is taken too: for
  // "a", a line feed and "b" the size is 3, the second line starts at 2, and i then becomes 4 and
  // ends the loop. An empty answer yields one empty line, which is skipped.
  while (i <= list->size()) {
    auto end = list->find('\n', i);
    if (end == std::string::npos) end = list->size();
    std::string line = list->substr(i, end - i);
    i = end + 1;
    if (line.empty()) continue;
    // Asked first, so the system names below are passed over only when validImportDatabase refuses
    // them.
    if (validImportDatabase(kind, line)) {
      out.push_back(std::move(line));
      continue;
    }
    if (line.starts_with("pg_") ||
        std::any_of(std::begin(kSystem), std::end(kSystem), [&](const char* s) { return line == s; })) {
      continue;
    }
    // A name that cannot be imported fails the whole listing; leaving it out silently would make
    // the import look complete.
    return core::fail("a database name requires an explicit vendor migration; automatic import names must use "
                      "letters, digits, underscores, dollar signs or hyphens");
  }
  // Counted after the system databases are left out: 128 are accepted, 129 are not.
  if (out.size() > 128) return core::fail("source has more than 128 databases; choose a smaller explicit selection");
  return out;
}

Result<std::map<std::string, ImportDatabaseOptions>> ImportConnection::databaseOptions(
    const core::Context& ctx, const std::vector<std::string>& names) const {
  std::map<std::string, ImportDatabaseOptions> out;
  for (const auto& name : names) {
    if (kind == "mysql") {
      auto answer = query(ctx, name,
                          "SELECT DEFAULT_CHARACTER_SET_NAME,DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                          "WHERE SCHEMA_NAME=" + sqlString(kind, name));
      if (!answer) return std::unexpected(answer.error());
      auto fields = splitFields(*answer);
      // Both names must be plain, since they are later written into a statement unquoted.
      if (fields.size() != 2 || !plainName(fields[0]) || !plainName(fields[1])) {
        return core::fail("unsupported source database character set");
      }
      out[name] = {fields[0], fields[1], ""};
    } else {
      auto answer = query(ctx, name,
                          "SELECT pg_encoding_to_char(encoding),datcollate,datctype,datlocprovider FROM pg_database "
                          "WHERE datname=current_database()");
      if (!answer) return std::unexpected(answer.error());
      auto fields = splitFields(*answer);
      // Only what prepareDatabases can recreate is accepted: it always writes encoding UTF8 and
      // names the libc provider, which the catalog shows as "c".
      if (fields.size() != 4 || fields[0] != "UTF8" || fields[3] != "c") {
        return core::fail("automatic PostgreSQL imports currently require UTF8 and libc database locale; other "
                          "encodings/providers require a reviewed migration");
      }
      for (int f : {1, 2}) {
        // The length is given because the set itself starts with a NUL, which would end a plain C
        // string at once.
        if (fields[f].size() > 256 || fields[f].find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
          return core::fail("invalid database locale");
        }
      }
      out[name] = {"UTF8", fields[1], fields[2]};
    }
  }
  return out;
}

// Returns the current database's settings for every role, then the ones set for all databases that
// apply to everyone or to the current login; the latter come back with everywhere set.
Result<std::vector<ImportSetting>> ImportConnection::databaseSettings(const core::Context& ctx,
                                                                     const std::string& database) const {
  if (kind != "postgresql") return std::vector<ImportSetting>{};
  // Hexadecimal, since a value may hold tabs and line feeds; the flag
  // first, since the answer is trimmed and the database's own settings have
  // an empty role.
  auto answer = query(ctx, database,
                      "SELECT r.setdatabase=0,encode(convert_to(coalesce(o.rolname,''),'UTF8'),'hex'),"
                      "encode(convert_to(s.c,'UTF8'),'hex') FROM pg_db_role_setting r LEFT JOIN pg_roles o ON "
                      "o.oid=r.setrole, unnest(r.setconfig) WITH ORDINALITY s(c,i) WHERE r.setdatabase=(SELECT oid "
                      "FROM pg_database WHERE datname=current_database()) OR (r.setdatabase=0 AND r.setrole IN "
                      "(0,(SELECT oid FROM pg_roles WHERE rolname=current_user))) ORDER BY r.setdatabase=0,"
                      "r.setrole<>0,1,s.i");
  if (!answer) return std::unexpected(answer.error());
  std::vector<ImportSetting> out;
  for (const auto& line : core::split(*answer, '\n')) {
    if (line.empty()) continue;
    auto fields = splitFields(line);
    if (fields.size() != 3 || (fields[0] != "t" && fields[0] != "f")) {
      return core::fail("invalid source database setting");
    }
    auto role = fromHex(fields[1]);
    auto text = fromHex(fields[2]);
    if (!role || !text) return core::fail("invalid source database setting");
    // Split at the first equals sign only, since a value may hold more of them. The hexadecimal
    // 776f726b5f6d656d3d344d42 reads work_mem=4MB and gives the name work_mem and the value 4MB.
    auto equals = text->find('=');
    if (equals == std::string::npos || equals == 0) return core::fail("invalid source database setting");
    out.push_back({std::move(*role), fields[0] == "t", text->substr(0, equals), text->substr(equals + 1)});
  }
  return out;
}

// Applies a database's settings to its copy and returns the ones it could not carry; only
// cancelling is an error. Settings of all databases are passed over without being listed, as they
// do not belong to this one, and settings of a single role are listed but not tried.
Result<std::vector<std::string>> ImportConnection::carrySettings(const core::Context& ctx,
                                                                 const std::string& database,
                                                                 const std::vector<ImportSetting>& settings) const {
  std::vector<std::string> lacking;
  if (kind != "postgresql") return lacking;
  for (const auto& setting : settings) {
    if (setting.everywhere) continue;
    if (!setting.role.empty()) {
      lacking.push_back(setting.name + " for role " + setting.role);
      continue;
    }
    // The role a session takes on: the copy's accounts are not the source's.
    const auto name = lowered(setting.name);
    auto statement = name == "role" || name == "session_authorization" ? std::nullopt
                                                                        : alterDatabaseSetting(database, setting);
    if (statement) {
      // A statement the server refuses, for example for a parameter it does not know, only adds
      // the name to the list, and the remaining settings are still tried.
      if (query(ctx, database, *statement)) continue;
      if (ctx.done()) return std::unexpected(ctx.err());
    }
    lacking.push_back(setting.name);
  }
  return lacking;
}

// Expects at on the opening quote and moves it past the closing one; without a closing quote at
// stays where it was. In "a""b", with the opening quote at 0, the name is a"b and at becomes 6.
std::optional<std::string> quotedNameAt(std::string_view text, std::size_t& at) {
  std::string out;
  for (auto i = at + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      at = i + 1;
      return out;
    }
  }
  return std::nullopt;
}

// Settings whose value is a list of names and not one text. Both reading a dump's script and
// writing the ALTER DATABASE statement depend on this answer, so a name added here changes both.
bool nameListSetting(std::string_view name) {
  static constexpr std::string_view kNameLists[] = {"search_path", "temp_tablespaces", "local_preload_libraries",
                                                    "session_preload_libraries"};
  return std::find(std::begin(kNameLists), std::end(kNameLists), lowered(name)) != std::end(kNameLists);
}

// None when the name or the list cannot be written faithfully. For the database shop and a
// search_path of "$user", public the result is ALTER DATABASE "shop" SET "search_path" = E'$user',
// E'public'.
std::optional<std::string> alterDatabaseSetting(std::string_view database, const ImportSetting& setting) {
  constexpr std::string_view kind = "postgresql";
  // A name part as the parser would keep it whole: it cuts identifiers at
  // 63 bytes, which would set another setting.
  std::string name;
  // An extension's setting has a dotted name, and its parts are checked and quoted one by one:
  // myext.level becomes "myext"."level", while "a..b" fails on its empty part.
  for (const auto& part : core::split(setting.name, '.')) {
    const bool valid = !part.empty() && part.size() <= 63 &&
                       (std::isalpha(static_cast<unsigned char>(part[0])) || part[0] == '_') &&
                       std::all_of(part.begin(), part.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
                       });
    if (!valid) return std::nullopt;
    name += (name.empty() ? "" : ".") + sqlIdentifier(kind, part);
  }
  // A list given as one string would be kept whole as one name.
  std::string value;
  if (!nameListSetting(setting.name)) {
    value = sqlString(kind, setting.value);
  } else {
    auto elements = listElements(setting.value);
    if (!elements) return std::nullopt;
    for (const auto& element : *elements) value += (value.empty() ? "" : ", ") + sqlString(kind, element);
    // SET needs a value after the equals sign, so an empty list is written as one empty string.
    if (value.empty()) value = sqlString(kind, "");
  }
  return "ALTER DATABASE " + sqlIdentifier(kind, database) + " SET " + name + " = " + value;
}

// The names of settings that act on the login's sessions and that pgOptions does not override,
// sorted and each given once. Settings without a role count for every login; those of another role
// are skipped.
std::vector<std::string> unpinnedSettingNames(const std::vector<ImportSetting>& settings, std::string_view login) {
  std::vector<std::string> out;
  for (const auto& setting : settings) {
    if (!setting.role.empty() && setting.role != login) continue;
    auto name = lowered(setting.name);
    // Names go into a message: anything but a plain (or dotted custom)
    // setting name is left out rather than echoed.
    const bool plain = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    });
    // The table's names are lower-case, so the comparison relies on the name having been lowered
    // above.
    const bool pinned = std::any_of(std::begin(kPgSessionSettings), std::end(kPgSessionSettings),
                                    [&](const auto& pin) { return pin[0] == name; });
    if (plain && !pinned) out.push_back(std::move(name));
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status importVersionAllowed(std::string_view kind, std::string_view source, std::string_view target) {
  auto s = parseVersion(source);
  if (!s) return std::unexpected(s.error());
  auto t = parseVersion(target);
  if (!t) return std::unexpected(t.error());
  if (t->major < s->major) return core::fail("logical import refuses a database downgrade");
  if (kind == "mysql" && t->major == s->major && t->minor < s->minor) {
    return core::fail("logical import refuses a database downgrade");
  }
  if (kind == "mysql" && (s->major < 8 || (s->major == 8 && s->minor < 4))) return core::fail(kTooOld);
  if (kind != "mysql" && s->major < 17) return core::fail(kTooOld);
  return {};
}

// A quote inside the name is doubled, which is the only escape a quoted identifier needs: for
// PostgreSQL a"b becomes "a""b". Quoting also keeps PostgreSQL from folding the name to lower
// case.
std::string sqlIdentifier(std::string_view kind, std::string_view name) {
  const char quote = kind == "mysql" ? '`' : '"';
  std::string out(1, quote);
  for (char c : name) {
    out += c;
    if (c == quote) out += c;
  }
  return out + quote;
}

// MySQL gets the bytes in hexadecimal, so the result does not depend on how its SQL mode reads
// quotes and backslashes: ab becomes CONVERT(0x6162 USING utf8mb4). PostgreSQL gets an E string
// with backslashes and quotes doubled, which reads alike under either value of
// standard_conforming_strings.
std::string sqlString(std::string_view kind, std::string_view text) {
  if (kind == "mysql") {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "CONVERT(0x";
    // Unsigned, so that bytes from 0x80 up give an index from 0 to 15; a negative char would index
    // before the table.
    for (unsigned char c : text) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out + " USING utf8mb4)";
  }
  std::string out = "E'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  return out + "'";
}

// Inside the double quotes of an option file a space or a # stays part of the value, and the
// backslash escapes itself and the quote.
std::string mysqlConfigValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A bare colon would end the field in the password file, so p:w is written p\:w.
std::string pgPassValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// Writes a whole block and returns its full size, as runImportClient demands. Free space is asked
// about only when the total crosses a multiple of 16 MiB: with 16777000 bytes written, a block of
// 1000 reaches 16778000, past 16777216, and is checked before it is written.
Result<std::size_t> ImportSpaceWriter::write(std::string_view bytes) {
  constexpr std::int64_t kStretch = 16 << 20;
  if ((written_ % kStretch) + static_cast<std::int64_t>(bytes.size()) >= kStretch) {
    if (auto room = servicefiles::freeSpace(root_, 64 << 20, space_); !room) return std::unexpected(room.error());
  }
  std::size_t put = 0;
  while (put < bytes.size()) {
    auto n = ::write(file_, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // What reached the file before the error still counts in the total.
      written_ += static_cast<std::int64_t>(put);
      return std::unexpected(core::sysError("write", errno));
    }
    put += static_cast<std::size_t>(n);
  }
  written_ += static_cast<std::int64_t>(put);
  return put;
}

// Exports one database into a new file, after checking that the disk has room for three times the
// server's own estimate. When the export fails, the file written so far stays at output; nothing
// here removes it.
Status ImportConnection::dump(const core::Context& ctx, const std::string& database, const std::string& output) const {
  auto estimate = kind == "mysql"
                      ? query(ctx, database,
                              "SELECT COALESCE(SUM(DATA_LENGTH+INDEX_LENGTH),0) FROM information_schema.TABLES WHERE "
                              "TABLE_SCHEMA=" + sqlString(kind, database))
                      : query(ctx, database, "SELECT pg_database_size(current_database())");
  if (!estimate) return std::unexpected(estimate.error());
  std::int64_t bytes = 0;
  auto [end, ec] = std::from_chars(estimate->data(), estimate->data() + estimate->size(), bytes);
  // The whole answer has to be one number. The upper bound of 2 to the power 60 also keeps the
  // multiplication by three below within 64 bits.
  if (estimate->empty() || ec != std::errc() || end != estimate->data() + estimate->size() || bytes < 0 ||
      bytes > (std::int64_t{1} << 60)) {
    return core::fail("could not estimate database space requirements");
  }
  if (auto room = servicefiles::freeSpace(directory, 3 * bytes, *space); !room) return room;
  std::vector<std::string> arguments;
  if (kind == "mysql") {
    // A single transaction gives a consistent view of transactional tables without locking a
    // source in use. GTID state is left out because setting it at restore needs privileges beyond
    // one database.
    arguments = {"--single-transaction", "--skip-lock-tables", "--skip-add-locks", "--hex-blob",
                 "--set-gtid-purged=OFF", "--no-tablespaces", "--routines", "--events", "--triggers",
                 "--column-statistics=0", "--skip-comments", "--skip-dump-date", "--default-character-set=utf8mb4",
                 database};
  } else {
    // The custom format is the one that restore accepts. Owners and grants are left out, since the
    // source's accounts need not exist on the target.
    arguments = {"--format=custom", "--no-owner", "--no-privileges", "--no-tablespaces"};
  }
  auto prepared = command(kind == "mysql" ? "mysqldump" : "pg_dump", kind == "mysql" ? "" : database, arguments);
  if (!prepared) return std::unexpected(prepared.error());
  // Fails if the file already exists, so a dump never overwrites an earlier one.
  auto file = servicefiles::privateFile(output, O_WRONLY | O_CREAT | O_EXCL);
  if (!file) return std::unexpected(file.error());
  ImportSpaceWriter writer(file->get(), directory, *space);
  bool ok = runImportClient(*processes, ctx, std::move(*prepared), &writer, -1);
  if (!ok) {
    if (ctx.done()) return std::unexpected(ctx.err());
    return core::fail("database export failed; source data was not changed");
  }
  // Success is reported only after the data has reached the disk, since a late write error can
  // first show here.
  if (::fsync(file->get()) != 0) return std::unexpected(core::pathError("sync", output, errno));
  return {};
}

// Has to run on an administrative connection; account supplies only the new login's name and
// password.
Status ImportConnection::createRestrictedUser(const core::Context& ctx, const ImportConnection& account) const {
  if (kind == "mysql") {
    // IDENTIFIED BY takes a plain string literal and no expression, so the CONVERT form that
    // sqlString gives for MySQL cannot stand here.
    std::string escaped;
    for (char c : account.password) {
      if (c == '\\' || c == '\'') escaped += c;
      escaped += c;
    }
    auto st = query(ctx, "", "CREATE USER " + mysqlAccount(account.user) + " IDENTIFIED BY '" + escaped + "'");
    explicit_bzero(escaped.data(), escaped.size());
    if (!st) return std::unexpected(st.error());
    return {};
  }
  // A failing statement is written to the server's log with its text, the
  // password included; the superuser session keeps it out of the log.
  auto st = query(ctx, "postgres",
                  "SET log_min_error_statement = panic; CREATE ROLE " + sqlIdentifier(kind, account.user) +
                      " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS PASSWORD " +
                      sqlString(kind, account.password));
  if (!st) return std::unexpected(st.error());
  return {};
}

// Creates the account, then each database with that account as its owner or with all rights on it.
// A failure midway leaves what was already created. With null options, or for a name missing from
// them, a database gets utf8mb4 on MySQL and the template's locale on PostgreSQL.
Status ImportConnection::prepareDatabases(const core::Context& ctx, const ImportConnection& restricted,
                                          const std::vector<std::string>& names,
                                          const std::map<std::string, ImportDatabaseOptions>* options) const {
  if (auto st = createRestrictedUser(ctx, restricted); !st) return st;
  for (const auto& name : names) {
    ImportDatabaseOptions o;
    if (options != nullptr) {
      if (auto it = options->find(name); it != options->end()) o = it->second;
    }
    if (kind == "mysql") {
      std::string create = "CREATE DATABASE " + sqlIdentifier(kind, name) + " CHARACTER SET ";
      create += o.charset.empty() ? "utf8mb4" : o.charset + " COLLATE " + o.collation;
      if (auto st = query(ctx, "", create); !st) return std::unexpected(st.error());
      auto grant = "GRANT ALL PRIVILEGES ON " + sqlIdentifier(kind, name) + ".* TO " + mysqlAccount(restricted.user);
      if (auto st = query(ctx, "", grant); !st) return std::unexpected(st.error());
    } else {
      // PostgreSQL allows an encoding or locale that differs from the template's only when copying
      // template0.
      std::string create = "CREATE DATABASE " + sqlIdentifier(kind, name) + " OWNER " +
                           sqlIdentifier(kind, restricted.user) + " TEMPLATE template0 ENCODING 'UTF8'";
      if (!o.collation.empty()) {
        create += " LC_COLLATE " + sqlString(kind, o.collation) + " LC_CTYPE " + sqlString(kind, o.cType) +
                  " LOCALE_PROVIDER libc";
      }
      if (auto st = query(ctx, "postgres", create); !st) return std::unexpected(st.error());
    }
  }
  return {};
}

// MySQL gets a grant for each database. PostgreSQL gets membership in ownerRole, which must
// already exist and is not used for MySQL; roles belong to the whole server, so repeating that
// grant for further names changes nothing, while an empty list of names grants nothing.
Status ImportConnection::createApplicationUser(const core::Context& ctx, const std::string& ownerRole,
                                               const std::vector<std::string>& names,
                                               const ImportConnection& application) const {
  if (auto st = createRestrictedUser(ctx, application); !st) return st;
  for (const auto& name : names) {
    auto statement = kind == "mysql" ? "GRANT ALL PRIVILEGES ON " + sqlIdentifier(kind, name) + ".* TO " +
                                           mysqlAccount(application.user)
                                     : "GRANT " + sqlIdentifier(kind, ownerRole) + " TO " +
                                           sqlIdentifier(kind, application.user);
    if (auto st = query(ctx, kind == "mysql" ? "" : name, statement); !st) return std::unexpected(st.error());
  }
  return {};
}

Status ImportConnection::restore(const core::Context& ctx, const std::string& database,
                                 const std::string& dumpPath) const {
  auto file = servicefiles::privateFile(dumpPath, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  if (kind != "mysql") {
    char magic[5];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for; a file shorter than the mark ends the loop
    // early and fails the length check below.
    while (got < sizeof magic) {
      auto n = ::read(file->get(), magic + got, sizeof magic - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != sizeof magic || std::string_view(magic, 5) != "PGDMP") {
      return core::fail("PostgreSQL import requires a pg_dump custom archive (--format=custom), not executable psql "
                        "scripts");
    }
    // The program inherits this descriptor together with its offset, so without going back
    // pg_restore would miss the five bytes just read.
    if (::lseek(file->get(), 0, SEEK_SET) != 0) return std::unexpected(core::pathError("seek", dumpPath, errno));
  }
  // With --binary-mode the mysql shell does not act on most of its own commands in the dump, and
  // --local-infile=0 refuses loading files from this machine. For PostgreSQL one transaction
  // undoes a failed restore entirely; on MySQL the statements already run stay.
  std::vector<std::string> arguments =
      kind == "mysql" ? std::vector<std::string>{"--binary-mode", "--local-infile=0", "--batch",
                                                 "--default-character-set=utf8mb4", "--database=" + database}
                      : std::vector<std::string>{"--no-owner", "--no-privileges", "--no-tablespaces",
                                                 "--single-transaction", "--exit-on-error"};
  auto prepared = command(kind == "mysql" ? "mysql" : "pg_restore", kind == "mysql" ? "" : database, arguments);
  if (!prepared) return std::unexpected(prepared.error());
  if (runImportClient(*processes, ctx, std::move(*prepared), nullptr, file->get())) return {};
  if (ctx.done()) return std::unexpected(ctx.err());
  return core::fail("dump restore failed under the restricted import account; unsupported extensions, privileged "
                    "statements or missing definers require a reviewed vendor migration");
}

std::string mysqlAccount(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'@'127.0.0.1'";
}

}  // namespace vqx::dbimport
