// The process-wide test log: an ordered list of text entries that hosts read and clear through
// get_test_log/clear_test_log (C) and TestUtils.getTestLog/clearTestLog (Java). Nothing in the
// library adds entries; tests of the front ends may.
// Any thread may call these; one lock serialises them. Lives until the process ends.
#pragma once

#include <string>

namespace nv {

// The entries joined by single line breaks (none after the last); "" when empty.
std::string test_log_joined();
void test_log_clear();
void test_log_push(std::string entry);

}  // namespace nv
