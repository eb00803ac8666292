/*
 * Wipes secrets from memory and from the calling thread's vector registers. secure_wipe overwrites
 * a buffer through OPENSSL_cleanse, and its string overload covers the whole capacity before
 * emptying the string. On x86-64, wipe_vector_registers picks one routine once, by CPU features:
 * an AVX-512 one clearing zmm0 to zmm31, an AVX one using vzeroall, or an SSE one clearing xmm0 to
 * xmm15. On AArch64 it clears v0 to v31 inline, and on other platforms it does nothing.
 */
#include "util/text/secret.h"

#include <openssl/crypto.h>

namespace nv {

void secure_wipe(void* p, std::size_t n) {
  // A null pointer or a zero length returns at once without calling OPENSSL_cleanse, so an empty
  // or unallocated buffer costs nothing.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void secure_wipe(std::string& s) {
  // The buffer holds capacity() bytes and the terminating null.
  secure_wipe(s.data(), s.capacity());
  // Clearing after the wipe sets the size to zero but keeps the zeroed buffer, so the string stays
  // usable and its capacity is unchanged.
  s.clear();
}

namespace {

#if defined(__x86_64__)
// Every register in full: glibc's string routines on AVX-512 machines use zmm16 to zmm31, which
// no instruction of the older extensions reaches. The closing vzeroupper marks the upper halves
// clean, so that SSE code after it pays no transition.
__attribute__((target("avx512f"))) void wipe_avx512() {
  // The clobber list names every register written here, so the compiler keeps no value of its own
  // in them across this statement.
  asm volatile(
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
      "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
      "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
      "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
      "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
      "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"
      "vpxord %%zmm7, %%zmm7, %%zmm7\n\t"
      "vpxord %%zmm8, %%zmm8, %%zmm8\n\t"
      "vpxord %%zmm9, %%zmm9, %%zmm9\n\t"
      "vpxord %%zmm10, %%zmm10, %%zmm10\n\t"
      "vpxord %%zmm11, %%zmm11, %%zmm11\n\t"
      "vpxord %%zmm12, %%zmm12, %%zmm12\n\t"
      "vpxord %%zmm13, %%zmm13, %%zmm13\n\t"
      "vpxord %%zmm14, %%zmm14, %%zmm14\n\t"
      "vpxord %%zmm15, %%zmm15, %%zmm15\n\t"
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
      "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
      "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
      "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
      "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
      "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
      "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
      "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
      "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      "vzeroupper"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20",
        "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30",
        "xmm31");
}

__attribute__((target("avx"))) void wipe_avx() {
  // vzeroall zeroes ymm0 to ymm15 in full with one instruction. It is only chosen on a machine
  // without AVX-512, where no zmm16 to zmm31 exist to miss.
  asm volatile("vzeroall"
               :
               :
               : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                 "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

void wipe_sse() {
  // SSE2 is part of the x86-64 baseline, so this routine needs no target attribute and serves as
  // the fallback, though it reaches only the low 128 bits of each register.
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\t"
      "pxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\t"
      "pxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\t"
      "pxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\t"
      "pxor %%xmm10, %%xmm10\n\t"
      "pxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\t"
      "pxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15\n\t"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

using Wipe = void (*)();

Wipe pick_wipe() {
  // Fills the CPU feature data that __builtin_cpu_supports reads, so the checks below hold even if
  // this runs before the runtime's own initialization.
  __builtin_cpu_init();
  // The widest set is tested first: an AVX-512 machine also reports AVX, and wipe_avx would leave
  // zmm16 to zmm31 holding their bytes.
  if (__builtin_cpu_supports("avx512f")) return &wipe_avx512;
  if (__builtin_cpu_supports("avx")) return &wipe_avx;
  return &wipe_sse;
}
#endif

}  // namespace

void wipe_vector_registers() {
#if defined(__x86_64__)
  // The function-local static runs pick_wipe once, on the first call from any thread, with
  // initialization that is thread-safe; every later call only jumps through the stored pointer.
  static const Wipe wipe = pick_wipe();
  wipe();
#elif defined(__aarch64__)
  // Each movi writes zero to all 16 bytes of one register, and every AArch64 machine has these 32,
  // so no CPU check is needed here.
  asm volatile(
      "movi v0.16b, #0\n\t"
      "movi v1.16b, #0\n\t"
      "movi v2.16b, #0\n\t"
      "movi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\t"
      "movi v5.16b, #0\n\t"
      "movi v6.16b, #0\n\t"
      "movi v7.16b, #0\n\t"
      "movi v8.16b, #0\n\t"
      "movi v9.16b, #0\n\t"
      "movi v10.16b, #0\n\t"
      "movi v11.16b, #0\n\t"
      "movi v12.16b, #0\n\t"
      "movi v13.16b, #0\n\t"
      "movi v14.16b, #0\n\t"
      "movi v15.16b, #0\n\t"
      "movi v16.16b, #0\n\t"
      "movi v17.16b, #0\n\t"
      "movi v18.16b, #0\n\t"
      "movi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\t"
      "movi v21.16b, #0\n\t"
      "movi v22.16b, #0\n\t"
      "movi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\t"
      "movi v25.16b, #0\n\t"
      "movi v26.16b, #0\n\t"
      "movi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\t"
      "movi v29.16b, #0\n\t"
      "movi v30.16b, #0\n\t"
      "movi v31.16b, #0\n\t"
      :
      :
      : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13",
        "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26",
        "v27", "v28", "v29", "v30", "v31");
#endif
}

}  // namespace nv
