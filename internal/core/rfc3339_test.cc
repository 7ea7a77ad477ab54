/*
 * Checks the formatter and the parser against fixed moments and texts. The first test runs each
 * case in both directions, so the two functions must agree with the table and with each other; the
 * others cover the unset moment and the texts the parser must refuse.
 */
#include "internal/core/rfc3339.h"

#include <gtest/gtest.h>

namespace vqx::core {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// The two parts are added, so a moment before 1970 takes a negative second and a positive
// fraction: at(-1, 250'000'000) is -0.75 s, which reads as 23:59:59.25.
TimePoint at(std::int64_t s, std::int64_t ns = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(s) + nanoseconds(ns)));
}

TEST(RFC3339, FormatsAndReadsBack) {
  struct Case {
    TimePoint t;
    const char* text;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(1797131112, 500'000'000), "2026-12-13T03:05:12.5Z"},
      {at(1797131112, 1), "2026-12-13T03:05:12.000000001Z"},
      {at(1797131112, 123'456'780), "2026-12-13T03:05:12.12345678Z"},
      // Before 1970 the fraction still counts forward from the whole second.
      {at(-1, 250'000'000), "1969-12-31T23:59:59.25Z"},
      {at(-2208988800), "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(RFC3339, ZeroTimeIsTheUnsetMoment) {
  EXPECT_EQ(formatRFC3339OrZero(TimePoint{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339OrZero(at(1)), "1970-01-01T00:00:01Z");
  auto zero = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, TimePoint{});
}

// 0001-01-01T00:00:01Z is well formed and one second away from kZeroTime: it shows that only the
// exact unset text is exempt from the range check.
TEST(RFC3339, RefusesOtherForms) {
  for (const char* text :
       {"", "2026-12-13", "2026-12-13T03:05:12", "2026-12-13T03:05:12+00:00", "2026-12-13 03:05:12Z",
        "2026-12-13T03:05:12.Z", "2026-12-13T03:05:12.1234567891Z", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-12-13T24:00:00Z", "2026-12-13T03:60:00Z", "2026-12-13T03:05:60Z", "+026-12-13T03:05:12Z",
        "2026-1 -13T03:05:12Z", "0001-01-01T00:00:01Z", "9999-12-31T23:59:59Z", "2026-12-13T03:05:12Zx"}) {
    EXPECT_FALSE(parseRFC3339(text)) << text;
  }
}

}  // namespace
}  // namespace vqx::core
