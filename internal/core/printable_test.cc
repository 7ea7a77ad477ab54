/*
 * Checks isPrintableRune against a table of single code points, with the expected answer beside
 * each one.
 */
#include "internal/core/printable.h"

#include <gtest/gtest.h>

namespace vqx::core {
namespace {

TEST(Printable, FollowsTheGeneralCategory) {
  struct Case {
    char32_t c;
    bool printable;
  };
  // Near relatives stand on both sides of the line: the ASCII space prints while the no-break
  // space 0xa0 does not, and 0xfffd prints while 0xfffe does not.
  const Case cases[] = {
      {U' ', true},     {U'a', true},     {U'~', true},     {0x1f, false},     {0x7f, false},
      {0x85, false},    {0x9f, false},    {0xa0, false},    {0xa1, true},      {0xad, false},
      {0xe9, true},     {0x301, true},    {0x65e5, true},   {0x2028, false},   {0x200b, false},
      {0x202f, false},  {0x3000, false},  {0xfeff, false},  {0xd800, false},   {0xe000, false},
      {0xfffd, true},   {0xfffe, false},  {0x378, false},   {0x08e2, false},   {0x13430, false},
      {0x1bca0, false}, {0x1f600, true},  {0x10ffff, false}, {0xf0000, false}, {0x20000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintableRune(c.c), c.printable) << std::hex << static_cast<unsigned>(c.c);
  }
}

}  // namespace
}  // namespace vqx::core
