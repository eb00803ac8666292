/*
 * Keeps the test log as a vector on the heap, never freed and guarded by one mutex. Each function
 * holds the lock for its whole operation.
 */
#include "util/ffi_test/test_log.h"
#include "util/sync/mutex.h"

#include <mutex>
#include <vector>

namespace nv {
namespace {

struct TestLog {
  Mutex mutex;
  std::vector<std::string> entries NV_GUARDED_BY(mutex);
};

TestLog& test_log() {
  static TestLog* log = new TestLog();  // never destroyed: hosts may call during exit
  return *log;
}

}  // namespace

std::string test_log_joined() {
  auto& log = test_log();
  MutexLock lock(log.mutex);
  std::string out;
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    // A separator goes before every entry except the first, so "a", "" and "c" join to "a\n\nc".
    if (i != 0) out += '\n';
    out += log.entries[i];
  }
  return out;
}

void test_log_clear() {
  auto& log = test_log();
  MutexLock lock(log.mutex);
  log.entries.clear();
  // Releases the capacity as well as the entries.
  log.entries.shrink_to_fit();
}

void test_log_push(std::string entry) {
  auto& log = test_log();
  MutexLock lock(log.mutex);
  log.entries.push_back(std::move(entry));
}

}  // namespace nv
