#include "pdf/document/XrefModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PdfFileBuilder.h"
#include "pdf/document/PdfDocument.h"

namespace qk::pdf {
namespace {

// "[a..b] [c]" for the runs of a section.
std::string Layout(const XrefSection& s) {
  std::string out;
  for (const XrefRun* run : s.runs) {
    if (!out.empty()) out += ' ';
    out += '[' + std::to_string(run->first);
    if (run->entries.count > 1) out += ".." + std::to_string(run->End() - 1);
    out += ']';
  }
  return out;
}

struct SectionPtr {
  XrefSection* s;
  explicit SectionPtr(uint32_t kind = XrefSection::kFromFile, uint32_t format = XrefSection::kClassicTable)
      : s(XrefSection::Create(kind, format)) {}
  ~SectionPtr() { FreeSectionTree(&s); }
  XrefSection* operator->() { return s; }
};

XrefRecord* NewEntry(XrefSection* s, uint32_t n, int64_t offset = 0) {
  XrefRecord* e = XrefRecord::Create(s, n);
  e->type = kXrefInUse;
  e->generation = 0;
  e->offset = offset;
  return e;
}

// Fills a section as a reader does: subsections in file order, then Normalize.
void ReadSubsections(XrefSection* s, const std::vector<std::pair<uint32_t, uint32_t>>& subsections,
                     int64_t tag) {
  for (auto [first, count] : subsections) {
    XrefRun* run = s->AddRun(first, count);
    for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(s->AppendToRun(run, NewEntry(s, first + i, tag)));
    ++tag;
  }
  ASSERT_EQ(s->Normalize(), S_OK);
}

TEST(XrefSection, InsertJoinsAndSplitsRuns) {
  struct Step {
    uint32_t number;
    const char* layout;
  };
  const Step steps[] = {
      {5, "[5]"},          {6, "[5..6]"},       {7, "[5..7]"},     {4, "[4..7]"},
      {9, "[4..7] [9]"},   {8, "[4..9]"},       {1, "[1] [4..9]"}, {12, "[1] [4..9] [12]"},
      {2, "[1..2] [4..9] [12]"}, {3, "[1..9] [12]"}, {11, "[1..9] [11..12]"}, {0, "[0..9] [11..12]"},
  };
  SectionPtr s;
  for (const Step& step : steps) {
    ASSERT_EQ(s->Insert(NewEntry(s.s, step.number)), S_OK);
    EXPECT_EQ(Layout(*s.s), step.layout) << "after " << step.number;
  }
  EXPECT_EQ(s->lowestNumber, 0u);
  EXPECT_EQ(s->highestNumber, 12u);
  EXPECT_EQ(s->maxObjectNumber, 12u);
  for (uint32_t n = 0; n <= 13; ++n) {
    XrefRecord* e = s->FindEntry(n);
    if (n == 10 || n == 13) {
      EXPECT_EQ(e, nullptr) << n;
    } else {
      ASSERT_NE(e, nullptr) << n;
      EXPECT_EQ(e->Number(), n);
    }
  }
}

TEST(XrefSection, InsertReplacesAnEntryAndKeepsItsHolder) {
  SectionPtr s;
  XrefRecord* old = NewEntry(s.s, 3, 100);
  ASSERT_EQ(s->Insert(old), S_OK);
  ObjectHolder* holder = old->GetHolder();
  ASSERT_NE(holder, nullptr);
  XrefRecord* replacement = NewEntry(s.s, 3, 200);
  ASSERT_EQ(s->Insert(replacement), S_OK);
  EXPECT_EQ(s->FindEntry(3), replacement);
  EXPECT_EQ(replacement->holder, holder);
  EXPECT_EQ(holder->entry, replacement);
  EXPECT_EQ(Layout(*s.s), "[3]");
}

// Entering sorted entries in one merge leaves the section as entering them one by one does: the same
// runs, the new entry at each number, the replaced entry's holder handed on.
TEST(XrefSection, InsertSortedMatchesInsertingOneByOne) {
  std::mt19937 rng(82);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t span = 4 + rng() % 60;
    std::vector<uint32_t> existing;
    std::vector<uint32_t> added;
    for (uint32_t n = 0; n < span; ++n) {
      if (rng() % 3 == 0) existing.push_back(n);
      if (rng() % 3 == 0) added.push_back(n);
    }
    SectionPtr merged;
    SectionPtr single;
    std::map<uint32_t, ObjectHolder*> holders;
    for (SectionPtr* s : {&merged, &single}) {
      std::vector<uint32_t> shuffled = existing;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      for (uint32_t n : shuffled) {
        XrefRecord* e = NewEntry(s->s, n, 1);
        ASSERT_EQ((*s)->Insert(e), S_OK);
        if (s == &merged && n % 2 == 0) holders[n] = e->GetHolder();
      }
    }
    std::vector<XrefRecord*> fresh;
    for (uint32_t n : added) fresh.push_back(NewEntry(merged.s, n, 2));
    ASSERT_EQ(merged->InsertSorted(fresh.data(), static_cast<uint32_t>(fresh.size())), S_OK);
    for (uint32_t n : added) ASSERT_EQ(single->Insert(NewEntry(single.s, n, 2)), S_OK);
    EXPECT_EQ(Layout(*merged.s), Layout(*single.s));
    EXPECT_EQ(merged->lowestNumber, single->lowestNumber);
    EXPECT_EQ(merged->highestNumber, single->highestNumber);
    EXPECT_EQ(merged->maxObjectNumber, single->maxObjectNumber);
    for (uint32_t n = 0; n <= span; ++n) {
      XrefRecord* e = merged->FindEntry(n);
      XrefRecord* expected = single->FindEntry(n);
      ASSERT_EQ(e != nullptr, expected != nullptr) << n;
      if (!e) continue;
      EXPECT_EQ(e->offset, expected->offset) << n;
      EXPECT_EQ(e->section, merged.s);
      auto held = holders.find(n);
      if (held != holders.end()) {
        EXPECT_EQ(e->holder, held->second) << n;
        EXPECT_EQ(held->second->entry, e) << n;
      }
    }
  }
}

TEST(XrefSection, FindRunGivesTheRunOrWhereItWouldGo) {
  SectionPtr empty;
  EXPECT_EQ(empty->FindRun(0), -1);
  EXPECT_EQ(empty->FindRun(7), -1);
  SectionPtr s;
  ReadSubsections(s.s, {{4, 4}, {10, 2}, {20, 1}}, 0);
  ASSERT_EQ(Layout(*s.s), "[4..7] [10..11] [20]");
  const std::pair<uint32_t, int32_t> cases[] = {
      {0, ~0}, {3, ~0}, {4, 0}, {7, 0}, {8, ~1}, {9, ~1}, {10, 1}, {11, 1},
      {12, ~2}, {19, ~2}, {20, 2}, {21, ~3}, {0xFFFFFFFFu, ~3},
  };
  for (auto [n, expected] : cases) EXPECT_EQ(s->FindRun(n), expected) << n;
}

TEST(XrefSection, NormalizeSortsMergesAndLetsTheLaterRunWin) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> subsections;  // file order
    const char* layout;
    uint32_t number;  // defined by more than one subsection ...
    int64_t winner;   // ... and the tag (subsection index) whose entry remains
  };
  const Case cases[] = {
      {{{0, 5}, {3, 1}}, "[0..4]", 3, 1},
      {{{3, 1}, {0, 5}}, "[0..4]", 3, 1},
      {{{10, 2}, {0, 2}, {2, 2}}, "[0..3] [10..11]", 2, 2},
      {{{0, 2}, {5, 0}, {2, 1}, {8, 3}, {7, 2}}, "[0..2] [7..10]", 8, 4},
      {{{0, 3}, {1, 3}, {2, 3}}, "[0..4]", 2, 2},
  };
  for (const Case& c : cases) {
    SectionPtr s;
    ReadSubsections(s.s, c.subsections, 0);
    EXPECT_EQ(Layout(*s.s), c.layout);
    ASSERT_NE(s->FindEntry(c.number), nullptr);
    EXPECT_EQ(s->FindEntry(c.number)->offset, c.winner) << c.layout;
    EXPECT_EQ(s->lowestNumber, s->runs[0]->first);
  }
}

