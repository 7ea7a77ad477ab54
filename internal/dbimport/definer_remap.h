// The copy of a MySQL dump that the restricted import account can restore:
// every DEFINER clause of an object definition names that account instead
// of the source's owner, and every other byte is copied unchanged. A small
// streaming lexer that knows MySQL's quoting, escapes and (versioned)
// comments finds the clauses, so text in values, identifiers and comments is
// never taken for one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/catalog/tar.h"
#include "internal/core/byte_writer.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::dbimport {

// The clauses rewritten so far and how the remapping ended; the count is
// meaningful also when it failed.
struct DefinerRemap {
  std::size_t count = 0;
  Status status;
};

// Passes a dump through unchanged while refusing, for good, once the text
// (upper-cased, in any letter form that upper-cases to ASCII) mentions the
// SQL modes that change how quotes and backslashes read.
class ImportSQLModeReader final : public catalog::ByteReader {
 public:
  explicit ImportSQLModeReader(catalog::ByteReader& in) : in_(in) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  catalog::ByteReader& in_;
  std::string tail_;
  std::string scratch_;
  bool refused_ = false;
};

// Copies in to out with each DEFINER clause of a definition replaced by
// DEFINER='owner'@'127.0.0.1'. The owner must be an import account name.
DefinerRemap remapMySQLDefiners(const core::Context& ctx, catalog::ByteReader& in, core::ByteWriter& out,
                                std::string_view owner);

}  // namespace vqx::dbimport
