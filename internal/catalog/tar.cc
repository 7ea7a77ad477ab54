/*
 * Byte sources that can be stacked, each wrapping another by reference, with a tar parser on top.
 * A read pulls from the source beneath, except in ReadAhead, where a thread fills a ring of chunks
 * and the caller empties it. Errors travel up as results, and 0 stands for the end. TarReader
 * alternates between next(), which parses headers and sets remaining_ and padding_, and read(),
 * which hands out content against remaining_; the following next() skips whatever is left. Wrapped
 * sources must outlive the readers around them.
 */
#include "internal/catalog/tar.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/core/allocation.h"
#include "internal/core/threads.h"

namespace vqx::catalog {

namespace {

// Extended and long-name headers larger than this are refused, so a hostile
// archive cannot make the reader hold an arbitrary amount in memory.
constexpr std::int64_t kMaxSpecial = 1 << 20;
// Everything the extended and long-name headers before one entry may hold
// at once, each header charged at least a block and each PAX record what it
// occupies in memory. Many small headers or records cannot multiply the
// archive's size in memory: beyond this the archive is refused.
constexpr std::size_t kMaxPendingHeaders = 4 << 20;
// Covers the two string objects only; parsePAX adds the record's length for their text. If a pair
// takes 64 bytes, the record "a=b" costs 67.
constexpr std::size_t kRecordCost = sizeof(std::pair<std::string, std::string>);

// The text spells out kMaxPendingHeaders, so the two must change together.
Error pendingTooLarge() { return Error{"tar extended headers before one entry exceed 4 MiB", 0}; }

// Takes cost from what the pending headers may still use.
bool charge(std::size_t& budget, std::size_t cost) {
  // Compared before subtracting, because budget is unsigned and would wrap to a huge value. A
  // refused cost leaves it untouched.
  if (cost > budget) return false;
  budget -= cost;
  return true;
}

Error headerError() { return Error{"invalid tar header", 0}; }
Error truncated() { return Error{"unexpected end of tar archive", 0}; }

std::string cString(const char* p, std::size_t n) {
  // A field that fills its whole width carries no NUL, so n bounds both the search and the copy.
  const void* z = std::memchr(p, 0, n);
  return std::string(p, z ? static_cast<const char*>(z) - p : n);
}

// Octal, optionally surrounded by spaces and NULs, or base-256 when the
// first byte has its high bit set (GNU and star extension).
Result<std::int64_t> parseNumeric(const char* p, std::size_t n) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  if (n > 0 && (b[0] & 0x80) != 0) {
    // Bit 0x40 is the sign of a two's complement number. Negative values are inverted byte by
    // byte, gathered as a non-negative number and inverted back at the end: a field of 0xff bytes
    // gives x = 0 and the result ~0 = -1.
    unsigned char inv = (b[0] & 0x40) != 0 ? 0xff : 0x00;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char c = b[i] ^ inv;
      if (i == 0) c &= 0x7f;
      // Tested before the shift, which would push a non-zero top byte out of the 64 bits. Long
      // fields pass as long as their leading bytes are zero.
      if ((x >> 56) != 0) return std::unexpected(headerError());
      x = (x << 8) | c;
    }
    // Bit 63 must be free for the value to fit the signed result, in either sign.
    if ((x >> 63) != 0) return std::unexpected(headerError());
    return inv == 0xff ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
  }
  // NULs are trimmed only at the back and spaces at both ends, so "0000644" followed by a NUL
  // gives 0644, while a blank between digits is refused below.
  std::string_view s(p, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // A blank field counts as zero, not as an error.
  if (s.empty()) return 0;
  std::uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::unexpected(headerError());
    // Below 2^60 one more octal digit keeps x under 2^63, so the next line cannot overflow.
    if ((x >> 60) != 0) return std::unexpected(headerError());
    x = x * 8 + static_cast<unsigned>(c - '0');
  }
  if ((x >> 63) != 0) return std::unexpected(headerError());
  return static_cast<std::int64_t>(x);
}

bool zeroBlock(const char* b) {
  return std::all_of(b, b + kTarBlock, [](char c) { return c == 0; });
}

