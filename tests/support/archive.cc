/*
 * Builds archives in memory, byte by byte, without checking that they make sense. Each TarBuilder
 * call appends to one string and returns the builder for chaining, so call order is archive order:
 * pax and gnuLong must come before the member they describe, and end() is needed for the closing
 * blocks.
 */
#include "tests/support/archive.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vqx::testing {

namespace {

// Writes width - 1 digits and a NUL: 0644 in 8 bytes is "0000644". Extra digits are cut off at the
// right.
void octal(char* field, std::size_t width, std::int64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<long long>(v));
}

// Longer text is cut, and text that fills the field gets no NUL.
void putString(char* field, std::size_t width, const std::string& s) {
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

std::string padded(const std::string& data) {
  std::string out = data;
  // The outer modulo stops full blocks from growing: 10 bytes gain 502, 512 gain none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

}  // namespace

std::string tarHeader(const TarMember& m) {
  char b[512];
  std::memset(b, 0, sizeof b);
  putString(b, 100, m.name);
  octal(b + 100, 8, m.mode);
  octal(b + 108, 8, 1000);
  octal(b + 116, 8, 1000);
  // Only the header lies; add still writes all of the data.
  std::int64_t size = m.sizeField ? *m.sizeField : static_cast<std::int64_t>(m.data.size());
  if (m.base256Size) {
    b[124] = static_cast<char>(0x80);
    // Big-endian, lowest byte at 135: size 513 puts 1 there and 2 at 134.
    for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    octal(b + 124, 12, size);
  }
  octal(b + 136, 12, 0);
  b[156] = m.type;
  putString(b + 157, 100, m.linkName);
  std::memcpy(b + 257, "ustar\0", 6);
  std::memcpy(b + 263, "00", 2);
  putString(b + 345, 155, m.prefix);
  // The checksum counts its own field as spaces, so every other field must be filled before this.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (m.corruptChecksum) sum += 1;
  std::snprintf(b + 148, 8, "%06o", sum);
  b[155] = ' ';
  return std::string(b, sizeof b);
}

TarBuilder& TarBuilder::add(const TarMember& m) {
  out_ += tarHeader(m);
  out_ += padded(m.data);
  return *this;
}

TarBuilder& TarBuilder::file(const std::string& name, const std::string& data, std::int64_t mode) {
  return add({.name = name, .type = '0', .data = data, .mode = mode});
}

TarBuilder& TarBuilder::dir(const std::string& name, std::int64_t mode) {
  return add({.name = name, .type = '5', .mode = mode});
}

TarBuilder& TarBuilder::symlink(const std::string& name, const std::string& target) {
  return add({.name = name, .type = '2', .mode = 0777, .linkName = target});
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string body;
  for (const auto& [k, v] : records) {
    std::string rec = " " + k + "=" + v + "\n";
    // The length counts its own digits: " path=ab\n" is 9 bytes, so 10 is tried, then 11 fits.
    std::size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    body += std::to_string(len) + rec;
  }
  return add({.name = type == 'g' ? "pax_global_header" : "PaxHeaders/x", .type = type, .data = body});
}

TarBuilder& TarBuilder::gnuLong(char type, const std::string& value) {
  // The literal "\0" would append nothing, hence the explicit one-character string.
  return add({.name = "././@LongLink", .type = type, .data = value + std::string(1, '\0')});
}

TarBuilder& TarBuilder::end(int zeroBlocks) {
  out_.append(static_cast<std::size_t>(zeroBlocks) * 512, '\0');
  return *this;
}

TarBuilder& TarBuilder::append(const std::string& bytes) {
  out_ += bytes;
  return *this;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound leaves enough room for one Z_FINISH call to complete.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

}  // namespace vqx::testing
