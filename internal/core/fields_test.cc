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

const Fields<Item>& itemFields() {
  static const Fields<Item> table(
      {field("name", &Item::name), field("size", &Item::size, Presence::omitEmpty)},
      [](const std::string& name) { return "unknown item key " + name; });
  return table;
}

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
  EXPECT_EQ(dumpCompact(boxFields().encode(Box{})), R"({"version":1,"items":[]})");
  Box full{.version = 2, .label = "a", .sealed = true, .tags = {"x"}, .items = {{"n", 0}, {"m", 3}}};
  const auto text = dumpCompact(boxFields().encode(full));
  EXPECT_EQ(text, R"({"version":2,"label":"a","sealed":true,"tags":["x"],"items":[{"name":"n"},{"name":"m","size":3}]})");
  auto back = boxFields().decode(Json::parse(text), "box");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[1].size, 3);
  EXPECT_EQ(dumpCompact(boxFields().encode(*back)), text);
}

TEST(Fields, ReadsWithTheMemberRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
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
    EXPECT_EQ(box ? "" : box.error().message, c.error) << c.text;
    if (box) {
      EXPECT_EQ(box->version, 1) << "an absent or null member keeps its default: " << c.text;
    }
  }
}

}  // namespace
}  // namespace vqx::core
