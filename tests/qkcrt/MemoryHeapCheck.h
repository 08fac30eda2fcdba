// Walks a heap's lists and checks what must hold between its pages, chunks and counts.
#pragma once

#include <gtest/gtest.h>

#include "qkcrt/Mks.h"

namespace memtest {

inline qk::mks::MksChunkHeader* Chunk(qk::mks::MksPage* page0) {
  return reinterpret_cast<qk::mks::MksChunkHeader*>(reinterpret_cast<char*>(page0) + qk::mks::kChunkHeaderOffset);
}

// The caller makes sure nobody changes the heap meanwhile. Returns the number of chunks held.
inline int CheckHeap(qk::mks::MksHeap* heap) {
  using namespace qk::mks;
  uint64_t freeSum = 0;
  int chunks = 0;
  uint32_t last = 0;
  for (MksPage* c = heap->chunksWithFree; c; c = Chunk(c)->next) {
    EXPECT_GE(Chunk(c)->freePages, last) << "chunks with free pages out of order";
    EXPECT_GT(Chunk(c)->freePages, 0u);
    last = Chunk(c)->freePages;
    freeSum += Chunk(c)->freePages;
    ++chunks;
  }
  for (MksPage* c = heap->chunksWithoutFree; c; c = Chunk(c)->next) {
    EXPECT_EQ(Chunk(c)->freePages, 0u);
    ++chunks;
  }
  EXPECT_EQ(freeSum, heap->freePages);
  for (int k = 0; k < kClassCount; ++k) {
    for (MksPage* p = heap->classLists[k]; p; p = p->next) {
      EXPECT_EQ(p->state, kPageInClassList);
      EXPECT_EQ(p->sizeClass, k);
      EXPECT_EQ(p->owner, heap);
      EXPECT_GT(p->word & 0xFFFF, 0u);
      EXPECT_LT(p->word & 0xFFFF, p->capacity);  // an entirely free page is released
    }
  }
  for (MksPage* p = heap->fullList; p; p = p->next) {
    EXPECT_EQ(p->state, kPageFull);
    EXPECT_EQ(p->owner, heap);
    EXPECT_LT(p->word & 0xFFFF, p->threshold);
  }
  return chunks;
}

}  // namespace memtest