TEST(XrefSection, NormalizeHandsTheLosersHolderToTheWinner) {
  SectionPtr s;
  XrefRun* a = s->AddRun(3, 1);
  XrefRecord* first = NewEntry(s.s, 3, 1);
  ASSERT_TRUE(s->AppendToRun(a, first));
  ObjectHolder* holder = first->GetHolder();
  XrefRun* b = s->AddRun(3, 1);
  XrefRecord* second = NewEntry(s.s, 3, 2);
  ASSERT_TRUE(s->AppendToRun(b, second));
  ASSERT_EQ(s->Normalize(), S_OK);
  EXPECT_EQ(s->FindEntry(3), second);
  EXPECT_EQ(second->holder, holder);
  EXPECT_EQ(holder->entry, second);
}

// A count read from a file reserves no more than a small cap; the run grows as entries really arrive.
TEST(XrefSection, ClaimedCountsDoNotDriveAllocation) {
  SectionPtr s;
  XrefRun* run = s->AddRun(0, 0x7FFFFFFF);
  ASSERT_NE(run, nullptr);
  EXPECT_LE(run->entries.capacity, XrefSection::kMaxRunReserve);
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_TRUE(s->AppendToRun(run, NewEntry(s.s, i)));
  // A run cannot reach past the last object number.
  XrefRun* top = s->AddRun(0xFFFFFFFFu, 5);
  ASSERT_TRUE(s->AppendToRun(top, NewEntry(s.s, 0xFFFFFFFFu)));
  XrefRecord* beyond = NewEntry(s.s, 0);
  EXPECT_FALSE(s->AppendToRun(top, beyond));
  XrefRecord::Destroy(beyond);
  ASSERT_EQ(s->Normalize(), S_OK);
  EXPECT_EQ(Layout(*s.s), "[0..2999] [4294967295]");
}

