// Thread-local slots created and destroyed at run time, any number of them, with an optional clean-up per
// slot for the values that threads leave behind. One process-wide table.
//
// A slot index comes from Alloc (the most recently freed index first, else a new one) and stays valid
// until Free. Every thread's value of a slot starts as 0. Get and Set take no lock once the calling
// thread's values are known and long enough; Alloc, Free and a thread's first access do.
#pragma once

#include <cstdint>

namespace qk {

// Disposes of a value that a thread left in a slot.
class ThreadSlotCleanup {
 public:
  virtual void Dispose(uintptr_t value) = 0;

 protected:
  ~ThreadSlotCleanup() = default;
};

class ThreadSlots {
 public:
  // Index returned when memory runs out.
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

  // Makes the table (empty maps, queue and lock), unless it exists; false when memory runs out. Used
  // before this, the table is made on first use.
  static bool SetUp();
  // Frees the table's maps and queue without disposing of the values left in slots; every call after
  // this does nothing (Alloc answers kNoSlot, Get 0) until the next SetUp.
  static void TearDown();

  // A new slot index; cleanup (may be null) disposes of the non-null values threads leave in it.
  static uint32_t Alloc(ThreadSlotCleanup* cleanup);
  // Disposes of every thread's non-null value of the slot (when it has a clean-up), clears the values and
  // queues the index for reuse.
  static void Free(uint32_t slot);
  // The calling thread's value (0 until set, and for an index that was never handed out).
  static uintptr_t Get(uint32_t slot);
  // Stores the calling thread's value; false only when memory runs out or the index was never handed out.
  static bool Set(uint32_t slot, uintptr_t value);
};

inline uint32_t AllocThreadSlot(ThreadSlotCleanup* cleanup) { return ThreadSlots::Alloc(cleanup); }
inline void FreeThreadSlot(uint32_t slot) { ThreadSlots::Free(slot); }
inline uintptr_t GetThreadSlotValue(uint32_t slot) { return ThreadSlots::Get(slot); }
inline bool SetThreadSlotValue(uint32_t slot, uintptr_t value) { return ThreadSlots::Set(slot, value); }

namespace detail {

// Where ThreadSlots takes the calling thread's id from (null: the system). Tests give two threads one id,
// as the system does once a thread has ended; returns the source before.
using ThreadIdSource = uint32_t (*)();
ThreadIdSource SetThreadSlotsIdSource(ThreadIdSource source);

}  // namespace detail

}  // namespace qk
