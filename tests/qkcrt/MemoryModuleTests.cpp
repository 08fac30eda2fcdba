// Modules that each carry their own static copy of the runtime share one memory manager state.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qkcrt/Mks.h"
#include "qkcrt/QKMemory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using namespace qk::mks;

namespace {

struct Module {
  void* (*malloc_)(int64_t) = nullptr;
  void (*free_)(void*) = nullptr;
  void* (*realloc_)(void*, int64_t) = nullptr;
  void* (*state)() = nullptr;
  void* (*mallocAddress)() = nullptr;
  void* (*mallocOnEndedThread)(int64_t) = nullptr;
  bool loaded = false;
};

template <class F>
void Bind(F& fn, void* symbol) {
  fn = reinterpret_cast<F>(symbol);
}

Module Load(const char* name) {
  Module m;
#ifdef _WIN32
  HMODULE h = LoadLibraryA((std::string(name) + ".dll").c_str());
  if (!h) return m;
  auto sym = [&](const char* s) { return reinterpret_cast<void*>(GetProcAddress(h, s)); };
#else
  // RTLD_LOCAL: neither module's symbols are visible to the other.
  void* h = dlopen((std::string(QK_MEM_MODULE_DIR) + "/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return m;
  auto sym = [&](const char* s) { return dlsym(h, s); };
#endif
  Bind(m.malloc_, sym("mem_module_malloc"));
  Bind(m.free_, sym("mem_module_free"));
  Bind(m.realloc_, sym("mem_module_realloc"));
  Bind(m.state, sym("mem_module_state"));
  Bind(m.mallocAddress, sym("mem_module_qk_malloc_address"));
  Bind(m.mallocOnEndedThread, sym("mem_module_malloc_on_ended_thread"));
  m.loaded = m.malloc_ && m.free_ && m.realloc_ && m.state && m.mallocAddress && m.mallocOnEndedThread;
  return m;
}

class MemoryModules : public testing::Test {
 protected:
  void SetUp() override {
    a = Load("mem_module_a");
    b = Load("mem_module_b");
    ASSERT_TRUE(a.loaded);
    ASSERT_TRUE(b.loaded);
  }
  Module a, b;
};

void Fill(void* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(seed ^ i);
}
bool Holds(const void* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<const uint8_t*>(p)[i] != static_cast<uint8_t>(seed ^ i)) return false;
  return true;
}

}  // namespace

TEST_F(MemoryModules, EachModuleHasItsOwnCopyButAllShareOneState) {
  EXPECT_NE(a.mallocAddress(), b.mallocAddress());
  EXPECT_NE(a.mallocAddress(), reinterpret_cast<void*>(&qk_malloc));
  ASSERT_NE(State(), nullptr);
  EXPECT_EQ(a.state(), static_cast<void*>(State()));
  EXPECT_EQ(b.state(), static_cast<void*>(State()));
  EXPECT_GE(State()->attachCount, 3u);
}

TEST_F(MemoryModules, OneThreadUsesOneHeapWhicheverModuleAllocates) {
  void* inA = a.malloc_(100);
  void* inB = b.malloc_(100);
  void* here = qk_malloc(100);
  EXPECT_EQ(PageOf(inA)->owner, PageOf(here)->owner);
  EXPECT_EQ(PageOf(inB)->owner, PageOf(here)->owner);
  b.free_(inA);
  a.free_(inB);
  qk_free(here);
}

TEST_F(MemoryModules, AllocatedInOneFreedAndResizedInTheOther) {
  for (int64_t size : {int64_t(24), int64_t(1052), int64_t(1053), int64_t(70000), int64_t(0x180000)}) {
    void* p = a.malloc_(size);
    ASSERT_NE(p, nullptr);
    Fill(p, static_cast<size_t>(size), 0x5C);
    void* q = b.realloc_(p, size + 500);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(Holds(q, static_cast<size_t>(size), 0x5C)) << size;
    b.free_(q);
    void* r = b.malloc_(size);
    a.free_(r);
  }
}

TEST_F(MemoryModules, BlockOfAnEndedThreadIsFreedAndResizedInAnotherModule) {
  void* p = a.mallocOnEndedThread(300);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PageOf(p)->owner, State()->globalHeap);  // the thread's heap was merged when it ended
  Fill(p, 300, 0x33);
  void* q = b.realloc_(p, 900);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(Holds(q, 300, 0x33));
  b.free_(q);

