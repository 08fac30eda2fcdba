// Copies, comparison, equality and the rewriting of references for import. Every walk over a value
// tree runs on an explicit work stack: files can nest objects (through indirect objects, without limit)
// far deeper than a thread's stack allows.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pdf/filters/FilterInterfaces.h"
#include "pdf/objects/PdfObject.h"
#include "qkcrt/QKBitSet.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {

namespace {

inline constexpr HRESULT kPdfInvalidArgumentStatus = static_cast<HRESULT>(0x82140001u);
inline constexpr HRESULT kPdfNotIndirect = static_cast<HRESULT>(0x82140009u);
// Stream data are compared in steps of this size.
inline constexpr uint32_t kCompareChunk = 2048;
// A deep clone copies an object once per path to it, so shared objects multiply; beyond this many
// copies it fails as if memory ran out rather than run for an exponential time.
inline constexpr uint64_t kMaxDeepCloneCopies = 1u << 20;

bool IsContainer(int32_t type) { return type == kPdfDictionary || type == kPdfArray; }

uint32_t ChildCount(PdfObject* o) {
  if (PdfDictData* d = o->DictData()) return d->entries.count;
  if (PdfArrayData* a = o->ArrayData()) return a->count;
  return 0;
}

PdfObject* ChildValue(PdfObject* o, uint32_t i) {
  if (PdfDictData* d = o->DictData()) return d->entries.items[i].value;
  return o->ArrayData()->items[i];
}

int32_t Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

template <typename T>
int32_t Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Reads a whole chunk unless the data end first: readers may hand out fewer bytes than asked for before
// their end, so equal data must not read as different because of where a reader paused.
HRESULT FillChunk(IFilterReader* reader, uint8_t* buffer, uint32_t* got) {
  *got = 0;
  while (*got < kCompareChunk) {
    uint32_t n = 0;
    const HRESULT hr = reader->Read(buffer + *got, kCompareChunk - *got, &n);
    if (hr == kFilterEndOfData) return S_OK;
    if (FAILED(hr)) return hr;
    if (n == 0) return S_OK;
    *got += n;
  }
  return S_OK;
}

// Reads both streams' stored data (decrypted, not decoded) side by side. Compare mode: an order (a
// failure opening or reading A gives -1, B 1); equality mode: 0 equal, 1 different.
int32_t CompareStreamData(PdfObject* a, PdfObject* b, bool equality) {
  uint8_t* buffer = static_cast<uint8_t*>(qk_malloc(2 * kCompareChunk));
  if (!buffer) return equality ? 1 : 0;
  IFilterReader* ra = nullptr;
  IFilterReader* rb = nullptr;
  int32_t result = 0;
  PdfObjectDocument* da = a->Document();
  PdfObjectDocument* db = b->Document();
  if (!da || FAILED(da->OpenDecryptedStreamReader(a, &ra))) {
    result = -1;
  } else if (!db || FAILED(db->OpenDecryptedStreamReader(b, &rb))) {
    result = 1;
  } else {
    for (;;) {
      uint32_t na = 0;
      uint32_t nb = 0;
      if (FAILED(FillChunk(ra, buffer, &na))) {
        result = -1;
        break;
      }
      if (FAILED(FillChunk(rb, buffer + kCompareChunk, &nb))) {
        result = 1;
        break;
      }
      if (na != nb) {
        result = na < nb ? -1 : 1;
        break;
      }
      if (na == 0) break;
      const int c = std::memcmp(buffer, buffer + kCompareChunk, na);
      if (c != 0) {
        result = c < 0 ? -1 : 1;
        break;
      }
    }
  }
  if (ra) ra->Release();
  if (rb) rb->Release();
  qk_free(buffer);
  return equality ? (result != 0 ? 1 : 0) : result;
}

// The walk shared by CompareObjects and DeepEqual: pairs of containers on a stack, children compared in
// stored order; the first difference ends the walk.
class PairWalk {
 public:
  PairWalk(ObjectPairSet& set, bool equality) : set_(set), equality_(equality) {}

