/* How much of the calling thread's stack a call of the C interface uses, as the test hosts
 * (c_api_test.c, c_api_plugin.c) measure it for the figures nv_ingest.h states: the bytes below
 * the stack pointer are painted, the call is made, and the lowest byte found changed marks how
 * deep it went. For one thread at a time; the painting and the scan are not instrumented by
 * AddressSanitizer, whose shadow does not describe the bytes below the stack pointer. */
#ifndef NV_TEST_STACK_USE_H
#define NV_TEST_STACK_USE_H

#include <stddef.h>
#include <stdint.h>

/* How far below the stack pointer the painting reaches: a call that goes deeper reads as this. */
enum { kStackProbeBytes = 64 * 1024 };

static inline unsigned char nv_test_paint(size_t at) {
  return (unsigned char)(0x5a ^ (at * 167 >> 2));
}

/* Maps the pages of the painted region on the main thread, whose stack grows as it is touched,
 * from the top down. */
__attribute__((noinline, no_sanitize("address"))) static void nv_test_touch_stack(void) {
  volatile unsigned char pages[kStackProbeBytes + 16 * 1024];
  for (size_t i = sizeof pages; i >= 1024; i -= 1024) pages[i - 1] = 0;
}

/* The bytes below its caller's stack pointer that call(arg) wrote, its return address included.
 * Painted and scanned in this frame, with volatile stores, so that no call (a memset the compiler
 * or a sanitizer substitutes) writes below the stack pointer while the paint is laid. */
__attribute__((noinline, no_sanitize("address"))) static size_t nv_test_stack_used_by(
    void (*call)(void*), void* arg) {
  unsigned char* sp;
#if defined(__x86_64__)
  __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  __asm__ volatile("mov %0, sp" : "=r"(sp));
#else
  sp = (unsigned char*)__builtin_frame_address(0) - 256;
#endif
  volatile unsigned char* low = sp - kStackProbeBytes;
  for (size_t i = 0; i < kStackProbeBytes; ++i) low[i] = nv_test_paint(i);
  call(arg);
  size_t untouched = 0;
  while (untouched < kStackProbeBytes && low[untouched] == nv_test_paint(untouched)) ++untouched;
  return kStackProbeBytes - untouched;
}

#endif /* NV_TEST_STACK_USE_H */
