// Every allocation of the PDF containers, values and name registry fails in turn: the call answers
// false (or null) and leaves the objects as they were, except where a bulk operation keeps what it
// did before the failure; the leak checker sees the rest.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pdf/objects/PdfObject.h"
#include "support/FailAllocations.h"
#include "support/PdfValueText.h"

using namespace qk;
using namespace qk::pdf;

namespace {

using namespace qk::test;

using qk::pdf::test::Describe;
using qk::pdf::test::SetByText;

// A full dictionary of four entries (one under a counted key) and a full array of four items, one of
// them a dictionary.
struct Fixture {
  PdfObjectPtr dict{PdfObject::NewDictionary()};
  PdfObjectPtr array{PdfObject::NewArray(0)};
  PdfObjectPtr value{PdfObject::NewInteger(7)};
  PdfObjectPtr text{PdfObject::NewText(u"old", -1)};
  PdfObjectPtr name{PdfObject::NewNameFromAtom(PdfAtoms::Type)};
  PdfObjectPtr source{PdfObject::NewArray(2)};  // [8 9], to move items from
  PdfObjectPtr tree;                            // [dict array] when asked for
  // Entries go in as Type, Length, CountedKey, XRef but are printed as Length, Type, XRef,
  // CountedKey. The expected texts below follow the printed order, so a change here must be
  // carried into them.
  explicit Fixture(bool withTree = false) {
    EXPECT_TRUE(source->AppendInteger(8) && source->AppendInteger(9));
    EXPECT_TRUE(dict->SetIntegerEntry(PdfAtoms::Type, 1));
    EXPECT_TRUE(dict->SetIntegerEntry(PdfAtoms::Length, 2));
    // This local text hides the member of the same name: the dictionary holds (text), while the
    // member stays (old) for the SetText case.
    PdfObjectPtr text(PdfObject::NewText(u"text", -1)), inner(PdfObject::NewDictionary());
    EXPECT_TRUE(SetByText(dict.Get(), "CountedKey", text.Get()));
    EXPECT_TRUE(inner->SetIntegerEntry(PdfAtoms::Length, 3));
    // SetEntryTake takes over the new array's reference, so no smart pointer holds it here.
    EXPECT_TRUE(dict->SetEntryTake(PdfAtoms::XRef, PdfObject::NewArray(0)));
    for (int v : {1, 2, 3}) EXPECT_TRUE(array->AppendInteger(v));
    EXPECT_TRUE(array->AppendItem(inner.Get()));
    EXPECT_EQ(dict->DictCount(), 4u);
    if (withTree) {
      tree.Reset(PdfObject::NewArray(0));
      EXPECT_TRUE(tree->AppendItem(dict.Get()) && tree->AppendItem(array.Get()));
    }
  }
  // One line of text for the five values the cases change. Comparing it before and after an
  // operation also shows side effects on values the operation had no business touching. The source
  // array and the tree are not part of it.
  std::string State() {
    return Describe(dict.Get()) + " " + Describe(array.Get()) + " " + Describe(value.Get()) + " " + Describe(text.Get()) + " " +
           Describe(name.Get());
  }
};

// One operation on a fresh fixture. Its bool result is the success that the trial checks, and
// expected is the whole State text, so the untouched values are compared as well.
struct Case {
  const char* name;
  std::function<bool(Fixture&)> op;
  std::string expected;  // the fixture's state after success
};

// The operations whose failure leaves everything as it was.
TEST(OutOfMemory, PdfContainerOperationsFailWholly) {
  // These two are the printed forms of the fixture's untouched dictionary and array; the cases
  // splice them in for whichever container they leave alone.
  const std::string dictBefore = "<</Length 2 /Type 1 /XRef [] /CountedKey (text)>>";
  const std::string arrayBefore = "[1 2 3 <</Length 3>>]";
  const std::vector<Case> cases = {
      {"set entry", [](Fixture& f) { return f.dict->SetEntry(f.value.Get(), PdfAtoms::Size); },
       "<</Length 2 /Size 7 /Type 1 /XRef [] /CountedKey (text)>> " + arrayBefore + " 7 (old) /Type"},
      {"set integer entry", [](Fixture& f) { return f.dict->SetIntegerEntry(PdfAtoms::Size, 9); },
       "<</Length 2 /Size 9 /Type 1 /XRef [] /CountedKey (text)>> " + arrayBefore + " 7 (old) /Type"},
      {"set name entry", [](Fixture& f) { return f.dict->SetNameEntry(PdfAtoms::Size, PdfAtoms::XRef); },
       "<</Length 2 /Size /XRef /Type 1 /XRef [] /CountedKey (text)>> " + arrayBefore + " 7 (old) /Type"},
      {"set entry under a counted key", [](Fixture& f) { return SetByText(f.dict.Get(), "Zz", f.value.Get()); },
       "<</Length 2 /Type 1 /XRef [] /Zz 7 /CountedKey (text)>> " + arrayBefore + " 7 (old) /Type"},
      {"set entry under a text key",
       [](Fixture& f) { return f.dict->SetEntryByWideKey(f.value.Get(), u"K\u00E9y", -1); },
       "<</Length 2 /Type 1 /XRef [] /K\xE9y 7 /CountedKey (text)>> " + arrayBefore + " 7 (old) /Type"},
      {"set a copy", [](Fixture& f) {
         // Making the key can fail too. The && then answers false before the dictionary is
         // touched, which the unchanged state confirms.
         PdfNameScope key;
         return PdfName::FromBytes(key.name, "Copy", -1) && f.dict->SetEntryCopy(f.array.Get(), key.name);
       },
       "<</Copy [1 2 3 <</Length 3>>] /Length 2 /Type 1 /XRef [] /CountedKey (text)>> " + arrayBefore + " 7 (old) /Type"},
      {"reserve entries", [](Fixture& f) { return f.dict->ReserveEntries(10); }, dictBefore + " " + arrayBefore + " 7 (old) /Type"},
      {"append item", [](Fixture& f) { return f.array->AppendItem(f.value.Get()); },
       dictBefore + " [1 2 3 <</Length 3>> 7] 7 (old) /Type"},
      {"append integer", [](Fixture& f) { return f.array->AppendInteger(5); }, dictBefore + " [1 2 3 <</Length 3>> 5] 7 (old) /Type"},
      {"insert item", [](Fixture& f) { return f.array->InsertItemAt(0, f.value.Get()); },
       dictBefore + " [7 1 2 3 <</Length 3>>] 7 (old) /Type"},
      {"insert reals", [](Fixture& f) {
         // Three reals go in at index 1, so [1 2 3 ...] becomes [1 0.5 1.5 2.5 2 3 ...]: the items
         // behind the position must all have moved, or none of them.
         const double reals[] = {0.5, 1.5, 2.5};
         return f.array->InsertReals(reals, 3, 1, 0);
       },
       dictBefore + " [1 0.5 1.5 2.5 2 3 <</Length 3>>] 7 (old) /Type"},
      {"move items into a non-empty array", [](Fixture& f) { return f.array->MoveItemsFrom(f.source.Get(), 1); },
       dictBefore + " [1 8 9 2 3 <</Length 3>>] 7 (old) /Type"},
      {"text value", [](Fixture& f) { return f.text->SetText(u"a longer text than before", -1); },
       dictBefore + " " + arrayBefore + " 7 (a longer text than before) /Type"},
      {"name value from text", [](Fixture& f) { return f.name->SetNameFromWide(u"NotPredefined", -1); },
       dictBefore + " " + arrayBefore + " 7 (old) /NotPredefined"},
      {"name value from bytes", [](Fixture& f) { return f.name->SetNameBytes("AlsoNotPredefined", -1); },
       dictBefore + " " + arrayBefore + " 7 (old) /AlsoNotPredefined"},
  };
  for (const Case& c : cases) {
    for (AllocationFailures mode : kFailureModes) {
      SCOPED_TRACE(c.name);
      WalkAllocationFailures([&](int64_t n) {
        // A new fixture for each n, built before RunTrial receives n, so the failure falls in the
        // operation and not in the setup, and no trial sees the leftovers of an earlier one.
        Fixture f;
        const std::string before = f.State();
        return RunTrial(n, mode, [&] { return c.op(f); }, [&](bool failed, bool ok) {
          // Some failures have a fallback (walking a stored subtree without its stack): success then.
          if (ok) {
            EXPECT_EQ(f.State(), c.expected);
          } else {
            // A refusal is accepted only when an allocation really failed; otherwise the operation
            // is broken for ordinary use.
            EXPECT_TRUE(failed);
            EXPECT_EQ(f.State(), before);
          }
        });
      });
    }
  }
}

// New values and copies: null, nothing left behind.
TEST(OutOfMemory, PdfValuesAndCopiesFailToNull) {
  // Each maker returns a reference that the caller owns, or null. They all take the fixture so
  // that the clone cases can reach its values; the others ignore it.
  const std::vector<std::pair<const char*, std::function<PdfObject*(Fixture&)>>> makers = {
      {"text", [](Fixture&) { return PdfObject::NewText(u"\u3042 text", -1); }},
      {"string", [](Fixture&) { return PdfObject::NewString("bytes", 5, 0); }},
      {"counted name", [](Fixture&) {
         // The scope keeps the name while NewName uses it. A failure to create the name and a
         // failure to create the value both come out as null.
         PdfNameScope n;
         return PdfName::FromBytes(n.name, "NotPredefined", -1) ? PdfObject::NewName(n.name) : nullptr;
       }},
      {"dictionary", [](Fixture&) { return PdfObject::NewDictionary(); }},
      {"array", [](Fixture&) { return PdfObject::NewArray(8); }},
      {"clone of a tree", [](Fixture& f) { return CloneObject(f.tree.Get(), false); }},
      {"clone of a text", [](Fixture& f) { return CloneObject(f.text.Get(), false); }},
  };
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
      Fixture f(true);
      const std::string before = f.State();
      // Declared outside the trial so that the check can still look at the value, which is freed
      // when the lambda returns.
      PdfObjectPtr made;
      return RunTrial(n, AllocationFailures::kFromThenOn, [&] { made.Reset(make(f)); return made.Get() != nullptr; },
                      [&](bool failed, bool ok) {
                        EXPECT_TRUE(ok || failed);
                        // Making or cloning must leave the originals alone on success as well as
                        // on failure.
                        EXPECT_EQ(f.State(), before);
                        // rfind with position 0 is a prefix test: it picks the two clone cases,
                        // whose result must print like its original.
                        if (ok && std::string(name).rfind("clone", 0) == 0) {
                          EXPECT_EQ(Describe(made.Get()), Describe(std::string(name) == "clone of a tree" ? f.tree.Get()
                                                                                                   : f.text.Get()));
                        }
                      });
    });
    // With no allocation seen, the walk would have tested nothing.
    EXPECT_GE(allocations, 1);
  }
}

