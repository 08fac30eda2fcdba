#include "qkcrt/ThreadSlots.h"

#include <atomic>
#include <deque>
#include <map>
#include <new>
#include <vector>

#include "platform/ThreadExit.h"
#include "platform/ThreadInfo.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKAllocator.h"
#include "qkcrt/QKSystem.h"
#include "qkcrt/StartupObject.h"

namespace qk {

namespace {

// Guard over the slim reader/writer lock. The C++ library's shared mutex is not used: on the Windows
// build it sits on a reader/writer emulation that can hang under contention.
template <bool Shared>
class SrwGuard {
 public:
  explicit SrwGuard(QKSrwLock& lock) : lock_(lock) {
    if constexpr (Shared)
      LockSrwShared(&lock_, true);
    else
      LockSrwExclusive(&lock_, true);
  }
  ~SrwGuard() {
    if constexpr (Shared)
      UnlockSrwShared(&lock_);
    else
      UnlockSrwExclusive(&lock_);
  }
  SrwGuard(const SrwGuard&) = delete;
  SrwGuard& operator=(const SrwGuard&) = delete;

 private:
  QKSrwLock& lock_;
};
using ExclusiveGuard = SrwGuard<false>;
using SharedGuard = SrwGuard<true>;

using ValueVector = std::vector<uintptr_t, QKAllocator<uintptr_t>>;
using ThreadTable = std::map<uint32_t, ValueVector, std::less<uint32_t>,
                             QKAllocator<std::pair<const uint32_t, ValueVector>>>;
using CleanupMap = std::map<uint32_t, ThreadSlotCleanup*, std::less<uint32_t>,
                            QKAllocator<std::pair<const uint32_t, ThreadSlotCleanup*>>>;

// Set while the table is torn down; calls then do nothing.
std::atomic<bool> g_tornDown{false};
// Counts the tables made, so that a thread's record of its values never outlives its table.
std::atomic<uint32_t> g_tableGeneration{0};

struct Table {
  ThreadTable threads;
  std::deque<uint32_t, QKAllocator<uint32_t>> freeIndexes;
  std::atomic<uint32_t> nextIndex{0};
  CleanupMap cleanups;
  QKSrwLock lock{};
  uint32_t generation = g_tableGeneration.fetch_add(1) + 1;
  Table() { g_tornDown.store(false); }
  ~Table() { g_tornDown.store(true); }
};

constinit StartupObject<Table> g_table{[] { g_table.Destroy(); }};

// The table; null while memory for it cannot be had (a later call tries again) and once torn down.
Table* GetTable() { return g_table.Get(); }

std::atomic<qk::detail::ThreadIdSource> g_idSource{nullptr};

uint32_t CallingThreadId() {
  const qk::detail::ThreadIdSource source = g_idSource.load();
  return source != nullptr ? source() : qk::platform::CurrentThreadId();
}

void OnThreadExit(uint32_t threadId);

// What a thread knows of its own entry; freed when the thread ends.
struct PerThread {
  ValueVector* values = nullptr;
  uint32_t threadId = 0;
  uint32_t generation = 0;  // of the table that values lives in
};

void OnThreadEnd(void* value) {
  // At process exit this can run after the memory manager has let go of its pages: leave the record.
  if (g_tornDown.load()) return;
  auto* self = static_cast<PerThread*>(value);
  const uint32_t threadId = self->threadId;
  qk_free(self);
  OnThreadExit(threadId);
}

qk::platform::ThreadExitKey& ThreadKey() {
  static qk::platform::ThreadExitKey key(&OnThreadEnd);
  return key;
}

void OnThreadExit(uint32_t threadId) {
  if (g_tornDown.load()) return;
  Table* tablePointer = GetTable();
  if (tablePointer == nullptr) return;
  Table& table = *tablePointer;
  ExclusiveGuard guard(table.lock);
  auto it = table.threads.find(threadId);
  if (it == table.threads.end()) return;
  // Only the slots with a clean-up are disposed of. The entry then goes: the system hands the id to later
  // threads, which must start from null values, not from what this thread left in slots without a
  // clean-up (and the table must not keep one entry for every thread that ever ran).
  ValueVector& values = it->second;
  for (auto& [slot, cleanup] : table.cleanups) {
    if (slot < values.size() && values[slot] != 0 && cleanup != nullptr) {
      const uintptr_t value = values[slot];
      values[slot] = 0;
      cleanup->Dispose(value);
    }
  }
  table.threads.erase(it);
}

// The calling thread's vector, at least reaching slot; null when memory runs out or the slot was never
// handed out.
ValueVector* ThreadValues(uint32_t slot) {
  if (g_tornDown.load(std::memory_order_relaxed)) return nullptr;
  Table* tablePointer = GetTable();
  if (tablePointer == nullptr) return nullptr;
  Table& table = *tablePointer;
  PerThread* selfRecord = static_cast<PerThread*>(ThreadKey().Get());
  if (selfRecord == nullptr) {
    selfRecord = static_cast<PerThread*>(qk_calloc(sizeof(PerThread)));
    if (selfRecord == nullptr) return nullptr;
    selfRecord->threadId = CallingThreadId();
    if (!ThreadKey().Set(selfRecord)) {
      qk_free(selfRecord);
      return nullptr;
    }
  }
  PerThread& self = *selfRecord;
  if (self.generation != table.generation) {
    self.values = nullptr;
    self.generation = table.generation;
  }
  try {
    if (self.values == nullptr) {
      const uint32_t id = self.threadId;
      {
        SharedGuard guard(table.lock);
        auto it = table.threads.find(id);
        if (it != table.threads.end()) self.values = &it->second;
      }
      if (self.values == nullptr) {
        ExclusiveGuard guard(table.lock);
        // try_emplace keeps an entry that another caller inserted meanwhile.
        auto [it, inserted] = table.threads.try_emplace(id);
        if (inserted) it->second.resize(table.nextIndex.load());
        self.values = &it->second;
      }
    }
    if (slot < self.values->size()) return self.values;
    const uint32_t next = table.nextIndex.load();
    if (slot >= next) return nullptr;
    SharedGuard guard(table.lock);
    self.values->resize(next);
    return self.values;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

bool ThreadSlots::SetUp() { return g_table.Make(); }

void ThreadSlots::TearDown() { g_table.Destroy(); }

qk::detail::ThreadIdSource qk::detail::SetThreadSlotsIdSource(ThreadIdSource source) {
  return g_idSource.exchange(source);
}

uint32_t ThreadSlots::Alloc(ThreadSlotCleanup* cleanup) {
  if (g_tornDown.load()) return kNoSlot;
  Table* tablePointer = GetTable();
  if (tablePointer == nullptr) return kNoSlot;
  Table& table = *tablePointer;
  ExclusiveGuard guard(table.lock);
  try {
    uint32_t slot;
    const bool reused = !table.freeIndexes.empty();
    if (reused) {
      slot = table.freeIndexes.back();
    } else {
      slot = table.nextIndex.load();
      if (slot == kNoSlot) return kNoSlot;
    }
    if (cleanup != nullptr) table.cleanups[slot] = cleanup;
    if (reused)
      table.freeIndexes.pop_back();
    else
      table.nextIndex.store(slot + 1);
    return slot;
  } catch (const std::bad_alloc&) {
    return kNoSlot;
  }
}

void ThreadSlots::Free(uint32_t slot) {
  if (g_tornDown.load()) return;
  Table* tablePointer = GetTable();
  if (tablePointer == nullptr) return;  // no slot was ever handed out
  Table& table = *tablePointer;
  ExclusiveGuard guard(table.lock);
  if (slot >= table.nextIndex.load()) return;
  // A second Free of the same index must not queue it twice: two later Allocs would share it.
  for (const uint32_t free : table.freeIndexes)
    if (free == slot) return;
  ThreadSlotCleanup* cleanup = nullptr;
  if (auto it = table.cleanups.find(slot); it != table.cleanups.end()) {
    cleanup = it->second;
    // The record goes with the slot: a later Alloc of the same index must not inherit it.
    table.cleanups.erase(it);
  }
  for (auto& [id, values] : table.threads) {
    if (slot >= values.size() || values[slot] == 0) continue;
    const uintptr_t value = values[slot];
    values[slot] = 0;
    if (cleanup != nullptr) cleanup->Dispose(value);
  }
  try {
    table.freeIndexes.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The index is lost for reuse; nothing else is harmed.
  }
}

uintptr_t ThreadSlots::Get(uint32_t slot) {
  ValueVector* values = ThreadValues(slot);
  return values ? (*values)[slot] : 0;
}

bool ThreadSlots::Set(uint32_t slot, uintptr_t value) {
  ValueVector* values = ThreadValues(slot);
  if (values == nullptr) return false;
  (*values)[slot] = value;
  return true;
}

}  // namespace qk
