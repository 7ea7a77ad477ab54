// Fingerprints of a database for the import's comparison of source and
// target: the same fixed statements on both sides, answered in the text forms
// the connection settings pin down (UTC, ISO dates, full float digits).
#include <algorithm>
#include <charconv>
#include <tuple>
#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/dbimport/import_client.h"

namespace vqx::dbimport {
namespace {

// A large object is read in pieces of this many bytes, 1 << 20 = 1048576. The lo_get statement in
// fingerprint spells the same number out as text, so both must change together: a reply shorter
// than this value is what ends the reading of an object.
constexpr std::int64_t kLargeObjectChunk = 1 << 20;
// The highest offset at which a piece is still requested, 2^50 bytes. It bounds the reading loop
// even if a server kept answering with full pieces.
constexpr std::int64_t kLargeObjectLimit = std::int64_t{1} << 50;

// Meant to be spliced in after WHERE, in statements that give pg_namespace the alias n. The schema
// statements and the table list share it, so the schemas whose definitions are hashed here are
// also the ones whose rows are hashed.
constexpr const char* kPgSchemaFilter =
    "n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname !~ '^pg_toast' AND n.nspname !~ '^pg_temp'";

// The non-empty lines of a trimmed answer.
std::vector<std::string_view> answerLines(std::string_view answer) {
  // The views point into the answer's own memory, so the caller has to keep that string alive and
  // unchanged while it walks the lines.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < answer.size()) {
    auto end = answer.find('\n', i);
    // The last line has no newline after trimming, so the end of the text closes it. An answer
    // "a\n\nb" gives "a" and "b", and an empty answer gives no lines at all.
    if (end == std::string_view::npos) end = answer.size();
    if (end > i) out.push_back(answer.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// An empty string passes, so ImportRows checks the length first. Upper case is refused because
// digests are compared as text, where "A" and "a" would be different values.
bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each row comes back as one JSON array, which keeps NULL apart from an empty string and one
// column apart from the next. The ORDER BY clauses fix the row order, which would otherwise be up
// to the server. The order of the statements is part of the digest too, so source and target must
// be asked with the same list.
std::vector<std::string> mysqlSchemaStatements(const std::string& db) {
  // The information_schema views name their schema column differently (TABLE_SCHEMA,
  // TRIGGER_SCHEMA, EVENT_SCHEMA), so the column is passed in. The database name goes in as a
  // quoted string literal, not as an identifier.
  const auto in = [&](const char* column) { return std::string(" WHERE ") + column + "=" + sqlString("mysql", db); };
  const auto table = in("TABLE_SCHEMA");
  return {
      "SELECT JSON_ARRAY(DEFAULT_CHARACTER_SET_NAME,DEFAULT_COLLATION_NAME) FROM information_schema.SCHEMATA" +
          in("SCHEMA_NAME"),
      "SELECT JSON_ARRAY(TABLE_NAME,TABLE_TYPE,ENGINE,TABLE_COLLATION,AUTO_INCREMENT,CREATE_OPTIONS) FROM "
      "information_schema.TABLES" + table + " ORDER BY TABLE_NAME",
      "SELECT JSON_ARRAY(TABLE_NAME,COLUMN_NAME,ORDINAL_POSITION,COLUMN_DEFAULT,IS_NULLABLE,COLUMN_TYPE,"
      "CHARACTER_SET_NAME,COLLATION_NAME,EXTRA,GENERATION_EXPRESSION) FROM information_schema.COLUMNS" + table +
          " ORDER BY TABLE_NAME,ORDINAL_POSITION",
      "SELECT JSON_ARRAY(TABLE_NAME,INDEX_NAME,NON_UNIQUE,SEQ_IN_INDEX,COLUMN_NAME,COLLATION,SUB_PART,INDEX_TYPE,"
      "IS_VISIBLE,EXPRESSION) FROM information_schema.STATISTICS" + table +
          " ORDER BY TABLE_NAME,INDEX_NAME,SEQ_IN_INDEX",
      "SELECT JSON_ARRAY(TABLE_NAME,CONSTRAINT_NAME,CONSTRAINT_TYPE) FROM information_schema.TABLE_CONSTRAINTS" +
          table + " ORDER BY TABLE_NAME,CONSTRAINT_NAME",
      "SELECT JSON_ARRAY(CONSTRAINT_NAME,CHECK_CLAUSE) FROM information_schema.CHECK_CONSTRAINTS" +
          in("CONSTRAINT_SCHEMA") + " ORDER BY CONSTRAINT_NAME",
      "SELECT JSON_ARRAY(TABLE_NAME,CONSTRAINT_NAME,REFERENCED_TABLE_NAME,MATCH_OPTION,UPDATE_RULE,DELETE_RULE) FROM "
      "information_schema.REFERENTIAL_CONSTRAINTS" + in("CONSTRAINT_SCHEMA") + " ORDER BY TABLE_NAME,CONSTRAINT_NAME",
      "SELECT JSON_ARRAY(TABLE_NAME,CONSTRAINT_NAME,COLUMN_NAME,ORDINAL_POSITION,REFERENCED_TABLE_NAME,"
      "REFERENCED_COLUMN_NAME) FROM information_schema.KEY_COLUMN_USAGE" + table +
          " ORDER BY TABLE_NAME,CONSTRAINT_NAME,ORDINAL_POSITION",
      "SELECT JSON_ARRAY(TABLE_NAME,VIEW_DEFINITION,CHECK_OPTION,SECURITY_TYPE) FROM information_schema.VIEWS" + table +
          " ORDER BY TABLE_NAME",
      "SELECT JSON_ARRAY(ROUTINE_NAME,ROUTINE_TYPE,DTD_IDENTIFIER,ROUTINE_DEFINITION,IS_DETERMINISTIC,SQL_DATA_ACCESS,"
      "SECURITY_TYPE,SQL_MODE,CHARACTER_SET_CLIENT,COLLATION_CONNECTION,DATABASE_COLLATION) FROM "
      "information_schema.ROUTINES" + in("ROUTINE_SCHEMA") + " ORDER BY ROUTINE_NAME",
      "SELECT JSON_ARRAY(SPECIFIC_NAME,ORDINAL_POSITION,PARAMETER_MODE,PARAMETER_NAME,DTD_IDENTIFIER,"
      "CHARACTER_SET_NAME,COLLATION_NAME) FROM information_schema.PARAMETERS" + in("SPECIFIC_SCHEMA") +
          " ORDER BY SPECIFIC_NAME,ORDINAL_POSITION",
      "SELECT JSON_ARRAY(TRIGGER_NAME,EVENT_MANIPULATION,EVENT_OBJECT_TABLE,ACTION_ORDER,ACTION_STATEMENT,"
      "ACTION_ORIENTATION,ACTION_TIMING,SQL_MODE,CHARACTER_SET_CLIENT,COLLATION_CONNECTION,DATABASE_COLLATION) FROM "
      "information_schema.TRIGGERS" + in("TRIGGER_SCHEMA") + " ORDER BY TRIGGER_NAME",
      "SELECT JSON_ARRAY(EVENT_NAME,EVENT_DEFINITION,EVENT_TYPE,EXECUTE_AT,INTERVAL_VALUE,INTERVAL_FIELD,STARTS,ENDS,"
      "STATUS,ON_COMPLETION,SQL_MODE,TIME_ZONE,CHARACTER_SET_CLIENT,COLLATION_CONNECTION,DATABASE_COLLATION) FROM "
      "information_schema.EVENTS" + in("EVENT_SCHEMA") + " ORDER BY EVENT_NAME",
  };
}

// No database name is needed here: PostgreSQL's catalogs describe the database the session is
// connected to. The rows hold names and rendered definitions rather than OIDs, since a restore
// hands out new OIDs and the digests could then not match.
std::vector<std::string> pgSchemaStatements() {
  const std::string filter = kPgSchemaFilter;
  // Columns are numbered with row_number() instead of attnum because a dropped column leaves a
  // gap: attnum 1 and 3 on the source become 1 and 2 after a restore, while row_number() gives 1
  // and 2 on both sides. Constraints of type 'n' are left out; whether a column is NOT NULL is
  // already covered by attnotnull.
  return {
      "SELECT json_build_array(schemaname,sequencename,data_type,start_value,min_value,max_value,increment_by,cycle,"
      "cache_size)::text FROM pg_sequences WHERE schemaname NOT IN ('pg_catalog','information_schema') ORDER BY "
      "schemaname,sequencename",
      "SELECT json_build_array(n.nspname,t.typname,e.enumsortorder,e.enumlabel)::text FROM pg_enum e JOIN pg_type t ON "
      "t.oid=e.enumtypid JOIN pg_namespace n ON n.oid=t.typnamespace ORDER BY n.nspname,t.typname,e.enumsortorder",
      "SELECT json_build_array(n.nspname,t.typname,format_type(t.typbasetype,t.typtypmod),t.typnotnull,t.typdefault)::"
      "text FROM pg_type t JOIN pg_namespace n ON n.oid=t.typnamespace WHERE t.typtype='d' AND n.nspname NOT IN "
      "('pg_catalog','information_schema') ORDER BY n.nspname,t.typname",
      "SELECT json_build_array(n.nspname,c.relname,p.polname,p.polcmd,p.polpermissive,pg_get_expr(p.polqual,p.polrelid)"
      ",pg_get_expr(p.polwithcheck,p.polrelid))::text FROM pg_policy p JOIN pg_class c ON c.oid=p.polrelid JOIN "
      "pg_namespace n ON n.oid=c.relnamespace ORDER BY n.nspname,c.relname,p.polname",
      "SELECT json_build_array(n.nspname,t.typname,x.conname,pg_get_constraintdef(x.oid,true))::text FROM "
      "pg_constraint x JOIN pg_type t ON t.oid=x.contypid JOIN pg_namespace n ON n.oid=t.typnamespace WHERE n.nspname "
      "NOT IN ('pg_catalog','information_schema') ORDER BY n.nspname,t.typname,x.conname",
      "SELECT json_build_array(n.nspname,c.relname,pn.nspname,pc.relname,i.inhseqno)::text FROM pg_inherits i JOIN "
      "pg_class c ON c.oid=i.inhrelid JOIN pg_namespace n ON n.oid=c.relnamespace JOIN pg_class pc ON "
      "pc.oid=i.inhparent JOIN pg_namespace pn ON pn.oid=pc.relnamespace ORDER BY n.nspname,c.relname,i.inhseqno",
      "SELECT json_build_array(pg_encoding_to_char(encoding),datcollate,datctype,datlocprovider)::text FROM "
      "pg_database WHERE datname=current_database()",
      "SELECT json_build_array(n.nspname,c.relname,c.relkind,c.relpersistence,c.relrowsecurity,c.relforcerowsecurity,"
      "c.reloptions,pg_get_expr(c.relpartbound,c.oid),CASE WHEN c.relkind='p' THEN pg_get_partkeydef(c.oid) ELSE NULL "
      "END)::text FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE " +
          filter + " AND c.relkind IN ('r','p','v','m','S') ORDER BY n.nspname,c.relname",
      "SELECT json_build_array(n.nspname,c.relname,a.attname,row_number() OVER (PARTITION BY c.oid ORDER BY "
      "a.attnum),format_type(a.atttypid,a.atttypmod),a.attnotnull,a.attidentity,a.attgenerated,pg_get_expr(d.adbin,"
      "d.adrelid))::text FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace JOIN pg_attribute a ON "
      "a.attrelid=c.oid LEFT JOIN pg_attrdef d ON d.adrelid=c.oid AND d.adnum=a.attnum WHERE " +
          filter + " AND c.relkind IN ('r','p','v','m') AND a.attnum>0 AND NOT a.attisdropped ORDER BY "
                   "n.nspname,c.relname,a.attnum",
      "SELECT json_build_array(n.nspname,c.relname,x.conname,pg_get_constraintdef(x.oid,true))::text FROM "
      "pg_constraint x JOIN pg_class c ON c.oid=x.conrelid JOIN pg_namespace n ON n.oid=c.relnamespace WHERE " +
          filter + " AND x.contype <> 'n' ORDER BY n.nspname,c.relname,x.conname",
      "SELECT json_build_array(n.nspname,c.relname,pg_get_indexdef(i.indexrelid))::text FROM pg_index i JOIN pg_class "
      "c ON c.oid=i.indrelid JOIN pg_namespace n ON n.oid=c.relnamespace WHERE " +
          filter + " ORDER BY n.nspname,c.relname,pg_get_indexdef(i.indexrelid)",
      "SELECT json_build_array(n.nspname,c.relname,pg_get_viewdef(c.oid,true))::text FROM pg_class c JOIN "
      "pg_namespace n ON n.oid=c.relnamespace WHERE " +
          filter + " AND c.relkind IN ('v','m') ORDER BY n.nspname,c.relname",
      "SELECT json_build_array(n.nspname,p.proname,pg_get_function_identity_arguments(p.oid),pg_get_functiondef(p.oid)"
      ")::text FROM pg_proc p JOIN pg_namespace n ON n.oid=p.pronamespace WHERE " +
          filter + " AND p.prokind IN ('f','p') ORDER BY n.nspname,p.proname,pg_get_function_identity_arguments(p.oid)",
      "SELECT json_build_array(n.nspname,c.relname,t.tgname,pg_get_triggerdef(t.oid,true))::text FROM pg_trigger t "
      "JOIN pg_class c ON c.oid=t.tgrelid JOIN pg_namespace n ON n.oid=c.relnamespace WHERE " +
          filter + " AND NOT t.tgisinternal ORDER BY n.nspname,c.relname,t.tgname",
  };
}

// A schema-qualified name from the lists, "hex(schema):hex(name)".
struct QualifiedName {
  // Both hold the decoded bytes, so they must pass through sqlIdentifier before they go into a
  // statement.
  std::string schema, name;
};

// The caller supplies the error texts, so that a bad table and a bad sequence read differently.
// With schemaKeepsDecoderError a schema that does not decode reports fromHex's own message,
// otherwise nameError.
Result<QualifiedName> splitQualified(std::string_view line, const char* identityError, const char* nameError,
                                     bool schemaKeepsDecoderError) {
  // Exactly one colon is accepted. Hexadecimal text has none of its own, so a colon inside a
  // schema or table name cannot be taken for the separator.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
    return core::fail(identityError);
  }
  // The name is decoded before the schema, so if both are malformed the name's error is the one
  // reported.
  auto name = fromHex(line.substr(colon + 1));
  if (!name) return core::fail(nameError);
  auto schema = fromHex(line.substr(0, colon));
  if (!schema) return schemaKeepsDecoderError ? std::unexpected(schema.error()) : core::fail(nameError);
  return QualifiedName{std::move(*schema), std::move(*name)};
}

}  // namespace

// Two digits make one byte, so "7573" becomes "us". Empty text decodes to an empty string without
// an error; a caller that needs a real name has to check for that, as the column loop in
// fingerprint does.
Result<std::string> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return core::fail("invalid hexadecimal text: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = core::hexDigit(text[i]), lo = core::hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return core::fail("invalid hexadecimal text: invalid byte");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Takes the answer in pieces of any size, cut anywhere, and keeps an unfinished line in partial_
// between calls. A piece of 70 bytes may hold 64 digits, a newline and the first 5 digits of the
// next row, which then wait for the next call.
Result<std::size_t> ImportRows::write(std::string_view bytes) {
  for (char c : bytes) {
    if (c != '\n') {
      // The 65th character of a line is refused on arrival, so a reply without newlines cannot
      // make partial_ grow further.
      if (partial_.size() == 64) return core::fail("invalid row verification response");
      partial_ += c;
      continue;
    }
    // An empty line ends here as well, with a size of 0.
    if (partial_.size() != 64) return core::fail("invalid row verification digest");
    // Equal digests follow each other: identical rows are counted each.
    if (!lowerHex(partial_) || partial_ < previous_) return core::fail("invalid or unsorted row verification digest");
    // The rows arrive sorted by digest, so the sum depends on which rows exist and how often, not
    // on the order in which the server stores them.
    hash_.update(partial_);
    hash_.update("\n");
    ++count_;
    // The swap keeps both buffers in use: partial_ receives the older digest, which is then
    // cleared, and no new string is allocated per row.
    previous_.swap(partial_);
    partial_.clear();
  }
  return bytes.size();
}

// Has to be called after the last write and before count() and hex() are used: a row without its
// closing newline is not in either of them. A table without rows passes, as nothing is pending.
Status ImportRows::complete() const {
  if (!partial_.empty()) return core::fail("incomplete row verification response");
  return {};
}

// The ordered JSON type writes keys in the order they are set here, so equal fingerprints give
// equal text. The comparisons in the import pipeline rely on that.
std::string encodeImportFingerprint(const ImportFingerprint& fingerprint) {
  nlohmann::ordered_json out;
  out["schemaSHA256"] = fingerprint.schemaSHA256;
  out["tables"] = nlohmann::ordered_json::array();
  for (const auto& t : fingerprint.tables) {
    nlohmann::ordered_json table;
    table["schema"] = t.schema;
    table["name"] = t.name;
    table["rows"] = t.rows;
    table["sha256"] = t.sha256;
    out["tables"].push_back(std::move(table));
  }
  // Both sums stay empty for MySQL, where fingerprint returns before it reaches them, and the keys
  // are then absent. A PostgreSQL database without sequences or large objects still has both keys,
  // with the digest of no input.
  if (!fingerprint.sequencesSHA256.empty()) out["sequencesSHA256"] = fingerprint.sequencesSHA256;
  if (!fingerprint.largeObjectsSHA256.empty()) out["largeObjectsSHA256"] = fingerprint.largeObjectsSHA256;
  return out.dump();
}

// Stops at the first database that fails and puts its name in front of the cause. The caller
// therefore gets a fingerprint for all names or none.
Result<std::map<std::string, ImportFingerprint>> ImportConnection::fingerprints(
    const core::Context& ctx, const std::vector<std::string>& names) const {
  std::map<std::string, ImportFingerprint> out;
  for (const auto& name : names) {
    auto one = fingerprint(ctx, name);
    if (!one) return core::fail("verification of database " + name + " failed: " + one.error().message);
    out[name] = std::move(*one);
  }
  return out;
}

// Hashes the schema statements first, then the rows of one table after another, and for PostgreSQL
// the sequence states and large objects as well. The first error ends the whole run without a
// partial result.
Result<ImportFingerprint> ImportConnection::fingerprint(const core::Context& ctx, const std::string& database) const {
  const bool mysql = kind == "mysql";
  // What cannot be copied consistently is refused before anything else runs.
  auto foreign = mysql ? query(ctx, database,
                               "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=" +
                                   sqlString(kind, database) + " AND TABLE_TYPE='BASE TABLE' AND ENGINE <> 'InnoDB'")
                       : query(ctx, database, "SELECT COUNT(*) FROM pg_foreign_table");
  if (!foreign) return std::unexpected(foreign.error());
  // The count is compared as text, so an answer other than a plain "0" also refuses the database.
  if (*foreign != "0") {
    return core::fail(mysql ? "consistent automatic import currently requires InnoDB tables; export "
                              "nontransactional tables using the vendor's offline procedure"
                            : "foreign tables require a reviewed vendor migration; no external database was contacted");
  }

  ImportFingerprint out;
  {
    catalog::Sha256 schema;
    for (const auto& statement : mysql ? mysqlSchemaStatements(database) : pgSchemaStatements()) {
      auto answer = query(ctx, database, statement);
      if (!answer) return std::unexpected(answer.error());
      schema.update(*answer);
      // A zero byte closes each answer, including an empty one. Without it the answers "ab" and
      // "c" would hash like "a" and "bc". The length is given explicitly because a view made from
      // the literal alone would end at the zero byte and be empty.
      schema.update(std::string_view("\0", 1));
    }
    out.schemaSHA256 = schema.hex();
  }

  // Names travel in hexadecimal so that a newline, tab or colon inside a name cannot break the
  // splitting into lines. Materialized views are listed for PostgreSQL too, as they hold rows of
  // their own.
  auto list = mysql ? query(ctx, database,
                            "SELECT HEX(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA=" +
                                sqlString(kind, database) + " AND TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME")
                    : query(ctx, database,
                            std::string("SELECT encode(convert_to(n.nspname,'UTF8'),'hex') || ':' || "
                                        "encode(convert_to(c.relname,'UTF8'),'hex') FROM pg_class c JOIN pg_namespace "
                                        "n ON n.oid=c.relnamespace WHERE ") +
                                kPgSchemaFilter + " AND c.relkind IN ('r','p','m') ORDER BY n.nspname,c.relname");
  if (!list) return std::unexpected(list.error());
  for (auto line : answerLines(*list)) {
    // Tested before a table is added: a database with exactly tableLimit tables passes, and one
    // more is refused.
    if (out.tables.size() >= tableLimit) return core::fail("database exceeds the 20,000-table import limit");
    ImportTableFingerprint table;
    std::string statement;
    if (mysql) {
      auto name = fromHex(line);
      if (!name) return core::fail("invalid source table name");
      table.name = std::move(*name);
      // The columns are taken in ordinal order, because their place in the JSON array decides the
      // row's digest.
      auto columns = query(ctx, database,
                           "SELECT HEX(COLUMN_NAME) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=" +
                               sqlString(kind, database) + " AND TABLE_NAME=" + sqlString(kind, table.name) +
                               " ORDER BY ORDINAL_POSITION");
      if (!columns) return std::unexpected(columns.error());
      std::string expressions;
      for (auto hex : answerLines(*columns)) {
        auto column = fromHex(hex);
        if (!column || column->empty()) return core::fail("invalid source column");
        const auto quoted = sqlIdentifier(kind, *column);
        if (!expressions.empty()) expressions += ",";
        // The value's text, not HEX() of the value itself: HEX() of a number
        // converts it to an integer first and would lose fractional digits.
        expressions += "IF(" + quoted + " IS NULL,NULL,HEX(CONCAT(" + quoted + ")))";
      }
      // A row with the values 1.5 and NULL becomes ["312E35", null] before it is hashed, so NULL
      // stays distinct from an empty string, which gives "". ORDER BY 1 sorts by the digest
      // itself, the order ImportRows insists on.
      statement = "SELECT SHA2(CAST(JSON_ARRAY(" + expressions + ") AS CHAR),256) FROM " +
                  sqlIdentifier(kind, table.name) + " ORDER BY 1";
    } else {
      auto name = splitQualified(line, "invalid source table identity", "invalid source table name", true);
      if (!name) return std::unexpected(name.error());
      table.schema = std::move(name->schema);
      table.name = std::move(name->name);
      // "t.*" names the row itself: a bare "t" would be a column named t
      // where the table has one.
      statement = "SELECT encode(sha256(convert_to(row_to_json(t.*)::text,'UTF8')),'hex') FROM ONLY " +
                  sqlIdentifier(kind, table.schema) + "." + sqlIdentifier(kind, table.name) + " t ORDER BY 1";
    }
    ImportRows rows;
    if (auto st = queryTo(ctx, database, statement, rows); !st) {
      // The client's own failure says nothing of which table it was.
      if (ctx.done() || st.error().message != kImportQueryFailed) return std::unexpected(st.error());
      const auto which = mysql ? core::quote(table.name) : core::quote(table.schema) + "." + core::quote(table.name);
      return core::fail("row verification query failed for table " + which);
    }
    if (auto st = rows.complete(); !st) return std::unexpected(st.error());
    table.rows = rows.count();
    table.sha256 = rows.hex();
    out.tables.push_back(std::move(table));
  }
  // The server sorted the list by its own collation, which may differ between source and target.
  // Sorting by bytes here gives both sides the same order. For MySQL the schema is empty and the
  // name alone decides.
  std::sort(out.tables.begin(), out.tables.end(), [](const auto& a, const auto& b) {
    return std::tie(a.schema, a.name) < std::tie(b.schema, b.name);
  });
  if (mysql) return out;

  {
    catalog::Sha256 sequences;
    auto seqList = query(ctx, database,
                         "SELECT encode(convert_to(n.nspname,'UTF8'),'hex') || ':' || "
                         "encode(convert_to(c.relname,'UTF8'),'hex') FROM pg_class c JOIN pg_namespace n ON "
                         "n.oid=c.relnamespace WHERE c.relkind='S' AND n.nspname NOT IN "
                         "('pg_catalog','information_schema') ORDER BY n.nspname,c.relname");
    if (!seqList) return std::unexpected(seqList.error());
    for (auto line : answerLines(*seqList)) {
      auto name = splitQualified(line, "invalid sequence identity", "invalid sequence name", false);
      if (!name) return std::unexpected(name.error());
      // Both values are needed: with last_value 1 and an increment of 1, the next number is 1
      // while is_called is false and 2 once it is true.
      auto state = query(ctx, database,
                         "SELECT last_value,is_called FROM " + sqlIdentifier(kind, name->schema) + "." +
                             sqlIdentifier(kind, name->name));
      if (!state) return std::unexpected(state.error());
      sequences.update(line);
      sequences.update(std::string_view("\0", 1));
      sequences.update(*state);
      sequences.update(std::string_view("\0", 1));
    }
    out.sequencesSHA256 = sequences.hex();
  }

  catalog::Sha256 objects;
  auto objectList = query(ctx, database, "SELECT oid::text FROM pg_largeobject_metadata ORDER BY oid");
  if (!objectList) return std::unexpected(objectList.error());
  for (auto line : answerLines(*objectList)) {
    // The number is parsed strictly and written back with std::to_string, so nothing but digits
    // reaches the lo_get statement. Zero is refused because it is PostgreSQL's invalid OID.
    std::uint32_t oid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), oid);
    if (ec != std::errc() || end != line.data() + line.size() || oid == 0 || line[0] < '0' || line[0] > '9') {
      return core::fail("invalid large-object identity");
    }
    // The OID goes into the sum, so an object restored under another number counts as a difference
    // even if its content is the same.
    objects.update(line);
    objects.update(std::string_view("\0", 1));
    // An object of 2.5 MiB is read at offsets 0, 1 MiB and 2 MiB, and the last reply of 524288
    // bytes ends the loop. One of exactly 2 MiB needs a third request as well, which returns 0
    // bytes.
    for (std::int64_t offset = 0;; offset += kLargeObjectChunk) {
      if (offset > kLargeObjectLimit) return core::fail("large object exceeds import limit");
      // The server hashes the piece itself, so just its length and digest travel, not the data.
      auto chunk = query(ctx, database,
                         "SELECT octet_length(data),encode(sha256(data),'hex') FROM (SELECT lo_get(" +
                             std::to_string(oid) + "," + std::to_string(offset) + ",1048576) AS data) part");
      if (!chunk) return std::unexpected(chunk.error());
      auto tab = chunk->find('\t');
      if (tab == std::string::npos || chunk->find('\t', tab + 1) != std::string::npos) {
        return core::fail("invalid large-object verification response");
      }
      std::string_view length(chunk->data(), tab);
      std::int64_t bytes = -1;
      auto [lengthEnd, lengthEc] = std::from_chars(length.data(), length.data() + length.size(), bytes);
      auto digest = fromHex(std::string_view(*chunk).substr(tab + 1));
      // The empty test has to come before length[0] is read. A SHA-256 digest is 32 bytes, sent as
      // 64 digits, and a length above the requested piece size is refused.
      if (length.empty() || length[0] < '0' || length[0] > '9' || lengthEc != std::errc() ||
          lengthEnd != length.data() + length.size() || bytes < 0 || bytes > kLargeObjectChunk || !digest ||
          digest->size() != 32) {
        return core::fail("invalid large-object verification digest");
      }
      objects.update(*chunk);
      objects.update(std::string_view("\0", 1));
      if (bytes < kLargeObjectChunk) break;
    }
  }
  out.largeObjectsSHA256 = objects.hex();
  return out;
}

}  // namespace vqx::dbimport
