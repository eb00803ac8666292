#include "util/process_info/free_heap.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nv {

bool return_free_heap_to_os() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
  return true;
#else
  return false;
#endif
}

}  // namespace nv
