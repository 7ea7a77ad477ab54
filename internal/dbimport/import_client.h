// The database client of the import: every statement, export and restore
// runs through the engines' own client programs from the target service's
// package, with the credentials in an unlinked private file that the
// program reads as descriptor 3, a fixed environment and no standard error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/catalog/sha256.h"
#include "internal/core/byte_writer.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/processes.h"
#include "internal/servicefiles/generations.h"

namespace vqx::dbimport {

// The creation options of one source database.
struct ImportDatabaseOptions {
  std::string charset;
  std::string collation;
  std::string cType;  // PostgreSQL only
};

// A client program prepared for a connection, not started: run it with
// runImportClient. The credential descriptor closes with it.
struct ImportCommand {
  core::SpawnOptions spawn;
  core::UniqueFd credentials;
};

// How much of a program's output is still awaited once the program itself
// has exited or been killed.
inline constexpr std::chrono::milliseconds kImportOutputAfterExit{2000};

// Runs the prepared program under ctx, started through processes: standard
// input from input (a file descriptor) or inputText, standard output into
// sink (discarded without one). A sink that refuses a block fails the run
// and kills the program, so it never blocks on a full pipe; so does the end
// of ctx. True only when the program exited with status 0 and every byte
// was accepted.
bool runImportClient(core::Processes& processes, const core::Context& ctx, ImportCommand command,
                     core::ByteWriter* sink, int input = -1, const std::string& inputText = "");

// The output of exports, dump copies and definer remapping: before a block
// that reaches or crosses the next 16 MiB boundary of the file it asks for
// 64 MiB of free space beyond the reserve, and refuses the block (writing
// nothing) when it is not there.
class ImportSpaceWriter final : public core::ByteWriter {
 public:
  ImportSpaceWriter(int file, std::string root,
                    const servicefiles::FileSystemSpace& space = servicefiles::systemFileSystems())
      : file_(file), root_(std::move(root)), space_(space) {}
  Result<std::size_t> write(std::string_view bytes) override;
  std::int64_t written() const { return written_; }

 private:
  int file_;
  std::string root_;
  const servicefiles::FileSystemSpace& space_;
  std::int64_t written_ = 0;
};

// One base table of a fingerprint: its row count and the digest of its
// sorted row digests. schema is empty for MySQL.
struct ImportTableFingerprint {
  std::string schema;
  std::string name;
  std::uint64_t rows = 0;
  std::string sha256;
};

// What an import compares between a source database and its restored copy.
// The sequence and large-object digests are PostgreSQL's only (empty for
// MySQL, and then left out of the encoding).
struct ImportFingerprint {
  std::string schemaSHA256;
  std::vector<ImportTableFingerprint> tables;
  std::string sequencesSHA256;
  std::string largeObjectsSHA256;
};

// The fingerprint as JSON with its keys in their fixed order: equal
// fingerprints have equal encodings.
std::string encodeImportFingerprint(const ImportFingerprint& fingerprint);

// Folds a row-digest query's output (one 64-character lower-case digest a
// line, ascending) into the table digest, refusing anything else.
class ImportRows final : public core::ByteWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override;
  // After the query: refuses a last line without its line feed.
  Status complete() const;
  std::uint64_t count() const { return count_; }
  // The table digest; call once, after complete.
  std::string hex() { return hash_.hex(); }

 private:
  catalog::Sha256 hash_;
  std::string partial_;
  std::string previous_;
  std::uint64_t count_ = 0;
};

// One setting a PostgreSQL server gives sessions in a database, as its
// catalog keeps it: the name and the value's text. role is empty for the
// database's own setting, otherwise the role it is set for in the database;
// with everywhere, it is set in every database (for role, or for every role
// when role is empty).
struct ImportSetting {
  std::string role;
  bool everywhere = false;
  std::string name;
  std::string value;
};

// The restricted copy of a MySQL dump: its path (empty after a failure),
// the DEFINER clauses rewritten (also those before a failure) and the result.
struct RemappedDump {
  std::string path;
  std::size_t count = 0;
  Status status;
};

// One server account as the import reaches it. A plain value: its methods
// never change it.
struct ImportConnection {
  std::string kind;  // "mysql" or "postgresql"
  std::string host;
  std::string user;
  std::string password;
  // The target service's import directory: the authentication files, the
  // dumps, and the file system whose free space is tested.
  std::string directory;
  // The target package's install directory and record: the client
  // programs and their libraries come from it.
  std::string packageDirectory;
  int port = 0;
  catalog::Package package;
  // Where the free space of the import directory is asked.
  const servicefiles::FileSystemSpace* space = &servicefiles::systemFileSystems();
  // What starts the client programs: the daemon's process layer.
  core::Processes* processes = &core::systemProcesses();
  // The most base tables a fingerprinted database may hold.
  std::size_t tableLimit = 20000;

  // The program for tool with the connection's arguments first and the
  // tool's own after them; database may be empty.
  Result<ImportCommand> command(const std::string& tool, const std::string& database,
                                const std::vector<std::string>& arguments) const;
  // One statement, its output (one line a row, TAB between fields) into sink.
  Status queryTo(const core::Context& ctx, const std::string& database, const std::string& statement,
                 core::ByteWriter& sink) const;
  // One statement's output, trimmed; at most 32 MiB.
  Result<std::string> query(const core::Context& ctx, const std::string& database, const std::string& statement) const;
  // The source server's version against the target package's, and for
  // MySQL its identifier case rule.
  Status checkVersion(const core::Context& ctx) const;
  // The importable databases in the server's order.
  Result<std::vector<std::string>> databases(const core::Context& ctx) const;
  // Each database's character set and locale.
  Result<std::map<std::string, ImportDatabaseOptions>> databaseOptions(const core::Context& ctx,
                                                                     const std::vector<std::string>& names) const;

