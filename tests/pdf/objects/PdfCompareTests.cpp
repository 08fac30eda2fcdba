// Copies, comparison, equality and deep clones of object trees, direct and through indirect objects.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "StandInDocument.h"
#include "pdf/objects/PdfObject.h"
#include "pdf/parser/Tokenizer.h"
#include "support/FailAllocations.h"
#include "support/PdfValueText.h"

namespace {

using namespace qk::pdf;
using qk::pdf::test::Describe;
using qk::pdf::testing::LoadEmpty;
using qk::pdf::testing::StandInDocument;

// A direct value parsed from PDF text.
PdfObject* Value(const std::string& text) {
  // The source and the tokenizer live only for this call. The caller gets a reference it owns, or
  // null when the text has no token or cannot be made into a value.
  MemoryByteSource source(text.data(), text.size());
  Tokenizer tokenizer;
  tokenizer.SetSource(&source);
  PdfObjectPtr slot;
  // MakeObject builds from the current token, so the first token has to be read before it.
  if (tokenizer.NextToken() < 0 || tokenizer.MakeObject(slot) < 0) return nullptr;
  return slot.Detach();
}

// Reduces a comparison result to -1, 0 or 1, so that the tests depend on its direction and not on
// its size.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(PdfCompare, OrdersDirectValuesByTypeThenValue) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1", "2", -1},
      {"2", "1", 1},
      {"1", "1.0", -1},  // integer (type 1) before real (type 2)
      {"1.5", "1.5", 0},
      {"true", "false", 1},
      {"null", "null", 0},
      {"/A", "/A", 0},
      {"/A", "/B", -1},
      {"(ab)", "(abc)", -1},  // the shorter string is smaller
      {"(abd)", "(abc)", 1},
      {"<6162>", "(ab)", 0},  // how a string was written does not matter
      {"[1 2]", "[1 2 3]", -1},
      {"[1 2]", "[1 2]", 0},
      {"[[1 [2]]]", "[[1 [3]]]", -1},
      {"<</A 1>>", "<</A 2>>", -1},
      {"<</A 1>>", "<</B 1>>", -1},
      {"<</A 1 /B [1]>>", "<</A 1 /B [1]>>", 0},
      {"5000000000", "1", 1},  // 64-bit integers (type 9) after all others
      {"5000000000", "5000000001", -1},
      {"/A", "(A)", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    PdfObjectPtr a(Value(c.a));
    PdfObjectPtr b(Value(c.b));
    ASSERT_TRUE(a && b);
    // Each pair is compared both ways, and the reverse must give the opposite sign: "1" against
    // "2" gives -1, then "2" against "1" gives 1. The values are direct, so following indirect
    // objects or not must make no difference.
    EXPECT_EQ(Sign(a->Compare(b.Get(), false)), c.expected);
    EXPECT_EQ(Sign(b->Compare(a.Get(), true)), -c.expected);
    EXPECT_EQ(a->IsEqual(b.Get()), c.expected == 0);
  }
}

// A true answer is final only when needDeep is false. Two dictionaries give true with needDeep set
// even though their entries differ, because the contents were not looked at; arrays of different
// lengths are told apart by their counts alone.
TEST(PdfCompare, QuickEqualAnswersWithoutDescending) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool needDeep;
  };
  const Case cases[] = {
      {"(abc)", "(abd)", false, false}, {"(abc)", "(abc)", true, false}, {"<</A 1>>", "<</B 2>>", true, true},
      {"[1]", "[1 2]", false, false},   {"1", "1.0", false, false},      {"1.0", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    PdfObjectPtr a(Value(c.a));
    PdfObjectPtr b(Value(c.b));
    // Starts as the opposite of the expected value, so the check fails if QuickEqual does not
    // write it.
    bool needDeep = !c.needDeep;
    EXPECT_EQ(a->QuickEqual(b.Get(), &needDeep), c.equal);
    EXPECT_EQ(needDeep, c.needDeep);
  }
  // NaN is not equal to NaN, so two separate reals holding it must differ. A null argument is
  // unequal as well, not an error.
  PdfObjectPtr nan(PdfObject::NewReal(std::nan("")));
  bool needDeep = true;
  EXPECT_FALSE(PdfObjectPtr(PdfObject::NewReal(std::nan("")))->QuickEqual(nan.Get(), &needDeep));
  EXPECT_FALSE(nan->QuickEqual(nullptr, &needDeep));
}