  void* r = b.mallocOnEndedThread(40);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(PageOf(r)->owner, State()->globalHeap);
  std::thread([&] { a.free_(r); }).join();
}

// Each module keeps its own cache of the thread's freed blocks: a block freed through another
// module never enters this module's cache, and this module never hands it out from there.
TEST_F(MemoryModules, ABlockFreedInAnotherModuleStaysOutOfThisModulesCache) {
  const uint32_t k = ClassForSize(150);
  void* warm = qk_malloc(150);    // both modules hold the thread's heap from here on
  void* warmB = b.malloc_(150);
  void* p = qk_malloc(150);
  const uint32_t cached = ThreadCacheCount(k);
  b.free_(p);
  EXPECT_EQ(ThreadCacheCount(k), cached);
  void* q = qk_malloc(150);
  EXPECT_NE(q, p);
  // The other module's cache took it, so that module hands it out again.
  void* r = b.malloc_(150);
  EXPECT_EQ(r, p);
  qk_free(r);  // our own cache now; the other module's is empty again
  EXPECT_EQ(ThreadCacheCount(k), cached + 1);
  EXPECT_EQ(qk_malloc(150), r);
  a.free_(r);
  qk_free(q);
  qk_free(warm);
  b.free_(warmB);
}

TEST_F(MemoryModules, FreedFromAThreadThatOnlyTheOtherModuleKnows) {
  void* p = nullptr;
  std::thread owner([&] {
    p = a.malloc_(200);
    Fill(p, 200, 7);
    std::thread([&] {
      ASSERT_TRUE(Holds(p, 200, 7));
      b.free_(p);
    }).join();
    // The freed block went back to the owner's page and is handed out first again.
    void* again = a.malloc_(200);
    EXPECT_EQ(again, p);
    a.free_(again);
  });
  owner.join();
}

// A module unloaded while another thread lives must leave that thread's record in it alone: the
// thread may be using it at that very moment (exit() with threads still running), or may have
// been killed half-way through it. Its heap and its cached blocks stay as they are.
TEST(MemoryModuleUnload, LeavesTheRecordsOfOtherLiveThreadsAlone) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer runs a library's atexit routines at process exit, not when it is
  // unloaded, so the module would never detach.
  GTEST_SKIP();
#endif
#ifdef _WIN32
  HMODULE h = LoadLibraryA("mem_module_c.dll");
  ASSERT_NE(h, nullptr);
  auto sym = [&](const char* s) { return reinterpret_cast<void*>(GetProcAddress(h, s)); };