bool checksumMatches(const char* block) {
  auto stored = parseNumeric(block + 148, 8);
  if (!stored) return false;
  // Some old writers summed the bytes as signed chars, so either total is accepted. They differ by
  // 256 for each byte of 0x80 or above. The checksum field itself counts as eight spaces, since
  // its value was not known when the sum was made.
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    unsignedSum += c;
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

// Records of the form "%d %s=%s\n" where the length counts the whole record,
// appended to out, each charged to budget before it is kept.
Status parsePAX(std::string_view s, std::vector<std::pair<std::string, std::string>>& out, std::size_t& budget) {
  while (!s.empty()) {
    std::size_t sp = s.find(' ');
    // Nineteen digits stay below 10^19 and so below 2^64, which is why len needs no overflow test.
    if (sp == std::string_view::npos || sp == 0 || sp > 19) return std::unexpected(headerError());
    std::uint64_t len = 0;
    for (char c : s.substr(0, sp)) {
      if (c < '0' || c > '9') return std::unexpected(headerError());
      len = len * 10 + static_cast<unsigned>(c - '0');
    }
    // For "12 path=foo" and its newline, sp is 2 and len 12, so rec takes 12 - 2 - 2 = 8 bytes,
    // "path=foo". The first test keeps that subtraction from wrapping; the second must precede the
    // access to s[len - 1].
    if (len <= sp + 1 || len > s.size() || s[len - 1] != '\n') return std::unexpected(headerError());
    std::string_view rec = s.substr(sp + 1, len - sp - 2);
    // Split at the first '=', so a value may contain more of them: "a=b=c" gives key "a" and value
    // "b=c".
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::unexpected(headerError());
    // The raw header data was already charged in readSpecial; this charge is for the copies that
    // stay in out.
    if (!charge(budget, kRecordCost + rec.size())) return std::unexpected(pendingTooLarge());
    std::string key(rec.substr(0, eq));
    std::string value(rec.substr(eq + 1));
    if (key.find('\0') != std::string::npos) return std::unexpected(headerError());
    // A name with a NUL inside would be cut short by calls that take C strings. Other values may
    // hold any byte.
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string::npos)
      return std::unexpected(headerError());
    out.emplace_back(std::move(key), std::move(value));
    s.remove_prefix(len);
  }
  return {};
}

Result<std::int64_t> parseDecimal(std::string_view s) {
  // Eighteen digits always fit a signed 64-bit number, so the loop needs no overflow test. A sign
  // is refused, so the result is never negative.
  if (s.empty() || s.size() > 18) return std::unexpected(headerError());
  std::int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(headerError());
    x = x * 10 + (c - '0');
  }
  return x;
}

// Types whose size field says nothing about data following the header.
bool headerOnly(char type) {
  // In order: hard link, symbolic link, character device, block device, directory and FIFO. Any
  // other type byte, known or not, is taken to have content.
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

}  // namespace

Result<std::size_t> readFull(ByteReader& in, char* buf, std::size_t n) {
  // Short reads are normal, so the loop goes on until n bytes or the end. On an error the count is
  // lost, and the caller cannot tell how much of buf was filled.
  std::size_t got = 0;
  while (got < n) {
    auto r = in.read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return std::unexpected(core::sysError("read", errno));
  }
}

Result<std::size_t> ContextReader::read(char* buf, std::size_t n) {
  // Tested once per call, before the read, so a cancellation that arrives during in_.read is
  // noticed here only on the next call.
  if (ctx_.done()) return std::unexpected(ctx_.err());
  return in_.read(buf, n);
}

Result<std::size_t> LimitReader::read(char* buf, std::size_t n) {
  if (left_ == 0) return 0;
  // The minimum is taken in 64 bits before narrowing. With left_ at 4 and a request for 100, the
  // source is asked for 4, and only what it delivered is subtracted.
  auto r = in_.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
  if (r) left_ -= *r;
  return r;
}

struct GzipReader::State {
  explicit State(ByteReader& src) : in(src) {}
  ByteReader& in;
  // zlib keeps a pointer back to this struct, so it must not move once initialised; State holds it
  // at one heap address.
  z_stream zs{};
  bool initialised = false;
  bool memberEnded = false;  // the last member ended; more input starts a new one
  bool finished = false;
  // An error met by the call that also produced the stream's last bytes:
  // those bytes are returned first, the error on the next call.
  std::optional<Error> pending;
  std::vector<unsigned char> buf = std::vector<unsigned char>(64 * 1024);
};

