/*
 * Checks joining, including an empty entry, and clearing; it clears first because the log is
 * shared across the process.
 */
#include "util/ffi_test/test_log.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(TestLog, JoinsWithSingleLineBreaksAndClears) {
  test_log_clear();
  EXPECT_EQ(test_log_joined(), "");
  test_log_push("a");
  EXPECT_EQ(test_log_joined(), "a");
  test_log_push("");
  test_log_push("c");
  EXPECT_EQ(test_log_joined(), "a\n\nc");
  test_log_clear();
  EXPECT_EQ(test_log_joined(), "");
}

}  // namespace
}  // namespace nv