// A chain of sections, newest first: section i defines objects i + 1 and 1 (offset = i), and every
// fifth one (3, 8, ...) has, unless told not to, a companion that defines object 2 (offset 1000 + i).
struct Chain {
  XrefSection* head = nullptr;
  XrefSection* flattened = nullptr;
  std::vector<XrefSection*> sections;  // newest first

  explicit Chain(uint32_t length, uint32_t farNumber = 0, bool companions = true) {
    XrefSection* newer = nullptr;
    for (uint32_t i = 0; i < length; ++i) {
      XrefSection* s = XrefSection::Create(XrefSection::kFromFile, XrefSection::kClassicTable);
      s->fileOffset = 10000 - i;
      s->Insert(NewEntry(s, i + 1, i));
      s->Insert(NewEntry(s, 1, i));
      if (i == length - 1 && farNumber) s->Insert(NewEntry(s, farNumber, i));
      if (companions && i % 5 == 3) {
        s->companion = XrefSection::Create(XrefSection::kFromFile, XrefSection::kXrefStream);
        s->companion->Insert(NewEntry(s->companion, 2, 1000 + i));
      }
      (newer ? newer->older : head) = s;
      newer = s;
      sections.push_back(s);
    }
    ComputeMaxNumbers(head);
    LinkShadowedEntries(head);
  }
  ~Chain() { FreeSectionTree(&head); }
  std::map<uint32_t, XrefRecord*> Resolve(uint32_t upTo) const {
    std::map<uint32_t, XrefRecord*> found;
    for (uint32_t n = 0; n <= upTo; ++n) found[n] = FindEntryInChain(head, n);
    return found;
  }
};

TEST(XrefChain, LookupIsNewestFirstCompanionBeforeOlder) {
  Chain chain(10);
  EXPECT_EQ(FindEntryInChain(chain.head, 1)->offset, 0);  // newest section
  EXPECT_EQ(FindEntryInChain(chain.head, 2)->offset, 1);  // section 1, above the companion of section 3
  EXPECT_EQ(FindEntryInChain(chain.head, 5)->offset, 4);
  EXPECT_EQ(FindEntryInChain(chain.head, 11), nullptr);
  // Object 4 comes from section 3 itself; its companion's object 2 shadows section 4's... none: 2 is in
  // section 1, then section 3's companion, then the companion of section 8.
  XrefRecord* two = FindEntryInChain(chain.head, 2);
  ASSERT_NE(two->shadowed, nullptr);
  EXPECT_EQ(two->shadowed->offset, 1003);
  ASSERT_NE(two->shadowed->shadowed, nullptr);
  EXPECT_EQ(two->shadowed->shadowed->offset, 1008);
  EXPECT_EQ(two->shadowed->shadowed->shadowed, nullptr);
  XrefRecord* one = FindEntryInChain(chain.head, 1);
  int depth = 0;
  for (XrefRecord* e = one; e; e = e->shadowed) EXPECT_EQ(e->offset, depth++);
  EXPECT_EQ(depth, 10);
  EXPECT_EQ(chain.head->maxObjectNumber, 10u);
  EXPECT_EQ(chain.sections[5]->maxObjectNumber, 10u);
  EXPECT_EQ(chain.sections[9]->maxObjectNumber, 10u);
  EXPECT_EQ(chain.sections[9]->highestNumber, 10u);
  EXPECT_EQ(chain.sections[8]->maxObjectNumber, 10u);
}