  // Compare mode: the order; equality mode: 0 when equal. deepRoot: the root pair is compared as
  // DeepEqual does, without QuickEqual first.
  int32_t Run(PdfObject* a, PdfObject* b, bool deepRoot);

 private:
  struct Pair {
    PdfObject* a;
    PdfObject* b;
  };
  static constexpr int32_t kDescended = INT32_MIN;

  int32_t EnterCompare(PdfObject* a, PdfObject* b);
  int32_t EnterEqual(PdfObject* a, PdfObject* b, bool deep);
  int32_t Push(PdfObject* a, PdfObject* b);
  // The answer for a pair of objects when the stack cannot grow.
  int32_t Failed() const { return equality_ ? 1 : -1; }

  ObjectPairSet& set_;
  bool equality_;
  QKArray<Pair> pairs_;
  QKArray<uint32_t> next_;
};

int32_t PairWalk::Push(PdfObject* a, PdfObject* b) {
  if (!pairs_.Add(Pair{a, b})) return Failed();
  if (!next_.Add(0)) {
    --pairs_.count;
    return Failed();
  }
  return kDescended;
}

int32_t PairWalk::EnterCompare(PdfObject* a, PdfObject* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  if (a->IsIndirectObject() || b->IsIndirectObject()) {
    if (!set_.Follows()) {
      if (!a->IsIndirectObject()) return 1;
      if (!b->IsIndirectObject()) return -1;
      return reinterpret_cast<uintptr_t>(a->Holder()) < reinterpret_cast<uintptr_t>(b->Holder()) ? -1 : 1;
    }
    const int inserted = set_.Insert(a, b);
    if (inserted == 0) return 0;
    if (inserted < 0) return -1;
  }
  if (!a->Loaded()) return -1;
  if (!b->Loaded()) return 1;
  const int32_t ta = a->RawType();
  const int32_t tb = b->RawType();
  if (ta < tb) return -1;
  if (ta > tb) return 1;
  if (ta > kPdfInt64) return -1;
  switch (ta) {
    case kPdfInteger:
      return Order(a->IntValue(), b->IntValue());
    case kPdfInt64:
      return Order(a->Int64Value(), b->Int64Value());
    case kPdfReal:
      return Order(a->RealValue(), b->RealValue());  // NaN compares as 0
    case kPdfBool:
      return Order(a->BoolValue(), b->BoolValue());
    case kPdfName:
      return Sign(a->NameValue().Compare(b->NameValue()));
    case kPdfString: {
      PdfStringData* sa = a->StringData();
      PdfStringData* sb = b->StringData();
      if (!sb) return 1;
      if (!sa) return -1;
      if (sa->length != sb->length) return sa->length < sb->length ? -1 : 1;
      return sa->length ? Sign(std::memcmp(sa->bytes, sb->bytes, static_cast<size_t>(sa->length))) : 0;
    }
    case kPdfDictionary:
    case kPdfArray: {
      const uint32_t ca = ChildCount(a);
      const uint32_t cb = ChildCount(b);
      if (ca != cb) return ca < cb ? -1 : 1;
      return ca == 0 ? 0 : Push(a, b);
    }
    case kPdfStream:
      if (!a->Stream() || !b->Stream() || !a->Stream()->dictionary || !b->Stream()->dictionary) return 0;
      return Push(a, b);
    default:
      return 0;
  }
}

int32_t PairWalk::EnterEqual(PdfObject* a, PdfObject* b, bool deep) {
  if (!deep) {
    bool needDeep = false;
    if (!a || !a->QuickEqual(b, &needDeep)) return 1;
    if (!needDeep) return 0;
  }
  if (!a || !b) return 1;
  if (a->IsIndirectObject() || b->IsIndirectObject()) {
    const int inserted = set_.Insert(a, b);
    if (inserted == 0) return 0;
    if (inserted < 0) return 1;
  }
  if (!a->Loaded() || !b->Loaded() || a->RawType() != b->RawType()) return 1;
  switch (a->RawType()) {
    case kPdfDictionary:
    case kPdfArray:
      if (ChildCount(a) != ChildCount(b)) return 1;
      return ChildCount(a) == 0 ? 0 : Push(a, b);
    case kPdfStream: {
      PdfObject* da = a->Stream() ? a->Stream()->dictionary : nullptr;
      PdfObject* db = b->Stream() ? b->Stream()->dictionary : nullptr;
      if (!da || !db) return 1;
      return Push(a, b);
    }
    default:
      return 1;
  }
}

int32_t PairWalk::Run(PdfObject* a, PdfObject* b, bool deepRoot) {
  int32_t r = equality_ ? EnterEqual(a, b, deepRoot) : EnterCompare(a, b);
  for (;;) {
    if (r != kDescended && r != 0) return r;
    if (pairs_.count == 0) return 0;
    const Pair top = pairs_.items[pairs_.count - 1];
    uint32_t& next = next_.items[next_.count - 1];
    PdfObject* ca = nullptr;
    PdfObject* cb = nullptr;
    if (StreamData* sa = top.a->Stream()) {
      // A stream's one child is its dictionary; its data come after it.
      if (next == 0) {
        ++next;
        ca = sa->dictionary;
        cb = top.b->Stream()->dictionary;
        r = equality_ ? EnterEqual(ca, cb, true) : EnterCompare(ca, cb);
        continue;
      }
      --pairs_.count;
      --next_.count;
      r = CompareStreamData(top.a, top.b, equality_);
      continue;
    }
    if (next >= ChildCount(top.a)) {
      --pairs_.count;
      --next_.count;
      r = 0;
      continue;
    }
    const uint32_t i = next++;
    if (PdfDictData* da = top.a->DictData()) {
      const PdfName& ka = da->entries.items[i].key;
      const PdfName& kb = top.b->DictData()->entries.items[i].key;
      if (equality_ ? !PdfName::Equals(ka, kb) : ka.Compare(kb) != 0) {
        r = equality_ ? 1 : Sign(ka.Compare(kb));
        continue;
      }
    }
    ca = ChildValue(top.a, i);
    cb = ChildValue(top.b, i);
    r = equality_ ? EnterEqual(ca, cb, false) : EnterCompare(ca, cb);
  }
}

}  // namespace