  // PostgreSQL: the settings the server gives sessions in the database,
  // which an export does not carry: the database's own, those of any role in
  // it, and those set everywhere for every role or for this login; in that
  // order, each group by role and then as the server lists them. Empty for
  // MySQL.
  Result<std::vector<ImportSetting>> databaseSettings(const core::Context& ctx, const std::string& database) const;
  // PostgreSQL: the settings a custom archive holds for its database, the
  // database's own and a role's in it, which a restore into an existing
  // database passes over; in the archive's order, read from its database
  // entries as the package's pg_restore prints them, with no server and no
  // statement of the archive run. Empty for an archive that holds none and
  // for MySQL.
  Result<std::vector<ImportSetting>> archiveSettings(const core::Context& ctx, const std::string& dumpPath) const;
  // On the owner of a restored copy, PostgreSQL: sets each of the source
  // database's own settings on the copy, as the owner may set it. What is
  // not carried is returned by name, in the order given: a setting the
  // copy's server refuses (one only a superuser may set, one it does not
  // know), one whose name or value does not read, one naming the session's
  // role, and a role's setting in the database ("NAME for role ROLE"), since
  // the source's accounts are not copied. Settings made everywhere belong
  // to the source's accounts and are passed over. Empty for MySQL.
  Result<std::vector<std::string>> carrySettings(const core::Context& ctx, const std::string& database,
                                                 const std::vector<ImportSetting>& settings) const;

  // Exports the database into a new private file at output (which must not
  // exist) after a free-space estimate; a failed export leaves what it wrote.
  Status dump(const core::Context& ctx, const std::string& database, const std::string& output) const;
  // On the target's administrative account: the restricted account, then
  // each database owned by (or granted to) it, created empty.
  Status prepareDatabases(const core::Context& ctx, const ImportConnection& restricted,
                          const std::vector<std::string>& names,
                          const std::map<std::string, ImportDatabaseOptions>* options = nullptr) const;
  // On the administrative account: a login for the account's user and password.
  Status createRestrictedUser(const core::Context& ctx, const ImportConnection& account) const;
  // The application's login with its existing password, allowed into each
  // database (PostgreSQL: a member of the owner role).
  Status createApplicationUser(const core::Context& ctx, const std::string& ownerRole,
                               const std::vector<std::string>& names, const ImportConnection& application) const;
  // On the restricted account: loads the dump into the database.
  Status restore(const core::Context& ctx, const std::string& database, const std::string& dumpPath) const;

  // The schema, row, sequence and large-object digests of each database;
  // refuses what an import cannot copy consistently.
  Result<std::map<std::string, ImportFingerprint>> fingerprints(const core::Context& ctx,
                                                                 const std::vector<std::string>& names) const;
  Result<ImportFingerprint> fingerprint(const core::Context& ctx, const std::string& database) const;
  // NAME.restricted.sql in the import directory: a copy of the
  // dump with every object's DEFINER naming this connection's user at
  // 127.0.0.1. A failure leaves the partial copy.
  RemappedDump remappedMySQLDump(const core::Context& ctx, const std::string& dumpPath) const;
};

// What a statement that the client program could not complete fails with.
inline constexpr const char* kImportQueryFailed =
    "database query failed; check the selected database and account permissions";

// Whether a source of the version may move to a target of the version.
Status importVersionAllowed(std::string_view kind, std::string_view source, std::string_view target);

// PostgreSQL: the statement that gives the database the setting, its name
// quoted part by part and its value as string literals (one a list element
// for the settings the server reads as lists of names); none when the name
// is no setting name or such a list does not read.
std::optional<std::string> alterDatabaseSetting(std::string_view database, const ImportSetting& setting);

// At a double quote in text: the name it opens, up to its closing quote
// ("" inside for a quote), with at moved past that; none when it is not
// closed.
std::optional<std::string> quotedNameAt(std::string_view text, std::size_t& at);

// PostgreSQL: whether the server reads the setting's value as a list of
// names (keeping each quoted as an identifier where needed).
bool nameListSetting(std::string_view name);

// The settings a PostgreSQL restore script gives its database, in order:
// those of its ALTER DATABASE … SET and ALTER ROLE … IN DATABASE … SET
// statements, each value as the server's catalog would keep it (a list's
// names each double-quoted). Other statements are passed over and none is
// run. Fails on such a statement, or a literal, that does not read.
Result<std::vector<ImportSetting>> scriptDatabaseSettings(std::string_view script);

// The names, lower-cased, distinct and in byte order, of the settings among
// these that a session of the login gets and that the import's own sessions
// do not fix.
std::vector<std::string> unpinnedSettingNames(const std::vector<ImportSetting>& settings, std::string_view login);

// Hexadecimal text (either case) as the bytes it spells.
Result<std::string> fromHex(std::string_view text);

// Quoting for statements and credential files, each one pass over its input.
std::string sqlIdentifier(std::string_view kind, std::string_view name);
std::string sqlString(std::string_view kind, std::string_view text);
std::string mysqlConfigValue(std::string_view value);
std::string pgPassValue(std::string_view value);
// 'name'@'127.0.0.1': the accounts the import makes are bound to loopback.
std::string mysqlAccount(std::string_view name);

}  // namespace vqx::dbimport
