/*
 * Builds DNS messages byte by byte and checks what response() gives back for them. Each table
 * entry starts from one well-formed A query for shop.test and changes a part of it, so a failing
 * entry points at the rule that the change touches. One loop then derives the expected header,
 * echoed question and answer from the request and the entry's few fields, and compares the whole
 * reply. No socket is opened, and the entries share no state.
 */
#include "internal/localdns/responder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vqx::localdns {
namespace {

// DNS puts the high byte first: 1232 becomes 04 d0.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// Writes each length without checking it, so that a case can build a label of 64 bytes, which the
// parser has to refuse. {"shop", "test"} gives 4 shop 4 test 0, 11 bytes in all.
std::string wireName(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back('\0');
  return out;
}

// The defaults make a 27-byte query: 12 of header, 11 of name, 4 of type and class. The cases that
// cut it short with substr rely on these sizes: 15 bytes end inside the first label, 22 just
// before the zero byte, 25 after QTYPE.
struct Query {
  std::uint8_t flags2 = 0x01;  // RD, as resolvers send it
  unsigned qd = 1, an = 0, ns = 0, ar = 0;
  std::string name = wireName({"shop", "test"});
  unsigned qtype = 1, qclass = 1;
  std::string tail;  // bytes after the question

  // The counts are written as given and not worked out from name and tail, so a case can announce
  // two questions and carry one. A replaced name has to bring its own zero byte.
  std::string bytes() const {
    std::string m = "\xab\xcd";
    m.push_back(static_cast<char>(flags2));
    m.push_back('\0');
    m += be16(qd) + be16(an) + be16(ns) + be16(ar) + name + be16(qtype) + be16(qclass) + tail;
    return m;
  }
};

// An OPT pseudo-record advertising a 1232-byte payload with rdata bytes of options.
std::string opt(const std::string& rdata = "") {
  // The fixed part is 11 bytes with the data length in its last two, so opt("oo") is 13 bytes. Cut
  // to 12, it announces two bytes of data and holds one.
  return std::string(1, '\0') + be16(41) + be16(1232) + std::string(4, '\0') + be16(rdata.size()) + rdata;
}

// The change must take its Query by reference, or its edits would be lost with the copy.
Query with(auto change) {
  Query q;
  change(q);
  return q;
}

// The length is passed because the bytes contain zeros; without it the string would end after c0
// 0c.
const std::string kAnswer("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x1e\x00\x04\x7f\x00\x00\x01", 16);

// With replies false the fields after it are not looked at. An answered case is also an echoed
// one, since the answer's owner points back into the question.
struct Case {
  const char* what;
  std::string request;
  bool replies;
  int code = 0;
  bool echoed = false;  // the question follows the header
  bool answered = false;
};

std::vector<Case> cases() {
  auto q = [](auto change) { return with(change).bytes(); };
  // Three labels of 63 take 64 bytes each with their length byte, 57 more come from the fourth and
  // 5 from "test": 192 + 57 + 5 = 254, the most that is accepted. The next name is one byte
  // longer.
  std::string longLabels = wireName({std::string(63, 'x'), std::string(63, 'x'), std::string(63, 'x'), std::string(56, 'y'), "test"});
  std::string tooLong = wireName({std::string(63, 'x'), std::string(63, 'x'), std::string(63, 'x'), std::string(57, 'y'), "test"});
  // Code 3 comes with the question echoed, while code 4 comes both ways: a wrong class is found
  // after the question was read, a wrong opcode before. In the 513-byte case, 27 + 11 + 475 bytes
  // of options pass the size limit by one.
  return {
      {"one label under test", Query{}.bytes(), true, 0, true, true},
      {"several labels", q([](Query& x) { x.name = wireName({"a", "b", "shop", "test"}); }), true, 0, true, true},
      {"bare test", q([](Query& x) { x.name = wireName({"test"}); }), true, 0, true, true},
      {"capitals", q([](Query& x) { x.name = wireName({"Shop", "TEST"}); }), true, 0, true, true},
      {"254 bytes of labels", q([&](Query& x) { x.name = longLabels; }), true, 0, true, true},
      {"AAAA", q([](Query& x) { x.qtype = 28; }), true, 0, true, false},
      {"MX", q([](Query& x) { x.qtype = 15; }), true, 0, true, false},
      {"testing", q([](Query& x) { x.name = wireName({"shop", "testing"}); }), true, 3, true, false},
      {"test as inner label", q([](Query& x) { x.name = wireName({"test", "example"}); }), true, 3, true, false},
      {"class CH", q([](Query& x) { x.qclass = 3; }), true, 4, true, false},
      {"opcode 2", q([](Query& x) { x.flags2 = 0x11; }), true, 4},
      {"QDCOUNT 2", q([](Query& x) { x.qd = 2; }), true, 1},
      {"ANCOUNT 1", q([](Query& x) { x.an = 1; }), true, 1},
      {"NSCOUNT 1", q([](Query& x) { x.ns = 1; }), true, 1},
      {"compression pointer", q([](Query& x) { x.name = std::string("\x04shop\xc0\x0c", 7); }), true, 1},
      {"label of 64", q([](Query& x) { x.name = wireName({std::string(64, 'a'), "test"}); }), true, 1},
      {"space in a label", q([](Query& x) { x.name = wireName({"a b", "test"}); }), true, 1},
      {"0x7f in a label", q([](Query& x) { x.name = wireName({"a\x7f", "test"}); }), true, 1},
      {"0x80 in a label", q([](Query& x) { x.name = wireName({"a\x80", "test"}); }), true, 1},
      {"255 bytes of labels", q([&](Query& x) { x.name = tooLong; }), true, 1},
      {"root only", q([](Query& x) { x.name = std::string(1, '\0'); }), true, 1},
      {"label past the end", Query{}.bytes().substr(0, 15), true, 1},
      {"no zero byte", Query{}.bytes().substr(0, 22), true, 1},
      {"no QCLASS", Query{}.bytes().substr(0, 25), true, 1},
      {"one OPT dropped", q([](Query& x) { x.ar = 1; x.tail = opt(); }), true, 0, true, true},
      {"OPT with options", q([](Query& x) { x.ar = 1; x.tail = opt(std::string(8, 'o')); }), true, 0, true, true},
      {"OPT short of its data", q([](Query& x) { x.ar = 1; x.tail = opt("oo").substr(0, 12); }), true, 1},
      {"OPT with a name", q([](Query& x) { x.ar = 1; x.tail = "\x01" "a" + opt().substr(1); }), true, 1},
      {"additional A record", q([](Query& x) { x.ar = 1; x.tail = std::string(1, '\0') + be16(1) + be16(1) + std::string(4, '\0') + be16(0); }), true, 1},
      {"two additional records", q([](Query& x) { x.ar = 2; x.tail = opt() + opt(); }), true, 1},
      {"trailing bytes", q([](Query& x) { x.tail = "xx"; }), true, 1},
      {"OPT then trailing bytes", q([](Query& x) { x.ar = 1; x.tail = opt() + "x"; }), true, 1},
      {"RD clear", q([](Query& x) { x.flags2 = 0x00; }), true, 0, true, true},
      {"11 bytes", Query{}.bytes().substr(0, 11), false},
      {"513 bytes", q([](Query& x) { x.ar = 1; x.tail = opt(std::string(513 - 27 - 11, 'o')); }), false},
      {"QR set", q([](Query& x) { x.flags2 = 0x81; }), false},
  };
}

TEST(Response, AnswersOnlyTheTestZoneAndRefusesWhatItCannotRead) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    auto reply = response(c.request);
    if (!c.replies) {
      EXPECT_EQ(reply, "");
      continue;
    }
    // An assertion that ends the test, because the lines below index into the header.
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(reply.substr(0, 2), "\xab\xcd");
    // RD is taken from the request, as refusals mirror it too: 0x85 for the default query, 0x84
    // with RD clear.
    auto rd = static_cast<std::uint8_t>(c.request[2]) & 0x01;
    EXPECT_EQ(static_cast<std::uint8_t>(reply[2]), 0x84 | rd) << "QR, AA and RD only";
    EXPECT_EQ(static_cast<std::uint8_t>(reply[3]), c.code) << "no RA, no Z bits";
    std::string question;
    if (c.echoed) {
      // The question ends at its zero byte plus QTYPE and QCLASS; whatever
      // follows (an OPT record) is not echoed.
      std::size_t end = 12;
      while (c.request[end] != 0) end += 1 + static_cast<std::uint8_t>(c.request[end]);
      // For shop.test the zero byte is at 22, so 22 + 5 - 12 = 15 bytes are taken: 11 of name and
      // 4 of type and class.
      question = c.request.substr(12, end + 5 - 12);
    }
    std::string counts = be16(c.echoed ? 1 : 0) + be16(c.answered ? 1 : 0) + be16(0) + be16(0);
    EXPECT_EQ(reply.substr(4, 8), counts);
    // Comparing all that follows the header also catches surplus bytes; a reply without an echo
    // must be exactly 12 bytes long.
    EXPECT_EQ(reply.substr(12), question + (c.answered ? kAnswer : ""));
  }
}

// The longest accepted name gives 12 + 255 + 4 + 16 = 287 bytes. The OPT record in the request
// adds nothing, since it is not echoed.
TEST(Response, RepliesFitOneDatagram) {
  auto longest = response(with([](Query& x) {
                            x.name = wireName({std::string(63, 'x'), std::string(63, 'x'), std::string(63, 'x'),
                                               std::string(56, 'y'), "test"});
                            x.ar = 1;
                            x.tail = opt();
                          }).bytes());
  EXPECT_EQ(longest.size(), 287u);
}

}  // namespace
}  // namespace vqx::localdns