// ---- pair set

ObjectPairSet::~ObjectPairSet() { qk_free(slots_); }

int ObjectPairSet::Insert(const PdfObject* a, const PdfObject* b) {
  if (count_ + 1 > capacity_ / 2) {
    const uint32_t capacity = capacity_ ? capacity_ * 2 : 64;
    if (capacity < capacity_) return -1;
    auto* slots = static_cast<Pair*>(qk_malloc(static_cast<int64_t>(capacity) * int64_t(sizeof(Pair))));
    if (!slots) return -1;
    std::memset(static_cast<void*>(slots), 0, sizeof(Pair) * capacity);
    for (uint32_t i = 0; i < capacity_; ++i) {
      if (!slots_[i].a) continue;
      uint32_t h = Hash(slots_[i].a, slots_[i].b) & (capacity - 1);
      while (slots[h].a) h = (h + 1) & (capacity - 1);
      slots[h] = slots_[i];
    }
    qk_free(slots_);
    slots_ = slots;
    capacity_ = capacity;
  }
  uint32_t h = Hash(a, b) & (capacity_ - 1);
  while (slots_[h].a) {
    if (slots_[h].a == a && slots_[h].b == b) return 0;
    h = (h + 1) & (capacity_ - 1);
  }
  slots_[h] = Pair{a, b};
  ++count_;
  return 1;
}

uint32_t ObjectPairSet::Hash(const PdfObject* a, const PdfObject* b) {
  uint64_t x = reinterpret_cast<uintptr_t>(a) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(b);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint32_t>(x);
}

// ---- comparison and equality

int32_t CompareObjects(PdfObject* a, PdfObject* b, ObjectPairSet& set) {
  PairWalk walk(set, false);
  return walk.Run(a, b, false);
}

int32_t PdfObject::Compare(PdfObject* other, bool follow) {
  ObjectPairSet set(follow);
  return CompareObjects(this, other, set);
}

