// Which x86 instruction-set extensions the processor offers, read once with CPUID (not an OS call).
#pragma once

namespace qk::crypto {

struct CpuFeatures {
  bool aesni = false;   // AES-NI with SSE4.1
  bool ssse3 = false;
  bool shani = false;   // SHA extensions with SSSE3 and SSE4.1
  bool avx2 = false;    // AVX2, with the system saving the wide registers
  bool bitDeposit = false;  // BMI1 and BMI2 (bit deposit), with POPCNT and LZCNT
};

const CpuFeatures& GetCpuFeatures();

}  // namespace qk::crypto
