/*
 * Exercises the COM lists, the object collection, the enumerators, the text splitter and the bit
 * array through their interfaces, judging them by HRESULTs, out values and reference counts.
 * Counted supplies elements whose count a test can read at any moment, Ptr gives up interface
 * references at scope end, and Words turns a split text into a vector that compares directly.
 * Elements that a list holds are declared before it, so the list lets go of them while they still
 * exist. The allocation tests arm their failures only around the call under test, and the nesting
 * test compares the module's lock count before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "auxsvc/lists/BitArray.h"
#include "auxsvc/lists/Lists.h"
#include "support/FailAllocations.h"
#include "support/ScopedBstr.h"
#include "support/SmallStack.h"

using namespace qk::auxsvc;

namespace {

// An element that counts its references and answers the collection element interface.
struct Counted : ICollectionElement {
  // Starts at 1 for the test's own hold, so a count of 3 means that two references are held
  // elsewhere.
  std::atomic<long> refs{1};
  LONG id = 0;
  // Optional log shared by several elements; while it is null, broadcasts are accepted without
  // being recorded.
  std::vector<LONG>* seen = nullptr;
  explicit Counted(LONG i = 0) : id(i) {}
  // A refused query takes no reference and clears the out pointer. That is why a test can expect
  // the count to stay at 1 after an object was turned away.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ICollectionElement)) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  // Reaching zero deletes nothing, because the elements live on the test's stack. The count stays
  // readable after the last list has gone.
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP get_Id(LONG* out) override { return *out = id, S_OK; }
  STDMETHODIMP Reserved8() override { return S_OK; }
  STDMETHODIMP Reserved9() override { return S_OK; }
  STDMETHODIMP OnCollectionValue(LONG value) override {
    // Packs receiver and value into one number: id 7 receiving 3 logs 7003. The two stay separable
    // for values from 0 to 999.
    if (seen) seen->push_back(id * 1000 + value);
    return S_OK;
  }
};

// Any COM object handed over as if it were one of our interfaces: only its QueryInterface may be called.
template <class Interface>
Interface* As(IUnknown* object) {
  return reinterpret_cast<Interface*>(object);
}

// Owns one reference and releases it at scope end. It must not be copied, since both copies would
// release the same reference.
template <class T>
struct Ptr {
  T* p = nullptr;
  ~Ptr() {
    if (p) p->Release();
  }
  T* operator->() { return p; }
  // Gives the raw slot to creation functions and QueryInterface without releasing what it holds,
  // so it is meant for an empty Ptr.
  T** operator&() { return &p; }
};

using qk::test::Bstr;
using qk::test::Str;

// Collects the pieces of a split text. Any result other than S_OK, S_FALSE included, yields an
// empty vector, so a table case that expects words also checks the return code.
std::vector<std::u16string> Words(const char16_t* text) {
  Ptr<IStringList> list;
  std::vector<std::u16string> out;
  if (SplitText(text, &list) != S_OK) return out;
  LONG n = 0;
  list->get_Count(&n);
  for (LONG i = 0; i < n; ++i) {
    BSTR b = nullptr;
    list->get_Item(i, &b);
    // The string is copied before it is freed, because get_Item hands over a BSTR that belongs to
    // the caller.
    out.push_back(Str(b));
    SysFreeString(b);
  }
  return out;
}

}  // namespace

TEST(Lists, ForeignSourcesAndElementsAreRefused) {
  Ptr<IObjectList> objects;
  Ptr<INumberList> numbers;
  Ptr<IIntegerList> integers;
  Ptr<IStringList> strings;
  Ptr<ISortableStringList> sorted;
  Ptr<IBitArray> bits;
  Ptr<IObjectCollection> collection;
  ASSERT_EQ(CreateObjectList(&objects), S_OK);
  ASSERT_EQ(CreateNumberList(&numbers), S_OK);
  ASSERT_EQ(CreateIntegerList(&integers), S_OK);
  ASSERT_EQ(CreateStringList(&strings), S_OK);
  ASSERT_EQ(CreateSortableStringList(&sorted), S_OK);
  ASSERT_EQ(CreateBitArray(10, &bits), S_OK);
  ASSERT_EQ(CreateObjectCollection(&collection), S_OK);
  // Answers only IUnknown and the element interface, so each list must find out by QueryInterface
  // that it is not one of its own kind. Calling a list method through the cast pointer would land
  // in an unrelated slot.
  Counted foreign;
  EXPECT_EQ(objects->Assign(As<IObjectList>(&foreign)), E_INVALIDARG);
  EXPECT_EQ(objects->InsertFrom(As<IObjectList>(&foreign), 0, 1, -1), E_INVALIDARG);
  EXPECT_EQ(numbers->Assign(As<INumberList>(&foreign)), E_INVALIDARG);
  EXPECT_EQ(integers->InsertFrom(As<IIntegerList>(&foreign), 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(strings->Assign(As<IStringList>(&foreign)), E_INVALIDARG);
  EXPECT_EQ(sorted->AddFrom(As<ISortableStringList>(&foreign), 0, 1), E_INVALIDARG);
  EXPECT_EQ(bits->Or(As<IBitArray>(&foreign)), E_INVALIDARG);
  // Preset to true so that the later check proves the refused comparison cleared its out value and
  // did not just leave it alone.
  VARIANT_BOOL v = VARIANT_TRUE;
  EXPECT_EQ(bits->IsEqual(As<IBitArray>(&foreign), &v), E_INVALIDARG);
  // Still 1 after all the refusals: no path kept a reference to the object it rejected.
  EXPECT_EQ(foreign.refs, 1);
  EXPECT_EQ(v, VARIANT_FALSE);
  // A list of another class is as foreign as any other object.
  EXPECT_EQ(numbers->Assign(reinterpret_cast<INumberList*>(integers.p)), E_INVALIDARG);
  // An element without the element interface cannot be called by its slots.
  EXPECT_EQ(collection->Insert(As<IDispatch>(numbers.p), -1), E_NOINTERFACE);
}

TEST(Lists, ObjectListHoldsOneReferencePerElement) {
  Counted a, b, c;
  {
    Ptr<IObjectList> list;
    ASSERT_EQ(CreateObjectList(&list), S_OK);
    EXPECT_EQ(list->Insert(&a, -1), S_OK);
    // Position 0 puts b in front and -1 appends, so after the next insertion the list reads b, a,
    // a.
    EXPECT_EQ(list->Insert(&b, 0), S_OK);
    EXPECT_EQ(list->Insert(&a, -1), S_OK);
    // One reference for the test and one for each of the two entries: the same object may be
    // listed twice and is counted twice.
    EXPECT_EQ(a.refs, 3);
    LONG at = 0;
    EXPECT_EQ(list->IndexOf(&a, &at), S_OK);
    // The search reports the first match, at index 1 behind b.
    EXPECT_EQ(at, 1);
    EXPECT_EQ(list->IndexOf(&c, &at), S_FALSE);
    EXPECT_EQ(at, -1);
    EXPECT_EQ(list->Remove(&c), S_FALSE);
    // With three entries, index 3 is already past the end and is refused, whereas a range of zero
    // entries at a valid index is S_FALSE, meaning nothing was done.
    EXPECT_EQ(list->RemoveRange(3, 1), E_INVALIDARG);
    EXPECT_EQ(list->RemoveRange(0, 0), S_FALSE);
    // A count reaching past the end is cut down to what is there: entries 1 and 2 go, both of them
    // a, which brings its count from 3 back to 1.
    EXPECT_EQ(list->RemoveRange(1, 10), S_OK);
    EXPECT_EQ(a.refs, 1);
    Ptr<IObjectList> copy;
    ASSERT_EQ(CreateObjectList(&copy), S_OK);
    // Only b is left in the source, so first index 1 is out of range.
    EXPECT_EQ(copy->InsertFrom(list.p, 1, 1, -1), E_INVALIDARG);
    EXPECT_EQ(copy->Assign(list.p), S_OK);
    // The test, the list and the copy each hold b, so copying shares the element and adds a
    // reference.
    EXPECT_EQ(b.refs, 3);
    Ptr<IObjectList> empty;
    ASSERT_EQ(CreateObjectList(&empty), S_OK);
    // Assigning an empty list succeeds and empties the target, while assigning a list to itself is
    // refused below.
    EXPECT_EQ(copy->Assign(empty.p), S_OK);
    LONG n = -1;
    copy->get_Count(&n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(copy->Assign(copy.p), E_INVALIDARG);
  }
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 1);
}

TEST(Lists, CollectionFindsByIdAndBroadcastsOverASnapshot) {
  Counted a(7), b(9);
  std::vector<LONG> seen;
  a.seen = b.seen = &seen;
  Ptr<IObjectCollection> list;
  ASSERT_EQ(CreateObjectCollection(&list), S_OK);
  // Starts at a value that no result here uses, so that -1 shows the failed search wrote it.
  LONG at = 5;
  IDispatch* found = nullptr;
  EXPECT_EQ(list->FindById(7, &at, &found), S_FALSE);
  EXPECT_EQ(at, -1);
  EXPECT_EQ(list->ForEach(1), S_FALSE);
  EXPECT_EQ(list->Insert(&a, -1), S_OK);
  EXPECT_EQ(list->Insert(&b, -1), S_OK);
  EXPECT_EQ(list->FindById(9, &at, &found), S_OK);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(found, static_cast<IDispatch*>(&b));
  // FindById returns a reference of its own. Without this release b would end at 2 instead of 1.
  found->Release();
  EXPECT_EQ(list->ForEach(3), S_OK);
  // Elements are called in list order, each with the value passed to ForEach.
  EXPECT_EQ(seen, (std::vector<LONG>{7003, 9003}));
  EXPECT_EQ(list->Clear(), S_OK);
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 1);
}

TEST(Lists, EnumeratorsFollowIEnumVariant) {
  Ptr<INumberList> list;
  ASSERT_EQ(CreateNumberList(&list), S_OK);
  const double values[] = {1.5, 2.5, 3.5};
  ASSERT_EQ(list->InsertArray(values, 3, -1), S_OK);
  Ptr<IUnknown> unk;
  ASSERT_EQ(list->get__NewEnum(&unk), S_OK);
  Ptr<IEnumVARIANT> e;
  ASSERT_EQ(unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  VARIANT items[5];
  ULONG fetched = 99;
  // Asking for nothing succeeds even at the start of the list, and the fetched count is still
  // written: 99 becomes 0.
  EXPECT_EQ(e->Next(0, items, &fetched), S_OK);
  EXPECT_EQ(fetched, 0u);
  // Five are wanted and three exist, so the call delivers the three and signals the shortfall with
  // S_FALSE. The items are plain doubles and need no VariantClear.
  EXPECT_EQ(e->Next(5, items, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(items[0].vt, VT_R8);
  EXPECT_EQ(items[2].dblVal, 3.5);
  EXPECT_EQ(e->Next(5, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(2), S_OK);
  Ptr<IEnumVARIANT> clone;
  // Cloned at position 2, after the skip. The original then reads the last item and reaches the
  // end, yet the clone still delivers 3.5.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  EXPECT_EQ(e->Next(5, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(clone->Next(1, items, &fetched), S_OK);  // the clone kept its own position
  EXPECT_EQ(items[0].dblVal, 3.5);
  EXPECT_EQ(e->Skip(1), S_FALSE);
  // The enumerator reads the list live.
  EXPECT_EQ(e->Reset(), S_OK);
  // Position 0 was valid at the reset, but the list is empty by the time Next runs, so nothing is
  // fetched.
  EXPECT_EQ(list->Clear(), S_OK);
  EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST(Lists, EnumeratedItemsCarryTheirOwnReferencesAndCopies) {
  Counted a;
  Ptr<IUnknown> unk;
  {
    Ptr<IObjectList> list;
    ASSERT_EQ(CreateObjectList(&list), S_OK);
    ASSERT_EQ(list->Insert(&a, -1), S_OK);
    ASSERT_EQ(list->get__NewEnum(&unk), S_OK);
  }
  // The enumerator keeps the list, and the list its element.
  EXPECT_EQ(a.refs, 2);
  Ptr<IEnumVARIANT> e;
  ASSERT_EQ(unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  VARIANT v;
  // The fetched count may be null when exactly one item is requested, as IEnumVARIANT allows.
  ASSERT_EQ(e->Next(1, &v, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_UNKNOWN);
  // The test, the list and the variant hold one reference each; clearing the variant gives its
  // share back.
  EXPECT_EQ(a.refs, 3);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(a.refs, 2);
  e.p->Release();
  // Cleared by hand after the early release, otherwise the destructor would release the same
  // pointer again. Both enumerator pointers must go before the list lets its element free.
  e.p = nullptr;
  unk.p->Release();
  unk.p = nullptr;
  EXPECT_EQ(a.refs, 1);

  Ptr<IStringList> strings;
  ASSERT_EQ(CreateStringList(&strings), S_OK);
  // The length is given explicitly so that the BSTR really contains the embedded NUL and the text
  // behind it.
  Bstr text(u"ab\0cd", 5);
  ASSERT_EQ(strings->Insert(text.b, -1), S_OK);
  Ptr<IUnknown> u2;
  ASSERT_EQ(strings->get__NewEnum(&u2), S_OK);
  Ptr<IEnumVARIANT> e2;
  ASSERT_EQ(u2->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e2)), S_OK);
  ASSERT_EQ(e2->Next(1, &v, nullptr), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(Str(v.bstrVal), u"ab");  // inserting keeps the part before the NUL
  VariantClear(&v);
}

TEST(Lists, SplitTextTable) {
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> words;
  };
  // Quotes group words only if the text starts a word with one and the closing quote stands before
  // a separator or the end. Otherwise they stay as ordinary characters, as in "a"b or an unclosed
  // "abc. An empty pair also stays, and text made only of blanks comes back whole. No-break space,
  // zero width space and tab separate words just like a blank.
  const Case cases[] = {
      {u"a  b", {u"a", u"b"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"\"a\"b c", {u"\"a\"b", u"c"}},
      {u"\"abc", {u"\"abc"}},
      {u"\"ab\"\"\" x", {u"ab\"\"", u"x"}},
      {u"\"\"", {u"\"\""}},
      {u"   ", {u"   "}},
      {u"\"", {u"\""}},
      {u"a\u00A0b\u200Bc\td", {u"a", u"b", u"c", u"d"}},
      {u"  lead trail  ", {u"lead", u"trail"}},
      {u"x \"\" y", {u"x", u"\"\"", u"y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Words(c.text), c.words) << std::string(c.text, c.text + 0);
  Ptr<IStringList> none;
  // A junk pointer shows that SplitText clears its out value when there is nothing to split. It
  // must be null by the end of the test, or the destructor would call through it.
  none.p = reinterpret_cast<IStringList*>(1);
  EXPECT_EQ(SplitText(u"", &none.p), S_FALSE);
  EXPECT_EQ(none.p, nullptr);
  EXPECT_EQ(SplitText(nullptr, &none.p), S_FALSE);
}

TEST(Lists, SortedTextsOrderByLittleEndianBytes) {
  Ptr<ISortableStringList> list;
  ASSERT_EQ(CreateSortableStringList(&list), S_OK);
  for (const char16_t* t : {u"c", u"a", u"\u00FF", u"\u0100", u"A"}) {
    Bstr b(t);
    EXPECT_EQ(list->Add(b.b), S_OK);
  }
  Bstr again(u"a");
  // A text already present is not added again, which S_FALSE reports; the order below therefore
  // has five entries, not six.
  EXPECT_EQ(list->Add(again.b), S_FALSE);
  std::vector<std::u16string> order;
  LONG n = 0;
  list->get_Count(&n);
  for (LONG i = 0; i < n; ++i) {
    BSTR b = nullptr;
    list->get_Item(i, &b);
    order.push_back(Str(b));
    SysFreeString(b);
  }
  // 0x0100 is stored 00 01 and sorts before 0x00FF (FF 00).
  EXPECT_EQ(order, (std::vector<std::u16string>{u"\u0100", u"A", u"a", u"c", u"\u00FF"}));
  Ptr<ISortableStringList> small;
  ASSERT_EQ(CreateSortableStringList(&small), S_OK);
  Bstr a(u"a"), c(u"c"), b(u"b"), d(u"d");
  small->Add(a.b), small->Add(c.b);
  LONG at = 0;
  EXPECT_EQ(small->Find(b.b, &at), S_OK);
  // A miss still returns S_OK and encodes the insertion index i as -i - 1. Between a and c, b
  // belongs at 1, giving -2; d belongs at 2, giving -3. The shift by one keeps a miss at index 0
  // apart from a hit there.
  EXPECT_EQ(at, -2);
  small->Find(d.b, &at);
  EXPECT_EQ(at, -3);
}

TEST(BitArray, CreationLimitsAndEdgeCases) {
  IBitArray* none = nullptr;
  EXPECT_EQ(CreateBitArray(0, &none), E_INVALIDARG);
  EXPECT_EQ(CreateBitArray(100'000'000, &none), E_INVALIDARG);
  Ptr<IBitArray> bits;
  ASSERT_EQ(CreateBitArray(70, &bits), S_OK);
  VARIANT_BOOL v = VARIANT_TRUE;
  // Reading past the end succeeds and yields false, while writing there is refused.
  EXPECT_EQ(bits->get_Bit(70, &v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  EXPECT_EQ(bits->put_Bit(70, VARIANT_TRUE), E_INVALIDARG);
  // Cut off at the end of the array: only bits 60 to 69 are set, which makes the 10 counted below.
  EXPECT_EQ(bits->SetRange(60, 20, VARIANT_TRUE), S_OK);
  LONG count = 0;
  EXPECT_EQ(bits->CountSetBits(0, 1000, &count), S_OK);
  EXPECT_EQ(count, 10);
  // Growth through a signed count: indexes from 2^31 on are refused and the array stays as it was.
  EXPECT_EQ(bits->SetBitGrow(static_cast<LONG>(0x80000000u), VARIANT_TRUE), E_INVALIDARG);
  LONG size = 0;
  bits->get_Size(&size);
  EXPECT_EQ(size, 70);
  // Growing makes the array just large enough for the index, so bit 100 gives size 101.
  EXPECT_EQ(bits->SetBitGrow(100, VARIANT_TRUE), S_OK);
  bits->get_Size(&size);
  EXPECT_EQ(size, 101);
  // Using the array as its own operand is allowed: x and not x clears every bit.
  EXPECT_EQ(bits->AndNot(bits.p), S_OK);
  EXPECT_EQ(bits->get_AnySet(&v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  // Size 0 is refused at creation but can be reached through Reset.
  EXPECT_EQ(bits->Reset(0), S_OK);
  EXPECT_EQ(bits->get_IsEmpty(&v), S_OK);
  EXPECT_EQ(v, VARIANT_TRUE);
}

TEST(BitArray, FailedGrowthIsReported) {
  Ptr<IBitArray> bits;
  ASSERT_EQ(CreateBitArray(70, &bits), S_OK);
  // Declared outside the block so the result is checked after the failures end; the assertion code
  // may itself need to allocate.
  HRESULT hr = S_OK;
  {
    qk::test::FailAllocations scope(0, qk::AllocationFailures::kFromThenOn);
    hr = bits->SetBitGrow(5000, VARIANT_TRUE);
  }
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  LONG size = 0;
  bits->get_Size(&size);
  EXPECT_EQ(size, 70);
}

TEST(Lists, InsertionsUnderFailingAllocationsKeepTheListWhole) {
  for (qk::AllocationFailures mode : qk::test::kFailureModes) {
    int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      // Each trial starts from a new empty list, created before the failing stretch, so only the
      // insertion meets the injected failures.
      Ptr<IIntegerList> list;
      EXPECT_EQ(CreateIntegerList(&list), S_OK);
      const LONG values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
      HRESULT hr = S_OK;
      return qk::test::RunTrial(
          n, mode, [&] { return SUCCEEDED(hr = list->InsertArray(values, 17, -1)); },
          [&](bool failed, bool ok) {
            // A failed in-place resize may still be met by a fresh block: only a failed call must be one.
            LONG count = -1;
            list->get_Count(&count);
            // All or nothing: either all 17 values arrive or the list is as empty as before.
            EXPECT_EQ(count, ok ? 17 : 0);
            if (!ok) {
              EXPECT_TRUE(failed);
              EXPECT_EQ(hr, E_OUTOFMEMORY);
            }
          });
    });
    // Guards against a walk that ran no trial and so would have checked nothing.
    EXPECT_GT(trials, 0);
  }
}

// Object lists that hold one another, nested in every order (the outermost first, the innermost first,
// in random order, pieces joined) to a great depth, with loops made and broken again: every member works
// on them, and releasing the outermost frees every list without recursion, on a thread with a small stack.
TEST(ObjectLists, NestedListsOfAnyDepthAreFreedWithoutRecursion) {
  constexpr int kDepth = qk::kManyLinks;
  enum class Order { kOutermostFirst, kInnermostFirst, kRandom, kPieces };
  const Order orders[] = {Order::kOutermostFirst, Order::kInnermostFirst, Order::kRandom, Order::kPieces};
  const LONG live = qk::com::QKComModule::Instance().GetLockCount();
  uint32_t seed = 63;
  for (Order order : orders) {
    SCOPED_TRACE(static_cast<int>(order));
    ASSERT_TRUE(qk::RunOnSmallStack([&] {
      // Each order gets its own fixed seed, so a failing shuffle can be repeated.
      std::mt19937 random(seed++);
      std::vector<IObjectList*> lists(kDepth);
      for (IObjectList*& list : lists) ASSERT_EQ(CreateObjectList(&list), S_OK);
      // lists[i] is to hold lists[i + 1].
      std::vector<int> links;
      for (int i = 0; i + 1 < kDepth; ++i) links.push_back(i);
      if (order == Order::kInnermostFirst) std::reverse(links.begin(), links.end());
      if (order == Order::kRandom) std::shuffle(links.begin(), links.end(), random);
      if (order == Order::kPieces) {
        // Every 100th link last, the rest in random order.
        std::shuffle(links.begin(), links.end(), random);
        // Both groups keep their shuffled order. The chain first grows as separate runs, which the
        // links at 0, 100, 200 and so on then join.
        std::stable_partition(links.begin(), links.end(), [](int i) { return i % 100 != 0; });
      }
      for (int i : links) ASSERT_EQ(lists[i]->Insert(lists[i + 1], -1), S_OK);
      // Loops: a list inside itself, and the innermost holding the outermost; then broken again.
      const int middle = kDepth / 2;
      // The list now reads itself, then its successor, hence the count of 2 and the successor at
      // index 1.
      EXPECT_EQ(lists[middle]->Insert(lists[middle], 0), S_OK);
      EXPECT_EQ(lists[kDepth - 1]->Insert(lists[0], -1), S_OK);
      LONG count = 0;
      EXPECT_EQ(lists[middle]->get_Count(&count), S_OK);
      EXPECT_EQ(count, 2);
      IUnknown* item = nullptr;
      EXPECT_EQ(lists[middle]->get_Item(1, &item), S_OK);
      EXPECT_EQ(item, lists[middle + 1]);
      item->Release();
      LONG index = -1;
      EXPECT_EQ(lists[middle]->IndexOf(lists[middle], &index), S_OK);
      EXPECT_EQ(index, 0);
      // Both loops must be undone before the final releases, because lists that hold each other
      // would keep their counts above zero for good.
      EXPECT_EQ(lists[middle]->Remove(lists[middle]), S_OK);
      EXPECT_EQ(lists[kDepth - 1]->RemoveRange(0, 1), S_OK);
      // One list replaced by a copy of itself: the chain runs through the copy.
      IObjectList* copy = nullptr;
      ASSERT_EQ(CreateObjectList(&copy), S_OK);
      // The copy takes its own reference to lists[middle + 1], so the lower half of the chain
      // stays held once the middle list is bypassed.
      EXPECT_EQ(copy->Assign(lists[middle]), S_OK);
      EXPECT_EQ(lists[middle - 1]->Clear(), S_OK);
      EXPECT_EQ(lists[middle - 1]->Insert(copy, 0), S_OK);
      copy->Release();
      // Every reference but the outermost's; then that one takes all with it.
      for (int i = 1; i < kDepth; ++i) lists[i]->Release();
      lists[0]->Release();
    }));
  }
  EXPECT_EQ(qk::com::QKComModule::Instance().GetLockCount(), live);
}