bool PdfObject::QuickEqual(PdfObject* other, bool* needDeep) {
  *needDeep = false;
  if (!other) return false;
  if (other == this) return true;
  if (!Loaded() || !other->Loaded()) return false;
  const int32_t type = RawType();
  if (type != other->RawType() || type > kPdfReference || type < kPdfNull) return false;
  switch (type) {
    case kPdfNull:
      return true;
    case kPdfInteger:
      return value_.i32 == other->value_.i32;
    case kPdfReal:
      return value_.real == other->value_.real;
    case kPdfBool:
      return value_.boolean == other->value_.boolean;
    case kPdfName:
      return PdfName::Equals(value_.name, other->value_.name);
    case kPdfString: {
      PdfStringData* a = value_.string;
      PdfStringData* b = other->value_.string;
      if (!a || !b) return a == b;
      return a->length == b->length && (a->length == 0 || std::memcmp(a->bytes, b->bytes, size_t(a->length)) == 0);
    }
    case kPdfInt64:
    case kPdfReference:
      return value_.i64 == other->value_.i64;
    case kPdfDictionary:
    case kPdfArray:
      if (ChildCount(this) != ChildCount(other)) return false;
      *needDeep = true;
      return true;
    case kPdfStream:
      *needDeep = true;
      return true;
    default:
      return false;
  }
}

bool PdfObject::DeepEqual(PdfObject* other, ObjectPairSet& set) {
  PairWalk walk(set, true);
  return walk.Run(this, other, true) == 0;
}

bool PdfObject::IsEqual(PdfObject* other) {
  bool needDeep = false;
  if (!QuickEqual(other, &needDeep)) return false;
  if (!needDeep) return true;
  ObjectPairSet set(true);
  return DeepEqual(other, set);
}

// ---- clones

namespace {

// A new direct object with the value of a loaded scalar; null for containers, streams and failures.
// A reference value is copied only when references is set.
PdfObject* CopyScalar(PdfObject* o, bool references) {
  switch (o->RawType()) {
    case kPdfNull: return PdfObject::NewNull();
    case kPdfInteger: return PdfObject::NewInteger(o->IntValue());
    case kPdfInt64: return PdfObject::NewInt64(o->Int64Value());
    case kPdfReal: return PdfObject::NewRealWithPrecision(o->RealValue(), o->Precision(), o->KeepsFraction());
    case kPdfBool: return PdfObject::NewBool(o->BoolValue() ? 1 : 0);
    case kPdfName: return PdfObject::NewName(o->NameValue());
    case kPdfReference:
      return references ? PdfObject::NewReference(o->ObjectNumber(), o->Generation()) : nullptr;
    case kPdfString: {
      PdfStringData* s = o->StringData();
      return s ? PdfObject::NewString(s->bytes, s->length, s->flags & 0xFF01) : nullptr;
    }
    default:
      return nullptr;
  }
}

// The copy of a container being filled, with the source it copies.
struct CloneFrame {
  PdfObject* source;
  PdfObject* copy;  // one reference
};

// Copies a value tree with a stack of containers. Shallow (CloneObject): indirect objects below the
// root are shared. Deep (DeepCloneObject): every object is copied; an object met again on its own path
// fails the copy.
class CloneWalk {
 public:
  explicit CloneWalk(bool deep) : deep_(deep) {}
  ~CloneWalk() {
    for (uint32_t i = 0; i < frames_.count; ++i) frames_.items[i].copy->Release();
  }
  PdfObject* Run(PdfObject* root, bool copyRootIndirect);

 private:
  // The copy of one object: a finished copy (finished set) or a new container pushed on the stack;
  // false on failure.
  bool Enter(PdfObject* o, bool shareIndirect, PdfObject** finished);
  bool AddToTop(PdfObject* child);

