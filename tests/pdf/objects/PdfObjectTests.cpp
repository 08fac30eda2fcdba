#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "StandInDocument.h"
#include "pdf/objects/PdfObject.h"
#include "qkcrt/QKString.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

TEST(PdfObjectValues, CreatorsSetTypeAndCount) {
  struct Case {
    PdfObject* object;
    int32_t type;
  };
  const Case cases[] = {
      {PdfObject::NewNull(), kPdfNull},           {PdfObject::NewInteger(-3), kPdfInteger},
      {PdfObject::NewInt64(1), kPdfInt64},        {PdfObject::NewReal(1.5), kPdfReal},
      {PdfObject::NewBool(1), kPdfBool},          {PdfObject::NewNameFromAtom(PdfAtoms::Type), kPdfName},
      {PdfObject::NewString("ab", -1, 0), kPdfString}, {PdfObject::NewText(u"x", -1), kPdfString},
      {PdfObject::NewArray(4), kPdfArray},        {PdfObject::NewDictionary(), kPdfDictionary},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.object, nullptr);
    EXPECT_EQ(c.object->Type(), c.type);
    EXPECT_EQ(c.object->RefCount(), 1);
    EXPECT_EQ(c.object->Holder(), nullptr);
    EXPECT_EQ(c.object->Flags() & 0x7FC0FFFFu, 0u);  // bits 0-15 and 22-30 clear
    EXPECT_EQ(c.object->Release(), 0u);
  }
}

TEST(PdfObjectValues, FlagWordLayout) {
  PdfObjectPtr r(PdfObject::NewRealWithPrecision(1.0, 5, true));
  EXPECT_EQ(r->Flags(), (2u << 16) | (5u << 22) | (1u << 27));
  PdfObjectPtr none(PdfObject::NewNull());
  none->ClearValue();
  EXPECT_EQ(none->RawType(), kPdfNoValue);
  EXPECT_EQ(none->Flags() & kPdfTypeMask, kPdfTypeMask);
}