#else
  void* h = dlopen((std::string(QK_MEM_MODULE_DIR) + "/mem_module_c.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  auto sym = [&](const char* s) { return dlsym(h, s); };
#endif
  void* (*cMalloc)(int64_t) = nullptr;
  void (*cFree)(void*) = nullptr;
  Bind(cMalloc, sym("mem_module_malloc"));
  Bind(cFree, sym("mem_module_free"));
  ASSERT_TRUE(cMalloc && cFree);

  std::atomic<int> phase{0};
  void* live = nullptr;
  void* cached = nullptr;
  std::thread worker([&] {
    live = cMalloc(100);     // keeps the page in use
    cached = cMalloc(100);
    cFree(cached);           // waits in the module's cache for this thread
    phase.store(1);
    while (phase.load() != 2) std::this_thread::yield();
    qk_free(live);           // through this program's own copy
  });
  while (phase.load() != 1) std::this_thread::yield();
  MksPage* page = PageOf(cached);
  MksHeap* heap = page->owner;
  const uint32_t available = page->word & 0xFFFF;
  const uint32_t refs = heap->refCount;
#ifdef _WIN32
  ASSERT_TRUE(FreeLibrary(h));
#else
  ASSERT_EQ(dlclose(h), 0);
#endif
  EXPECT_EQ(page->owner, heap);
  if (page->owner == heap) {
    EXPECT_EQ(heap->refCount, refs);  // otherwise merged and freed under the live thread
  }
  EXPECT_EQ(page->word & 0xFFFF, available);  // nobody flushed the worker's cache from here
  phase.store(2);
  worker.join();
}

#ifdef _WIN32
namespace {
void WINAPI FreeAtFiberEnd(void* block) { qk_free(block); }
}  // namespace

// Another slot's clean-up that runs after ours at thread end may still free small blocks: they
// go back to their page, not into the record our clean-up has already let go.
TEST(MemoryThreadEnd, BlockFreedByALaterCleanUpReachesItsPage) {
  const DWORD index = FlsAlloc(FreeAtFiberEnd);  // allocated after ours, so called after it
  ASSERT_NE(index, FLS_OUT_OF_INDEXES);
  MksPage* page = nullptr;
  uint32_t availableWhileLive = 0;
  void* keep = nullptr;
  std::thread([&] {
    keep = qk_malloc(40);  // keeps the page in use after the thread ends
    void* block = qk_malloc(40);
    page = PageOf(block);
    availableWhileLive = page->word & 0xFFFF;
    FlsSetValue(index, block);
  }).join();
  EXPECT_EQ(page->word & 0xFFFF, availableWhileLive + 1);
  EXPECT_EQ(page->owner, State()->globalHeap);
  qk_free(keep);
  FlsFree(index);
}

TEST(MemoryNamedObjects, MutexAndMappingCarryTheComputedNames) {
  char name[64];
  qk::platform::MemSharedObjectName('s', GetCurrentProcessId(), name, sizeof name);
  char expected[64];
  std::snprintf(expected, sizeof expected, "s.qkcrt.mks.--.2.0.%X", static_cast<unsigned>(GetCurrentProcessId()));
  EXPECT_STREQ(name, expected);
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
  ASSERT_NE(mutex, nullptr);
  CloseHandle(mutex);

  qk::platform::MemSharedObjectName('m', GetCurrentProcessId(), name, sizeof name);
  EXPECT_EQ(name[0], 'm');
  EXPECT_STREQ(name + 1, expected + 1);
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | SECTION_QUERY, FALSE, name);
  ASSERT_NE(mapping, nullptr);
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_MAPPED));
  EXPECT_EQ(info.RegionSize, 8192u);  // 4272 bytes, in whole pages
  // The header names the first view, where this module's state lives.
  void* first = nullptr;
  std::memcpy(&first, view, sizeof first);
  EXPECT_EQ(static_cast<char*>(first) + 16, reinterpret_cast<char*>(State()));
  UnmapViewOfFile(view);
  // The section itself is 4272 bytes.
  struct SectionBasicInformation {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  };
  using QuerySection = LONG(WINAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
  auto query = reinterpret_cast<QuerySection>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
  ASSERT_NE(query, nullptr);
  auto sizeOf = [&](HANDLE h) {
    SectionBasicInformation info{};
    return query(h, 0, &info, sizeof info, nullptr) == 0 ? info.size.QuadPart : -1;
  };
  // Compared with sections made here, as the system reports them (Wine counts whole pages).
  HANDLE same = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4272, nullptr);
  HANDLE smaller = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_TRUE(same && smaller);
  EXPECT_EQ(sizeOf(mapping), sizeOf(same));
  EXPECT_NE(sizeOf(mapping), sizeOf(smaller));
  EXPECT_GE(sizeOf(mapping), 4272);
  CloseHandle(same);
  CloseHandle(smaller);
  CloseHandle(mapping);
}

namespace {

enum class Plant { Nothing, ForeignAddress, EmptyMapping };

// Starts the probe suspended, plants a mapping under its name, and returns its exit code.
DWORD RunProbe(Plant plant) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  while (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/') --n;
  std::string probe = std::string(path, n) + "mem_probe.exe";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(probe.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
    return 0xFFFF;
  HANDLE planted = nullptr;
  if (plant != Plant::Nothing) {
    char name[64];
    qk::platform::MemSharedObjectName('m', pi.dwProcessId, name, sizeof name);
    planted = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4272, name);
    if (planted && plant == Plant::ForeignAddress) {
      void* view = MapViewOfFile(planted, FILE_MAP_WRITE, 0, 0, 0);
      // The shared user page: readable in every process, and no view of ours.
      const uint64_t address = 0x7FFE0000;
      std::memcpy(view, &address, sizeof address);
      UnmapViewOfFile(view);
    }
  }
  ResumeThread(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 0xFFFD);
  DWORD code = 0xFFFE;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (planted) CloseHandle(planted);
  return code;
}

}  // namespace

TEST(MemoryNamedObjects, ProbeAttachesNormally) { EXPECT_EQ(RunProbe(Plant::Nothing), 1u); }

TEST(MemoryNamedObjects, PlantedAddressIsRefusedAndTheProcessRunsUnattached) {
  EXPECT_EQ(RunProbe(Plant::ForeignAddress), 0u);
}

TEST(MemoryNamedObjects, MappingMadeByAnotherProcessIsRefused) { EXPECT_EQ(RunProbe(Plant::EmptyMapping), 0u); }
#endif