// Objects 1..n of a stand-in document: object k is [k+1 0 R] (the last holds `last` instead), built
// when first read.
void AddChain(StandInDocument& doc, int32_t first, int32_t n, std::function<PdfObject*()> last) {
  // With first 1 and n 3 this makes 1 = [2 0 R], 2 = [3 0 R] and 3 = [last]. The loaders keep a
  // reference to doc, so the document must outlive them.
  for (int32_t k = first; k < first + n; ++k) {
    const bool end = k == first + n - 1;
    doc.AddObject(k, [&doc, k, end, last](PdfObject* o) {
      PdfObjectPtr a(PdfObject::NewArray(1));
      // Both branches yield a reference that is owned here: last() returns one, and the neighbour
      // gets an AddRef. The Release below can then be the same for both. The neighbour is looked
      // up at load time, when the whole chain has been added.
      PdfObject* item = end ? last() : (doc.HolderOf(k + 1)->object->AddRef(), doc.HolderOf(k + 1)->object);
      a->AppendItem(item);
      item->Release();
      o->SwapValue(a.Get());
    });
  }
}

TEST(PdfCompare, IndirectObjectsAreFollowedOnlyWhenAsked) {
  StandInDocument doc;
  PdfObject* a = doc.AddObject(1, [](PdfObject* o) { PdfObjectPtr v(Value("<</A [1 2]>>")); o->SwapValue(v.Get()); });
  PdfObject* b = doc.AddObject(2, [](PdfObject* o) { PdfObjectPtr v(Value("<</A [1 2]>>")); o->SwapValue(v.Get()); });
  // Unfollowed, two different indirect objects are unequal even though their contents match. Their
  // order is left open, but it must reverse when the operands are swapped. IsEqual has no such
  // switch and does follow them.
  EXPECT_NE(a->Compare(b, false), 0);
  EXPECT_EQ(Sign(a->Compare(b, false)), -Sign(b->Compare(a, false)));
  EXPECT_EQ(a->Compare(b, true), 0);
  EXPECT_TRUE(a->IsEqual(b));
  // A direct object against an indirect one, unfollowed: direct after indirect.
  PdfObjectPtr direct(Value("<</A [1 2]>>"));
  EXPECT_EQ(direct->Compare(a, false), 1);
  EXPECT_EQ(a->Compare(direct.Get(), false), -1);
  EXPECT_EQ(direct->Compare(a, true), 0);
}

// Object 1 holds Parent 2 and object 2 holds Parent 1, so comparing (1, 2) leads to (2, 1) and
// back to (1, 2). A pair met again has to count as equal for this to end with the right answer; V
// alone then decides.
TEST(PdfCompare, MutuallyReferencingDictionariesEnd) {
  for (int other : {1, 2}) {
    SCOPED_TRACE(other);
    StandInDocument doc;
    auto make = [&doc](int32_t peer, int32_t v) {
      // peer and v are captured by value because the loader runs after make has returned. Object 1
      // can name object 2 before it exists, since the holder is looked up when the loader runs.
      return [&doc, peer, v](PdfObject* o) {
        PdfObjectPtr d(PdfObject::NewDictionary());
        d->PutEntry(doc.HolderOf(peer)->object, PdfAtoms::Parent);
        d->SetIntegerEntry(PdfAtoms::V, v);
        o->SwapValue(d.Get());
      };
    };
    PdfObject* a = doc.AddObject(1, make(2, 1));
    PdfObject* b = doc.AddObject(2, make(1, other));
    EXPECT_EQ(a->IsEqual(b), other == 1);
    EXPECT_EQ(a->Compare(b, true) == 0, other == 1);
  }
}

