/*
 * Turns entries into a ustar byte stream on a ByteWriter held by reference. writeHeader first ends
 * the previous entry through finishEntry, writes a pax header if some field does not fit, then the
 * ustar block, and sets remaining_ and padding_ for the content to come. write counts remaining_
 * down, and close ends the last entry before the end marker. An error from the sink is returned at
 * once, and nothing already written is undone.
 */
#include "internal/catalog/tar_writer.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

#include "internal/catalog/tar.h"

namespace vqx::catalog {

namespace {

constexpr std::int64_t kMaxOctal11 = 077777777777;  // largest value of a 12-byte field

// Right-aligned octal digits, NUL-terminated, in w bytes.
void octal(char* f, std::size_t w, std::uint64_t v) {
  for (std::size_t i = w - 1; i-- > 0;) {
    f[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  f[w - 1] = '\0';
}

// One pax record: "<length> key=value\n", the length counting itself.
void paxRecord(std::string& body, const std::string& key, const std::string& value) {
  // The length's own digits count too, so len is raised until it agrees with itself. A path of 101
  // bytes makes r 108 bytes long; len starts at 109 and settles at 111, three digits plus 108.
  std::string r = " " + key + "=" + value + "\n";
  std::size_t len = r.size() + 1;
  while (std::to_string(len).size() + r.size() != len) ++len;
  body += std::to_string(len) + r;
}

}  // namespace

Status TarWriter::block(const std::string& name, char type, std::uint32_t mode, std::int64_t size,
                        std::int64_t mtime, const std::string& link, const std::string& prefix) {
  char b[kTarBlock];
  std::memset(b, 0, sizeof b);
  std::memcpy(b, name.data(), std::min<std::size_t>(100, name.size()));
  octal(b + 100, 8, mode);
  octal(b + 108, 8, 0);
  octal(b + 116, 8, 0);
  octal(b + 124, 12, static_cast<std::uint64_t>(size));
  octal(b + 136, 12, static_cast<std::uint64_t>(mtime));
  b[156] = type;
  std::memcpy(b + 157, link.data(), std::min<std::size_t>(100, link.size()));
  std::memcpy(b + 257, "ustar\0", 6);
  std::memcpy(b + 263, "00", 2);
  octal(b + 329, 8, 0);
  octal(b + 337, 8, 0);
  std::memcpy(b + 345, prefix.data(), std::min<std::size_t>(155, prefix.size()));
  // The sum is taken with the checksum field itself holding eight spaces, so this must follow all
  // other fields. It is stored as six octal digits, a NUL and a space.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(b + 148, 8, "%06o", sum);
  b[155] = ' ';
  return out_.write(b, sizeof b);
}

Status TarWriter::finishEntry() {
  if (remaining_ != 0) return core::fail("tar entry is shorter than its header announced");
  if (padding_ != 0) {
    char zeros[kTarBlock] = {};
    if (auto s = out_.write(zeros, padding_); !s) return s;
    padding_ = 0;
  }
  return {};
}

Status TarWriter::writeHeader(const TarHeader& h) {
  if (auto s = finishEntry(); !s) return s;
  std::int64_t size = h.type == '0' ? h.size : 0;
  if (size < 0) return core::fail("tar entry size is negative");

  std::string pax, name = h.name, prefix;
  if (h.name.size() > 100) {
    // Split at a slash so the prefix fits 155 bytes and the rest 100.
    auto cut = h.name.rfind('/', 155);
    // The last slash within reach leaves the shortest rest, so no earlier one need be tried. A
    // 180-byte name with that slash at index 120 splits into 120 and 59 bytes.
    if (cut != std::string::npos && cut > 0 && h.name.size() - cut - 1 <= 100 && h.name.size() - cut - 1 > 0) {
      prefix = h.name.substr(0, cut);
      name = h.name.substr(cut + 1);
    } else {
      paxRecord(pax, "path", h.name);
      name = h.name.substr(0, 100);
    }
  }
  if (h.linkName.size() > 100) paxRecord(pax, "linkpath", h.linkName);
  std::int64_t sizeField = size, mtimeField = h.mtime;
  if (size > kMaxOctal11) {
    paxRecord(pax, "size", std::to_string(size));
    sizeField = 0;
  }
  if (h.mtime < 0 || h.mtime > kMaxOctal11) {
    paxRecord(pax, "mtime", std::to_string(h.mtime));
    mtimeField = 0;
  }
  if (!pax.empty()) {
    if (auto s = block("PaxHeader", 'x', 0644, static_cast<std::int64_t>(pax.size()), 0, "", ""); !s) return s;
    if (auto s = out_.write(pax.data(), pax.size()); !s) return s;
    char zeros[kTarBlock] = {};
    if (auto pad = (kTarBlock - pax.size() % kTarBlock) % kTarBlock; pad > 0)
      if (auto s = out_.write(zeros, pad); !s) return s;
  }
  if (auto s = block(name, h.type, h.mode & 07777, sizeField, mtimeField, h.linkName, prefix); !s) return s;
  remaining_ = static_cast<std::uint64_t>(size);
  // With 512-byte blocks, a size of 1000 needs 24 bytes of padding; an exact multiple needs none.
  padding_ = (kTarBlock - remaining_ % kTarBlock) % kTarBlock;
  return {};
}

Status TarWriter::write(const char* data, std::size_t n) {
  if (n > remaining_) return core::fail("tar entry content exceeds its size");
  remaining_ -= n;
  return out_.write(data, n);
}

Status TarWriter::close() {
  if (auto s = finishEntry(); !s) return s;
  char zeros[2 * kTarBlock] = {};
  return out_.write(zeros, sizeof zeros);
}

}  // namespace vqx::catalog