  bool deep_;
  QKArray<CloneFrame> frames_;
  QKArray<uint32_t> next_;
  QKArray<int32_t> numbers_;  // deep: the object number on the path for each frame, or -1
  QKBitSet onPath_;
  PdfObjectDocument* rootDocument_ = nullptr;
  uint64_t copies_ = 0;
};

bool CloneWalk::Enter(PdfObject* o, bool shareIndirect, PdfObject** finished) {
  *finished = nullptr;
  if (!o) return false;
  if (o->IsIndirectObject() && shareIndirect) {
    o->AddRef();
    *finished = o;
    return true;
  }
  int32_t number = -1;
  if (deep_ && o->IsIndirectObject()) {
    if (!rootDocument_) return false;
    number = o->ObjectNumber();
    if (number < 0 || onPath_.Test(static_cast<uint32_t>(number))) return false;
  }
  if (deep_ && ++copies_ > kMaxDeepCloneCopies) return false;
  if (!o->Loaded()) return false;
  const int32_t type = o->RawType();
  if (!IsContainer(type)) {
    *finished = CopyScalar(o, !deep_);
    return *finished != nullptr;
  }
  const uint32_t count = ChildCount(o);
  PdfObject* copy = type == kPdfDictionary ? PdfObject::NewDictionary() : PdfObject::NewArray(count);
  if (!copy) return false;
  if (type == kPdfDictionary && !copy->ReserveEntries(count)) {
    copy->Release();
    return false;
  }
  if (count == 0) {
    *finished = copy;
    return true;
  }
  if (!frames_.Add(CloneFrame{o, copy})) {
    copy->Release();
    return false;
  }
  // On failure the walk ends at once; the copy is released with the frames.
  if (!next_.Add(0) || !numbers_.Add(number)) return false;
  if (number < 0) return true;
  const auto bit = static_cast<uint32_t>(number);
  // The set grows by doubling: growing it bit by bit along a chain of rising numbers is quadratic.
  if (bit >= onPath_.Size()) {
    const uint64_t want = std::max<uint64_t>(uint64_t(bit) + 1, uint64_t(onPath_.Size()) * 2);
    if (!onPath_.Resize(static_cast<uint32_t>(std::min<uint64_t>(want, QKBitSet::kMaxBits))) &&
        !onPath_.Resize(bit + 1))
      return false;
  }
  return onPath_.Set(bit, true);
}

bool CloneWalk::AddToTop(PdfObject* child) {
  const CloneFrame& top = frames_.items[frames_.count - 1];
  const uint32_t i = next_.items[next_.count - 1] - 1;
  bool ok;
  if (PdfDictData* d = top.source->DictData())
    ok = top.copy->PutEntryByName(child, d->entries.items[i].key);
  else
    ok = top.copy->AppendItem(child);
  child->Release();
  return ok;
}

PdfObject* CloneWalk::Run(PdfObject* root, bool copyRootIndirect) {
  if (deep_) {
    ObjectHolder* holder = root ? root->Holder() : nullptr;
    rootDocument_ = holder && holder->entry ? holder->entry->document : nullptr;
  }
  PdfObject* finished = nullptr;
  if (!Enter(root, !copyRootIndirect && !deep_, &finished)) return nullptr;
  for (;;) {
    if (finished) {
      if (frames_.count == 0) return finished;
      if (!AddToTop(finished)) return nullptr;
      finished = nullptr;
    }
    CloneFrame& top = frames_.items[frames_.count - 1];
    uint32_t& next = next_.items[next_.count - 1];
    if (next < ChildCount(top.source)) {
      PdfObject* child = ChildValue(top.source, next++);
      if (!Enter(child, !deep_, &finished)) return nullptr;
      continue;
    }
    // The container is complete: it becomes the finished child of the frame below.
    finished = top.copy;
    if (PdfArrayData* a = finished->ArrayData()) a->ShrinkToFit();
    if (PdfDictData* d = finished->DictData()) d->entries.ShrinkToFit();
    const int32_t number = numbers_.items[--numbers_.count];
    if (number >= 0) onPath_.Set(static_cast<uint32_t>(number), false);
    --frames_.count;
    --next_.count;
  }
}

}  // namespace

PdfObject* CloneObject(PdfObject* object, bool copyIndirect) {
  if (!object) return nullptr;
  if (object->IsIndirectObject() && !copyIndirect) {
    object->AddRef();
    return object;
  }
  CloneWalk walk(false);
  return walk.Run(object, true);
}