constexpr int32_t kChain = 100000;

TEST(PdfCompare, LongChainsAndCyclesOfIndirectObjectsNeedNoStackAndEnd) {
  // Two chains of 100,000 indirect arrays each; a recursive descent would overflow the stack.
  for (const char* tail : {"7", "8", "cycle"}) {
    SCOPED_TRACE(tail);
    StandInDocument doc;
    // The first chain takes objects 1 to 100,000 and the second 100,001 to 200,000. They differ at
    // most in what the last array holds, so the whole length has to be walked to find it.
    AddChain(doc, 1, kChain, [] { return PdfObject::NewInteger(7); });
    const std::string t = tail;
    AddChain(doc, kChain + 1, kChain, [&doc, t]() -> PdfObject* {
      // Each path must return an owned reference, because AddChain releases the item after
      // appending it. That is why the shared start object gets an AddRef while the new integers do
      // not.
      if (t != "cycle") return PdfObject::NewInteger(t == "7" ? 7 : 8);
      PdfObject* start = doc.HolderOf(kChain + 1)->object;  // back to the chain's start
      start->AddRef();
      return start;
    });
    PdfObject* a = doc.HolderOf(1)->object;
    PdfObject* b = doc.HolderOf(kChain + 1)->object;
    EXPECT_EQ(a->IsEqual(b), t == "7");
    EXPECT_EQ(a->Compare(b, true) == 0, t == "7");
    // The 7 and 8 at the very bottom decide the order, and the result must come up through all the
    // levels unchanged.
    if (t == "8") { EXPECT_EQ(a->Compare(b, true), -1); }
    // A cycle against itself is equal and ends.
    EXPECT_TRUE(b->IsEqual(b));
    ObjectPairSet set(true);
    EXPECT_TRUE(b->DeepEqual(b, set));
    // The deep clone copies the whole chain into one direct tree, or fails on the cycle.
    PdfObjectPtr copy(DeepCloneObject(b));
    EXPECT_EQ(copy.Get() != nullptr, t != "cycle");
    if (copy) {
      EXPECT_TRUE(copy->IsDirect());
      // The copy is one direct tree nested 100,000 deep, so cloning, comparing and freeing it test
      // the same depth without any indirect objects in between.
      PdfObjectPtr again(CloneObject(copy.Get(), false));
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->IsEqual(copy.Get()));
      // Here a direct tree meets the indirect chain: equal once the indirect objects are followed.
      EXPECT_TRUE(again->IsEqual(b));
      EXPECT_EQ(again->Compare(b, true), 0);
    }
  }
}

TEST(PdfClone, SharesIndirectObjectsUnlessAskedAndKeepsRealsAndStringFlags) {
  StandInDocument doc;
  PdfObject* leaf = doc.AddObject(2, LoadEmpty(kPdfArray));
  PdfObject* dict = doc.AddObject(1, [leaf](PdfObject* o) {
    PdfObjectPtr d(PdfObject::NewDictionary());
    d->PutEntry(leaf, PdfAtoms::Kids);
    o->SwapValue(d.Get());
  });
  // Without the flag an indirect object is not copied: the result is the same object with one more
  // reference, which makes two with the document's own.
  PdfObjectPtr same(CloneObject(dict, false));
  EXPECT_EQ(same.Get(), dict);
  EXPECT_EQ(dict->RefCount(), 2);
  // With the flag the top object becomes a direct copy, but its children that are indirect stay
  // shared, so Kids is still the same leaf.
  PdfObjectPtr copy(CloneObject(dict, true));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->IsDirect());
  EXPECT_EQ(copy->FindEntry(PdfAtoms::Kids), leaf);

  PdfObjectPtr real(PdfObject::NewRealWithPrecision(2.5, 3, true));
  PdfObjectPtr realCopy(CloneObject(real.Get(), false));
  EXPECT_EQ(realCopy->Precision(), 3u);
  EXPECT_TRUE(realCopy->KeepsFraction());

  PdfObjectPtr hex(Value("<41>"));
  // A clone keeps the mark that the string was written in hex, whereas CopyValueFrom below carries
  // over the bytes and leaves the flags at 0, so the value prints as (A).
  ASSERT_EQ(hex->StringData()->flags & kPdfStringParsedHex, kPdfStringParsedHex);
  PdfObjectPtr hexClone(CloneObject(hex.Get(), false));
  EXPECT_EQ(hexClone->StringData()->flags & kPdfStringParsedHex, kPdfStringParsedHex);
  PdfObjectPtr target(PdfObject::NewNull());
  EXPECT_EQ(target->CopyValueFrom(hex.Get()), S_OK);
  EXPECT_EQ(target->StringData()->flags, 0u);
  EXPECT_EQ(Describe(target.Get()), "(A)");
}