// Companions count as sections: 27 tables with 5 companions are 32 sections, 28 with 6 are 34.
TEST(XrefChain, MoreThanThirtyTwoSectionsAreFlattened) {
  struct Case {
    uint32_t length;
    bool companions;
    bool flattened;
  };
  const Case cases[] = {{1, false, false}, {32, false, false}, {33, false, true},
                        {27, true, false}, {28, true, true},   {200, true, true}};
  for (const Case& c : cases) {
    const uint32_t length = c.length;
    SCOPED_TRACE(length);
    Chain chain(length, 0, c.companions);
    const auto before = chain.Resolve(length + 2);
    XrefSection* oldHead = chain.head;
    ASSERT_TRUE(BuildLookupTable(&chain.head, &chain.flattened));
    if (!c.flattened) {
      EXPECT_EQ(chain.head, oldHead);
      EXPECT_EQ(chain.flattened, nullptr);
      continue;
    }
    ASSERT_NE(chain.flattened, nullptr);
    EXPECT_EQ(chain.head, chain.flattened);
    EXPECT_EQ(chain.head->kind, XrefSection::kFlattened);
    EXPECT_EQ(chain.head->format, XrefSection::kNoFormat);
    EXPECT_EQ(chain.head->older, oldHead);
    EXPECT_EQ(chain.head->fileOffset, oldHead->fileOffset);
    EXPECT_EQ(Layout(*chain.head), "[1.." + std::to_string(length) + "]");
    EXPECT_EQ(chain.head->maxObjectNumber, oldHead->maxObjectNumber);
    EXPECT_EQ(chain.Resolve(length + 2), before);
    // The whole lookup is one search of the flattened section.
    for (uint32_t n = 1; n <= length; ++n) EXPECT_EQ(chain.head->FindEntry(n), before.at(n));
    // A second call changes nothing.
    ASSERT_TRUE(BuildLookupTable(&chain.head, &chain.flattened));
    EXPECT_EQ(chain.head->older, oldHead);
  }
}

// A file that claims a huge object number costs no more than the entries it has.
TEST(XrefChain, FlatteningIgnoresHowHighTheNumbersGo) {
  Chain chain(40, 0x7FFFFFFEu);
  ASSERT_EQ(chain.head->maxObjectNumber, 0x7FFFFFFEu);
  ASSERT_TRUE(BuildLookupTable(&chain.head, &chain.flattened));
  ASSERT_NE(chain.flattened, nullptr);
  EXPECT_EQ(Layout(*chain.head), "[1..40] [2147483646]");
  EXPECT_EQ(chain.head->highestNumber, 0x7FFFFFFEu);
  EXPECT_EQ(FindEntryInChain(chain.head, 0x7FFFFFFEu)->offset, 39);
}

TEST(XrefChain, DeepChainsAreWalkedAndFreedWithoutRecursion) {
  Chain chain(50000);
  EXPECT_EQ(FindEntryInChain(chain.head, 50000)->offset, 49999);
  ASSERT_TRUE(BuildLookupTable(&chain.head, &chain.flattened));
  EXPECT_EQ(chain.head->FindEntry(50000)->offset, 49999);
}

// Object 7 in a file's section and again in an in-memory section above it, whose entry shadows the older.
struct ShadowedPair {
  XrefSection* older = XrefSection::Create(XrefSection::kFromFile, XrefSection::kClassicTable);
  XrefSection* newer = XrefSection::Create(XrefSection::kInMemory, XrefSection::kNoFormat);
  XrefRecord* oldEntry = NewEntry(older, 7, 10);
  XrefRecord* newEntry = NewEntry(newer, 7, 20);

