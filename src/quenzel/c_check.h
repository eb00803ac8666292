/* The checks of the C test programs: a failed check prints its place and condition and counts
 * in `failures`, which each program reports and turns into its exit status. One program per
 * process includes it (its own `failures`). */
#ifndef NV_C_CHECK_H
#define NV_C_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#endif /* NV_C_CHECK_H */
