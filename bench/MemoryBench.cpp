// Allocation speed of the in-house memory manager beside glibc malloc and mimalloc, with the
// ratios printed at the end (time per operation: below 1 means ours is faster).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qkcrt/QKMemory.h"

// glibc's own allocator, reachable even when another library replaces malloc.
extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

namespace {

struct Qk {
  static constexpr const char* kName = "qk";
  static void* Alloc(size_t n) { return qk_malloc(static_cast<int64_t>(n)); }
  static void Free(void* p) { qk_free(p); }
};
struct Glibc {
  static constexpr const char* kName = "glibc";
  static void* Alloc(size_t n) { return __libc_malloc(n); }
  static void Free(void* p) { __libc_free(p); }
};
#ifdef QK_MIMALLOC_LIBRARY
// Bound at run time from a privately loaded copy (see bench/CMakeLists.txt), so that malloc stays
// glibc's for everything else, our process-heap blocks included.
void* (*g_miMalloc)(size_t) = nullptr;
void (*g_miFree)(void*) = nullptr;
bool LoadMimalloc() {
  void* h = dlopen(QK_MIMALLOC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  g_miMalloc = reinterpret_cast<void* (*)(size_t)>(dlsym(h, "mi_malloc"));
  g_miFree = reinterpret_cast<void (*)(void*)>(dlsym(h, "mi_free"));
  return g_miMalloc && g_miFree;
}
struct Mi {
  static constexpr const char* kName = "mimalloc";
  static void* Alloc(size_t n) { return g_miMalloc(n); }
  static void Free(void* p) { g_miFree(p); }
};
#endif

// Typical object, string and array sizes, all small blocks.
constexpr size_t kSmallSizes[16] = {16, 24, 32, 40, 48, 64, 80, 96, 128, 160, 200, 256, 320, 512, 768, 1024};
constexpr int kBatch = 256;

// Each thread allocates a batch of small blocks, touches them and frees them in a shuffled order.
template <class A>
void SmallAllocFree(benchmark::State& state) {
  std::vector<void*> blocks(kBatch);
  std::vector<int> order(kBatch);
  for (int i = 0; i < kBatch; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(state.thread_index())));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      void* p = A::Alloc(kSmallSizes[i & 15]);
      static_cast<char*>(p)[0] = static_cast<char>(i);
      blocks[i] = p;
    }
    for (int i = 0; i < kBatch; ++i) A::Free(blocks[order[i]]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A working set of 2048 live blocks of mixed sizes, each step freeing one at random and putting a
// new block in its place. With `large`, 15% of the sizes are large blocks, which we take from the
// process heap (glibc's malloc) as the design asks; without, only small sizes.
template <class A, bool large>
void MixedWorkload(benchmark::State& state) {
  constexpr int kSlots = 2048;
  std::vector<void*> slots(kSlots, nullptr);
  std::vector<size_t> sizes(4096);
  std::mt19937 rng(7 + static_cast<unsigned>(state.thread_index()));
  for (size_t& s : sizes) {
    const unsigned pick = rng() % 100;
    s = !large || pick < 85 ? 8 + rng() % 1045 : pick < 98 ? 1053 + rng() % 30000 : 65536 + rng() % 400000;
  }
  std::vector<uint16_t> victims(4096);
  for (uint16_t& v : victims) v = static_cast<uint16_t>(rng() % kSlots);
  size_t k = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i, ++k) {
      void*& slot = slots[victims[k & 4095]];
      if (slot) A::Free(slot);
      const size_t n = sizes[k & 4095];
      slot = A::Alloc(n);
      std::memset(slot, 1, n < 64 ? n : 64);
    }
  }
  for (void* p : slots)
    if (p) A::Free(p);
  state.SetItemsProcessed(state.iterations() * 64);
}
template <class A>
void Mixed(benchmark::State& state) {
  MixedWorkload<A, true>(state);
}
template <class A>
void MixedSmall(benchmark::State& state) {
  MixedWorkload<A, false>(state);
}

#define QK_REGISTER(fn, A)                                                                     \
  {                                                                                            \
    benchmark::RegisterBenchmark((std::string(#fn "/") + A::kName).c_str(), fn<A>)->Threads(1); \
    benchmark::RegisterBenchmark((std::string(#fn "/") + A::kName).c_str(), fn<A>)              \
        ->Threads(4)                                                                           \
        ->UseRealTime();                                                                       \
  }

// Keeps every run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        nsPerItem[r.benchmark_name()] = 1e9 / r.counters.at("items_per_second").value;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerItem;
};

void PrintRatios(const RatioReporter& rep) {
  std::printf("\nTime per operation, ours against the others (below 1.00: ours is faster)\n");
  for (const char* workload : {"SmallAllocFree", "MixedSmall", "Mixed"}) {
    for (const char* threads : {"threads:1", "real_time/threads:4"}) {
      auto find = [&](const char* who) {
        auto it = rep.nsPerItem.find(std::string(workload) + "/" + who + "/" + threads);
        return it == rep.nsPerItem.end() ? 0.0 : it->second;
      };
      const double qk = find("qk"), glibc = find("glibc"), mi = find("mimalloc");
      if (qk <= 0) continue;
      std::printf("%-15s %-20s qk %7.2f ns/op", workload, threads, qk);
      if (glibc > 0) std::printf("  qk/glibc %5.2f", qk / glibc);
      if (mi > 0) std::printf("  qk/mimalloc %5.2f", qk / mi);
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QK_REGISTER(SmallAllocFree, Qk)
  QK_REGISTER(SmallAllocFree, Glibc)
#ifdef QK_MIMALLOC_LIBRARY
  const bool haveMi = LoadMimalloc();
  if (haveMi) QK_REGISTER(SmallAllocFree, Mi)
#endif
  QK_REGISTER(MixedSmall, Qk)
  QK_REGISTER(MixedSmall, Glibc)
#ifdef QK_MIMALLOC_LIBRARY
  if (haveMi) QK_REGISTER(MixedSmall, Mi)
#endif
  QK_REGISTER(Mixed, Qk)
  QK_REGISTER(Mixed, Glibc)
#ifdef QK_MIMALLOC_LIBRARY
  if (haveMi) QK_REGISTER(Mixed, Mi)
#endif
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
