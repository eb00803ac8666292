// Must not compile: writes state guarded by a mutex without holding it. The ctest entry
// nv_thread_safety_enforced builds this file and passes only when the compiler refuses it with
// a thread-safety error, so the build cannot lose -Werror=thread-safety unnoticed.
#include "util/sync/mutex.h"

namespace nv {

class Counter {
 public:
  void bump() { ++count_; }

 private:
  Mutex mu_;
  int count_ NV_GUARDED_BY(mu_) = 0;
};

void bump(Counter& c) { c.bump(); }

}  // namespace nv
