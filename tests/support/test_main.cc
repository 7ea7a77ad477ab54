// The entry point of every test program: GoogleTest's own, except that a
// run in which every selected case was skipped and none failed exits with
// 77, which CTest (SKIP_RETURN_CODE) reports as "Skipped" rather than as a
// pass that tested nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  int result = RUN_ALL_TESTS();
  const auto& unit = *::testing::UnitTest::GetInstance();
  if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) return 77;
  return result;
}
