/*
 * Checks the auxiliary services through the object that GetAuxServices returns, and the paper
 * sizes and hashed name tables through their free functions as well. The tests read statuses and
 * out-parameters, and many seed an out-parameter with a value the call could not give, so that a
 * call which fails to write it shows up. The remembered default paper, the name hash provider and
 * the shell seam outlive a single call; a test that installs its own provider or seam puts the
 * earlier one back at its end. The shell test records requests, so no program is started.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auxsvc/objects/ByteBuffer.h"
#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/services/NameTables.h"
#include "auxsvc/services/PaperSizes.h"
#include "auxsvc/undo/UndoInterfaces.h"
#include "com/AuxServices.h"
#include "com/AuxStringValue.h"
#include "com/StringValue.h"
#include "qkcrt/QKPath.h"
#include "support/FailAllocations.h"
#include "support/ScopedBstr.h"

using namespace qk::auxsvc;

namespace {

using qk::test::Bstr;
using qk::test::Str;

// Owns the one reference that creation hands out and gives it back at the end of the scope. Calls
// are passed b as a borrowed pointer, so a Key has to outlive the calls that use it.
struct Key {
  IByteBuffer* b = nullptr;
  explicit Key(std::vector<unsigned char> bytes) {
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor. Creation has to succeed for zero bytes too, since one test builds a
    // key with no bytes.
    EXPECT_EQ(CreateByteBufferFrom(bytes.data(), bytes.size(), &b), S_OK);
  }
  ~Key() { b->Release(); }
};

}  // namespace

TEST(AuxServices, MemoryBlocks) {
  IAuxServices* s = GetAuxServices();
  // Both arguments are bad here, and the answer is E_INVALIDARG, not the E_POINTER that other
  // methods give for a null out pointer.
  EXPECT_EQ(s->Alloc(0, nullptr), E_INVALIDARG);
  void* block = nullptr;
  ASSERT_EQ(s->Alloc(16, &block), S_OK);
  void* out = nullptr;
  // A refused Realloc hands the old block back through out, so the caller still owns it and block
  // stays usable for the next call.
  EXPECT_EQ(s->Realloc(block, 0, &out), E_INVALIDARG);
  EXPECT_EQ(out, block);
  // After this succeeds only out may be used or freed; block may have been moved and must not be
  // touched again.
  ASSERT_EQ(s->Realloc(block, 4096, &out), S_OK);
  EXPECT_EQ(s->Free(out), S_OK);
  EXPECT_EQ(s->Free(nullptr), E_INVALIDARG);
  // AddRef and Release both answer 1, so the returned numbers say nothing about how many users
  // there are. The tests therefore take the services pointer without ever releasing it.
  EXPECT_EQ(s->AddRef(), 1u);
  EXPECT_EQ(s->Release(), 1u);
}

TEST(AuxServices, StatusCodeTests) {
  struct Case {
    uint32_t code;
    bool cancelled, invalid, notImplemented;
  };
  // The pairs show which bits matter. 0x820504C7 and 0x020504C7 differ only in the top bit, the
  // failure bit of an HRESULT, and only the first counts as cancelled; 0x82170001 and 0x02170001
  // do the same for invalid arguments. 0x800804C7 has the failure bit and the same low word 0x04C7
  // as the first row but another facility, and is not cancelled, so the low word alone does not
  // decide. No row belongs to more than one class.
  const Case cases[] = {
      {0x800704C7u, true, false, false}, {0x820504C7u, true, false, false}, {0x020504C7u, false, false, false},
      {0x800804C7u, false, false, false}, {0x80070057u, false, true, false}, {0x82170001u, false, true, false},
      {0x02170001u, false, false, false}, {0x80004001u, false, false, true}, {0x820004B0u, false, false, true},
      {0u, false, false, false},
  };
  IAuxServices* s = GetAuxServices();
  for (const Case& c : cases) {
    // The seed 1 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so the first comparison fails
    // if the call leaves v alone.
    VARIANT_BOOL v = 1;
    EXPECT_EQ(s->IsCancelledError(static_cast<LONG>(c.code), &v), S_OK);
    EXPECT_EQ(v, c.cancelled ? VARIANT_TRUE : VARIANT_FALSE) << std::hex << c.code;
    s->IsInvalidArgError(static_cast<LONG>(c.code), &v);
    EXPECT_EQ(v, c.invalid ? VARIANT_TRUE : VARIANT_FALSE) << std::hex << c.code;
    s->IsNotImplementedError(static_cast<LONG>(c.code), &v);
    EXPECT_EQ(v, c.notImplemented ? VARIANT_TRUE : VARIANT_FALSE) << std::hex << c.code;
  }
  EXPECT_EQ(s->IsCancelledError(0, nullptr), E_POINTER);
  // A null out pointer gives S_FALSE here, a success code, while IsCancelledError just above
  // reports E_POINTER. Callers that test with SUCCEEDED will not notice the missing pointer.
  EXPECT_EQ(s->FormatErrorText(0, 0, nullptr), S_FALSE);
  BSTR text = nullptr;
  ASSERT_EQ(s->FormatErrorText(0, 0, &text), S_OK);
  EXPECT_EQ(Str(text), u"Success");
  SysFreeString(text);
}

TEST(AuxServices, FactoriesCheckTheirArguments) {
  IAuxServices* s = GetAuxServices();
  IColorValue* colour = nullptr;
  EXPECT_EQ(s->CreateColor(3, &colour), E_INVALIDARG);
  IBitArray* bits = nullptr;
  EXPECT_EQ(s->CreateBitArray(0, &bits), E_INVALIDARG);
  // The bit count has an upper limit as well as a lower one: a hundred million bits are refused as
  // an argument error, not as a shortage of memory.
  EXPECT_EQ(s->CreateBitArray(100'000'000, &bits), E_INVALIDARG);
  // A non-null seed makes the later null check meaningful: it can pass only if the call itself
  // cleared the pointer.
  IStringList* words = reinterpret_cast<IStringList*>(1);
  Bstr empty(u"");
  EXPECT_EQ(s->SplitText(empty.b, &words), S_FALSE);
  EXPECT_EQ(words, nullptr);
  ISortableStringList* sorted = reinterpret_cast<ISortableStringList*>(1);
  // The seed has to be overwritten on success, otherwise the Release below would go through a
  // pointer with the value 1.
  EXPECT_EQ(s->CreateSortableStringList(&sorted), S_OK);
  sorted->Release();
  IHashedNameTable* hashed = reinterpret_cast<IHashedNameTable*>(1);
  // This test installs no hash provider and expects E_NOTIMPL with a cleared pointer.
  // HashedTablesUseTheInstalledProvider installs one first and gets S_OK, which is why that test
  // has to put the earlier provider back.
  EXPECT_EQ(s->CreateHashedNameTable(nullptr, 0, 9, 0, nullptr, 0, &hashed), E_NOTIMPL);
  EXPECT_EQ(hashed, nullptr);
  IUnknown* g1 = nullptr;
  IUnknown* g2 = nullptr;
  // Both calls must give the same object, yet each gives its own reference, so two releases
  // follow.
  ASSERT_EQ(s->GetGeometryMath(&g1), S_OK);
  ASSERT_EQ(s->GetGeometryMath(&g2), S_OK);
  EXPECT_EQ(g1, g2);
  g1->Release();
  g2->Release();
  qk::AuxServices::TearDownServices();  // the shared object goes with the services
}

TEST(PaperSizes, TableValues) {
  struct Case {
    uint32_t id, group;
    double width, height;
  };
  // Sizes are in points: 72 points to 25.4 mm is 360/127 points per millimetre, so the width of id
  // 4 is 210 * 360 / 127 = 595.2755905511812. Ids 11 and 23 share 612 by 792, so a size does not
  // identify an id. EXPECT_EQ compares doubles exactly, and the expected values multiply before
  // they divide; doing it in another order could change the last bit.
  const Case cases[] = {
      {4, 0, 595.2755905511812, 841.8897637795276}, {50, 0, 353 * 360.0 / 127, 500 * 360.0 / 127},
      {0, 0, 841 * 360.0 / 127, 1189 * 360.0 / 127},  {11, 1, 612, 792},
      {23, 1, 612, 792},                              {36, 2, 176 * 360.0 / 127, 125 * 360.0 / 127},
      {49, 4, 2160, 3024},                            {39, 3, 1030 * 360.0 / 127, 1456 * 360.0 / 127},
  };
  for (const Case& c : cases) {
    LONG group = -1;
    double w = 0, h = 0;
    EXPECT_EQ(GetPaperSize(c.id, &group, &w, &h), S_OK);
    EXPECT_EQ(static_cast<uint32_t>(group), c.group) << c.id;
    EXPECT_EQ(w, c.width) << c.id;
    EXPECT_EQ(h, c.height) << c.id;
  }
  // Non-zero seeds, so that the zeros checked after the refused id prove the call cleared all
  // three results.
  LONG group = 5;
  double w = 1, h = 1;
  EXPECT_EQ(GetPaperSize(51, &group, &w, &h), E_INVALIDARG);
  EXPECT_EQ(group, 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // Each result may be left out: with a valid id and three null pointers the call still succeeds.
  EXPECT_EQ(GetPaperSize(4, nullptr, nullptr, nullptr), S_OK);
  // Every id once.
  std::vector<int> seen(kPaperCount, 0);
  // The id is used as an index, so each must lie in 0 to kPaperCount - 1. If one id came twice,
  // its slot would hold 2 and some other slot 0, leaving the number of ones two short.
  for (uint32_t i = 0; i < kPaperCount; ++i) ++seen[PaperTable()[i].id];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kPaperCount));
}

TEST(PaperSizes, DefaultIsPublishedOnce) {
  // Drops a default that an earlier call may have left, so the next call has to work it out
  // afresh.
  ForgetDefaultPaperForTesting();
  LONG first = -1;
  ASSERT_EQ(GetDefaultPaperSize(&first), S_OK);
  // Which of the four ids comes out is left open, so the rest of the test compares with first
  // instead of a fixed id.
  EXPECT_TRUE(first == 4 || first == 11 || first == 18 || first == 3);
  EXPECT_EQ(GetDefaultPaperSize(nullptr), E_POINTER);
  // Forgetting again makes the eight threads meet with no default stored; otherwise they would
  // only read the one found above.
  ForgetDefaultPaperForTesting();
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves and each thread writes its own slot
  // without a lock. The -1 stays visible if a call fails to write.
  std::vector<LONG> ids(8, -1);
  // The loop counter is captured by value because it changes while threads are still starting; ids
  // is captured by reference and must live until the joins are done.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { GetDefaultPaperSize(&ids[t]); });
  for (auto& t : threads) t.join();
  for (LONG id : ids) EXPECT_EQ(id, first);
}

TEST(NameTables, SpecificationTable) {
  struct Lookup {
    const char16_t* name;
    LONG value;
  };
  struct Case {
    const char16_t* spec;
    // The default decides what a name without a number means. With def 0, Bold gets 1; with def 1
    // it gets 0; with def 5 it gets no entry, so a lookup falls back to 5. Numbers outside lowest
    // to highest are dropped: with -5 to 5, Size:12 makes no entry and Size reads 0.
    LONG lowest, highest, def;
    // The prefix becomes part of the stored name: with Font. in front, Font.Bold is found and
    // plain Bold gives the default.
    const char16_t* prefix;
    bool caseSensitive;
    // A leading *:2 replaces the default, so in *:2|Bold the count is 0 and every lookup gives 2.
    // After another name, as in Bold|*:2, it changes nothing and adds no entry.
    LONG count, defaultAfter;
    std::vector<Lookup> lookups;
  };
  // Other rules the rows pin down: a number with a plus sign makes no entry; a repeated name keeps
  // one entry, where A:4 replaces A:3 and A:0, equal to the default, leaves it at 4; an item of
  // blanks is skipped, but the blank at the end of a name counts, so Bold does not find it. The
  // characters after the colon are not checked to be digits, as X:-! still gives an entry, with
  // -15.
  const Case cases[] = {
      {u"Bold|Italic|Size:3", 0, 9, 0, nullptr, true, 3, 0, {{u"Bold", 1}, {u"Size", 3}, {u"Other", 0}}},
      {u"Bold|Italic|Size:3", 0, 9, 1, nullptr, true, 3, 1, {{u"Bold", 0}, {u"Italic", 0}, {u"Other", 1}}},
      {u"Bold|Size:3", 0, 9, 5, nullptr, true, 1, 5, {{u"Bold", 5}, {u"Size", 3}}},
      {u"*:2|Bold", 0, 9, 0, nullptr, true, 0, 2, {{u"Bold", 2}}},
      {u"Bold|*:2", 0, 9, 0, nullptr, true, 1, 0, {{u"Bold", 1}}},
      {u"Size:12|Width:+1|Gap:-3", -5, 5, 0, nullptr, true, 1, 0, {{u"Size", 0}, {u"Gap", -3}}},
      {u"Gap:-3", 0, 9, 0, nullptr, true, 0, 0, {{u"Gap", 0}}},
      {u"Bold", 0, 9, 0, nullptr, false, 1, 0, {{u"bold", 1}, {u"BOLD", 1}}},
      {u"Bold", 0, 9, 0, nullptr, true, 1, 0, {{u"bold", 0}, {u"Bold", 1}}},
      {u"Bold", 0, 9, 0, u"Font.", true, 1, 0, {{u"Font.Bold", 1}, {u"Bold", 0}}},
      {u"A:3|A:4|A:0", 0, 9, 0, nullptr, true, 1, 0, {{u"A", 4}}},
      {u"  |Bold |x", 0, 9, 0, nullptr, true, 2, 0, {{u"Bold ", 1}, {u"Bold", 0}}},
      {u"X:-!", -20, 9, 0, nullptr, true, 1, 0, {{u"X", -15}}},
      {u"", 0, 9, 0, nullptr, true, 0, 0, {{u"X", 0}}},
  };
  for (const Case& c : cases) {
    INameTable* t = nullptr;
    Bstr spec(c.spec), prefix(c.prefix);
    ASSERT_EQ(GetAuxServices()->CreateNameTable(spec.b, c.lowest, c.highest, c.def, prefix.b,
                                                c.caseSensitive ? VARIANT_TRUE : VARIANT_FALSE, &t),
              S_OK);
    LONG n = -1, d = -1;
    t->get_Count(&n);
    t->get_DefaultValue(&d);
    std::string label(c.spec, c.spec + std::char_traits<char16_t>::length(c.spec));
    EXPECT_EQ(n, c.count) << label;
    EXPECT_EQ(d, c.defaultAfter) << label;
    for (const Lookup& l : c.lookups) {
      Bstr name(l.name);
      // 99 lies above the highest limit in the table, so it can be neither an entry nor a default.
      LONG v = 99;
      t->GetValue(name.b, &v);
      EXPECT_EQ(v, l.value) << label;
    }
    BSTR name = nullptr;
    LONG v = 99;
    // Index n is one past the last entry. The call is refused, yet v still receives the table's
    // default, so a caller cannot take a written value as a sign of success.
    EXPECT_EQ(t->GetEntry(n, &name, &v), E_INVALIDARG);
    EXPECT_EQ(v, c.defaultAfter);
    t->Release();
  }
}

TEST(NameTables, HashedTablesUseTheInstalledProvider) {
  // A negative length means the text ends at its NUL; otherwise exactly n units are hashed. The
  // sum is unsigned, so it wraps on long names without harm.
  NameHashFn before = SetNameHashProvider([](const char16_t* s, int32_t n) {
    uint32_t h = 5381;
    for (int32_t i = 0; n < 0 ? s[i] != 0 : i < n; ++i) h = h * 33 + s[i];
    return h;
  });
  IHashedNameTable* t = nullptr;
  ASSERT_EQ(CreateHashedNameTable(u"Bold|Size:3", 0, 9, 0, nullptr, VARIANT_FALSE, &t), S_OK);
  Bstr bold(u"BOLD");
  LONG v = 0, id = 0;
  // The hash gives B and b different results, so finding BOLD has to come from the table's own
  // case handling.
  t->GetValue(bold.b, &v);
  EXPECT_EQ(v, 1);
  // The test asks which id entry 0 has and looks that id up, so it depends on neither the order of
  // the entries nor the hash values.
  ASSERT_EQ(t->GetEntry(0, &id, &v), S_OK);
  LONG again = 0;
  t->GetValueById(id, &again);
  EXPECT_EQ(again, v);
  t->Release();
  SetNameHashProvider(before);
}

TEST(TextProtection, RoundTripTamperAndPlainText) {
  Key key({1, 2, 3, 4, 5});
  // Differs from key in the first byte only, which has to be enough for the text to be refused.
  Key other({9, 2, 3, 4, 5});
  Key empty({});
  IAuxServices* s = GetAuxServices();
  for (const char16_t* text : {u"abc", u"", u"a longer text with several blocks of it"}) {
    Bstr plain(text);
    BSTR sealed = nullptr;
    ASSERT_EQ(s->ProtectBstr(key.b, plain.b, &sealed), S_OK);
    const uint32_t n = std::char_traits<char16_t>::length(text);
    // The length counts 16-bit units and grows in steps of eight: 3 units give 0 + 25 = 25, and
    // the 39 units of the longest text give 32 + 25 = 57.
    EXPECT_EQ(SysStringLen(sealed), (n & ~7u) + 25);
    // The first unit is zero, so code that stops at a NUL sees no text at all. The length has to
    // be taken from SysStringLen.
    EXPECT_EQ(sealed[0], 0);
    BSTR back = nullptr;
    ASSERT_EQ(s->UnprotectBstr(key.b, sealed, &back), S_OK);
    EXPECT_EQ(Str(back), text);
    SysFreeString(back);
    EXPECT_EQ(s->UnprotectBstr(other.b, sealed, &back), static_cast<HRESULT>(0x80090330u));
    EXPECT_EQ(back, nullptr);
    // Flips one bit nine units from the end, index 16 of 25 for the text abc. This damages sealed
    // for good, so the round trip has to come first. Changed text and a wrong key give the same
    // status.
    sealed[SysStringLen(sealed) - 9] ^= 1;
    EXPECT_EQ(s->UnprotectBstr(key.b, sealed, &back), static_cast<HRESULT>(0x80090330u));
    // An empty key never hands the protected text back as plain text.
    EXPECT_EQ(s->UnprotectBstr(empty.b, sealed, &back), E_INVALIDARG);
    SysFreeString(sealed);
  }
  // A text that was never protected is plain: the very same value comes back.
  qk::com::StringValue* value = nullptr;
  ASSERT_EQ(qk::AuxServices::CreateStringValue(u"plain words", &value), S_OK);
  IStringValue* out = nullptr;
  ASSERT_EQ(s->UnprotectStringValue(key.b, value, &out), S_OK);
  EXPECT_EQ(out, static_cast<IStringValue*>(value));
  // out is the same object as value but carries its own reference, and value is still needed by
  // the calls below.
  out->Release();
  EXPECT_EQ(s->UnprotectStringValue(key.b, nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(s->ProtectStringValue(key.b, nullptr, &out), E_INVALIDARG);
  out = reinterpret_cast<IStringValue*>(1);
  EXPECT_EQ(s->ProtectStringValue(nullptr, value, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(s->ProtectStringValue(key.b, value, nullptr), E_POINTER);
  // A string value passed as the key: an object that is not a byte buffer is refused, just like a
  // null key.
  EXPECT_EQ(s->ProtectStringValue(reinterpret_cast<IUnknown*>(value), value, &out), E_INVALIDARG);
  value->Release();
  Bstr zero(u"");
  BSTR back = nullptr;
  EXPECT_EQ(s->UnprotectBstr(key.b, zero.b, &back), E_INVALIDARG);
  // Five units with a NUL at index 2; the explicit length is what carries the two letters behind
  // it into the BSTR.
  Bstr withNul(u"ab\0cd", 5);
  BSTR sealed = nullptr;
  ASSERT_EQ(s->ProtectBstr(key.b, withNul.b, &sealed), S_OK);
  ASSERT_EQ(s->UnprotectBstr(key.b, sealed, &back), S_OK);
  EXPECT_EQ(Str(back), u"ab");
  SysFreeString(back);
  SysFreeString(sealed);
}

// A string value's text is read from its storage: an outside object that says it is a string value (it
// answers the value's interfaces and reports the value's class id) is refused, its text never read.
TEST(TextProtection, OnlyStringValuesOfThisSystemAreRead) {
  struct Claimant final : qk::com::QKComObject<Claimant, IStringValueClass> {
    // Both interface ids lead to the IStringValueClass pointer, which is why the test can cast
    // that pointer to IStringValue.
    static const qk::com::QKInterfaceMapEntry* InterfaceMap() {
      static const qk::com::QKInterfaceMapEntry map[] = {
          QK_INTERFACE_ENTRY(Claimant, IStringValueClass, IID_IStringValueClass),
          QK_INTERFACE_ENTRY(Claimant, IStringValueClass, IID_IStringValue), QK_INTERFACE_MAP_END};
      return map;
    }
    STDMETHODIMP GetClassId(GUID* classId) override {
      *classId = CLSID_StringValue;
      return S_OK;
    }
  };
  Key key({1, 2, 3, 4, 5});
  IAuxServices* s = GetAuxServices();
  Claimant* claimant = qk::com::QKCreate<Claimant>();
  auto* value = reinterpret_cast<IStringValue*>(static_cast<IStringValueClass*>(claimant));
  IStringValue* out = reinterpret_cast<IStringValue*>(1);
  EXPECT_EQ(s->ProtectStringValue(key.b, value, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(s->UnprotectStringValue(key.b, value, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  // Only the creator's reference is left, so the refused calls gave back whatever they took while
  // asking the object.
  EXPECT_EQ(claimant->RefCount(), 1);
  claimant->Release();
}

TEST(AuxServices, FailingAllocationsLeaveNothingHalfMade) {
  IAuxServices* s = GetAuxServices();
  for (qk::AllocationFailures mode : qk::test::kFailureModes) {
    int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      // Thirteen items: the quoted pair counts as one, next to one and the eleven words from four
      // to fourteen.
      Bstr text(u"one \"two three\" four five six seven eight nine ten eleven twelve thirteen fourteen");
      IStringList* words = nullptr;
      HRESULT hr = S_OK;
      return qk::test::RunTrial(
          n, mode, [&] { return SUCCEEDED(hr = s->SplitText(text.b, &words)); },
          [&](bool failed, bool ok) {
            // Failure is allowed only in a trial where an allocation really failed, and it leaves
            // no list. A trial that reports success must give all 13 items, even if an allocation
            // failed on the way.
            if (!ok) {
              EXPECT_TRUE(failed);
              EXPECT_EQ(hr, E_OUTOFMEMORY);
              EXPECT_EQ(words, nullptr);
            } else {
              LONG count = 0;
              words->get_Count(&count);
              EXPECT_EQ(count, 13);
              words->Release();
            }
          });
    });
    // Without this the test would pass with no trial run.
    EXPECT_GT(trials, 0);
  }
  for (qk::AllocationFailures mode : qk::test::kFailureModes) {
    qk::test::WalkAllocationFailures([&](int64_t n) {
      // All five names differ from the default 0: Alpha, Beta and Delta get 1, Gamma 3 and Epsilon
      // 2. A full table therefore has five entries.
      Bstr spec(u"Alpha|Beta|Gamma:3|Delta|Epsilon:2"), prefix(u"Font.");
      INameTable* table = nullptr;
      HRESULT hr = S_OK;
      return qk::test::RunTrial(
          n, mode, [&] { return SUCCEEDED(hr = s->CreateNameTable(spec.b, 0, 9, 0, prefix.b, VARIANT_TRUE, &table)); },
          [&](bool, bool ok) {
            if (!ok) {
              EXPECT_EQ(hr, E_OUTOFMEMORY);
              return;
            }
            // Entries that could not be made are missing; the ones there are whole and in order.
            LONG count = 0;
            table->get_Count(&count);
            EXPECT_LE(count, 5);
            std::u16string last;
            for (LONG i = 0; i < count; ++i) {
              BSTR name = nullptr;
              LONG v = 0;
              ASSERT_EQ(table->GetEntry(i, &name, &v), S_OK);
              // Entries come in ascending order of name, not in the order of the specification,
              // where Gamma stands before Delta. The strict comparison also rules out a name that
              // appears twice.
              EXPECT_LT(last, Str(name));
              last = Str(name);
              SysFreeString(name);
            }
            table->Release();
          });
    });
  }
}

TEST(AuxServices, HandsOutAnUndoStack) {
  IDispatch* stack = nullptr;
  ASSERT_EQ(GetAuxServices()->CreateUndoStack(&stack), S_OK);
  void* same = nullptr;
  EXPECT_EQ(stack->QueryInterface(IID_IUndoStack, &same), S_OK);
  // QueryInterface added a reference of its own. Any COM interface pointer begins with the
  // IUnknown slots, so this cast is enough to release it.
  static_cast<IUnknown*>(same)->Release();
  stack->Release();
}

namespace {

// Records what would reach the shell instead of starting anything.
struct ShellRecorder : qk::ShellSeam {
  // Files and folders go into one list, so its size is the number of requests that got as far as
  // the shell.
  std::vector<std::u16string> opened;
  bool Execute(const char16_t*, const char16_t* file, const char16_t*, bool) override {
    opened.emplace_back(file);
    return true;
  }
  HRESULT OpenFolderAndSelect(const char16_t* folder, const qk::QKStringPtrArray&) override {
    opened.emplace_back(folder);
    return S_OK;
  }
  void* BeginWaitCursor() override { return nullptr; }
  void EndWaitCursor(void*) override {}
};

}  // namespace

// Programs, scripts, shares and foreign schemes never reach the shell; addresses and documents do.
TEST(AuxServices, OpenUrlAndShowInFolderOpenOnlyAddressesDocumentsAndFolders) {
  ShellRecorder shell;
  // The recorder lives on this test's stack, so the earlier seam has to be back in place before
  // the function returns.
  qk::ShellSeam* before = qk::SetShellSeam(&shell);
  IAuxServices* aux = GetAuxServices();
  struct Case {
    // The rows cover several spellings of the same thing. %61 is the letter a, so &%61ttachment=
    // is refused like the plain field name, and a bare address with ?Attach= is refused even
    // without mailto: in front.
    const char16_t* text;
    HRESULT openUrl;
    HRESULT showInFolder;
  } cases[] = {
      {u"https://example.org/page", S_OK, S_OK},
      {u"someone@example.org", S_OK, S_OK},
      {u"C:\\docs\\report.pdf", S_OK, S_OK},
      {u"file:///C:/docs/", S_OK, S_OK},
      {u"calc.exe", E_INVALIDARG, E_INVALIDARG},
      {u"file:///c:/windows/system32/cmd.exe", E_INVALIDARG, E_INVALIDARG},
      {u"\\\\server\\share\\tool.bat", E_INVALIDARG, E_INVALIDARG},
      {u"C:\\temp\\run.bat", E_INVALIDARG, E_INVALIDARG},
      // Types off the list of documents, whatever the system would do with them.
      {u"C:\\Users\\x\\Downloads\\help.chm", E_INVALIDARG, E_INVALIDARG},
      {u"file:///C:/Users/x/Downloads/disk.iso", E_INVALIDARG, E_INVALIDARG},
      {u"javascript:alert(1)", E_INVALIDARG, E_INVALIDARG},
      // A mail address is opened with text fields only, never with files for the mail program to attach.
      {u"mailto:someone@example.org?subject=Hi&body=See%20you", S_OK, S_OK},
      {u"mailto:someone@example.org?subject=Hi&%61ttachment=C:\\Users\\me\\key.txt", E_INVALIDARG, E_INVALIDARG},
      {u"someone@example.org?Attach=C:/Users/me/key.txt", E_INVALIDARG, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    const std::string name(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    Bstr text(c.text);
    // Cleared before each call, so the size checked afterwards belongs to that call alone: one
    // request on success, none on refusal.
    shell.opened.clear();
    EXPECT_EQ(aux->OpenUrl(text.b, 0), c.openUrl) << name;
    EXPECT_EQ(shell.opened.size(), c.openUrl == S_OK ? 1u : 0u) << name;
    shell.opened.clear();
    EXPECT_EQ(aux->ShowInFolder(text.b, nullptr, VARIANT_TRUE), c.showInFolder) << name;
    EXPECT_EQ(shell.opened.size(), c.showInFolder == S_OK ? 1u : 0u) << name;
  }
  // A folder taken from the first absolute item is tested the same way.
  ISortableStringList* list = nullptr;
  ASSERT_EQ(aux->CreateSortableStringList(&list), S_OK);
  Bstr item(u"javascript:x/y");
  ASSERT_EQ(list->Add(item.b), S_OK);
  shell.opened.clear();
  // With no folder text given, the list is the only source of a folder, so the refusal has to come
  // from its item.
  EXPECT_EQ(aux->ShowInFolder(nullptr, list, VARIANT_TRUE), E_INVALIDARG);
  EXPECT_TRUE(shell.opened.empty());
  list->Release();
  qk::SetShellSeam(before);
}
