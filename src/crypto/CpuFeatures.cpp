/*
 * Queries CPUID on the first GetCpuFeatures call and keeps the result in a function-local static
 * that later calls share. Each flag joins the conditions its code path needs, and flags whose
 * CPUID leaf is unavailable stay false, as they do on other architectures.
 */
#include "crypto/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qk::crypto {

namespace {

CpuFeatures Detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), aes = c & (1u << 25);
  f.aesni = aes && sse41;
  f.ssse3 = ssse3;
  // Without leaf 7, b7 stays 0, so the BMI and AVX2 tests below fail too.
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) f.shani = (b7 & (1u << 29)) && ssse3 && sse41;
  unsigned ae = 0, be = 0, ce = 0, de = 0;
  const bool lzcnt = __get_cpuid(0x80000001u, &ae, &be, &ce, &de) && (ce & (1u << 5));
  f.bitDeposit = (b7 & (1u << 3)) && (b7 & (1u << 8)) && (c & (1u << 23)) && lzcnt;
  // The wide registers are usable only when the system saves them (XCR0 bits 1 and 2).
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
  if (osxsave && avx) {
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.avx2 = (lo & 6u) == 6u && (b7 & (1u << 5));
  }
#endif
  return f;
}

}  // namespace

const CpuFeatures& GetCpuFeatures() {
  static const CpuFeatures features = Detect();
  return features;
}

}  // namespace qk::crypto
