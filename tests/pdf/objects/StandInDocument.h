// A small document for the object tests: it owns holders for numbered entries and "parses" an object
// by calling a loader function, counting the loads. Loads are serialised as a document's are, so readers
// on several threads may touch the same not-loaded object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pdf/objects/PdfObject.h"

namespace qk::pdf::testing {

class StandInDocument : public PdfObjectDocument {
 public:
  ~StandInDocument() {
    for (auto& [number, slot] : slots_) ObjectHolder::Destroy(slot->holder);
  }

  // Makes the holder of object number n; load fills the object when it is read.
  PdfObject* AddObject(int32_t n, std::function<void(PdfObject*)> load) {
    auto slot = std::make_unique<Slot>();
    slot->entry.document = this;
    slot->entry.objectNumber = n;
    slot->entry.flags = 3;
    slot->load = std::move(load);
    slot->holder = ObjectHolder::Create(&slot->entry);
    PdfObject* object = slot->holder->object;
    slots_[n] = std::move(slot);
    return object;
  }
  ObjectHolder* HolderOf(int32_t n) { return slots_.at(n)->holder; }
  // Destroys the holder of n now (as the document does when it drops an entry).
  void DropHolder(int32_t n) {
    ObjectHolder::Destroy(slots_.at(n)->holder);
    slots_.erase(n);
  }

  HRESULT LoadIndirectObject(XrefEntry* entry) override {
    std::lock_guard<std::mutex> hold(loadLock_);
    Slot& slot = *slots_.at(entry->objectNumber);
    PdfObject* o = slot.holder->object;
    if (!o->IsNotLoaded()) return S_OK;  // another reader loaded it meanwhile
    ++loads;
    if (failLoads) return kPdfInvalidObjectStructure;
    slot.load(o);
    o->MarkLoaded();
    return S_OK;
  }
  bool IsImportSource(PdfObjectDocument* source) override { return source == importSource; }
  bool MakeStream(PdfObject*) override { return false; }
  int64_t GetFileOffset(const XrefEntry* entry) override { return 1000 + entry->objectNumber; }
  const char16_t* GetTempFolder() override { return nullptr; }

  int loads = 0;
  bool failLoads = false;
  PdfObjectDocument* importSource = nullptr;

 private:
  struct Slot {
    XrefEntry entry;
    ObjectHolder* holder = nullptr;
    std::function<void(PdfObject*)> load;
  };
  std::map<int32_t, std::unique_ptr<Slot>> slots_;
  std::mutex loadLock_;
};

// Loader helpers: give the object a value the way the parser does (a finished value swapped in; the
// document then clears the not-loaded bit).
inline std::function<void(PdfObject*)> LoadInteger(int32_t value) {
  return [value](PdfObject* o) {
    PdfObjectPtr v(PdfObject::NewInteger(value));
    o->SwapValue(v.Get());
  };
}

// A dictionary { /Count value /Kids [value] }.
inline std::function<void(PdfObject*)> LoadCountAndKids(int32_t value) {
  return [value](PdfObject* o) {
    PdfObjectPtr d(PdfObject::NewDictionary());
    PdfObjectPtr kids(PdfObject::NewArray(1));
    if (!d || !kids || !kids->AppendInteger(value) || !d->SetIntegerEntry(PdfAtoms::Count, value) ||
        !d->SetEntry(kids.Get(), PdfAtoms::Kids))
      return;
    o->SwapValue(d.Get());
  };
}

inline std::function<void(PdfObject*)> LoadEmpty(int32_t type) {
  return [type](PdfObject* o) {
    o->SetType(type, nullptr);
    if (o->Holder()) o->Holder()->flags &= ~ObjectHolder::kModified;
  };
}

}  // namespace qk::pdf::testing
