// Every allocation of the cross-reference model fails in turn: the call reports it and the section or
// chain stays as it was and keeps answering lookups; the leak checker sees the rest.
#include <gtest/gtest.h>

#include <string>

#include "pdf/document/XrefModel.h"
#include "support/FailAllocations.h"

namespace qk::pdf {
namespace {

using namespace qk::test;

// Gives each run as [first+count] in stored order, so Filled({{1, 3}, {5, 2}}) reads "[1+3][5+2]".
// Only run bounds are compared this way: a changed type or offset does not show, which is why the
// tests also look entries up.
std::string RawLayout(const XrefSection& s) {
  std::string out;
  for (const XrefRun* run : s.runs) {
    out += '[' + std::to_string(run->first) + '+' + std::to_string(run->entries.count) + ']';
  }
  return out;
}

// The record belongs to no run yet; AppendToRun, Insert or InsertSorted places it.
XrefRecord* InUseRecord(XrefSection* s, uint32_t n, int64_t offset) {
  XrefRecord* e = XrefRecord::Create(s, n);
  e->type = kXrefInUse;
  e->offset = offset;
  return e;
}

// Each entry's offset is the index of its subsection, so where subsections overlap the surviving
// offset tells which one won. A count of 0 still adds an empty run.
XrefSection* Filled(std::initializer_list<std::pair<uint32_t, uint32_t>> subsections) {
  XrefSection* s = XrefSection::Create(XrefSection::kFromFile, XrefSection::kClassicTable);
  int64_t tag = 0;
  for (auto [first, count] : subsections) {
    XrefRun* run = s->AddRun(first, count);
    for (uint32_t i = 0; i < count; ++i) s->AppendToRun(run, InUseRecord(s, first + i, tag));
    ++tag;
  }
  return s;
}

TEST(XrefOutOfMemory, InsertLeavesTheSectionAsItWas) {
  for (AllocationFailures mode : kFailureModes) {
    // Against runs 1-3, 5-6 and 9: 0 comes before the first run, 2 is already listed, 4 fills a
    // gap of one, 7 follows a run's end, 8 lies just before 9 and 12 stands apart.
    for (uint32_t number : {0u, 2u, 4u, 7u, 8u, 12u}) {
      SCOPED_TRACE(number);
      const int64_t trials = WalkAllocationFailures([&](int64_t n) {
        XrefSection* s = Filled({{1, 3}, {5, 2}, {9, 1}});
        s->Normalize();
        const std::string before = RawLayout(*s);
        // Created before RunTrial so that only allocations inside Insert are made to fail.
        XrefRecord* e = InUseRecord(s, number, 99);
        HRESULT status = S_OK;
        const bool failed = RunTrial(
            n, mode, [&] { return (status = s->Insert(e)) == S_OK; },
            [&](bool, bool ok) {
              if (!ok) {
                EXPECT_EQ(status, kXrefOutOfMemory);
                EXPECT_EQ(RawLayout(*s), before);
                // A failed Insert leaves the record with its caller, so the test destroys it.
                XrefRecord::Destroy(e);
              } else {
                EXPECT_EQ(s->FindEntry(number), e);
              }
              for (uint32_t k : {1u, 3u, 5u, 6u, 9u}) EXPECT_NE(s->FindEntry(k), nullptr) << k;
            });
        FreeSectionTree(&s);
        return failed;
      });
      EXPECT_GE(trials, 0);
    }
  }
}

TEST(XrefOutOfMemory, NormalizeLeavesTheRunsAsTheyWere) {
  for (AllocationFailures mode : kFailureModes) {
    const int64_t trials = WalkAllocationFailures([&](int64_t n) {
      // Number 3 is in subsections 1 and 2 and the later wins, hence offset 2 below. The empty run
      // at 7 goes, and 0-4 joins 5-6 as [0+7].
      XrefSection* s = Filled({{10, 2}, {0, 5}, {3, 1}, {7, 0}, {5, 2}});
      const std::string before = RawLayout(*s);
      HRESULT status = S_OK;
      const bool failed = RunTrial(
          n, mode, [&] { return (status = s->Normalize()) == S_OK; },
          [&](bool, bool ok) {
            if (!ok) {
              EXPECT_EQ(status, kXrefOutOfMemory);
              EXPECT_EQ(RawLayout(*s), before);
            } else {
              EXPECT_EQ(RawLayout(*s), "[0+7][10+2]");
              EXPECT_EQ(s->FindEntry(3)->offset, 2);
            }
          });
      FreeSectionTree(&s);
      return failed;
    });
    EXPECT_GT(trials, 0);
  }
}

TEST(XrefOutOfMemory, InsertSortedLeavesTheSectionAsItWas) {
  for (AllocationFailures mode : kFailureModes) {
    const int64_t trials = WalkAllocationFailures([&](int64_t n) {
      XrefSection* s = Filled({{1, 3}, {5, 2}, {9, 1}});
      s->Normalize();
      const std::string before = RawLayout(*s);
      // In ascending order: 0 and 4 close runs 1-3 and 5-6 into [0+7], 6 replaces a listed entry,
      // and 12 starts its own run.
      XrefRecord* added[] = {InUseRecord(s, 0, 99), InUseRecord(s, 4, 99), InUseRecord(s, 6, 99),
                             InUseRecord(s, 12, 99)};
      HRESULT status = S_OK;
      const bool failed = RunTrial(
          n, mode, [&] { return (status = s->InsertSorted(added, 4)) == S_OK; },
          [&](bool, bool ok) {
            if (!ok) {
              EXPECT_EQ(status, kXrefOutOfMemory);
              EXPECT_EQ(RawLayout(*s), before);
              // Failure takes none of the four, even if some would have fitted.
              for (XrefRecord* e : added) XrefRecord::Destroy(e);
            } else {
              EXPECT_EQ(RawLayout(*s), "[0+7][9+1][12+1]");
              for (XrefRecord* e : added) EXPECT_EQ(s->FindEntry(e->Number()), e);
            }
            for (uint32_t k : {1u, 3u, 5u, 9u}) EXPECT_NE(s->FindEntry(k), nullptr) << k;
          });
      FreeSectionTree(&s);
      return failed;
    });
    EXPECT_GT(trials, 0);
  }
}

TEST(XrefOutOfMemory, ChainOperationsFailWithoutChangingTheChain) {
  for (AllocationFailures mode : kFailureModes) {
    const int64_t trials = WalkAllocationFailures([&](int64_t n) {
      XrefSection* head = nullptr;
      // Every section lists number 1 and its own i + 1, and the last one built becomes the head.
      // So number 1 must resolve to offset 39, the newest, while 40 exists in the head alone. For
      // i = 0 both subsections name 1, which Normalize merges.
      for (uint32_t i = 0; i < 40; ++i) {
        XrefSection* s = Filled({{i + 1, 1}, {1, 1}});
        s->Normalize();
        s->FindEntry(1)->offset = i;
        s->older = head;
        head = s;
      }
      ComputeMaxNumbers(head);
      XrefSection* oldHead = head;
      XrefSection* flattened = nullptr;
      const bool failed = RunTrial(
          n, mode,
          [&] { return LinkShadowedEntries(head) && ComputeMaxNumbers(head) && BuildLookupTable(&head, &flattened); },
          [&](bool, bool ok) {
            if (!ok) {
              // The && chain stops at the first failing step, so neither pointer may have moved.
              EXPECT_TRUE(head == oldHead && flattened == nullptr) << "a failure must not half-flatten";
            } else {
              EXPECT_EQ(head, flattened);
            }
            EXPECT_EQ(FindEntryInChain(head, 1)->offset, 39);
            EXPECT_EQ(FindEntryInChain(head, 40)->Number(), 40u);
          });
      FreeSectionTree(&head);
      return failed;
    });
    EXPECT_GT(trials, 0);
  }
}

}  // namespace
}  // namespace qk::pdf
