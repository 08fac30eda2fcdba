// Small system services: the processor feature word, Wine detection, the system information read at
// start-up, and slim reader/writer lock helpers.
#pragma once

#include <cstdint>

#include "platform/Lock.h"

namespace qk {

// Bits of the processor feature word.
constexpr uint32_t kCpuAlways = 0x1;
constexpr uint32_t kCpuFpu = 0x2;
constexpr uint32_t kCpuMmx = 0x4;
constexpr uint32_t kCpuSseOr3DNowExt = 0x8;
constexpr uint32_t kCpuSse = 0x10;
constexpr uint32_t kCpuSse2 = 0x20;
constexpr uint32_t kCpu3DNow = 0x40;
constexpr uint32_t kCpu3DNowExt = 0x80;
constexpr uint32_t kCpuCmov = 0x100;
constexpr uint32_t kCpuSse41 = 0x200;
constexpr uint32_t kCpuSse42 = 0x400;
constexpr uint32_t kCpuPopcnt = 0x800;
constexpr uint32_t kCpuFma = 0x1000;
constexpr uint32_t kCpuAvx = 0x2000;
constexpr uint32_t kCpuAvx2 = 0x4000;

// The raw processor answers the feature word is made from.
struct CpuIdFacts {
  uint32_t maxLeaf = 0;             // leaf 0 EAX
  uint32_t leaf1Eax = 0, leaf1Ecx = 0, leaf1Edx = 0;
  uint32_t leaf7Ebx = 0;            // sub-leaf 0, when maxLeaf >= 7
  uint32_t maxExtLeaf = 0;          // leaf 0x80000000 EAX
  uint32_t ext1Edx = 0;             // leaf 0x80000001 EDX, when maxExtLeaf >= 0x80000001
  uint64_t xcr0 = 0;                // XGETBV(0), when OSXSAVE is set
};

// The feature word of the given processor answers (pure; the detection below feeds it the real ones).
uint32_t ComputeCpuFeatures(const CpuIdFacts& facts);
// Reads the processor's answers.
CpuIdFacts ReadCpuIdFacts();

// Fills the process-wide feature word, family and model (once; later calls do nothing).
void DetectCpuFeatures();
// The feature word (detected at first use when nobody did earlier), family (leaf 1 EAX bits 8-11) and
// model (bits 4-7).
uint32_t CpuFeatureWord();
uint32_t CpuFamily();
uint32_t CpuModel();
// The C runtime's FMA3 paths are the Microsoft runtime's; with this runtime there is nothing to probe.
void ProbeFma3();

// True when the process runs under Wine ("ntdll" exports "wine_get_version"); computed once.
bool IsRunningOnWine();

// The operating system's version as read at start-up.
struct OsVersion {
  uint32_t major = 0, minor = 0, build = 0, platformId = 0;
};

// Reads the system information once (the later calls do nothing).
void ReadSystemInfo();
const OsVersion& GetOsVersion();
uint32_t GetAllocationGranularity();
uint32_t GetProcessorCount();

// A slim reader/writer lock (the platform's). Zero-initialised is unlocked.
using QKSrwLock = qk::platform::RwLock;
void InitSrwLock(QKSrwLock* lock);
// With wait, blocks until the lock is held and answers true; without, answers whether it was taken.
bool LockSrwExclusive(QKSrwLock* lock, bool wait);
bool LockSrwShared(QKSrwLock* lock, bool wait);
void UnlockSrwExclusive(QKSrwLock* lock);
void UnlockSrwShared(QKSrwLock* lock);

}  // namespace qk