  ShadowedPair() {
    EXPECT_EQ(older->Insert(oldEntry), S_OK);
    EXPECT_EQ(newer->Insert(newEntry), S_OK);
    newer->older = older;
    EXPECT_TRUE(LinkShadowedEntries(newer));
  }
};

TEST(XrefChain, HoldersAreSharedDownTheShadowedChainAndHandedBack) {
  ShadowedPair pair;
  auto [older, newer, oldEntry, newEntry] = pair;
  EXPECT_EQ(FindEntryInChain(newer, 7), newEntry);
  EXPECT_EQ(newEntry->shadowed, oldEntry);

  ObjectHolder* holder = newEntry->GetHolder();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(oldEntry->holder, holder);
  EXPECT_EQ(holder->entry, newEntry);
  EXPECT_EQ(oldEntry->GetHolder(), holder);
  PdfObject* object = holder->object;
  object->AddRef();

  // Dropping the newer section leaves the holder alive on the older entry.
  newer->older = nullptr;
  XrefSection::Destroy(newer);
  EXPECT_EQ(oldEntry->holder, holder);
  EXPECT_EQ(holder->entry, oldEntry);
  EXPECT_EQ(holder->object, object);
  EXPECT_TRUE(object->IsIndirectObject());

  // ReturnHolders does the same without destroying.
  XrefSection* again = XrefSection::Create(XrefSection::kInMemory, XrefSection::kNoFormat);
  XrefRecord* againEntry = NewEntry(again, 7, 30);
  ASSERT_EQ(again->Insert(againEntry), S_OK);
  again->older = older;
  ASSERT_TRUE(LinkShadowedEntries(again));
  EXPECT_EQ(againEntry->GetHolder(), holder);
  ReturnHolders(again);
  EXPECT_EQ(againEntry->holder, nullptr);
  EXPECT_EQ(holder->entry, oldEntry);

  FreeSectionTree(&again);
  EXPECT_EQ(again, nullptr);
  EXPECT_FALSE(object->IsIndirectObject());  // the last entry destroyed the holder
  object->Release();
}

TEST(XrefChain, FileOffsetOfCompressedEntriesIsTheirStreams) {
  SectionPtr s;
  XrefRecord* stream = NewEntry(s.s, 5, 4321);
  ASSERT_EQ(s->Insert(stream), S_OK);
  XrefRecord* member = NewEntry(s.s, 6, 5);
  member->type = kXrefCompressed;
  member->generation = 0;
  ASSERT_EQ(s->Insert(member), S_OK);
  XrefRecord* orphan = NewEntry(s.s, 7, 99);
  orphan->type = kXrefCompressed;
  ASSERT_EQ(s->Insert(orphan), S_OK);
  XrefRecord* freeEntry = NewEntry(s.s, 8, 0);
  freeEntry->type = kXrefFree;
  ASSERT_EQ(s->Insert(freeEntry), S_OK);
  EXPECT_EQ(GetFileOffset(stream, s.s), 4321);
  EXPECT_EQ(GetFileOffset(member, s.s), 4321);
  EXPECT_EQ(GetFileOffset(orphan, s.s), 0);
  EXPECT_EQ(GetFileOffset(freeEntry, s.s), 0);
}

}  // namespace
}  // namespace qk::pdf

namespace qk::pdf {
namespace {

// An indirect object [[1]] held by an entry; the inner array is direct.
struct LoadedArray {
  XrefSection* section = XrefSection::Create(XrefSection::kFromFile, XrefSection::kClassicTable);
  ObjectHolder* holder = nullptr;
  PdfObject* inner = PdfObject::NewArray(1);  // no reference of its own once built