GzipReader::GzipReader(ByteReader& in) : s_(std::make_unique<State>(in)) {
  // 16 + 15: a gzip wrapper with the largest window.
  s_->initialised = inflateInit2(&s_->zs, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() {
  if (s_->initialised) inflateEnd(&s_->zs);
}

// Loops until at least one byte is produced, since 0 would tell the caller that the stream ended.
// An empty member or a lone gzip header yields nothing, and the loop moves on to further input.
Result<std::size_t> GzipReader::read(char* out, std::size_t n) {
  State& s = *s_;
  if (!s.initialised) return std::unexpected(Error{"gzip: cannot initialise the decoder", 0});
  if (s.pending) return std::unexpected(*s.pending);
  if (n == 0 || s.finished) return 0;
  for (;;) {
    if (s.zs.avail_in == 0) {
      auto r = s.in.read(reinterpret_cast<char*>(s.buf.data()), s.buf.size());
      if (!r) return std::unexpected(r.error());
      if (*r == 0) {
        // The source may end only between members. Empty input, or a member cut inside its
        // trailer, leaves memberEnded false and is an error.
        if (s.memberEnded) {
          s.finished = true;
          return 0;
        }
        return std::unexpected(Error{"gzip: unexpected end of compressed data", 0});
      }
      s.zs.next_in = s.buf.data();
      s.zs.avail_in = static_cast<uInt>(*r);
    }
    // The reset waits until more input is there, because the end after a member is normal. It
    // leaves next_in and avail_in alone, so bytes buffered behind the first member feed the
    // second, and anything but a gzip header fails in inflate.
    if (s.memberEnded) {
      if (inflateReset(&s.zs) != Z_OK) return std::unexpected(Error{"gzip: cannot reset the decoder", 0});
      s.memberEnded = false;
    }
    s.zs.next_out = reinterpret_cast<unsigned char*>(out);
    // avail_out is narrower than size_t on 64-bit systems: without the cap a request of 2^32 bytes
    // would become 0.
    s.zs.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    std::size_t produced = static_cast<std::size_t>(reinterpret_cast<char*>(s.zs.next_out) - out);
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress possible without more input; loop to read it.
    } else if (rc != Z_OK) {
      // zlib may leave msg null, hence the fallback text.
      Error e{std::string("gzip: ") + (s.zs.msg ? s.zs.msg : "invalid compressed data"), 0};
      if (produced == 0) return std::unexpected(e);
      s.pending = std::move(e);
    }
    if (produced > 0) return produced;
  }
}

// A ring of slots in one allocation, chunk number k living in slot k % chunks. The counters only
// grow, and produced - consumed never exceeds chunks. The mutex guards counters, lengths and
// flags; the chunk bytes are touched without it, as a slot belongs to one side at a time.
struct ReadAhead::State {
  // Zero sizes are raised to 1: without slots the modulo would divide by zero, and an empty chunk
  // could carry no bytes.
  State(ByteReader& src, std::size_t chunkBytes, std::size_t count)
      : in(src), chunk(std::max<std::size_t>(1, chunkBytes)), chunks(std::max<std::size_t>(1, count)) {
    storage.reset(new char[chunk * chunks]);  // left uninitialised
    lengths.assign(chunks, 0);
  }

  ByteReader& in;
  const std::size_t chunk, chunks;
  std::unique_ptr<char[]> storage;
  std::vector<std::size_t> lengths;
  std::mutex m;
  std::condition_variable changed;
  std::uint64_t produced = 0, consumed = 0;  // chunks holding bytes, chunks used up
  std::size_t offset = 0;                    // read so far of the chunk being used
  bool ended = false, stop = false;
  std::optional<Error> failure;  // reported once every chunk before it is used
  std::jthread thread;           // none: the source is read directly

  // Fills chunk after chunk until the source ends or fails, or the reader
  // goes away.
  void produce() {
    // k equals produced at the top of each pass, since a pass that gathers nothing ends the loop.
    for (std::uint64_t k = 0;; ++k) {
      {
        std::unique_lock g(m);
        // Waits while every slot is taken. With 4 chunks and consumed at 2, chunk 5 may be filled
        // (5 - 2 = 3) but chunk 6 must wait (6 - 2 = 4).
        changed.wait(g, [&] { return stop || k - consumed < chunks; });
        if (stop) return;
      }
      // The lock is not held while the source is read, so the reader can use finished chunks in
      // the meantime.
      char* at = storage.get() + (k % chunks) * chunk;
      std::size_t got = 0;
      bool end = false;
      std::optional<Error> error;
      try {
        // Short reads are joined into one chunk: a chunk of 64 with a source giving 13 at a time
        // takes five reads, the last for 12.
        while (got < chunk) {
          auto r = in.read(at + got, chunk - got);
          if (!r) {
            error = r.error();
            break;
          }
          if (*r == 0) {
            end = true;
            break;
          }
          got += *r;
        }
      } catch (const std::bad_alloc&) {
        // An exception leaving the thread would terminate the process, so it is handed to the
        // reader as an error.
        error = core::outOfMemory();
      }
      std::lock_guard g(m);
      // Bytes gathered before an end or error are published under the same lock as the flags. The
      // reader compares the counters first and so gets this partial chunk before the error.
      if (got > 0) {
        lengths[k % chunks] = got;
        ++produced;
      }
      if (error) failure = std::move(error);
      ended = end;
      changed.notify_all();
      if (end || failure) return;
    }
  }
};

// If no thread starts, the thread member is not joinable and read goes straight to the source. The
// bare State pointer stays valid because the destructor joins before State is freed.
ReadAhead::ReadAhead(ByteReader& in, std::size_t chunkBytes, std::size_t chunks)
    : s_(std::make_unique<State>(in, chunkBytes, chunks)) {
  (void)core::startThread(s_->thread, [s = s_.get()] { s->produce(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard g(s_->m);
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep. It is looked at only between chunks, so the join below waits for a chunk in progress.
    s_->stop = true;
  }
  s_->changed.notify_all();
  if (s_->thread.joinable()) s_->thread.join();
}

// For one reading thread only, since offset is used without the lock.
Result<std::size_t> ReadAhead::read(char* buf, std::size_t n) {
  State& s = *s_;
  if (!s.thread.joinable()) return s.in.read(buf, n);
  if (n == 0) return 0;
  std::unique_lock g(s.m);
  s.changed.wait(g, [&] { return s.consumed < s.produced || s.ended || s.failure; });
  // Buffered chunks go first. The failure and the end stay set, so later calls report the same
  // again.
  if (s.consumed == s.produced) {
    if (s.failure) return std::unexpected(*s.failure);
    return 0;
  }
  const std::size_t slot = static_cast<std::size_t>(s.consumed % s.chunks);
  const std::size_t length = s.lengths[slot];
  g.unlock();
  // The chunk is the reader's until consumed moves past it.
  std::size_t take = std::min(n, length - s.offset);
  std::memcpy(buf, s.storage.get() + slot * s.chunk + s.offset, take);
  s.offset += take;
  // A read stops at the chunk's end: reads of 50 on a 64-byte chunk take 50, then 14. Only a fully
  // used chunk frees its slot and wakes the thread.
  if (s.offset == length) {
    s.offset = 0;
    g.lock();
    ++s.consumed;
    s.changed.notify_all();
  }
  return take;
}

Result<std::string> TarReader::readSpecial(std::int64_t size, std::size_t& budget) {
  if (size < 0 || size > kMaxSpecial) return std::unexpected(Error{"tar extended header is too large", 0});
  // Even an empty header costs a block, so at most 8192 of them fit in the 4 MiB before one entry.
  if (!charge(budget, std::max<std::size_t>(kTarBlock, static_cast<std::size_t>(size))))
    return std::unexpected(pendingTooLarge());
  std::string data(static_cast<std::size_t>(size), '\0');
  auto r = readFull(in_, data.data(), data.size());
  if (!r) return std::unexpected(r.error());
  if (*r != data.size()) return std::unexpected(truncated());
  // The outer modulo turns a full block into no padding: 1024 bytes need 0 and 600 need 424.
  std::size_t pad = (kTarBlock - data.size() % kTarBlock) % kTarBlock;
  char scratch[kTarBlock];
  auto p = readFull(in_, scratch, pad);
  if (!p) return std::unexpected(p.error());
  if (*p != pad) return std::unexpected(truncated());
  return data;
}

Status TarReader::skipRest() {
  char scratch[16 * 1024];
  // Whatever the caller left unread must be consumed along with the padding, so that the next
  // header is read from a block boundary.
  std::uint64_t left = remaining_ + padding_;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof scratch));
    auto r = readFull(in_, scratch, want);
    if (!r) return std::unexpected(r.error());
    if (*r != want) return std::unexpected(truncated());
    left -= want;
  }
  remaining_ = padding_ = 0;
  return {};
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (ended_) return std::optional<TarEntry>{};
  if (auto s = skipRest(); !s) return std::unexpected(s.error());

  std::vector<std::pair<std::string, std::string>> pax;
  std::optional<std::string> longName, longLink;
  // One budget spans the headers before one entry and starts afresh with each call.
  std::size_t budget = kMaxPendingHeaders;
  bool pending = false;  // extended headers read that still need their entry
  char block[kTarBlock];
  for (;;) {
    auto r = readFull(in_, block, kTarBlock);
    if (!r) return std::unexpected(r.error());
    // With extended headers pending, an empty read falls through to the truncation error.
    if (*r == 0 && !pending) {
      ended_ = true;
      return std::optional<TarEntry>{};
    }
    if (*r != kTarBlock) return std::unexpected(truncated());
    if (zeroBlock(block)) {
      if (pending) return std::unexpected(headerError());
      // One zero block followed by the end of the stream is accepted, one followed by other data
      // is not. Nothing is read past the second block.
      auto r2 = readFull(in_, block, kTarBlock);
      if (!r2) return std::unexpected(r2.error());
      if (*r2 == 0 || (*r2 == kTarBlock && zeroBlock(block))) {
        ended_ = true;
        return std::optional<TarEntry>{};
      }
      if (*r2 != kTarBlock) return std::unexpected(truncated());
      return std::unexpected(headerError());
    }
    // Checked ahead of the size field, which decides how far the stream is read.
    if (!checksumMatches(block)) return std::unexpected(headerError());

    auto mode = parseNumeric(block + 100, 8);
    auto size = parseNumeric(block + 124, 12);
    // Base-256 allows negative numbers, and a negative size would become a huge count once cast to
    // unsigned.
    if (!mode || !size || *size < 0) return std::unexpected(headerError());
    char type = block[156];
    // GNU tar's older magic has spaces here and fails the test, so its different fields at offset
    // 345 are not mistaken for a name prefix.
    std::string_view magic(block + 257, 6), version(block + 263, 2);
    bool ustar = magic == std::string_view("ustar\0", 6) && version == "00";

    if (type == 'x') {
      auto data = readSpecial(*size, budget);
      if (!data) return std::unexpected(data.error());
      if (auto parsed = parsePAX(*data, pax, budget); !parsed) return std::unexpected(parsed.error());
      pending = true;
      continue;
    }
    if (type == 'g') {
      // A global header is an entry of its own; the store refuses it.
      auto data = readSpecial(*size, budget);
      if (!data) return std::unexpected(data.error());
      // Its data is already consumed and remaining_ is still 0 from skipRest, so read gives 0 and
      // the following next() starts at the next header.
      TarEntry e;
      if (auto parsed = parsePAX(*data, e.pax, budget); !parsed) return std::unexpected(parsed.error());
      e.name = cString(block, 100);
      e.type = type;
      e.size = *size;
      e.mode = *mode;
      return std::optional<TarEntry>(std::move(e));
    }
    if (type == 'L' || type == 'K') {
      auto data = readSpecial(*size, budget);
      if (!data) return std::unexpected(data.error());
      // GNU long names are stored with a closing NUL, which is cut off here.
      std::string v = cString(data->data(), data->size());
      (type == 'L' ? longName : longLink) = std::move(v);
      pending = true;
      continue;
    }

    TarEntry e;
    e.type = type;
    e.mode = *mode;
    e.size = *size;
    e.name = cString(block, 100);
    if (ustar) {
      std::string prefix = cString(block + 345, 155);
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    e.linkName = cString(block + 157, 100);
    if (longName) e.name = *longName;
    if (longLink) e.linkName = *longLink;
    // Applied in order and after the long names, so a PAX record overrides them and the last
    // record for a key wins.
    for (const auto& [k, v] : pax) {
      if (k == "path") {
        e.name = v;
      } else if (k == "linkpath") {
        e.linkName = v;
      } else if (k == "size") {
        auto n = parseDecimal(v);
        if (!n) return std::unexpected(n.error());
        e.size = *n;
      }
    }
    e.pax = std::move(pax);
    // Computed after the PAX size is applied. A symbolic link with size 4 keeps that size in the
    // entry, yet the next header is expected right behind it.
    std::uint64_t data = headerOnly(type) ? 0 : static_cast<std::uint64_t>(e.size);
    remaining_ = data;
    padding_ = (kTarBlock - data % kTarBlock) % kTarBlock;
    return std::optional<TarEntry>(std::move(e));
  }
}

Result<std::size_t> TarReader::read(char* buf, std::size_t n) {
  if (remaining_ == 0) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  auto r = in_.read(buf, want);
  if (!r) return std::unexpected(r.error());
  // The source ended while content is still owed; passing the 0 on would look like the normal end
  // of the entry.
  if (*r == 0) return std::unexpected(truncated());
  remaining_ -= *r;
  return *r;
}

}  // namespace vqx::catalog
