/*
 * Checks that one table of field descriptions can both write a struct as compact JSON and read it
 * back. Static tables built on first use describe small local structs, and the tests encode a
 * value, compare the exact text, decode that text and often encode again to prove nothing was
 * lost. Lists of inputs paired with expected error texts then pin down the refusals. The wording
 * of those errors and the order of members are compared literally, so a change to either in the
 * tables shows up here.
 */
#include "internal/core/fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vqx::core {
namespace {

struct Item {
  std::string name;
  int size = 0;
};

struct Box {
  int version = 1;
  std::string label;
  bool sealed = false;
  std::vector<std::string> tags;
  std::vector<Item> items;
};

// The function given as second argument turns an unknown key into a refusal, and its return value
// is the whole error text. A table without it, such as the one for Box, skips unknown keys.
const Fields<Item>& itemFields() {
  static const Fields<Item> table(
      {field("name", &Item::name), field("size", &Item::size, Presence::omitEmpty)},
      [](const std::string& name) { return "unknown item key " + name; });
  return table;
}

// Table order is output order. The items reuse the item table, so its refusal of unknown keys
// holds inside the list too; "item" is what errors call one element.
const Fields<Box>& boxFields() {
  static const Fields<Box> table{
      field("version", &Box::version),
      field("label", &Box::label, Presence::omitEmpty),
      field("sealed", &Box::sealed, Presence::omitEmpty),
      field("tags", &Box::tags, Presence::omitEmpty),
      listField("items", &Box::items, itemFields(), "item"),
  };
  return table;
}

TEST(Fields, WritesInTableOrderAndLeavesOutWhatIsEmpty) {
  // The version is written although it equals its default, and the empty list stays as [], because
  // neither was given omitEmpty.
  EXPECT_EQ(dumpCompact(boxFields().encode(Box{})), R"({"version":1,"items":[]})");
  // The first item has size 0 and loses that member in the text; the second keeps its 3.
  Box full{.version = 2, .label = "a", .sealed = true, .tags = {"x"}, .items = {{"n", 0}, {"m", 3}}};
  const auto text = dumpCompact(boxFields().encode(full));
  EXPECT_EQ(text, R"({"version":2,"label":"a","sealed":true,"tags":["x"],"items":[{"name":"n"},{"name":"m","size":3}]})");
  auto back = boxFields().decode(Json::parse(text), "box");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[1].size, 3);
  // Encoding the decoded value again also covers the members not compared one by one.
  EXPECT_EQ(dumpCompact(boxFields().encode(*back)), text);
}

TEST(Fields, ReadsWithTheMemberRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Null counts as absent here. The name passed to decode appears when the outermost value has the
  // wrong type; a wrong type further in is reported by member or element name.
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"version":null,"label":null,"items":null,"other":1})", ""},
      {R"([])", "invalid JSON: box must be an object, not array"},
      {R"({"version":"2"})", "invalid JSON: member \"version\" must be an integer, not string"},
      {R"({"items":{}})", "invalid JSON: member \"items\" must be a list, not object"},
      {R"({"items":[1]})", "invalid JSON: item must be an object, not number"},
      {R"({"items":[{"name":"n","colour":"red"}]})", "unknown item key colour"},
      {R"({"items":[{"size":true}]})", "invalid JSON: member \"size\" must be an integer, not boolean"},
  };
  for (const auto& c : cases) {
    auto box = boxFields().decode(Json::parse(c.text), "box");
    // A success gives the empty string, so an input that should have been refused but was read
    // fails here as well.
    EXPECT_EQ(box ? "" : box.error().message, c.error) << c.text;
    if (box) {
      // Holds because no input that is read sets a version; a new case that sets one needs its own
      // expectation.
      EXPECT_EQ(box->version, 1) << "an absent or null member keeps its default: " << c.text;
    }
  }
}

struct Crate {
  std::uint32_t mode = 0;
  std::uint64_t serial = 0;
  std::map<std::string, std::string> labels;
  Item lid;
};

// Only mode is left out when zero. The nested lid goes through the item table and so follows that
// table's rules for size and unknown keys.
const Fields<Crate>& crateFields() {
  static const Fields<Crate> table{
      field("mode", &Crate::mode, Presence::omitEmpty),
      field("serial", &Crate::serial),
      field("labels", &Crate::labels),
      recordField("lid", &Crate::lid, itemFields(), "lid"),
  };
  return table;
}

TEST(Fields, UnsignedMapAndNestedRecordMembers) {
  EXPECT_EQ(dumpCompact(crateFields().encode(Crate{})), R"({"serial":0,"labels":{},"lid":{"name":""}})");
  // Octal 0755 is 7*64 + 5*8 + 5 = 493 in the text. The serial is the largest 64-bit value, which
  // a detour through a double or a signed integer would change. The labels are given z first but
  // come out sorted, since std::map orders its keys.
  Crate full{.mode = 0755, .serial = 18446744073709551615u, .labels = {{"z", "1"}, {"a", "2"}}, .lid = {"top", 4}};
  const auto text = dumpCompact(crateFields().encode(full));
  EXPECT_EQ(text, R"({"mode":493,"serial":18446744073709551615,"labels":{"a":"2","z":"1"},"lid":{"name":"top","size":4}})");
  auto back = crateFields().decode(Json::parse(text), "crate");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(dumpCompact(crateFields().encode(*back)), text);

  // 4294967296 is 2^32, one more than mode can hold, and must be refused rather than wrapped to 0.
  // It shares the message for negative numbers, so the text ends in "not number" even though a
  // number was given. Inside labels, the map's own key is named as the member.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"mode":-1})", "invalid JSON: member \"mode\" must be a non-negative integer, not number"},
      {R"({"mode":4294967296})", "invalid JSON: member \"mode\" must be a non-negative integer, not number"},
      {R"({"serial":1.5})", "invalid JSON: member \"serial\" must be a non-negative integer, not number"},
      {R"({"labels":[]})", "invalid JSON: member \"labels\" must be an object, not array"},
      {R"({"labels":{"a":1}})", "invalid JSON: member \"a\" must be a string, not number"},
      {R"({"lid":"x"})", "invalid JSON: lid must be an object, not string"},
      {R"({"lid":{"hinge":1}})", "unknown item key hinge"},
  };
  for (const auto& [input, error] : refusals) {
    auto crate = crateFields().decode(Json::parse(input), "crate");
    EXPECT_EQ(crate ? "" : crate.error().message, error) << input;
  }
}

struct Ticket {
  std::string holder;
  int seat = 0;
};

TEST(Fields, RequiredMembersAreAlwaysWrittenAndMustBeThere) {
  static const Fields<Ticket> table{field("holder", &Ticket::holder, Presence::required),
                                    field("seat", &Ticket::seat, Presence::required)};
  EXPECT_EQ(dumpCompact(table.encode(Ticket{})), R"({"holder":"","seat":0})");
  // What counts is whether the key has a value, not whether that value is empty: seat 0 is
  // accepted, while null is refused as missing. The last input lacks seat as well, but the wrong
  // type of holder is what gets reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"holder":"a","seat":0})", ""},
      {R"({"seat":1})", "invalid JSON: member \"holder\" is required"},
      {R"({"holder":"a","seat":null})", "invalid JSON: member \"seat\" is required"},
      {R"({"holder":1})", "invalid JSON: member \"holder\" must be a string, not number"},
  };
  for (const auto& [input, error] : cases) {
    auto ticket = table.decode(Json::parse(input), "ticket");
    EXPECT_EQ(ticket ? "" : ticket.error().message, error) << input;
  }
}

}  // namespace
}  // namespace vqx::core
