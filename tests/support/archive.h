// Hand-built tar and gzip archives for tests that must produce exactly the
// headers a hostile or unusual archive would carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vqx::testing {

struct TarMember {
  std::string name;
  char type = '0';
  std::string data;
  std::int64_t mode = 0644;  // written as the whole mode field
  std::string linkName;
  std::optional<std::int64_t> sizeField;  // overrides data.size() in the header
  std::string prefix;                     // ustar prefix field
  bool base256Size = false;               // write the size in base-256
  bool corruptChecksum = false;
};

class TarBuilder {
 public:
  TarBuilder& add(const TarMember& m);
  TarBuilder& file(const std::string& name, const std::string& data, std::int64_t mode = 0644);
  TarBuilder& dir(const std::string& name, std::int64_t mode = 0755);
  TarBuilder& symlink(const std::string& name, const std::string& target);
  // A PAX extended header ('x') for the next member, or a global one ('g').
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // A GNU long-name ('L') or long-link ('K') header for the next member.
  TarBuilder& gnuLong(char type, const std::string& value);
  // End-of-archive blocks, then optional trailing bytes.
  TarBuilder& end(int zeroBlocks = 2);
  TarBuilder& append(const std::string& bytes);
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// One gzip member of the data.
std::string gzip(const std::string& data);

// A writable copy of a tar header's 512 bytes with a recomputed checksum.
std::string tarHeader(const TarMember& m);

}  // namespace vqx::testing