TEST(PdfObjectValues, TypedReaders) {
  PdfObjectPtr big(PdfObject::NewInt64(4294967301LL));
  EXPECT_EQ(big->IntValue(), 5);
  PdfObjectPtr neg(PdfObject::NewReal(-2.7));
  EXPECT_EQ(neg->IntValue(), -2);
  EXPECT_EQ(neg->Int64Value(), -2);
  PdfObjectPtr b(PdfObject::NewBool(1));
  EXPECT_EQ(b->IntValue(77), 77);
  EXPECT_TRUE(b->BoolValue());
  PdfObjectPtr i(PdfObject::NewInteger(-3));
  EXPECT_EQ(i->RealValue(), -3.0);
  EXPECT_EQ(i->Int64Value(), -3);
  EXPECT_FALSE(i->BoolValue());
  PdfObjectPtr e10(PdfObject::NewReal(1e10));
  EXPECT_EQ(e10->Int64Value(), 10000000000LL);
  // Values that do not fit give the lowest value instead of undefined behaviour.
  PdfObjectPtr huge(PdfObject::NewReal(1e300));
  EXPECT_EQ(huge->IntValue(), INT32_MIN);
  EXPECT_EQ(huge->Int64Value(), INT64_MIN);
  PdfObjectPtr nan(PdfObject::NewReal(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(nan->IntValue(), INT32_MIN);
  EXPECT_EQ(nan->Int64Value(), INT64_MIN);
  PdfObjectPtr edge(PdfObject::NewReal(2147483647.9));
  EXPECT_EQ(edge->IntValue(), INT32_MAX);
}

TEST(PdfObjectValues, PrecisionFieldAndSetReal) {
  PdfObjectPtr r(PdfObject::NewRealWithPrecision(1.25, 33, true));
  EXPECT_EQ(r->Precision(), 1u);
  EXPECT_TRUE(r->KeepsFraction());
  r->SetReal(2.5);
  EXPECT_EQ(r->Precision(), 0u);
  EXPECT_FALSE(r->KeepsFraction());
  EXPECT_EQ(r->RealValue(), 2.5);
  PdfObjectPtr i(PdfObject::NewInteger(1));
  i->SetReal(2.5);
  EXPECT_EQ(i->IntValue(), 1);
}

TEST(PdfObjectValues, NewStringKeepsBytesAndFlags) {
  PdfObjectPtr s(PdfObject::NewString("a\0b", 3, kPdfStringParsedHex | kPdfStringWriteHex));
  ASSERT_TRUE(s->AsString());
  EXPECT_EQ(s->StringLength(), 3);
  EXPECT_EQ(s->StringData()->bytes[1], 0);
  EXPECT_EQ(s->StringData()->bytes[3], 0);
  EXPECT_EQ(s->StringData()->flags, 0x101u);
  PdfObjectPtr empty(PdfObject::NewString(nullptr, 5, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->StringLength(), 0);
}

TEST(PdfObjectValues, NamesOnObjects) {
  PdfObjectPtr n(PdfObject::NewNameFromAtom(PdfAtoms::Type));
  EXPECT_EQ(NameAtomOr(n.Get(), 0), PdfAtoms::Type);
  ASSERT_TRUE(n->SetNameBytes("Qzzq", -1));
  EXPECT_EQ(NameAtomOr(n.Get(), 9), 9u);
  QKString text;
  EXPECT_EQ(n->NameText(text, kPdfDocEncoding), S_OK);
  EXPECT_EQ(std::u16string(text.Text(), text.Length()), u"Qzzq");
  ASSERT_TRUE(n->SetNameFromWide(u"Length", -1));
  EXPECT_EQ(NameAtomOr(n.Get(), 0), PdfAtoms::Length);
  PdfObjectPtr i(PdfObject::NewInteger(1));
  EXPECT_FALSE(i->SetNameBytes("x", 1));
  PdfObjectPtr dict(PdfObject::NewDictionary());
  EXPECT_FALSE(dict->SetNameFromWide(u"x", 1));
  EXPECT_EQ(dict->Type(), kPdfDictionary);
  EXPECT_EQ(NameAtomOr(i.Get(), 4), 4u);
  EXPECT_EQ(NameAtomOr(nullptr, 4), 4u);
  // A name outside PDFDocEncoding is held as UTF-8 with a mark and reads back as the same text.
  ASSERT_TRUE(n->SetNameFromWide(u"a\u3042", -1));
  EXPECT_EQ(n->NameText(text, kPdfDocEncoding), S_OK);
  EXPECT_EQ(std::u16string(text.Text(), text.Length()), u"a\u3042");
  // Only predefined atoms can be held in a name value (a registered atom has no bytes there).
  EXPECT_EQ(PdfObject::NewNameFromAtom(0x10000), nullptr);
  EXPECT_EQ(PdfObject::NewNameFromAtom(kFirstRegisteredAtom), nullptr);
  PdfObjectPtr last(PdfObject::NewNameFromAtom(kFirstRegisteredAtom - 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->NameValue().Bytes(), "zukatakana");
}

TEST(PdfObjectValues, ReferenceValue) {
  PdfObjectPtr ref(PdfObject::NewReference(12, 3));
  EXPECT_TRUE(ref->IsIndirectObject());
  EXPECT_EQ(ref->Type(), kPdfReference);
  EXPECT_EQ(ref->ObjectNumber(), 12);
  EXPECT_EQ(ref->Generation(), 3);
  PdfObjectPtr i(PdfObject::NewInteger(12));
  EXPECT_EQ(i->ObjectNumber(), 0);
}

TEST(PdfObjectValues, SwapValueKeepsPrecisionWithItsObject) {
  PdfObjectPtr r(PdfObject::NewRealWithPrecision(1.5, 3, false));
  PdfObjectPtr i(PdfObject::NewInteger(7));
  ASSERT_TRUE(r->SwapValue(i.Get()));
  EXPECT_EQ(r->Type(), kPdfInteger);
  EXPECT_EQ(r->IntValue(), 7);
  EXPECT_EQ(r->Precision(), 3u);
  EXPECT_EQ(i->Type(), kPdfReal);
  EXPECT_EQ(i->RealValue(), 1.5);
  EXPECT_EQ(i->Precision(), 0u);
}

TEST(PdfObjectValues, SetTypeGivesEmptyValues) {
  PdfObjectPtr o(PdfObject::NewRealWithPrecision(1.5, 3, true));
  const int32_t types[] = {kPdfNull, kPdfInteger, kPdfReal, kPdfBool, kPdfName, kPdfString, kPdfDictionary,
                           kPdfArray, kPdfInt64};
  for (int32_t t : types) {
    ASSERT_TRUE(o->SetType(t, nullptr)) << t;
    EXPECT_EQ(o->Type(), t);
    if (t == kPdfReal) {
      EXPECT_EQ(o->Precision(), 0u);
    }
    EXPECT_EQ(o->IntValue(0), 0);
    EXPECT_EQ(o->RealValue(0.0), 0.0);
  }
  EXPECT_FALSE(o->SetType(kPdfStream, nullptr));
  EXPECT_FALSE(o->SetType(11, nullptr));
  EXPECT_FALSE(o->SetType(-1, nullptr));
}

TEST(PdfObjectValues, ConstructInPlace) {
  alignas(PdfObject) unsigned char memory[sizeof(PdfObject)];
  PdfObject* a = PdfObject::ConstructArray(memory);
  EXPECT_EQ(a->RefCount(), 0);
  EXPECT_EQ(a->Type(), kPdfArray);
  EXPECT_TRUE(a->AppendInteger(4));
  PdfObject::DestroyInPlace(a);
  PdfObject* s = PdfObject::ConstructString(memory, "xyz", -1, kPdfStringWriteHex);
  EXPECT_EQ(s->StringLength(), 3);
  PdfObject::DestroyInPlace(s);
}

TEST(PdfObjectValues, QueryInterfaceAndCopyObjectTo) {
  PdfObjectPtr o(PdfObject::NewNull());
  void* p = nullptr;
  ASSERT_EQ(o->QueryInterface(IID_IPdfObject, &p), S_OK);
  EXPECT_EQ(p, static_cast<IPdfObject*>(o.Get()));
  static_cast<IUnknown*>(p)->Release();
  ASSERT_EQ(o->QueryInterface(IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(o->QueryInterface(IID_IStream, &p), E_NOINTERFACE);
  PdfObject* out = nullptr;
  EXPECT_EQ(CopyObjectTo(o.Get(), nullptr), E_POINTER);
  ASSERT_EQ(CopyObjectTo(o.Get(), &out), S_OK);
  EXPECT_EQ(o->RefCount(), 2);
  out->Release();
}

// ---- indirect objects and lazy loading

TEST(PdfIndirectObjects, HolderCreatesANotLoadedObject) {
  StandInDocument doc;
  PdfObject* o = doc.AddObject(5, LoadInteger(42));
  EXPECT_TRUE(o->IsNotLoaded());
  EXPECT_TRUE(o->IsIndirectObject());
  EXPECT_EQ(o->RawType(), kPdfNoValue);
  // The raw flag word as other modules read it: type bits 16-21, not loaded 0x10000000, indirect bit 29.
  EXPECT_EQ(o->Flags(), 0x3F0000u | 0x10000000u | 0x20000000u);
  EXPECT_EQ(o->RefCount(), 1);
  EXPECT_EQ(o->Document(), &doc);
  EXPECT_EQ(o->ObjectNumber(), 5);
  EXPECT_EQ(o->ObjectClass(), 3u);
  EXPECT_EQ(o->FileOffset(), 1005);
  ASSERT_NE(o->TempFolder(), nullptr);
  EXPECT_EQ(o->TempFolder()[0], u'\0');  // the document has none: the shared empty text
  EXPECT_EQ(doc.loads, 0);
  EXPECT_EQ(o->IntValue(), 42);
  EXPECT_EQ(doc.loads, 1);
  EXPECT_EQ(o->IntValue(), 42);
  EXPECT_EQ(doc.loads, 1);
  EXPECT_FALSE(doc.HolderOf(5)->IsModified());
}

TEST(PdfIndirectObjects, ClearValueLoadsAgain) {
  StandInDocument doc;
  PdfObject* o = doc.AddObject(1, LoadInteger(7));
  EXPECT_EQ(o->IntValue(), 7);
  o->ClearValue();
  EXPECT_TRUE(o->IsNotLoaded());
  EXPECT_EQ(o->IntValue(), 7);
  EXPECT_EQ(doc.loads, 2);
}

TEST(PdfIndirectObjects, FailedLoadReadsAsDefault) {
  StandInDocument doc;
  PdfObject* o = doc.AddObject(1, LoadInteger(7));
  doc.failLoads = true;
  EXPECT_EQ(o->IntValue(-9), -9);
  EXPECT_EQ(o->AsDictionary(), nullptr);
  EXPECT_EQ(doc.HolderOf(1)->Load(), kPdfInvalidObjectStructure);
  EXPECT_FALSE(ResolveObject(o));
  PdfObjectPtr direct(PdfObject::NewNull());
  EXPECT_FALSE(ResolveObject(direct.Get()));
  ObjectHolder* h = doc.HolderOf(1);
  XrefEntry* entry = h->entry;
  h->entry = nullptr;
  EXPECT_EQ(h->Load(), kPdfInternalError);
  h->entry = entry;
}

TEST(PdfIndirectObjects, ChangesMarkTheHolderModified) {
  StandInDocument doc;
  PdfObject* d = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  PdfObjectPtr inner(PdfObject::NewArray(0));
  ASSERT_TRUE(d->SetEntry(inner.Get(), PdfAtoms::Kids));
  EXPECT_TRUE(doc.HolderOf(1)->IsModified());
  EXPECT_EQ(inner->Holder(), doc.HolderOf(1));
  doc.HolderOf(1)->flags = 0;
  // A change deep inside a direct child marks the indirect object.
  ASSERT_TRUE(inner->AppendInteger(3));
  EXPECT_TRUE(doc.HolderOf(1)->IsModified());
  EXPECT_EQ(inner->ItemAt(0)->Holder(), doc.HolderOf(1));
  EXPECT_EQ(inner->ItemAt(0)->Document(), &doc);
}

TEST(PdfIndirectObjects, DestroyingAHolderOrphansItsObject) {
  StandInDocument doc;
  PdfObject* loaded = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  PdfObject* never = doc.AddObject(2, LoadInteger(5));
  PdfObjectPtr container(PdfObject::NewArray(2));
  ASSERT_TRUE(container->AppendItem(loaded));
  ASSERT_TRUE(container->AppendItem(never));
  ASSERT_EQ(loaded->Type(), kPdfDictionary);
  PdfObjectPtr child(PdfObject::NewInteger(1));
  ASSERT_TRUE(loaded->SetEntry(child.Get(), PdfAtoms::N));
  doc.DropHolder(1);
  doc.DropHolder(2);
  PdfObject* a = container->ItemAt(0);
  PdfObject* b = container->ItemAt(1);
  EXPECT_EQ(a->RawType(), kPdfNoValue);
  EXPECT_TRUE(a->IsOrphaned());
  EXPECT_FALSE(a->IsIndirectObject());
  EXPECT_EQ(a->Holder(), nullptr);
  EXPECT_EQ(b->RawType(), kPdfNull);
  EXPECT_FALSE(b->IsNotLoaded());
  EXPECT_EQ(child->Holder(), nullptr);  // the dictionary's value was freed and detached
  // Re-attaching the container never attaches the orphans.
  StandInDocument other;
  PdfObject* host = other.AddObject(9, LoadEmpty(kPdfDictionary));
  ASSERT_TRUE(host->SetEntry(container.Get(), PdfAtoms::Kids));
  EXPECT_EQ(container->Holder(), other.HolderOf(9));
  EXPECT_EQ(a->Holder(), nullptr);
  EXPECT_EQ(b->Holder(), nullptr);
}

class StreamDocument : public StandInDocument {
 public:
  bool withDictionary = true;
  bool MakeStream(PdfObject* object) override {
    auto* body = static_cast<StreamData*>(qk_malloc(sizeof(StreamData)));
    if (!body) return false;
    body->dictionary = withDictionary ? PdfObject::NewDictionary() : nullptr;
    body->destroy = nullptr;
    object->AdoptStreamBody(body);
    return true;
  }
};

TEST(PdfIndirectObjects, AsDictionaryOnStreams) {
  StreamDocument doc;
  PdfObject* s = doc.AddObject(1, LoadEmpty(kPdfNull));
  ASSERT_TRUE(s->SetType(kPdfStream, &doc));
  EXPECT_FALSE(s->IsNotLoaded());
  EXPECT_EQ(s->AsStream(), s);
  PdfObject* dict = s->AsDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_NE(dict, s);
  EXPECT_EQ(dict->Type(), kPdfDictionary);
  EXPECT_EQ(s->StreamDictionary(), dict);
  // The stream's dictionary belongs to the stream's holder.
  PdfObjectPtr v(PdfObject::NewInteger(3));
  ASSERT_TRUE(dict->SetEntry(v.Get(), PdfAtoms::Length));
  s->SetHolderRecursive(doc.HolderOf(1));
  EXPECT_EQ(v->Holder(), doc.HolderOf(1));
  doc.withDictionary = false;
  ASSERT_TRUE(s->SetType(kPdfStream, &doc));
  EXPECT_EQ(s->AsDictionary(), nullptr);
  EXPECT_EQ(v->Holder(), nullptr);  // detached when the old stream went
  PdfObjectPtr direct(PdfObject::NewNull());
  EXPECT_FALSE(direct->SetType(kPdfStream, &doc));
}

TEST(PdfIndirectObjects, StreamDictionariesHeldElsewhereAreDetachedWithTheirStream) {
  // A stream body with its own destroy function (as the stream layer makes them).
  struct OwnStreamDocument : StandInDocument {
    bool MakeStream(PdfObject* object) override {
      auto* body = static_cast<StreamData*>(qk_malloc(sizeof(StreamData)));
      if (!body) return false;
      body->dictionary = PdfObject::NewDictionary();
      body->destroy = [](StreamData* data) {
        if (data->dictionary) data->dictionary->Release();
        qk_free(data);
      };
      object->AdoptStreamBody(body);
      return true;
    }
  };
  OwnStreamDocument doc;
  PdfObject* s = doc.AddObject(1, LoadEmpty(kPdfNull));
  ASSERT_TRUE(s->SetType(kPdfStream, &doc));
  s->SetHolderRecursive(doc.HolderOf(1));
  PdfObject* dict = s->AsDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->Holder(), doc.HolderOf(1));
  PdfObjectPtr kept(dict);
  dict->AddRef();
  PdfObjectPtr child(PdfObject::NewInteger(1));
  ASSERT_TRUE(dict->SetEntry(child.Get(), PdfAtoms::Length));
  doc.DropHolder(1);
  EXPECT_EQ(kept->Holder(), nullptr);
  EXPECT_EQ(child->Holder(), nullptr);
  kept->SetIntegerEntry(PdfAtoms::N, 2);  // marks nothing: no holder is left to mark
}

// ---- adoption

TEST(PdfAdoption, CanAdoptObjectRules) {
  PdfObjectPtr direct(PdfObject::NewArray(0));
  EXPECT_FALSE(CanAdoptObject(direct.Get(), direct.Get(), false));
  EXPECT_FALSE(CanAdoptObject(direct.Get(), direct.Get(), true));
  EXPECT_FALSE(CanAdoptObject(direct.Get(), nullptr, true));

  StandInDocument doc, foreign;
  PdfObject* indirect = doc.AddObject(1, LoadEmpty(kPdfArray));
  ASSERT_EQ(indirect->Type(), kPdfArray);
  EXPECT_TRUE(CanAdoptObject(indirect, indirect, false));

  // A direct dictionary already stored in an indirect container is refused unless forced.
  PdfObjectPtr stored(PdfObject::NewDictionary());
  ASSERT_TRUE(indirect->AppendItem(stored.Get()));
  PdfObjectPtr other(PdfObject::NewArray(0));
  EXPECT_FALSE(CanAdoptObject(other.Get(), stored.Get(), false));
  EXPECT_TRUE(CanAdoptObject(other.Get(), stored.Get(), true));

  // A free-standing container accepts objects of any document; a document's container only its own or
  // those of a document it imports from.
  PdfObject* alien = foreign.AddObject(7, LoadInteger(1));
  EXPECT_TRUE(CanAdoptObject(other.Get(), alien, false));
  EXPECT_FALSE(CanAdoptObject(indirect, alien, false));
  doc.importSource = &foreign;
  EXPECT_TRUE(CanAdoptObject(indirect, alien, false));
  // A free-standing tree finds its document through its indirect descendants.
  ASSERT_TRUE(other->AppendItem(indirect));
  EXPECT_EQ(other->FindDocument(), &doc);
  EXPECT_EQ(other->Document(), nullptr);
}

TEST(PdfAdoption, DocumentsAreFoundAtAnyDepth) {
  // A free-standing tree far deeper than anything the parser builds, with a foreign object at the bottom.
  StandInDocument doc, foreign;
  PdfObject* alien = foreign.AddObject(3, LoadInteger(1));
  PdfObjectPtr root(PdfObject::NewArray(1));
  PdfObject* tail = root.Get();
  for (int i = 0; i <= 5000; ++i) {  // ends with a dictionary
    PdfObject* next = i % 2 ? PdfObject::NewArray(1) : PdfObject::NewDictionary();
    ASSERT_TRUE(tail->Type() == kPdfArray ? tail->AppendItem(next) : tail->PutEntry(next, PdfAtoms::Kids));
    next->Release();
    tail = next;
  }
  PdfObjectPtr sibling(PdfObject::NewInteger(2));
  ASSERT_TRUE(tail->PutEntry(sibling.Get(), PdfAtoms::A));
  ASSERT_TRUE(tail->PutEntry(alien, PdfAtoms::B));
  EXPECT_EQ(root->FindDocument(), &foreign);
  PdfObject* host = doc.AddObject(1, LoadEmpty(kPdfArray));
  EXPECT_FALSE(host->InsertItemAt(-1, root.Get()));
  doc.importSource = &foreign;
  EXPECT_TRUE(host->InsertItemAt(-1, root.Get()));
  // The first document in stored order wins.
  PdfObjectPtr pair(PdfObject::NewArray(2));
  PdfObjectPtr inner(PdfObject::NewArray(1));
  ASSERT_TRUE(inner->AppendItem(doc.AddObject(2, LoadInteger(5))));
  ASSERT_TRUE(pair->AppendItem(inner.Get()));
  ASSERT_TRUE(pair->AppendItem(alien));
  EXPECT_EQ(pair->FindDocument(), &doc);
}

TEST(PdfAdoption, DirectContainersNeverContainThemselvesThroughOthers) {
  // Free-standing containers have no holder, so only a look through the candidate stops a direct cycle
  // (which would leak and make every later walk of the tree endless).
  PdfObjectPtr a(PdfObject::NewArray(0));
  PdfObjectPtr b(PdfObject::NewDictionary());
  PdfObjectPtr c(PdfObject::NewArray(0));
  ASSERT_TRUE(b->SetEntry(c.Get(), PdfAtoms::Kids));
  ASSERT_TRUE(a->InsertItemAt(-1, b.Get()));
  EXPECT_FALSE(CanAdoptObject(c.Get(), a.Get(), false));
  EXPECT_FALSE(c->InsertItemAt(-1, a.Get()));
  a->AddRef();  // taken by the call
  EXPECT_FALSE(c->AppendItemTake(a.Get()));
  EXPECT_FALSE(b->SetEntry(a.Get(), PdfAtoms::Parent));
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(c->ArrayCount(), 0u);
  // Through an indirect object the loop is allowed (indirect objects may refer to each other).
  StandInDocument doc;
  PdfObject* indirect = doc.AddObject(1, LoadEmpty(kPdfArray));
  PdfObjectPtr d(PdfObject::NewArray(0));
  ASSERT_TRUE(d->AppendItem(indirect));
  EXPECT_TRUE(indirect->InsertItemAt(-1, d.Get()));
  // Copies of a tree that holds the container are fine: the copy is a new tree.
  PdfNameScope key;
  ASSERT_TRUE(PdfName::FromBytes(key.name, "Copy", -1));
  EXPECT_TRUE(b->SetEntryCopy(a.Get(), key.name));
}

TEST(PdfIndirectObjects, ReadersSharingTheDocumentLoadEachObjectOnce) {
  // Readers under a shared lock touch not-loaded objects at the same time: each object is loaded once
  // and every reader sees the whole value that the loader stored before it cleared the bit.
  StandInDocument doc;
  constexpr int kObjects = 300;
  std::vector<PdfObject*> objects;
  for (int n = 1; n <= kObjects; ++n) objects.push_back(doc.AddObject(n, LoadCountAndKids(n)));
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      for (int k = 0; k < kObjects; ++k) {
        PdfObject* o = objects[(k + 37 * t) % kObjects];
        const int n = o->ObjectNumber();
        PdfObject* kids = o->FindEntry(PdfAtoms::Kids);
        PdfObject* count = o->FindEntry(PdfAtoms::Count);
        if (o->Type() != kPdfDictionary || !count || count->IntValue() != n || !kids ||
            kids->ItemAt(0)->IntValue() != n)
          wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(doc.loads, kObjects);
}

// Each way of storing a value into a container, on a fresh container.
struct StoreCase {
  const char* name;
  std::function<bool(PdfObject* value)> store;
};

std::vector<StoreCase> StoreCases() {
  auto array = [](auto op) {
    return [op](PdfObject* v) {
      PdfObjectPtr a(PdfObject::NewArray(0));
      return a->AppendInteger(0) && op(a.Get(), v);
    };
  };
  auto dict = [](auto op) {
    return [op](PdfObject* v) {
      PdfObjectPtr d(PdfObject::NewDictionary());
      return op(d.Get(), v);
    };
  };
  return {
      {"AppendItem", array([](PdfObject* a, PdfObject* v) { return a->AppendItem(v); })},
      {"AppendItemTake", array([](PdfObject* a, PdfObject* v) {
         v->AddRef();
         return a->AppendItemTake(v);
       })},
      {"InsertItemAt", array([](PdfObject* a, PdfObject* v) { return a->InsertItemAt(0, v); })},
      {"SetItemAt", array([](PdfObject* a, PdfObject* v) { return a->SetItemAt(0, v); })},
      {"PutEntry", dict([](PdfObject* d, PdfObject* v) { return d->PutEntry(v, PdfAtoms::Kids); })},
      {"SetEntry", dict([](PdfObject* d, PdfObject* v) { return d->SetEntry(v, PdfAtoms::Kids); })},
      {"SetEntryByWideKey", dict([](PdfObject* d, PdfObject* v) { return d->SetEntryByWideKey(v, u"Own", -1); })},
  };
}

TEST(PdfAdoption, DirectValuesSitInOneContainerAtATime) {
  // A free-standing container gives its items no holder, so only the contained bit tells that a value is
  // taken: a second container would share it, and releasing it from one would detach it from the holder
  // it still has through the other (a later change would then not mark that object modified).
  for (const StoreCase& second : StoreCases()) {
    SCOPED_TRACE(second.name);
    for (PdfObject* value : {PdfObject::NewInteger(1), PdfObject::NewArray(0)}) {
      PdfObjectPtr owner(PdfObject::NewArray(0));
      ASSERT_TRUE(owner->AppendItem(value));
      EXPECT_TRUE(value->IsContained());
      EXPECT_FALSE(second.store(value));
      EXPECT_EQ(value->RefCount(), 2);
      owner->RemoveItemAt(0);
      EXPECT_FALSE(value->IsContained());
      EXPECT_TRUE(second.store(value)) << "free again once its container let go";
      EXPECT_EQ(value->Release(), 0u);
    }
  }
  // The case that lost a change: a value in a loose array and then in an indirect dictionary.
  StandInDocument doc;
  PdfObject* page = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  PdfObjectPtr loose(PdfObject::NewArray(0));
  PdfObjectPtr kids(PdfObject::NewArray(0));
  ASSERT_TRUE(loose->AppendItem(kids.Get()));
  EXPECT_FALSE(page->SetEntry(kids.Get(), PdfAtoms::Kids));
  loose.Reset();
  ASSERT_TRUE(page->SetEntry(kids.Get(), PdfAtoms::Kids));
  doc.HolderOf(1)->flags = 0;
  ASSERT_TRUE(kids->AppendInteger(1));
  EXPECT_TRUE(doc.HolderOf(1)->IsModified());
  // A copy is a new object, so copies may go anywhere.
  PdfNameScope key;
  ASSERT_TRUE(PdfName::FromBytes(key.name, "Copy", -1));
  EXPECT_TRUE(page->SetEntryCopy(kids.Get(), key.name));
}

TEST(PdfAdoption, SharedPairsCannotBeBuiltSoClonesStayLinear) {
  // A(k+1) = [A(k) A(k)] would make a clone of 40 levels copy 2^40 objects; the second store is refused.
  PdfObjectPtr level(PdfObject::NewArray(0));
  for (int k = 0; k < 40; ++k) {
    PdfObjectPtr up(PdfObject::NewArray(2));
    ASSERT_TRUE(up->AppendItem(level.Get()));
    EXPECT_FALSE(up->AppendItem(level.Get()));
    EXPECT_FALSE(up->InsertItemAt(-1, level.Get()));
    level = std::move(up);
  }
  PdfObjectPtr copy(CloneObject(level.Get(), false));
  ASSERT_TRUE(copy);
  int depth = 0;
  for (PdfObject* o = copy.Get(); o->ArrayCount() > 0; o = o->ItemAt(0)) {
    EXPECT_EQ(o->ArrayCount(), 1u);
    ++depth;
  }
  EXPECT_EQ(depth, 40);
}

TEST(PdfAdoption, TreesBuiltFromTheBottomUpStoreInLinearTime) {
  // Each guarded store of a big subtree into a new parent looked through the whole subtree (for loops
  // and documents): a chain of 8,000 took 24 s under AddressSanitizer. Stores now cost the smaller side.
  constexpr int kLevels = 60000;
  const auto start = std::chrono::steady_clock::now();
  PdfObject* chain = PdfObject::NewDictionary();
  for (int i = 0; i < kLevels; ++i) {
    PdfObject* parent = PdfObject::NewArray(1);
    ASSERT_TRUE(parent->AppendItemTake(chain));
    chain = parent;
  }
  // Wide: many subtrees into one parent.
  PdfObjectPtr wide(PdfObject::NewArray(0));
  for (int i = 0; i < kLevels; ++i) {
    PdfObject* leaf = PdfObject::NewDictionary();
    ASSERT_TRUE(leaf->SetIntegerEntry(PdfAtoms::Count, i));
    ASSERT_TRUE(wide->AppendItemTake(leaf));
  }
  StandInDocument doc;
  PdfObject* host = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  ASSERT_TRUE(host->SetEntryTake(PdfAtoms::Kids, chain));
  ASSERT_TRUE(host->SetEntry(wide.Get(), PdfAtoms::Names));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0);  // quadratic work would take hours
}

TEST(PdfObjectValues, ReferenceCountsAreSharedSafelyBetweenThreads) {
  PdfObject* o = PdfObject::NewInteger(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([o] {
      for (int k = 0; k < 20000; ++k) {
        o->AddRef();
        o->Release();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(o->RefCount(), 1);
  EXPECT_EQ(o->Release(), 0u);
}

TEST(PdfObjectPtrTest, ReleasesOnResetAndScopeEnd) {
  PdfObject* raw = PdfObject::NewNull();
  raw->AddRef();
  {
    PdfObjectPtr p(raw);
    EXPECT_EQ(raw->RefCount(), 2);
    PdfObjectPtr q(std::move(p));
    EXPECT_FALSE(p);
    EXPECT_EQ(q.Get(), raw);
  }
  EXPECT_EQ(raw->RefCount(), 1);
  PdfObjectPtr r(raw);
  r.Reset();
  EXPECT_EQ(r.Get(), nullptr);
}

TEST(PdfObjectValues, CloneObject) {
  PdfObjectPtr d(PdfObject::NewDictionary());
  PdfObjectPtr r(PdfObject::NewRealWithPrecision(1.5, 3, true));
  PdfObjectPtr s(PdfObject::NewString("abc", 3, 0x301 | 0x10000));
  ASSERT_TRUE(d->SetEntry(r.Get(), PdfAtoms::N));
  ASSERT_TRUE(d->SetEntry(s.Get(), PdfAtoms::S));
  PdfObjectPtr c(CloneObject(d.Get(), false));
  ASSERT_TRUE(c);
  EXPECT_NE(c.Get(), d.Get());
  ASSERT_EQ(c->DictCount(), 2u);
  PdfObject* rc = c->FindEntry(PdfAtoms::N);
  EXPECT_NE(rc, r.Get());
  EXPECT_EQ(rc->Precision(), 3u);
  EXPECT_TRUE(rc->KeepsFraction());
  EXPECT_EQ(c->FindEntry(PdfAtoms::S)->StringData()->flags, 0x301u);  // bits 0 and 8-15 only
  StandInDocument doc;
  PdfObject* indirect = doc.AddObject(1, LoadEmpty(kPdfDictionary));
  PdfObjectPtr shared(CloneObject(indirect, false));
  EXPECT_EQ(shared.Get(), indirect);
  EXPECT_EQ(indirect->RefCount(), 2);
  // Copying an indirect object copies it alone: the indirect objects below it stay shared, so indirect
  // A(k+1) = [A(k) A(k)] does not make 2^40 copies.
  PdfObject* level = doc.AddObject(2, LoadEmpty(kPdfArray));
  for (int k = 3; k < 43; ++k) {
    PdfObject* up = doc.AddObject(k, LoadEmpty(kPdfArray));
    ASSERT_TRUE(up->AppendItem(level));
    ASSERT_TRUE(up->AppendItem(level));
    level = up;
  }
  PdfObjectPtr top(CloneObject(level, true));
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->IsDirect());
  EXPECT_EQ(top->ItemAt(0), top->ItemAt(1));
  EXPECT_EQ(top->ItemAt(0)->ObjectNumber(), 41);
}

}  // namespace