TEST(PdfClone, DeepCloneCopiesSharedObjectsPerPathAndRefusesCycles) {
  StandInDocument doc;
  PdfObject* shared = doc.AddObject(3, [](PdfObject* o) { PdfObjectPtr v(Value("<</V 1>>")); o->SwapValue(v.Get()); });
  PdfObject* tree = doc.AddObject(1, [shared](PdfObject* o) {
    PdfObjectPtr d(PdfObject::NewDictionary());
    // The same object is reached by two paths. The deep clone must produce two separate direct
    // copies, since a direct value has a single place in the tree.
    d->PutEntry(shared, PdfAtoms::A);
    d->PutEntry(shared, PdfAtoms::B);
    o->SwapValue(d.Get());
  });
  PdfObjectPtr copy(DeepCloneObject(tree));
  ASSERT_TRUE(copy);
  PdfObject* a = copy->FindEntry(PdfAtoms::A);
  PdfObject* b = copy->FindEntry(PdfAtoms::B);
  EXPECT_TRUE(a->IsDirect() && b->IsDirect());
  EXPECT_NE(a, b);
  EXPECT_EQ(Describe(copy.Get()), "<</A <</V 1>> /B <</V 1>>>>");

  // 1 0 obj << /Kids [1 0 R] >> (through an indirect array 2) contains itself.
  PdfObject* self = doc.AddObject(10, [&doc](PdfObject* o) {
    PdfObjectPtr d(PdfObject::NewDictionary());
    d->PutEntry(doc.HolderOf(11)->object, PdfAtoms::Kids);
    o->SwapValue(d.Get());
  });
  // Object 11 leads back to 10, so the path 10, 11, 10 has no finite direct form and the clone
  // answers null.
  doc.AddObject(11, [&doc](PdfObject* o) {
    PdfObjectPtr a(PdfObject::NewArray(1));
    a->AppendItem(doc.HolderOf(10)->object);
    o->SwapValue(a.Get());
  });
  EXPECT_EQ(DeepCloneObject(self), nullptr);

  // Reference values and free-standing trees that reach indirect objects have nothing to copy from.
  PdfObjectPtr withReference(Value("[1 0 R]"));
  EXPECT_EQ(DeepCloneObject(withReference.Get()), nullptr);
  PdfObjectPtr loose(PdfObject::NewArray(1));
  ASSERT_TRUE(loose->AppendItem(shared));
  EXPECT_EQ(DeepCloneObject(loose.Get()), nullptr);
}

TEST(PdfClone, DeepCloneOfExponentiallySharedObjectsFailsQuickly) {
  // A(k+1) = [A(k) A(k)] through indirect objects: copying per path would make 2^40 objects.
  StandInDocument doc;
  PdfObject* level = doc.AddObject(1, LoadEmpty(kPdfArray));
  // The loop runs for k = 2 to 41, adding 40 levels that each double the number of paths. The
  // document itself stays at 41 objects; it is the copy that has to be refused before it grows.
  for (int k = 2; k < 42; ++k) {
    PdfObject* up = doc.AddObject(k, LoadEmpty(kPdfArray));
    ASSERT_TRUE(up->AppendItem(level));
    ASSERT_TRUE(up->AppendItem(level));
    level = up;
  }
  EXPECT_EQ(DeepCloneObject(level), nullptr);
}

