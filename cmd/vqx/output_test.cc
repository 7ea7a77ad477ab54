/*
 * Tests the result printer by capturing what it writes to an in-memory stream, and by writing to a
 * device that is always full. The cases cover the choice between text and JSON, the escaping of
 * terminal controls in both, the closing newline and the reporting of write errors. Most go
 * through the rendered helper, which also expects the write itself to succeed.
 */
#include "cmd/vqx/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

namespace vqx::cli {
namespace {

std::string rendered(const core::Json& v, bool json) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_TRUE(output(v, json, f).has_value());
  // The stream must be closed before buf and len are read, because open_memstream settles them
  // only on a flush or close. The buffer then belongs to the caller, hence the free below.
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
  // std::map sorts its keys, so b inserted first still prints after a, unlike the record above.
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
    EXPECT_EQ(rendered(c.value, c.json), c.want) << c.value.dump();
  }
}

// The JSON library's default dump throws on invalid UTF-8, so this guards the printer against
// failing on such a reply. What becomes of the 0xff byte is left open; only the text before it
// must survive.
TEST(Output, InvalidUtf8DoesNotFail) {
  core::Json v = core::Json::object();
  v["name"] = std::string("bad\xff");
  auto s = rendered(v, true);
  EXPECT_NE(s.find("bad"), std::string::npos);
}

// A reply that retitles and clears the terminal must arrive as visible text
// in every form the printer writes.
TEST(Output, EscapesTerminalControls) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // Some inputs are split into two literals because a hex escape takes every hex digit that
  // follows it; the split keeps the next characters out of the escape. The NUL case passes its
  // length of 4, as a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain text", "ready", "ready"},
      {"newline and tab kept", "a\tb\nc", "a\tb\nc"},
      {"title and clear", "\x1b]0;owned\x07\x1b[2J", "\\u001b]0;owned\\u0007\\u001b[2J"},
      {"carriage return and backspace", "ok\r\bno", "ok\\u000d\\u0008no"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u0000b\\u007f"},
      {"C1 CSI as UTF-8", "\xc2\x9b" "2J", "\\u009b2J"},
      {"C1 bounds", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"stray C1 byte", "\x9b" "2J", "\\x9b2J"},
      {"other invalid bytes pass", "\xff\xc3", "\xff\xc3"},
      {"multibyte text passes", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalSafe(c.in), c.want) << c.what;
    // The same input also runs through output in text mode, which must add the newline and nothing
    // else.
    EXPECT_EQ(rendered(c.in, false), c.want + "\n") << c.what;
  }
}

// JSON output escapes C0 itself; C1 and DEL come out escaped and the text
// still parses back to the original string.
TEST(Output, JsonStaysValidWithControls) {
  core::Json v = core::Json::object();
  v["message"] = std::string("\x1b[2J\x7f\xc2\x9b");
  auto text = rendered(v, true);
  EXPECT_EQ(text, "{\n  \"message\": \"\\u001b[2J\\u007f\\u009b\"\n}\n");
  EXPECT_EQ(nlohmann::json::parse(text)["message"], v["message"]);
}

TEST(Output, MessagesAreEscapedAndEndWithOneNewline) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  ASSERT_TRUE(printMessage("vqx: \x1b[31mfailed", f));
  // This message already ends with a newline and must not gain a second one.
  ASSERT_TRUE(printMessage("done\n", f));
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  EXPECT_EQ(s, "vqx: \\u001b[31mfailed\ndone\n");
}

// A full device fails every form the printer writes, plain text included.
TEST(Output, WriteErrorsAreReportedInEveryMode) {
  const std::vector<std::pair<core::Json, bool>> cases = {
      {"done", false}, {"", false}, {"done", true}, {core::Json::object(), false}};
  for (const auto& [value, json] : cases) {
    // Opening /dev/full succeeds and writing to it fails with ENOSPC. These outputs are small
    // enough to be buffered, so the error appears at the flush.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    auto r = output(value, json, full);
    std::fclose(full);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error().code, ENOSPC);
    EXPECT_EQ(r.error().message, "write standard output: no space left on device");
  }
}

}  // namespace
}  // namespace vqx::cli
