/*
 * Turns one DNS request into its reply in a single pass over the bytes. A bare header is prepared
 * first, so that a refusal at any later check can return it with an error code and zero counts.
 * Once the question and the optional OPT record have been read to the exact end of the message,
 * the question is echoed, and class, zone and type decide what is added.
 */
#include "internal/localdns/response.h"

#include <algorithm>
#include <cstdint>

namespace vqx::localdns {
namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxMessage = 512;

constexpr std::uint8_t kFormatError = 1;
constexpr std::uint8_t kNameError = 3;
constexpr std::uint8_t kNotImplemented = 4;

// c0 0c: the owner is the question name at offset 12; A, IN, TTL 30, 127.0.0.1.
constexpr char kAddressAnswer[16] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 127, 0, 0, 1};

// The casts keep bytes above 0x7f from being sign-extended where char is signed. The caller must
// have checked that i + 1 is inside the message.
unsigned at16(std::string_view m, std::size_t i) {
  return (static_cast<unsigned>(static_cast<std::uint8_t>(m[i])) << 8) | static_cast<std::uint8_t>(m[i + 1]);
}

std::string withCode(std::string header, std::uint8_t code) {
  header[3] = static_cast<char>(code & 0x0f);
  return header;
}

}  // namespace

std::string response(std::string_view req) {
  if (req.size() < kHeader || req.size() > kMaxMessage) return {};
  auto flags = static_cast<std::uint8_t>(req[2]);
  // A message that is itself a response gets no reply, so two responders cannot keep answering
  // each other.
  if (flags & 0x80) return {};

  std::string header(kHeader, '\0');
  header[0] = req[0];
  header[1] = req[1];
  header[2] = static_cast<char>(0x84 | (flags & 0x01));

  // The opcode is judged before the counts, which may mean something else in other operations.
  if (((flags >> 3) & 0x0f) != 0) return withCode(header, kNotImplemented);
  if (at16(req, 4) != 1 || at16(req, 6) != 0 || at16(req, 8) != 0) return withCode(header, kFormatError);

  std::size_t pos = kHeader;
  std::size_t labels = 0, total = 0;
  std::string_view last;
  for (;;) {
    if (pos >= req.size()) return withCode(header, kFormatError);
    auto len = static_cast<std::uint8_t>(req[pos]);
    if (len == 0) {
      if (labels == 0) return withCode(header, kFormatError);  // the root alone
      ++pos;
      break;
    }
    if (len > 63) return withCode(header, kFormatError);  // compression pointers included
    if (pos + 1 + len > req.size()) return withCode(header, kFormatError);
    if (++labels > 127) return withCode(header, kFormatError);
    auto label = req.substr(pos + 1, len);
    for (char c : label) {
      auto b = static_cast<std::uint8_t>(c);
      if (b < 0x21 || b > 0x7e) return withCode(header, kFormatError);
    }
    // The total leaves out the closing zero byte; 254 plus that byte is the DNS limit of 255.
    total += len + 1u;
    if (total > 254) return withCode(header, kFormatError);
    last = label;
    pos += 1u + len;
  }
  if (pos + 4 > req.size()) return withCode(header, kFormatError);
  std::size_t questionEnd = pos + 4;

  switch (at16(req, 10)) {
    case 0:
      if (questionEnd != req.size()) return withCode(header, kFormatError);
      break;
    case 1: {
      // One OPT pseudo-record: root owner, TYPE 41, and nothing after its data.
      if (req.size() - questionEnd < 11) return withCode(header, kFormatError);
      if (req[questionEnd] != 0 || at16(req, questionEnd + 1) != 41) return withCode(header, kFormatError);
      if (questionEnd + 11 + at16(req, questionEnd + 9) != req.size()) return withCode(header, kFormatError);
      break;
    }
    default:
      return withCode(header, kFormatError);
  }

  std::string reply = header;
  reply[5] = 1;  // the question is echoed as sent, letter case included
  reply.append(req.substr(kHeader, questionEnd - kHeader));
  // Class and type are the last four bytes of the question: for shop.test it ends at 27, with the
  // type at 23 and the class at 25.
  if (at16(req, questionEnd - 2) != 1) return withCode(std::move(reply), kNotImplemented);

  // The length is compared first because std::equal reads as many bytes from "test" as last has.
  bool inZone = last.size() == 4 && std::equal(last.begin(), last.end(), "test", [](char a, char b) {
                  return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                });
  if (!inZone) return withCode(std::move(reply), kNameError);
  // Other types in the zone get code 0 and no answer: the name exists but has no such record.
  if (at16(req, questionEnd - 4) == 1) {
    reply[7] = 1;
    reply.append(kAddressAnswer, sizeof kAddressAnswer);
  }
  return reply;
}

}  // namespace vqx::localdns