TEST(PdfArrayCopy, CopyItemsFromInsertsClonesAtThePosition) {
  struct Case {
    int64_t position;
    bool ok;
    const char* result;
  };
  // Position 1 puts both items before the 2; -1 appends, the same as position 2 here. Position 3
  // lies past the end of a two-item array, so it is refused and nothing changes.
  const Case cases[] = {
      {0, true, "[[9] /X 1 2]"},  {1, true, "[1 [9] /X 2]"},  {2, true, "[1 2 [9] /X]"},
      {-1, true, "[1 2 [9] /X]"}, {3, false, "[1 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    PdfObjectPtr target(Value("[1 2]"));
    PdfObjectPtr source(Value("[[9] /X]"));
    EXPECT_EQ(target->CopyItemsFrom(source.Get(), c.position), c.ok);
    EXPECT_EQ(Describe(target.Get()), c.result);
    EXPECT_EQ(Describe(source.Get()), "[[9] /X]");
    // The first inserted item must be a clone, not the source's own object. For -1 it sits at
    // index 2, the old item count.
    if (c.ok) { EXPECT_NE(target->ItemAt(static_cast<uint32_t>(c.position < 0 ? 2 : c.position)), source->ItemAt(0)); }
  }
  // Source and target are the same array: the two original items are inserted at 1, between the 1
  // and the [2], and copies made during the insertion must not be copied again.
  PdfObjectPtr self(Value("[1 [2]]"));
  EXPECT_TRUE(self->CopyItemsFrom(self.Get(), 1));
  EXPECT_EQ(Describe(self.Get()), "[1 1 [2] [2]]");
  PdfObjectPtr notArray(Value("<<>>"));
  EXPECT_FALSE(self->CopyItemsFrom(notArray.Get(), 0));
}

TEST(PdfValueCopy, CopyValueFromGivesEachTypeItsValue) {
  const char* values[] = {"null", "7", "5000000000", "true", "/Name", "(text)", "<</A [1 <</B 2>>]>>", "[1 [2] /C]"};
  for (const char* text : values) {
    SCOPED_TRACE(text);
    PdfObjectPtr source(Value(text));
    StandInDocument doc;
    PdfObject* target = doc.AddObject(1, LoadEmpty(kPdfArray));
    // The object is loaded first and its flags are cleared, so the modified mark checked below can
    // come only from the copy.
    ASSERT_TRUE(target->Loaded());
    doc.HolderOf(1)->flags = 0;
    EXPECT_EQ(target->CopyValueFrom(source.Get()), S_OK);
    EXPECT_FALSE(target->IsNotLoaded());
    EXPECT_TRUE(doc.HolderOf(1)->IsModified());
    EXPECT_EQ(Describe(target), Describe(source.Get()));
    EXPECT_TRUE(target->IsEqual(source.Get()));
  }
  PdfObjectPtr real(PdfObject::NewRealWithPrecision(2.5, 3, true));
  PdfObjectPtr target(PdfObject::NewNull());
  EXPECT_EQ(target->CopyValueFrom(real.Get()), S_OK);
  EXPECT_EQ(target->Precision(), 3u);
  EXPECT_TRUE(target->KeepsFraction());
  PdfObjectPtr reference(PdfObject::NewReference(4, 0));
  // A bare reference has no value of its own to copy and is refused with an error.
  EXPECT_EQ(target->CopyValueFrom(reference.Get()), kPdfInternalError);
  EXPECT_EQ(target->CopyValueFrom(target.Get()), S_OK);  // onto itself: kept
}

TEST(PdfCompareOutOfMemory, CopiesAreWholeOrNothingAndComparisonsSafe) {
  using qk::test::kFailureModes;
  using qk::test::RunTrial;
  using qk::test::WalkAllocationFailures;
  const char* tree = "<</A [1 (two) <</B [/C 3.5]>>] /D <</E [[[[1]]]]>>>>";
  for (auto mode : kFailureModes) {
    // CopyItemsFrom: the target keeps its items when the copy fails.
    EXPECT_GT(WalkAllocationFailures([&](int64_t n) {
                // Source and target are parsed anew for each n before the trial starts, so the
                // failing allocation belongs to the copy.
                PdfObjectPtr target(Value("[0]"));
                PdfObjectPtr source(Value(std::string("[") + tree + " " + tree + "]"));
                return RunTrial(n, mode, [&] { return target->CopyItemsFrom(source.Get(), 0); },
                                [&](bool, bool ok) {
                                  // One item plus two copies makes 3. A count of 2 would mean that
                                  // one tree was inserted before the second failed.
                                  EXPECT_EQ(target->ArrayCount(), ok ? 3u : 1u);
                                  if (!ok) { EXPECT_EQ(Describe(target.Get()), "[0]"); }
                                });
              }),
              0);
    EXPECT_GT(WalkAllocationFailures([&](int64_t n) {
                PdfObjectPtr source(Value(tree));
                PdfObjectPtr copy;
                return RunTrial(n, mode,
                                [&] {
                                  copy.Reset(CloneObject(source.Get(), true));
                                  return copy.Get() != nullptr;
                                },
                                [&](bool, bool ok) {
                                  if (ok) { EXPECT_TRUE(copy->IsEqual(source.Get())); }
                                });
              }),
              0);
    // CopyValueFrom: a copy that fails leaves the target's value as it was.
    for (const char* text : {tree, "/AName", "(a string)", "[1 2 (three)]"}) {
      SCOPED_TRACE(text);
      EXPECT_GT(WalkAllocationFailures([&](int64_t n) {
                  PdfObjectPtr source(Value(text));
                  PdfObjectPtr target(Value("<</Old [1 (old)]>>"));
                  HRESULT hr = S_OK;
                  return RunTrial(n, mode,
                                  [&] {
                                    hr = target->CopyValueFrom(source.Get());
                                    return SUCCEEDED(hr);
                                  },
                                  [&](bool failed, bool ok) {
                                    // Success must give an equal value, and failure must leave the
                                    // old dictionary with its nested array intact, so the new
                                    // value has to be complete before the old one is given up.
                                    // Without a failed allocation the copy has to succeed.
                                    if (ok) {
                                      EXPECT_TRUE(target->IsEqual(source.Get()));
                                    } else {
                                      EXPECT_EQ(Describe(target.Get()), "<</Old [1 (old)]>>");
                                    }
                                    if (!failed) { EXPECT_TRUE(ok); }
                                  });
                }),
                0);
    }
    // Comparisons allocate only their stacks and pair sets; they answer without crashing and, when
    // nothing failed, correctly.
    WalkAllocationFailures([&](int64_t n) {
      // Two separate parses of one text: equal in content but sharing no objects, so the
      // comparison has to descend instead of stopping at identical pointers.
      PdfObjectPtr a(Value(tree));
      PdfObjectPtr b(Value(tree));
      // Both start with the wrong answer, so the final check cannot pass unless the comparisons
      // set them.
      bool equal = false;
      int32_t order = 1;
      return RunTrial(n, mode,
                      [&] {
                        equal = a->IsEqual(b.Get());
                        order = a->Compare(b.Get(), true);
                        // Comparisons have no way to report a failed allocation, so the trial
                        // always counts as done. After a failure their answer is not judged, only
                        // that they returned.
                        return true;
                      },
                      [&](bool failed, bool) {
                        if (!failed) { EXPECT_TRUE(equal && order == 0); }
                      });
    });
  }
}

}  // namespace