  LoadedArray() {
    XrefRecord* e = XrefRecord::Create(section, 4);
    section->Insert(e);
    holder = e->GetHolder();
    inner->AppendInteger(1);
    PdfObject* outer = PdfObject::NewArray(1);
    outer->AppendItem(inner);
    inner->Release();  // the outer array's reference is now the only one
    holder->object->SwapValue(outer);
    outer->Release();
    holder->object->MarkLoaded();
  }
  ~LoadedArray() { FreeSectionTree(&section); }
};

TEST(XrefUnload, OnlyUnsharedUnmodifiedObjectsAreUnloaded) {
  struct Case {
    const char* name;
    bool innerHeldElsewhere;
    bool modified;
    bool ignoreModified;
    bool unloaded;
  };
  const Case cases[] = {
      {"plain", false, false, false, true},
      {"inner shared", true, false, false, false},
      {"modified", false, true, false, false},
      {"modified, writer's variant", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedArray a;
    ASSERT_EQ(a.holder->object->ArrayCount(), 1u);
    if (c.innerHeldElsewhere) a.inner->AddRef();
    if (c.modified) a.holder->flags |= ObjectHolder::kModified;
    EXPECT_EQ(IsUnshared(a.holder->object), !c.innerHeldElsewhere);
    EXPECT_EQ(TryUnload(a.holder, c.ignoreModified), c.unloaded);
    EXPECT_EQ(a.holder->object->IsNotLoaded(), c.unloaded);
    if (c.innerHeldElsewhere) a.inner->Release();
  }
}

// An entry that replaces another takes its holder and object, which references keep naming; a value
// the object was loaded with came from the replaced definition and goes, with the marks of changes to
// it, however the value is held, so that the object loads from the new entry.
TEST(XrefUnload, ReplacedEntriesLeaveTheirValuesBehind) {
  struct Case {
    const char* name;
    bool innerHeldElsewhere;
    uint8_t marks;
    bool byNormalize;
  };
  const Case cases[] = {
      {"inserted", false, 0, false},
      {"inserted, inner value held elsewhere", true, 0, false},
      {"inserted, read with a correction", false, ObjectHolder::kModified | kHolderChanged, false},
      {"normalized", false, 0, true},
      {"normalized, inner value held elsewhere", true, ObjectHolder::kModified, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedArray a;
    PdfObject* object = a.holder->object;
    if (c.innerHeldElsewhere) a.inner->AddRef();
    a.holder->flags |= c.marks;
    XrefRecord* replacement = XrefRecord::Create(a.section, 4);
    replacement->type = kXrefCompressed;
    replacement->offset = 9;
    if (c.byNormalize) {
      XrefRun* run = a.section->AddRun(4, 1);
      ASSERT_TRUE(a.section->AppendToRun(run, replacement));
      ASSERT_EQ(a.section->Normalize(), S_OK);
    } else {
      ASSERT_EQ(a.section->Insert(replacement), S_OK);
    }
    EXPECT_EQ(a.section->FindEntry(4), replacement);
    EXPECT_EQ(replacement->holder, a.holder);
    EXPECT_EQ(a.holder->entry, replacement);
    EXPECT_EQ(a.holder->object, object);
    EXPECT_TRUE(object->IsNotLoaded());
    EXPECT_EQ(a.holder->flags & (ObjectHolder::kModified | kHolderChanged), 0);
    if (c.innerHeldElsewhere) {
      // What held the inner value keeps it, as it stood.
      EXPECT_EQ(a.inner->ArrayCount(), 1u);
      a.inner->Release();
    }
  }
}

// The newest entries are listed without looking each number up: over generated files of one to six
// revisions (numbers defined again, left out, past the first section's end), opened intact or repaired,
// with objects made and changed in memory, the list holds exactly what a lookup of every number finds, in
// order, and the numbers listed are the in-use and compressed ones among them.
TEST(XrefChain, NewestEntriesAreWhatALookupFinds) {
  const uint64_t count = test::GeneratedCount(2000, 300);
  for (uint64_t seed = 1; seed <= count; ++seed) {
    SCOPED_TRACE(seed);
    test::Rng rng(seed);
    test::PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    const uint32_t revisions = 1 + rng.Below(6);
    uint32_t top = 2;
    for (uint32_t r = 0; r < revisions; ++r) {
      for (uint32_t k = 0, n = rng.Below(12); k < n; ++k) {
        const uint32_t number = 3 + rng.Below(top + 6);
        top = std::max(top, number);
        b.Object(static_cast<int>(number), "<< /Revision " + std::to_string(r) + " >>");
      }
      b.Table("/Root 1 0 R");
    }
    std::string text = b.text;
    if (rng.Below(4) == 0) text = text.substr(0, text.rfind("startxref\n")) + "startxref\n9\n%%EOF\n";
    test::OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    for (uint32_t k = 0, n = rng.Below(3); k < n; ++k) {
      PdfObject* made = d.doc->CreateIndirectObject(kPdfDictionary);
      ASSERT_NE(made, nullptr);
      made->Release();
    }
    if (rng.Below(2)) {
      PdfObjectPtr changed(d.doc->GetObject(1 + rng.Below(top)));
      if (changed) changed->MarkModified();
    }
    QKArray<XrefRecord*> entries;
    ASSERT_TRUE(d.doc->ListNewestEntries(entries));
    std::vector<XrefRecord*> expected;
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n <= d.doc->GetMaxObjectNumber() + 2; ++n) {
      if (XrefRecord* e = FindEntryInChain(d.doc->Head(), n)) {
        expected.push_back(e);
        if (e->type != kXrefFree) numbers.push_back(n);
      }
    }
    EXPECT_EQ(std::vector<XrefRecord*>(entries.begin(), entries.end()), expected);
    QKArray<uint32_t> listed;
    ASSERT_TRUE(d.doc->ListObjectNumbers(listed));
    EXPECT_EQ(std::vector<uint32_t>(listed.begin(), listed.end()), numbers);
  }
}

// Whether the entry holds a holder at all.
bool HasHolder(XrefSection* s, uint32_t n) {
  XrefRecord* e = s->FindEntry(n);
  return e && e->holder;
}

// A holder goes only when nothing but it holds its object, which is not loaded, unchanged and unmarked;
// then every entry that shared it lets it go, and the next ask makes one anew.
TEST(XrefHolders, OnlyIdleHoldersGoAndAreMadeAgain) {
  struct Case {
    const char* name;
    void (*prepare)(ObjectHolder* h);
    bool dropped;
  };
  const Case cases[] = {
      {"idle", [](ObjectHolder*) {}, true},
      {"held", [](ObjectHolder* h) { h->object->AddRef(); }, false},
      {"modified", [](ObjectHolder* h) { h->flags |= ObjectHolder::kModified; }, false},
      {"changed by a load", [](ObjectHolder* h) { h->flags |= kHolderChanged; }, false},
      {"loading", [](ObjectHolder* h) { h->flags |= kHolderLoading; }, false},
      {"marked by a walk", [](ObjectHolder* h) { h->mark = 1; }, false},
      {"loaded", [](ObjectHolder* h) {
         PdfObject* value = PdfObject::NewInteger(5);
         h->object->SwapValue(value);
         value->Release();
         h->object->MarkLoaded();
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShadowedPair pair;
    auto [older, newer, oldEntry, newEntry] = pair;
    ObjectHolder* holder = newEntry->GetHolder();
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(oldEntry->holder, holder);
    PdfObject* object = holder->object;
    c.prepare(holder);
    EXPECT_EQ(DropIdleHolder(holder), c.dropped);
    EXPECT_EQ(newEntry->holder == nullptr, c.dropped);
    EXPECT_EQ(oldEntry->holder == nullptr, c.dropped);
    if (c.dropped) {
      ObjectHolder* again = newEntry->GetHolder();
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(oldEntry->holder, again);
      EXPECT_EQ(again->entry, newEntry);
      EXPECT_TRUE(again->object->IsNotLoaded());
      EXPECT_TRUE(again->object->IsIndirectObject());
    } else {
      EXPECT_EQ(holder->object, object);
      EXPECT_EQ(holder->entry, newEntry);
      holder->flags = 0;
      holder->mark = 0;
      if (object->RefCount() > 1) object->Release();
    }
    FreeSectionTree(&newer);
  }
  EXPECT_FALSE(DropIdleHolder(nullptr));
}

// Objects 1 (a dictionary naming 2 twice and 3, with a direct array between) and 2, 3 with holders; the
// caller may hold any of them.
struct ReferringObjects {
  XrefSection* section = XrefSection::Create(XrefSection::kFromFile, XrefSection::kClassicTable);
  ObjectHolder* holders[4] = {};

  ReferringObjects() {
    for (uint32_t n = 1; n <= 3; ++n) {
      EXPECT_EQ(section->Insert(NewEntry(section, n, 10 * n)), S_OK);
      holders[n] = section->FindEntry(n)->GetHolder();
    }
    PdfObject* dict = PdfObject::NewDictionary();
    PdfObject* kids = PdfObject::NewArray(2);
    EXPECT_TRUE(kids->AppendItem(holders[2]->object));
    EXPECT_TRUE(kids->AppendItem(holders[2]->object));
    EXPECT_TRUE(dict->SetEntry(kids, PdfAtoms::Kids));
    kids->Release();
    EXPECT_TRUE(dict->SetEntry(holders[3]->object, PdfAtoms::Parent));
    holders[1]->object->SwapValue(dict);
    dict->Release();
    holders[1]->object->MarkLoaded();
  }
  ~ReferringObjects() { FreeSectionTree(&section); }
};

TEST(XrefHolders, UnloadingDropsTheHoldersItsValueLeftIdle) {
  struct Case {
    const char* name;
    bool holdOne, holdTwo, holdThree, modified, ignoreModified;
    bool unloaded, oneGoes, twoGoes, threeGoes;
  };
  const Case cases[] = {
      {"nothing held", false, false, false, false, false, true, true, true, true},
      {"the object held", true, false, false, false, false, true, false, true, true},
      {"a referred object held", false, false, true, false, false, true, true, true, false},
      {"the twice referred object held", false, true, false, false, false, true, true, false, true},
      {"modified", false, false, false, true, false, false, false, false, false},
      {"modified, the writer's variant", false, false, false, true, true, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferringObjects r;
    PdfObject* held[4] = {};
    const bool hold[4] = {false, c.holdOne, c.holdTwo, c.holdThree};
    for (uint32_t n = 1; n <= 3; ++n) {
      if (!hold[n]) continue;
      held[n] = r.holders[n]->object;
      held[n]->AddRef();
    }
    if (c.modified) r.holders[1]->flags |= ObjectHolder::kModified;
    EXPECT_EQ(UnloadDroppingHolders(r.holders[1], c.ignoreModified), c.unloaded);
    EXPECT_EQ(HasHolder(r.section, 1), !c.oneGoes);
    EXPECT_EQ(HasHolder(r.section, 2), !c.twoGoes);
    EXPECT_EQ(HasHolder(r.section, 3), !c.threeGoes);
    if (!c.oneGoes) EXPECT_EQ(r.holders[1]->object->IsNotLoaded(), c.unloaded);
    for (PdfObject* o : held) {
      if (!o) continue;
      EXPECT_EQ(o->RefCount(), 2);  // the holder's and ours
      o->Release();
    }
  }
}

// A value with a direct part held elsewhere stays, and so do the holders of everything it names.
TEST(XrefHolders, ASharedValueStaysWithTheHoldersItNames) {
  ReferringObjects r;
  PdfObject* kids = r.holders[1]->object->FindEntry(PdfAtoms::Kids);
  ASSERT_NE(kids, nullptr);
  kids->AddRef();
  EXPECT_FALSE(UnloadDroppingHolders(r.holders[1]));
  EXPECT_FALSE(r.holders[1]->object->IsNotLoaded());
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(HasHolder(r.section, n)) << n;
  EXPECT_EQ(r.holders[2]->object->RefCount(), 3);  // the holder's and the array's two
  kids->Release();
}

// An object that names itself (twice) is unloaded and then its holder goes, once.
TEST(XrefHolders, AnObjectNamingItselfLetsItsHolderGoOnce) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    SectionPtr s;
    ASSERT_EQ(s->Insert(NewEntry(s.s, 1, 10)), S_OK);
    ObjectHolder* holder = s->FindEntry(1)->GetHolder();
    PdfObject* object = holder->object;
    PdfObject* items = PdfObject::NewArray(2);
    ASSERT_TRUE(items->AppendItem(object));
    ASSERT_TRUE(items->AppendItem(object));
    object->SwapValue(items);
    items->Release();
    object->MarkLoaded();
    if (held) object->AddRef();
    EXPECT_TRUE(UnloadDroppingHolders(holder));
    EXPECT_EQ(HasHolder(s.s, 1), held);
    if (held) {
      EXPECT_TRUE(object->IsNotLoaded());
      EXPECT_EQ(object->RefCount(), 2);
      object->Release();
    }
  }
}

}  // namespace
}  // namespace qk::pdf