PdfObject* DeepCloneObject(PdfObject* object) {
  CloneWalk walk(true);
  return walk.Run(object, true);
}

bool PdfObject::CopyItemsFrom(PdfObject* other, int64_t position) {
  if (!IsArrayLoaded() || !other || !other->IsArrayLoaded()) return false;
  PdfArrayData* a = value_.array;
  if (position < 0) position = a->count;
  if (position > a->count) return false;
  // Clones are made aside first (the source may be this array), so a failure leaves the array as it was.
  const uint32_t n = other->value_.array->count;
  QKArray<PdfObject*> clones;
  if (!clones.Reserve(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    PdfObject* clone = CloneObject(other->value_.array->items[i], false);
    if (!clone) {
      for (PdfObject* c : clones) c->Release();
      return false;
    }
    clones.Add(clone);
  }
  if (n > 0 && !a->InsertRangeAt(static_cast<uint32_t>(position), clones.items, n)) {
    for (PdfObject* c : clones) c->Release();
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) AttachIfDirect(clones.items[i]);
  MarkModified();
  return true;
}

HRESULT PdfObject::CopyValueFrom(PdfObject* source) {
  if (!source) return kPdfInternalError;
  // Copying a value onto itself would free it before reading it.
  if (source == this) return S_OK;
  PdfObjectPtr keep(source);
  source->AddRef();
  if (!source->Loaded()) return kPdfInternalError;
  const int32_t type = source->RawType();
  if (type == kPdfNoValue || type == kPdfReference) return kPdfInternalError;
  // The new value is made before the old one goes, so that a copy that fails leaves the object as it was.
  switch (type) {
    case kPdfNull:
    case kPdfInteger:
    case kPdfInt64:
    case kPdfBool:
      ClearValue();
      value_.i64 = source->value_.i64;
      SetRawType(type);
      break;
    case kPdfReal:
      ClearValue();
      value_.real = source->value_.real;
      SetFlagWord((Flags() & ~(kPdfPrecisionMask | kPdfKeepFraction)) |
                  (source->Flags() & (kPdfPrecisionMask | kPdfKeepFraction)));
      SetRawType(type);
      break;
    case kPdfName: {
      PdfName copy = PdfName::None();
      if (!PdfName::Assign(copy, source->value_.name)) return kPdfInsufficientMemory;
      ClearValue();
      value_.name = copy;
      SetRawType(type);
      break;
    }
    case kPdfString: {
      PdfStringData* s = source->StringData();
      PdfObjectPtr copy(NewString(s ? s->bytes : nullptr, s ? s->length : 0, 0));
      if (!copy) return kPdfInsufficientMemory;
      ClearValue();
      SwapValue(copy.Get());
      break;
    }
    case kPdfDictionary:
    case kPdfArray: {
      PdfObjectPtr copy(type == kPdfDictionary ? NewDictionary() : NewArray(source->ArrayCount()));
      if (!copy) return kPdfInsufficientMemory;
      const bool ok = type == kPdfDictionary ? copy->MergeEntries(source) : copy->CopyItemsFrom(source, 0);
      if (!ok) return kPdfInsufficientMemory;
      if (type == kPdfDictionary)
        copy->value_.dict->entries.ShrinkToFit();
      else
        copy->value_.array->ShrinkToFit();
      ClearValue();
      SwapValue(copy.Get());
      break;
    }
    case kPdfStream: {
      if (IsDirect()) return kPdfNotIndirect;
      PdfObjectDocument* document = Document();
      if (!document || document != source->Document()) return kPdfInvalidArgumentStatus;
      // From here on the object is read as it is, not loaded again from the file; a stream keeps its
      // value until the copy of the data is made.
      if (RawType() != kPdfStream) ClearValue();
      MarkLoaded();
      const HRESULT hr = document->ImportStreamData(this, source);
      if (FAILED(hr)) return hr;
      break;
    }
    default:
      return kPdfInternalError;
  }
  if (IsIndirectObject()) MarkLoaded();
  MarkModified();
  return S_OK;
}

// ---- import

namespace {

// Rewrites one container's children: indirect ones become their counterparts, direct containers are
// entered. On a failure the container being rewritten is emptied.
class ImportWalk {
 public:
  explicit ImportWalk(PdfObjectDocument* document) : document_(document) {}
  HRESULT Run(PdfObject* root);

 private:
  static void Empty(PdfObject* container) {
    if (PdfDictData* d = container->DictData()) d->Clear();
    if (PdfArrayData* a = container->ArrayData())
      while (a->count > 0) PdfObject::DetachAndRelease(a->items[--a->count]);
  }
  HRESULT Fail(HRESULT status) {
    // Every container still on the stack holds the one that failed: each is emptied, as the failure
    // of a nested rewrite empties the container around it.
    while (stack_.count > 0) Empty(stack_.items[--stack_.count]);
    return status;
  }

  PdfObjectDocument* document_;
  QKArray<PdfObject*> stack_;
  QKArray<uint32_t> next_;
};

HRESULT ImportWalk::Run(PdfObject* root) {
  PdfObject* body = root;
  if (body->RawType() == kPdfStream) body = body->Stream() ? body->Stream()->dictionary : nullptr;
  if (!body || !IsContainer(body->RawType())) return S_OK;
  if (!stack_.Add(body) || !next_.Add(0)) return kPdfInsufficientMemory;
  while (stack_.count > 0) {
    PdfObject* top = stack_.items[stack_.count - 1];
    uint32_t& next = next_.items[next_.count - 1];
    if (next >= ChildCount(top)) {
      --stack_.count;
      --next_.count;
      continue;
    }
    const uint32_t i = next++;
    PdfObject* child = ChildValue(top, i);
    if (child->IsIndirectObject()) {
      if (child->RawType() == kPdfReference || child->Document() == document_) continue;
      PdfObject* counterpart = nullptr;
      HRESULT hr = document_->MapForeignObject(child, &counterpart);
      if (FAILED(hr) || !counterpart) return Fail(FAILED(hr) ? hr : kPdfInsufficientMemory);
      // The container's reference moves to the counterpart.
      if (PdfDictData* d = top->DictData())
        d->entries.items[i].value = counterpart;
      else
        top->ArrayData()->items[i] = counterpart;
      child->Release();
      continue;
    }
    if (IsContainer(child->RawType())) {
      if (!stack_.Add(child) || !next_.Add(0)) {
        if (next_.count < stack_.count) --stack_.count;
        return Fail(kPdfInsufficientMemory);
      }
    }
  }
  return S_OK;
}

}  // namespace

HRESULT ImportReferences(PdfObject* object, PdfObjectDocument* document) {
  if (!object || !document || object->IsNotLoaded() || object->RawType() == kPdfNoValue) return kPdfInternalError;
  ImportWalk walk(document);
  return walk.Run(object);
}

HRESULT ImportItems(PdfArrayData* items, PdfObjectDocument* document, ObjectHolder* holder) {
  if (!items) return S_OK;
  // A stand-in array over the body, so the walk sees a container; the body is handed back after.
  PdfObjectPtr shell(PdfObject::NewArray(0));
  if (!shell) return kPdfInsufficientMemory;
  shell->ArrayData()->Swap(*items);
  const HRESULT hr = ImportReferences(shell.Get(), document);
  shell->ArrayData()->Swap(*items);
  (void)holder;
  return hr;
}

HRESULT ImportEntries(PdfDictData* entries, PdfObjectDocument* document, ObjectHolder* holder) {
  if (!entries) return S_OK;
  PdfObjectPtr shell(PdfObject::NewDictionary());
  if (!shell) return kPdfInsufficientMemory;
  PdfDictData* d = shell->DictData();
  d->entries.Swap(entries->entries);
  std::swap(d->atomKeyCount, entries->atomKeyCount);
  const HRESULT hr = ImportReferences(shell.Get(), document);
  d->entries.Swap(entries->entries);
  std::swap(d->atomKeyCount, entries->atomKeyCount);
  (void)holder;
  return hr;
}

}  // namespace qk::pdf