// Bulk operations keep what they did before a failure: every entry is whole and nothing is lost.
TEST(OutOfMemory, PdfBulkOperationsKeepWhatTheyDid) {
  for (AllocationFailures mode : kFailureModes) {
    WalkAllocationFailures([&](int64_t n) {
      Fixture f;
      PdfObjectPtr target(PdfObject::NewDictionary());
      // The target starts with an entry the source lacks, so a successful merge ends with five
      // entries, Size among them.
      EXPECT_TRUE(target->SetIntegerEntry(PdfAtoms::Size, 1));
      return RunTrial(n, mode, [&] { return target->MergeEntries(f.dict.Get()); }, [&](bool failed, bool ok) {
        EXPECT_TRUE(ok || failed);
        // The full result also serves as the reference after a failure. If only Length and Type
        // were copied, "/Length 2" and "/Type 1" are both found in it, while a key left with a
        // wrong or empty value would not be.
        const std::string all = "<</Length 2 /Size 1 /Type 1 /XRef [] /CountedKey (text)>>";
        if (ok) {
          EXPECT_EQ(Describe(target.Get()), all);
        }
        // Whatever was copied is a whole entry of the source.
        for (uint32_t i = 0; i < target->DictCount(); ++i)
          EXPECT_NE(all.find("/" + std::string(target->KeyAt(i).Bytes()) + " " + Describe(target->ValueAt(i))),
                    std::string::npos);
      });
    });
    WalkAllocationFailures([&](int64_t n) {
      PdfObjectPtr array(PdfObject::NewArray(0)), dict(PdfObject::NewDictionary());
      // Builds [/A 1 /LongerCountedKey 16 /B 1 /Another 7]: four keys, each followed by its own
      // length, so a value paired with the wrong key shows in the final text.
      for (const char* key : {"A", "LongerCountedKey", "B", "Another"}) {
        PdfNameScope k;
        EXPECT_TRUE(PdfName::FromBytes(k.name, key, -1));
        EXPECT_TRUE(array->AppendItemTake(PdfObject::NewName(k.name)));
        EXPECT_TRUE(array->AppendInteger(static_cast<int32_t>(std::string(key).size())));
      }
      return RunTrial(n, mode, [&] { return PdfObject::PairsToDictionary(array.Get(), dict.Get()); },
                      [&](bool failed, bool ok) {
                        // The sum counts array items: with two pairs moved, 2 entries * 2 + 4
                        // remaining items = 8. A half-moved pair or one present on both sides
                        // breaks it.
                        EXPECT_TRUE(ok || failed);
                        // Moved pairs left the array; none is lost or doubled.
                        EXPECT_EQ(dict->DictCount() * 2 + array->ArrayCount(), 8u);
                        // On success the array must be empty, since 4 * 2 is already 8. The
                        // entries print in the dictionary's order, not in the order of the array.
                        if (ok) {
                          EXPECT_EQ(Describe(dict.Get()), "<</A 1 /B 1 /Another 7 /LongerCountedKey 16>>");
                        }
                      });
    });
  }
}

