/*
 * Checks the dictionary and array operations of PdfObject: key order, replacement, removal,
 * merging, moves between containers, and the references and holder a value has afterwards. Most
 * tests build small containers, hold them in PdfObjectPtr and compare them as text through Keys
 * and Items. Where an indirect object or a holder matters, a StandInDocument supplies it, and
 * HolderOf gives the holder that Holder() is compared with. A New function returns one reference,
 * which a PdfObjectPtr takes over, a Take call consumes, or the test releases itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StandInDocument.h"
#include "pdf/objects/PdfObject.h"
#include "support/PdfValueText.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;
using qk::pdf::test::SetByText;

namespace {

// The keys of a dictionary in stored order, as text.
std::vector<std::string> Keys(PdfObject* d) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < d->DictCount(); ++i) {
    const PdfName& k = d->KeyAt(i);
    // The none key gets a visible marker, so an expected list can show where it stands.
    keys.push_back(k.IsNone() ? "<none>" : std::string(k.Bytes()));
  }
  return keys;
}

// Array items as text: integers as numbers, names as /Name, strings as (text).
std::string Items(PdfObject* a) {
  std::string out;
  for (uint32_t i = 0; i < a->ArrayCount(); ++i) {
    PdfObject* item = a->ItemAt(i);
    // The separator is added only after the first item, so an empty array gives an empty string
    // and no list ends in a space.
    if (!out.empty()) out += ' ';
    switch (item->Type()) {
      case kPdfInteger: out += std::to_string(item->IntValue()); break;
      // The text is cut, not rounded, to four characters: 0.5 prints as "0.500000" and becomes
      // "0.50". Values from 0 to below 10 therefore keep two decimals.
      case kPdfReal: out += std::to_string(item->RealValue()).substr(0, 4); break;
      case kPdfName: out += "/" + std::string(item->NameValue().Bytes()); break;
      case kPdfString:
        // The stored length bounds the copy, so a zero byte inside the string does not end it.
        out += "(" + std::string(reinterpret_cast<char*>(item->StringData()->bytes), item->StringLength()) + ")";
        break;
      // Nested containers fall in here too; Items does not descend into them.
      default: out += "?"; break;
    }
  }
  return out;
}

// Returns a name object with one reference that the caller has to release or hand to a
// PdfObjectPtr. The local name is cleared once the object exists, so the object must keep its name
// independently of n.
PdfObject* Name(const char* text) {
  PdfName n;
  PdfName::FromBytes(n, text, -1);
  PdfObject* o = PdfObject::NewName(n);
  PdfName::Clear(n);
  return o;
}

// Predefined keys sort by atom number: Length (3709) precedes Type (6447) although it is set
// second. Other keys follow, shorter ones first, so Xy stands before Qzz against the alphabet.
TEST(PdfDictionary, StoredOrderIsAtomsThenStringsByLength) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::Type, 1));
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::Length, 2));
  PdfObjectPtr a(PdfObject::NewInteger(3)), b(PdfObject::NewInteger(4));
  ASSERT_TRUE(SetByText(d.Get(), "Qzz", a.Get()));
  ASSERT_TRUE(SetByText(d.Get(), "Xy", b.Get()));
  EXPECT_EQ(Keys(d.Get()), (std::vector<std::string>{"Length", "Type", "Xy", "Qzz"}));
  // Only the predefined keys are counted here, two of the four; the count marks where the string
  // keys begin.
  EXPECT_EQ(d->DictData()->atomKeyCount, 2u);
  // The order is the table's, not alphabetical: Root (5308) before Pages? No: Pages 4619 first.
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::Root, 5));
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::Pages, 6));
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::BrotliDecode, 7));
  EXPECT_EQ(Keys(d.Get()),
            (std::vector<std::string>{"BrotliDecode", "Length", "Pages", "Root", "Type", "Xy", "Qzz"}));
  // A -1 key goes first.
  PdfObjectPtr n(PdfObject::NewNull());
  ASSERT_TRUE(d->PutEntryByName(n.Get(), PdfName::None()));
  EXPECT_EQ(Keys(d.Get()).front(), "<none>");
  EXPECT_EQ(d->DictData()->IndexOfName(PdfName::None()), 0);
  // The none key has moved the other entries up by one place, and lookup by atom must still find
  // them.
  EXPECT_EQ(d->FindEntry(PdfAtoms::Root)->IntValue(), 5);
  EXPECT_EQ(d->FindEntry(PdfAtoms::Size), nullptr);
  PdfNameScope qzz;
  ASSERT_TRUE(PdfName::FromBytes(qzz.name, "Qzz", 3));
  // With the none key at 0, five atoms at 1 to 5 and Xy at 6, Qzz ends up at 7.
  EXPECT_EQ(d->DictData()->IndexOfName(qzz.name), 7);
}

TEST(PdfDictionary, CountedKeysCompareAllTheirBytes) {
  // Keys that differ only after a zero byte are different keys (a comparison that stopped at the zero
  // would merge them and drop a value).
  PdfObjectPtr d(PdfObject::NewDictionary());
  PdfNameScope k1, k2;
  // The explicit length 3 matters: with -1 the name would end at the zero byte and both keys would
  // be "A".
  ASSERT_TRUE(PdfName::FromBytes(k1.name, "A\0B", 3));
  ASSERT_TRUE(PdfName::FromBytes(k2.name, "A\0C", 3));
  PdfObjectPtr v1(PdfObject::NewInteger(1)), v2(PdfObject::NewInteger(2));
  ASSERT_TRUE(d->SetEntryByName(v1.Get(), k1.name));
  ASSERT_TRUE(d->SetEntryByName(v2.Get(), k2.name));
  EXPECT_EQ(d->DictCount(), 2u);
  EXPECT_EQ(d->ValueAt(static_cast<uint32_t>(d->DictData()->IndexOfName(k1.name))), v1.Get());
  EXPECT_EQ(d->ValueAt(static_cast<uint32_t>(d->DictData()->IndexOfName(k2.name))), v2.Get());
}

TEST(PdfDictionary, ReplacingKeepsKeyAndCountAndReleasesOldValue) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  PdfObjectPtr first(PdfObject::NewInteger(1)), second(PdfObject::NewInteger(2));
  ASSERT_TRUE(d->SetEntry(first.Get(), PdfAtoms::Count));
  // One reference belongs to the test's pointer and one to the dictionary.
  EXPECT_EQ(first->RefCount(), 2);
  ASSERT_TRUE(d->SetEntry(second.Get(), PdfAtoms::Count));
  EXPECT_EQ(d->DictCount(), 1u);
  // The dictionary has dropped its reference to the old value, so only the test's own is left.
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(second->RefCount(), 2);
  EXPECT_EQ(d->FindEntry(PdfAtoms::Count), second.Get());
  // Storing the same value again keeps it.
  ASSERT_TRUE(d->PutEntry(second.Get(), PdfAtoms::Count));
  // Old and new value are the same object here, so the references must balance: adding one without
  // dropping the old would give 3.
  EXPECT_EQ(second->RefCount(), 2);
}

// A direct dictionary inside itself would be an endless nesting. An indirect one is referred to by
// its object number, so a loop through it can be expressed.
TEST(PdfDictionary, SelfStoreOnlyForIndirectDictionaries) {
  PdfObjectPtr direct(PdfObject::NewDictionary());
  EXPECT_FALSE(direct->SetEntry(direct.Get(), PdfAtoms::Parent));
  StandInDocument doc;
  PdfObject* indirect = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  EXPECT_TRUE(indirect->SetEntry(indirect, PdfAtoms::Parent));
  EXPECT_EQ(indirect->FindEntry(PdfAtoms::Parent), indirect);
  indirect->RemoveKey(PdfAtoms::Parent);  // break the cycle for the teardown
}

// Storing value in owner ties it to the holder of object 1, and a direct value may have only one
// place. SetEntryCopy gets round this by storing a new dictionary with the same contents and
// leaving the original alone.
TEST(PdfDictionary, DirectValueOwnedElsewhereIsRefusedButCopied) {
  StandInDocument doc;
  PdfObject* owner = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  PdfObjectPtr value(PdfObject::NewDictionary());
  ASSERT_TRUE(value->SetIntegerEntry(PdfAtoms::N, 9));
  ASSERT_TRUE(owner->SetEntry(value.Get(), PdfAtoms::Info));
  PdfObjectPtr other(PdfObject::NewDictionary());
  EXPECT_FALSE(other->SetEntry(value.Get(), PdfAtoms::Info));
  ASSERT_TRUE(other->SetEntryCopy(value.Get(), PdfName::FromAtom(PdfAtoms::Info)));
  PdfObject* copy = other->FindEntry(PdfAtoms::Info);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, value.Get());
  EXPECT_EQ(copy->FindEntry(PdfAtoms::N)->IntValue(), 9);
  EXPECT_EQ(value->Holder(), doc.HolderOf(1));  // the original stays where it was
  // The self check applies to the copying call as well: a direct dictionary is refused as its own
  // entry.
  EXPECT_FALSE(other->SetEntryCopy(other.Get(), PdfName::FromAtom(PdfAtoms::Info)));
}

TEST(PdfDictionary, RemoveKeyMarksModifiedButRemoveEntriesIfDoesNot) {
  StandInDocument doc;
  PdfObject* d = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::A, 1));
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::B, 2));
  ASSERT_TRUE(d->SetIntegerEntry(PdfAtoms::C, 3));
  PdfObjectPtr s(PdfObject::NewInteger(4));
  ASSERT_TRUE(SetByText(d, "Zz9", s.Get()));
  ObjectHolder* h = doc.HolderOf(1);
  // Clears whatever building the dictionary left in the flags, so the checks below see only the
  // effect of the removals.
  h->flags = 0;
  // Returning true drops the entry. B is an atom and Zz9 a counted string, so both groups of keys
  // shrink in one pass.
  d->RemoveEntriesIf([](const PdfName& k) { return k.raw == PdfAtoms::B || k.IsCounted(); });
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"A", "C"}));
  // The atom count has to follow the removal, from 3 to 2, or the border between atoms and strings
  // would be wrong for later searches.
  EXPECT_EQ(d->DictData()->atomKeyCount, 2u);
  EXPECT_FALSE(h->IsModified());
  // A removed value is detached: it has no holder and only the test's reference, so it could be
  // stored elsewhere.
  EXPECT_EQ(s->Holder(), nullptr);
  EXPECT_EQ(s->RefCount(), 1);
  EXPECT_TRUE(d->RemoveKey(PdfAtoms::A));
  EXPECT_TRUE(h->IsModified());
  // The key is already gone, so a second removal reports false.
  EXPECT_FALSE(d->RemoveKey(PdfAtoms::A));
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"C"}));
}

TEST(PdfDictionary, WideKeysAndNameEntries) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  PdfObjectPtr v(PdfObject::NewInteger(1)), w(PdfObject::NewInteger(2));
  ASSERT_TRUE(d->SetEntryByWideKey(v.Get(), u"Type", -1));
  ASSERT_TRUE(d->SetEntryByWideKey(w.Get(), u"K\u3042", -1));
  // The wide key "Type" was turned into the predefined atom, which is why a lookup by atom finds
  // it.
  EXPECT_EQ(d->FindEntry(PdfAtoms::Type), v.Get());
  // U+3042 does not fit PDFDocEncoding, so the key is stored as UTF-8 behind a byte-order mark. It
  // has index 1 because string keys come after the atom Type.
  EXPECT_EQ(Keys(d.Get())[1], "\xEF\xBB\xBFK\xE3\x81\x82");
  ASSERT_TRUE(d->SetNameEntry(PdfAtoms::Filter, PdfAtoms::FlateDecode));
  EXPECT_EQ(d->NameEntry(PdfAtoms::Filter, 0), PdfAtoms::FlateDecode);
  // The second argument is the answer for a missing or unsuitable entry. Type holds the integer 1
  // here, so 77 comes back unchanged.
  EXPECT_EQ(d->NameEntry(PdfAtoms::Type, 77), 77u);  // not a name
  EXPECT_EQ(d->NameEntry(PdfAtoms::Size, 78), 78u);  // absent
  PdfObjectPtr a(PdfObject::NewArray(0));
  // Dictionary calls on an array fail quietly: setters return false, the count is 0, and reads
  // give the none key or null.
  EXPECT_FALSE(a->SetEntryByWideKey(v.Get(), u"Type", -1));
  EXPECT_FALSE(a->SetIntegerEntry(PdfAtoms::N, 1));
  EXPECT_EQ(a->DictCount(), 0u);
  EXPECT_TRUE(a->KeyAt(0).IsNone());
  EXPECT_EQ(a->ValueAt(0), nullptr);
  // SetEntryTake releases the caller's reference in every case.
  PdfObject* taken = PdfObject::NewInteger(5);
  // The extra reference keeps the object readable after the call. The refused store still consumes
  // one, taking the count from 2 to 1.
  taken->AddRef();
  EXPECT_FALSE(a->SetEntryTake(PdfAtoms::N, taken));
  EXPECT_EQ(taken->RefCount(), 1);
  taken->Release();
  EXPECT_FALSE(d->SetEntryTake(PdfAtoms::N, nullptr));
  // A key above the 16-bit atom range is refused instead of being read as a pointer.
  PdfObjectPtr x(PdfObject::NewNull());
  EXPECT_FALSE(d->SetEntry(x.Get(), 0x10000));
  // So is a registered atom, whose bytes a key slot cannot carry; the last predefined atom is taken.
  const uint32_t before = d->DictCount();
  EXPECT_FALSE(d->SetEntry(x.Get(), kFirstRegisteredAtom));
  EXPECT_FALSE(d->SetNameEntry(PdfAtoms::Type, kFirstRegisteredAtom + 5));
  EXPECT_EQ(d->DictCount(), before);
  // The earlier refusals left x unattached, so it can still be stored here.
  EXPECT_TRUE(d->SetEntry(x.Get(), kFirstRegisteredAtom - 1));
}

TEST(PdfDictionary, MergeEntries) {
  PdfObjectPtr target(PdfObject::NewDictionary()), source(PdfObject::NewDictionary());
  ASSERT_TRUE(target->SetIntegerEntry(PdfAtoms::A, 1));
  ASSERT_TRUE(source->SetIntegerEntry(PdfAtoms::A, 10));
  ASSERT_TRUE(source->SetIntegerEntry(PdfAtoms::B, 20));
  ASSERT_TRUE(source->SetIntegerEntry(PdfAtoms::C, 30));
  // A null source counts as nothing to merge and succeeds.
  EXPECT_TRUE(target->MergeEntriesIf(nullptr, [](const PdfName&) { return true; }));
  // The predicate returns true for keys to take over. C is left out, B is added, and A is
  // overwritten, going from 1 to 10.
  ASSERT_TRUE(target->MergeEntriesIf(source.Get(), [](const PdfName& k) { return k.raw != PdfAtoms::C; }));
  EXPECT_EQ(Keys(target.Get()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(target->FindEntry(PdfAtoms::A)->IntValue(), 10);
  EXPECT_NE(target->FindEntry(PdfAtoms::B), source->FindEntry(PdfAtoms::B));  // copies
  ASSERT_TRUE(target->MergeEntries(source.Get()));
  EXPECT_EQ(Keys(target.Get()), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(target->MergeEntries(nullptr));
  PdfObjectPtr notDict(PdfObject::NewArray(0));
  // Unlike null, a source of the wrong type is an error.
  EXPECT_FALSE(target->MergeEntries(notDict.Get()));

  // A value of another document moves only when this document imports from it.
  StandInDocument mine, theirs;
  PdfObject* here = mine.AddObject(1, LoadEmpty(kPdfDictionary));
  PdfObject* alien = theirs.AddObject(2, LoadInteger(5));
  PdfObjectPtr carrier(PdfObject::NewDictionary());
  // The carrier belongs to no document, so it accepts an indirect value from theirs.
  ASSERT_TRUE(carrier->SetEntry(alien, PdfAtoms::N));
  EXPECT_FALSE(here->MergeEntries(carrier.Get()));
  // The refused merge has added nothing.
  EXPECT_EQ(here->DictCount(), 0u);
  // Naming theirs as the import source is the only change, and the same merge now succeeds.
  mine.importSource = &theirs;
  EXPECT_TRUE(here->MergeEntries(carrier.Get()));
  EXPECT_EQ(here->FindEntry(PdfAtoms::N), alien);  // indirect values are shared
}

TEST(PdfDictionary, PairsToDictionary) {
  PdfObjectPtr array(PdfObject::NewArray(0)), dict(PdfObject::NewDictionary());
  for (PdfObject* o : {Name("A"), PdfObject::NewInteger(1), Name("B"), PdfObject::NewInteger(2), Name("A"),
                       PdfObject::NewInteger(3), Name("C")}) {
    ASSERT_TRUE(array->AppendItem(o));
    // AppendItem adds a reference of its own, so the one from the New function is released here.
    o->Release();
  }
  EXPECT_TRUE(PdfObject::PairsToDictionary(array.Get(), dict.Get()));
  EXPECT_EQ(Keys(dict.Get()), (std::vector<std::string>{"A", "B"}));
  // A occurs twice in the list, and the later pair wins: 3 replaces 1.
  EXPECT_EQ(dict->FindEntry(PdfAtoms::A)->IntValue(), 3);
  // Complete pairs are taken out of the array. Seven items make three pairs, and the last key,
  // which has no value, stays behind.
  EXPECT_EQ(Items(array.Get()), "/C");

  PdfObjectPtr array2(PdfObject::NewArray(0)), dict2(PdfObject::NewDictionary());
  for (PdfObject* o : {Name("A"), PdfObject::NewInteger(1), PdfObject::NewString("x", 1, 0),
                       PdfObject::NewInteger(2)}) {
    ASSERT_TRUE(array2->AppendItem(o));
    o->Release();
  }
  // The third item is a string where a name is needed, so the conversion stops there. It is not
  // rolled back: the pair A 1 has already moved, while the string and the 2 after it remain in the
  // array.
  EXPECT_FALSE(PdfObject::PairsToDictionary(array2.Get(), dict2.Get()));
  EXPECT_EQ(Keys(dict2.Get()), (std::vector<std::string>{"A"}));
  EXPECT_EQ(Items(array2.Get()), "(x) 2");
  EXPECT_EQ(dict2->FindEntry(PdfAtoms::A)->RefCount(), 1);  // the reference moved, not copied
}

TEST(PdfArray, InsertSetRemove) {
  PdfObjectPtr a(PdfObject::NewArray(0));
  for (int v : {1, 2, 3}) ASSERT_TRUE(a->AppendInteger(v));
  PdfObjectPtr x(PdfObject::NewInteger(9));
  ASSERT_TRUE(a->InsertItemAt(3, x.Get()));  // index equal to the count appends
  EXPECT_EQ(Items(a.Get()), "1 2 3 9");
  PdfObjectPtr y(PdfObject::NewInteger(8));
  EXPECT_FALSE(a->InsertItemAt(5, y.Get()));  // count + 1
  // For insertion, -1 means the end of the list; for RemoveItemAt below it means the last item.
  ASSERT_TRUE(a->InsertItemAt(-1, y.Get()));
  EXPECT_EQ(Items(a.Get()), "1 2 3 9 8");
  a->RemoveItemAt(-1);
  EXPECT_EQ(Items(a.Get()), "1 2 3 9");
  EXPECT_EQ(y->RefCount(), 1);
  a->RemoveItemAt(3);
  // Index 7 lies past the end, so the call changes nothing.
  a->RemoveItemAt(7);
  EXPECT_EQ(Items(a.Get()), "1 2 3");
  PdfObjectPtr z(PdfObject::NewInteger(7));
  ASSERT_TRUE(a->SetItemAt(1, z.Get()));
  // SetItemAt only replaces: an index equal to the count is refused here, although InsertItemAt
  // accepts it.
  EXPECT_FALSE(a->SetItemAt(3, z.Get()));
  EXPECT_EQ(Items(a.Get()), "1 7 3");
  PdfObjectPtr three(PdfObject::NewArray(0));
  for (int v : {1, 2, 3}) ASSERT_TRUE(three->AppendInteger(v));
  three->RemoveItemAt(-1);
  EXPECT_EQ(Items(three.Get()), "1 2");
  PdfObjectPtr empty(PdfObject::NewArray(0));
  // There is no last item to remove; the count must stay 0 and not wrap below it.
  empty->RemoveItemAt(-1);
  EXPECT_EQ(empty->ArrayCount(), 0u);
  EXPECT_FALSE(a->AppendItem(nullptr));
  EXPECT_EQ(a->ItemAt(3), nullptr);
}

TEST(PdfArray, DirectItemsSitInOneContainerOnly) {
  StandInDocument doc;
  PdfObject* owner = doc.AddObject(1, LoadEmpty(kPdfArray));
  PdfObjectPtr item(PdfObject::NewInteger(1));
  ASSERT_TRUE(owner->InsertItemAt(0, item.Get()));
  PdfObjectPtr other(PdfObject::NewArray(0));
  // The item already belongs to the holder of object 1, so a second container has to refuse it.
  EXPECT_FALSE(other->InsertItemAt(0, item.Get()));
  item->AddRef();
  EXPECT_FALSE(other->AppendItemTake(item.Get()));
  // The pointer and owner hold one reference each, and AddRef made it three. The Take call
  // consumed the third although it refused the item.
  EXPECT_EQ(item->RefCount(), 2);
  owner->RemoveItemAt(0);
  // Removal clears the holder, and that is what lets the other array accept the item next.
  EXPECT_EQ(item->Holder(), nullptr);
  EXPECT_TRUE(other->InsertItemAt(0, item.Get()));
}

TEST(PdfArray, InsertRealsIsAllOrNothing) {
  PdfObjectPtr a(PdfObject::NewArray(0));
  ASSERT_TRUE(a->AppendInteger(1));
  ASSERT_TRUE(a->AppendInteger(2));
  const double values[] = {0.5, 1.5, 2.5};
  // Index 10 lies beyond the two items and is treated as the end, where InsertItemAt would return
  // false.
  ASSERT_TRUE(a->InsertReals(values, 3, 10, 2));
  EXPECT_EQ(Items(a.Get()), "1 2 0.50 1.50 2.50");
  EXPECT_EQ(a->ItemAt(2)->Precision(), 2u);
  const float floats[] = {4.0f};
  ASSERT_TRUE(a->InsertReals(floats, 1, 0, 99));
  // The requested precision of 99 is not kept; the stored value falls back to 0.
  EXPECT_EQ(a->ItemAt(0)->Precision(), 0u);
  EXPECT_EQ(a->ItemAt(0)->RealValue(), 4.0);
  PdfObjectPtr d(PdfObject::NewDictionary());
  EXPECT_FALSE(d->InsertReals(values, 3, 0, 0));
}

TEST(PdfArray, MoveItemsFrom) {
  PdfObjectPtr empty(PdfObject::NewArray(0)), source(PdfObject::NewArray(0));
  for (int v : {1, 2}) ASSERT_TRUE(source->AppendInteger(v));
  // Remembers the address of the item table, to show below that the empty target adopts it without
  // copying the items.
  PdfObject** storage = source->ArrayData()->items;
  ASSERT_TRUE(empty->MoveItemsFrom(source.Get(), -1));
  EXPECT_EQ(empty->ArrayData()->items, storage);  // the storage was taken over
  EXPECT_EQ(source->ArrayCount(), 0u);
  EXPECT_EQ(Items(empty.Get()), "1 2");
  PdfObjectPtr more(PdfObject::NewArray(0));
  for (int v : {5, 6}) ASSERT_TRUE(more->AppendInteger(v));
  // The target has items now, so the new ones go in between: 5 and 6 land at index 1, and 2 moves
  // behind them.
  ASSERT_TRUE(empty->MoveItemsFrom(more.Get(), 1));
  EXPECT_EQ(Items(empty.Get()), "1 5 6 2");
  EXPECT_EQ(more->ArrayCount(), 0u);
  // The reference moved along with the item, so the target array is its only owner.
  EXPECT_EQ(empty->ItemAt(1)->RefCount(), 1);
  // The index is checked even though the source is empty by now. With a valid index an empty
  // source succeeds.
  EXPECT_FALSE(empty->MoveItemsFrom(more.Get(), 9));
  EXPECT_TRUE(empty->MoveItemsFrom(more.Get(), 0));
}

TEST(PdfArray, MovesRefuseASourceThatHoldsTheTarget) {
  // a = []; b = [a]; moving b's items into a would make a hold itself (and walks of it never end).
  PdfObjectPtr a(PdfObject::NewArray(0)), b(PdfObject::NewArray(0));
  ASSERT_TRUE(b->AppendItem(a.Get()));
  // The refusal has to come before the first item moves; the counts below show both arrays
  // unchanged.
  EXPECT_FALSE(a->MoveItemsFrom(b.Get(), -1));
  EXPECT_EQ(b->ArrayCount(), 1u);
  EXPECT_EQ(a->ArrayCount(), 0u);
  // Deeper: b = [[a]].
  PdfObjectPtr c(PdfObject::NewArray(0)), inner(PdfObject::NewArray(0));
  ASSERT_TRUE(c->AppendItem(inner.Get()));
  // Takes a out of b first, so that inner becomes its only container.
  b->RemoveItemAt(0);
  ASSERT_TRUE(inner->AppendItem(a.Get()));
  // c holds a only through inner, so the check has to search the whole tree below the source and
  // not just its top items.
  EXPECT_FALSE(a->MoveItemsFrom(c.Get(), -1));
  // [/Key d] into d.
  PdfObjectPtr d(PdfObject::NewDictionary()), pairs(PdfObject::NewArray(0));
  PdfObjectPtr key(Name("Key"));
  ASSERT_TRUE(pairs->AppendItem(key.Get()));
  ASSERT_TRUE(pairs->AppendItem(d.Get()));
  EXPECT_FALSE(PdfObject::PairsToDictionary(pairs.Get(), d.Get()));
  // Both items are still in the array: the loop was noticed before the pair was taken out.
  EXPECT_EQ(pairs->ArrayCount(), 2u);
  EXPECT_EQ(d->DictCount(), 0u);
  // An indirect target may refer to itself.
  StandInDocument doc;
  PdfObject* indirect = doc.AddObject(1, LoadEmpty(kPdfArray));
  PdfObjectPtr holding(PdfObject::NewArray(0));
  ASSERT_TRUE(holding->AppendItem(indirect));
  EXPECT_TRUE(indirect->MoveItemsFrom(holding.Get(), -1));
  EXPECT_EQ(indirect->ItemAt(0), indirect);
  // Breaks the loop again, since the array would otherwise keep a reference to itself.
  indirect->RemoveItemAt(0);
}

TEST(PdfDictionary, AtomsBeyondTheTableAreNeverKeysOrNames) {
  // Registered atoms have no bytes in the table and atoms above 0xFFFF would read as string pointers:
  // neither may become a key or a name value.
  for (PdfAtom atom : {7177u, 0xFFFFu, 0x10000u, 0x12345678u, 0xFFFFFFFFu}) {
    // Adds the current atom to failure messages, as the same checks run for five values.
    SCOPED_TRACE(atom);
    PdfName name = PdfName::FromAtom(atom);
    EXPECT_FALSE(name.IsCounted());
    EXPECT_FALSE(name.IsStorable());
    // Clear has to accept such a name without freeing anything, as it is not a counted string.
    PdfName::Clear(name);
    PdfObjectPtr d(PdfObject::NewDictionary());
    PdfObjectPtr v(PdfObject::NewInteger(1));
    EXPECT_FALSE(d->PutEntry(v.Get(), atom));
    EXPECT_FALSE(d->SetEntry(v.Get(), atom));
    EXPECT_FALSE(d->SetIntegerEntry(atom, 1));
    EXPECT_FALSE(d->SetNameEntry(PdfAtoms::Type, atom));
    // Raw names are built by hand only up to 0xFFFF, because a larger raw value would be taken for
    // a string pointer.
    if (atom <= 0xFFFF) {
      PdfName raw{atom};
      EXPECT_FALSE(d->PutEntryByName(v.Get(), raw));
      EXPECT_EQ(PdfObject::NewName(raw), nullptr);
    }
    EXPECT_EQ(d->DictCount(), 0u);
    EXPECT_EQ(PdfObject::NewNameFromAtom(atom), nullptr);
  }
  // Atom 0 names nothing either (its table entry is a placeholder that would write as delimiters).
  PdfObjectPtr d(PdfObject::NewDictionary());
  PdfObjectPtr v(PdfObject::NewInteger(1));
  // v was never stored, so the refusal is due to the atom alone.
  EXPECT_FALSE(d->PutEntry(v.Get(), 0));
  EXPECT_EQ(PdfName::FromAtom(PdfAtoms::Type).Atom(), PdfAtoms::Type);
}

TEST(PdfArray, DeepTreesReattachWithoutRecursionLimits) {
  // A long chain of direct arrays: attaching it to a holder walks it with an explicit stack.
  PdfObjectPtr root(PdfObject::NewArray(1));
  PdfObject* tail = root.Get();
  for (int i = 0; i < 100000; ++i) {
    PdfObject* next = PdfObject::NewArray(1);
    ASSERT_TRUE(tail->AppendItem(next));
    // The parent now owns the new array, so next stays valid as a plain pointer after this
    // release.
    next->Release();
    tail = next;
  }
  StandInDocument doc;
  PdfObject* host = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  ASSERT_TRUE(host->SetEntry(root.Get(), PdfAtoms::Kids));
  // Attaching the root must pass the holder down through 100,000 levels to the last array, and
  // RemoveKey must clear it just as far.
  EXPECT_EQ(tail->Holder(), doc.HolderOf(1));
  host->RemoveKey(PdfAtoms::Kids);
  EXPECT_EQ(tail->Holder(), nullptr);
  // Releasing the root tears the whole chain down without deep recursion.
  tail->AddRef();
  root.Reset();
  EXPECT_EQ(tail->RefCount(), 1);  // the rest is gone; the caller's reference survives
  EXPECT_EQ(tail->Holder(), nullptr);
  tail->Release();
  // A chain of dictionaries the same way.
  PdfObject* top = PdfObject::NewDictionary();
  PdfObject* cur = top;
  for (int i = 0; i < 100000; ++i) {
    PdfObject* next = PdfObject::NewDictionary();
    // The Take call consumes the reference from NewDictionary, so no Release follows here, unlike
    // in the array loop.
    ASSERT_TRUE(cur->SetEntryTake(PdfAtoms::Kids, next));
    cur = next;
  }
  // There is no assertion after this: the test passes if the release returns without exhausting
  // the stack.
  top->Release();
}

}  // namespace
