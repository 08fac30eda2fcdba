/*
 * Turns raw CPUID answers into one feature word and hands out processor and operating system facts
 * gathered at first use. Function-local statics hold the results, so the language runs each
 * initialiser once even when threads race, and later getters read the same record. The detect and
 * read functions merely touch those statics to force the work early, so the getters need no prior
 * call. The lock functions at the end keep no state and pass straight to the platform layer.
 */
#include "qkcrt/QKSystem.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/SystemInfo.h"

namespace qk {

uint32_t ComputeCpuFeatures(const CpuIdFacts& f) {
  uint32_t word = kCpuAlways;
  if (f.maxLeaf >= 1) {
    if (f.leaf1Edx & (1u << 0)) word |= kCpuFpu;
    if (f.leaf1Edx & (1u << 23)) word |= kCpuMmx;
    // The combined bit has two sources, SSE here and the extended 3DNow! flag below, so it can be
    // set while kCpuSse is not.
    if (f.leaf1Edx & (1u << 25)) word |= kCpuSse | kCpuSseOr3DNowExt;
    if (f.leaf1Edx & (1u << 26)) word |= kCpuSse2;
    if (f.leaf1Edx & (1u << 15)) word |= kCpuCmov;
    if (f.leaf1Ecx & (1u << 19)) word |= kCpuSse41;
    if (f.leaf1Ecx & (1u << 20)) word |= kCpuSse42;
    if (f.leaf1Ecx & (1u << 23)) word |= kCpuPopcnt;
    // AVX needs the operating system to save the YMM state: XSAVE, OSXSAVE and XCR0 bits 1 and 2.
    const bool osAvx = (f.leaf1Ecx & (1u << 26)) && (f.leaf1Ecx & (1u << 27)) && (f.xcr0 & 6) == 6;
    if (osAvx && (f.leaf1Ecx & (1u << 28))) word |= kCpuAvx;
    if (osAvx && (f.leaf1Ecx & (1u << 12))) word |= kCpuFma;
    // Tests the AVX bit already in word, so a system that does not save the YMM state hides AVX2
    // as well.
    if ((word & kCpuAvx) && f.maxLeaf >= 7 && (f.leaf7Ebx & (1u << 5))) word |= kCpuAvx2;
  }
  if (f.maxExtLeaf >= 0x80000001u) {
    if (f.ext1Edx & (1u << 30)) word |= kCpu3DNowExt | kCpuSseOr3DNowExt;
    if (f.ext1Edx & (1u << 31)) word |= kCpu3DNow;
  }
  return word;
}

CpuIdFacts ReadCpuIdFacts() {
  CpuIdFacts f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  f.maxLeaf = a;
  if (f.maxLeaf >= 1) {
    __cpuid(1, a, b, c, d);
    f.leaf1Eax = a;
    f.leaf1Ecx = c;
    f.leaf1Edx = d;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set. Otherwise xcr0 stays 0, which
    // keeps AVX, FMA and AVX2 out of the feature word.
    if (c & (1u << 27)) {
      uint32_t lo, hi;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      f.xcr0 = (uint64_t(hi) << 32) | lo;
    }
  }
  if (f.maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.leaf7Ebx = b;
  }
  __cpuid(0x80000000u, a, b, c, d);
  f.maxExtLeaf = a;
  if (f.maxExtLeaf >= 0x80000001u) {
    __cpuid(0x80000001u, a, b, c, d);
    f.ext1Edx = d;
  }
#endif
  return f;
}

namespace {

struct CpuState {
  uint32_t word = 1, family = 0, model = 0;
};

const CpuState& Cpu() {
  static const CpuState state = [] {
    ProbeFma3();
    const CpuIdFacts f = ReadCpuIdFacts();
    CpuState s;
    s.word = ComputeCpuFeatures(f);
    // Only the base fields are kept, without the extended family and model bits: leaf1Eax 0x906EA
    // gives family 6 and model 0xE, and the 9 is dropped.
    s.family = (f.leaf1Eax >> 8) & 0xF;
    s.model = (f.leaf1Eax >> 4) & 0xF;
    return s;
  }();
  return state;
}

struct SystemInfo {
  uint32_t granularity = 65536;
  uint32_t processors = 1;
  OsVersion version;
};

const SystemInfo& System() {
  static const SystemInfo info = [] {
    SystemInfo s;
    const qk::platform::SystemFacts f = qk::platform::ReadSystemFacts();
    // A zero answer keeps the default, so callers can divide by the granularity or the processor
    // count.
    if (f.allocationGranularity) s.granularity = f.allocationGranularity;
    if (f.processorCount) s.processors = f.processorCount;
    s.version = {f.osMajor, f.osMinor, f.osBuild, f.osPlatformId};
    return s;
  }();
  return info;
}

}  // namespace

void DetectCpuFeatures() { (void)Cpu(); }
uint32_t CpuFeatureWord() { return Cpu().word; }
uint32_t CpuFamily() { return Cpu().family; }
uint32_t CpuModel() { return Cpu().model; }
void ProbeFma3() {}

bool IsRunningOnWine() {
  static const bool wine = qk::platform::RunsOnWine();
  return wine;
}

void ReadSystemInfo() { (void)System(); }
uint32_t GetAllocationGranularity() { return System().granularity; }
uint32_t GetProcessorCount() { return System().processors; }
const OsVersion& GetOsVersion() { return System().version; }

void InitSrwLock(QKSrwLock* lock) { qk::platform::RwLockInit(lock); }
bool LockSrwExclusive(QKSrwLock* lock, bool wait) { return qk::platform::RwLockExclusive(lock, wait); }
bool LockSrwShared(QKSrwLock* lock, bool wait) { return qk::platform::RwLockShared(lock, wait); }
void UnlockSrwExclusive(QKSrwLock* lock) { qk::platform::RwUnlockExclusive(lock); }
void UnlockSrwShared(QKSrwLock* lock) { qk::platform::RwUnlockShared(lock); }

}  // namespace qk