// Indices are handed out from 0 in order of adding, so "three" is 2 and "fifth" must become 4. A
// failed add must not use up an index, or the retry at the end would get a different one.
TEST(OutOfMemory, PdfNameRegistryAddsWhollyOrNotAtAll) {
  for (AllocationFailures mode : kFailureModes) {
    const int64_t allocations = WalkAllocationFailures([&](int64_t n) {
      PdfNameRegistry registry;
      for (const char* name : {"one", "two", "three", "four"}) EXPECT_GE(registry.FindOrAdd(name, -1), 0);
      // Neither a valid index nor the -1 of a failure, so the check below proves that the call ran
      // and gave its answer.
      int32_t added = -2;
      return RunTrial(n, mode, [&] { return (added = registry.FindOrAdd("fifth", -1)) >= 0; },
                      [&](bool failed, bool ok) {
                        // When all allocations from n on fail, one failure must mean no success.
                        // In another mode the call may get over a failure, so this is not demanded
                        // there.
                        if (mode == AllocationFailures::kFromThenOn) {
                          EXPECT_EQ(ok, !failed);
                        }
                        EXPECT_EQ(registry.Count(), ok ? 5 : 4);
                        EXPECT_EQ(registry.Find("fifth", -1), ok ? 4 : -1);
                        EXPECT_EQ(added, ok ? 4 : -1);
                        EXPECT_EQ(registry.Find("three", -1), 2);
                        EXPECT_EQ(registry.FindOrAdd("fifth", -1), 4);  // and it works afterwards
                      });
    });
    EXPECT_GE(allocations, 2);  // at least the name's block and the list grow
  }
}

}  // namespace
