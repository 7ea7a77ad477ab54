#include "cmd/vqx/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

namespace vqx::cli {
namespace {

std::string capture(const core::Json& v, bool json) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_TRUE(output(v, json, f).has_value());
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(Output, TextAndJsonModes) {
  struct Case {
    core::Json value;
    bool json;
    std::string want;
  };
  core::Json record = core::Json::object();
  record["zeta"] = 1;  // records keep declared order
  record["alpha"] = true;
  std::map<std::string, int> map{{"b", 2}, {"a", 1}};
  const std::vector<Case> cases = {
      {"done", false, "done\n"},
      {"done\n", false, "done\n"},
      {"", false, "\n"},
      {"done", true, "\"done\"\n"},
      {record, false, "{\n  \"zeta\": 1,\n  \"alpha\": true\n}\n"},
      {core::Json(map), false, "{\n  \"a\": 1,\n  \"b\": 2\n}\n"},
      {core::Json::array({1, "x"}), true, "[\n  1,\n  \"x\"\n]\n"},
      {core::Json(42), false, "42\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture(c.value, c.json), c.want) << c.value.dump();
  }
}

TEST(Output, InvalidUtf8DoesNotFail) {
  core::Json v = core::Json::object();
  v["name"] = std::string("bad\xff");
  auto s = capture(v, true);
  EXPECT_NE(s.find("bad"), std::string::npos);
}

}  // namespace
}  // namespace vqx::cli
