#include "pdf/objects/PdfObject.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "qkcrt/QKMemory.h"
#include "qkcrt/QKRecordPool.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

namespace {

// Every value is one record: a document holds millions of them, and a pool keeps each at its own
// size, back to back, reusing freed ones first. Never destroyed: values may be released late.
template <typename T>
QKRecordPool& Records() {
  alignas(QKRecordPool) static unsigned char storage[sizeof(QKRecordPool)];
  static QKRecordPool* pool = new (storage) QKRecordPool(sizeof(T));
  return *pool;
}

// The bodies of strings, dictionaries and arrays come from pools of their own as well.
template <typename T>
T* NewBody() {
  void* block = Records<T>().Allocate();
  return block ? new (block) T() : nullptr;
}

template <typename T>
void DeleteBody(T* body) {
  if (!body) return;
  body->~T();
  Records<T>().Free(body);
}

// Real to integer truncates toward zero; values that do not fit (and NaN) give the lowest value, as the
// x86-64 conversion instructions do.
int32_t RealToInt32(double r) {
  if (!(r > -2147483649.0 && r < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(r);
}

int64_t RealToInt64(double r) {
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(r);
}

const PdfName kNoName{};

}  // namespace

static_assert(sizeof(void*) != 8 || sizeof(PdfObject) == 32, "a value record is 32 bytes on 64-bit systems");

// ---- creation

PdfObject::PdfObject() { SetFlagWord(kPdfTypeMask); }

PdfObject::~PdfObject() {
  // Numbers, booleans, null and references own nothing; names own memory only as counted strings.
  switch (RawType()) {
    case kPdfNoValue:
    case kPdfNull:
    case kPdfInteger:
    case kPdfReal:
    case kPdfBool:
    case kPdfInt64:
    case kPdfReference:
      return;
    case kPdfName:
      PdfName::Clear(value_.name);
      return;
    default:
      FreeValue();
  }
}

const com::QKInterfaceMapEntry* PdfObject::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(PdfObject, IPdfObject, IID_IPdfObject),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

PdfObject* PdfObject::Make(int32_t type) {
  void* block = Records<PdfObject>().Allocate();
  if (!block) return nullptr;
  auto* object = new (block) PdfObject();
  object->SetRawType(type);
  return object;
}

void PdfObject::DeletingDestructor(uint32_t flags) {
  this->~PdfObject();
  if (flags & 1) Records<PdfObject>().Free(this);
}

PdfObject* PdfObject::NewNull() { return Make(kPdfNull); }

PdfObject* PdfObject::NewInteger(int32_t value) {
  PdfObject* o = Make(kPdfInteger);
  if (o) o->value_.i64 = static_cast<uint32_t>(value);
  return o;
}

PdfObject* PdfObject::NewInt64(int64_t value) {
  PdfObject* o = Make(kPdfInt64);
  if (o) o->value_.i64 = value;
  return o;
}

PdfObject* PdfObject::NewReal(double value) {
  PdfObject* o = Make(kPdfReal);
  if (o) o->value_.real = value;
  return o;
}

PdfObject* PdfObject::NewRealWithPrecision(double value, uint32_t precision, bool keepFraction) {
  PdfObject* o = NewReal(value);
  if (o) {
    o->SetFlagBits((precision & 0x1F) << kPdfPrecisionShift);
    if (keepFraction) o->SetFlagBits(kPdfKeepFraction);
  }
  return o;
}

PdfObject* PdfObject::NewBool(uint8_t value) {
  PdfObject* o = Make(kPdfBool);
  if (o) o->value_.boolean = value;
  return o;
}

PdfObject* PdfObject::NewName(const PdfName& name) {
  // An atom beyond the table has no bytes (registered names are kept as counted strings).
  if (name.IsAtom() && name.raw >= static_cast<uint64_t>(kPredefinedNameCount)) return nullptr;
  PdfObject* o = Make(kPdfName);
  if (!o) return nullptr;
  o->value_.name = PdfName::None();
  if (!PdfName::Assign(o->value_.name, name)) {
    o->Release();
    return nullptr;
  }
  return o;
}

PdfObject* PdfObject::NewNameFromAtom(PdfAtom atom) {
  // Only predefined atoms live in a name value: above 0xFFFF it would read as a counted-string pointer,
  // and a registered atom would read as a name without bytes.
  if (atom >= static_cast<PdfAtom>(kPredefinedNameCount)) return nullptr;
  PdfObject* o = Make(kPdfName);
  if (o) o->value_.name = PdfName::FromAtom(atom);
  return o;
}

PdfObject* PdfObject::NewString(const void* bytes, int64_t length, uint32_t stringFlags) {
  if (length < 0) length = bytes ? static_cast<int64_t>(std::strlen(static_cast<const char*>(bytes))) : 0;
  if (!bytes) length = 0;
  PdfObject* o = Make(kPdfString);
  if (!o) return nullptr;
  if (!o->InitStringValue() || !o->value_.string->SetBytes(bytes, length) ||
      o->value_.string->length != length) {
    o->Release();
    return nullptr;
  }
  o->value_.string->flags = stringFlags;
  return o;
}

PdfObject* PdfObject::NewText(const char16_t* text, int64_t length) {
  PdfObject* o = Make(kPdfString);
  if (!o) return nullptr;
  if (!o->InitStringValue() || !o->value_.string->SetText(text, length)) {
    o->Release();
    return nullptr;
  }
  return o;
}

PdfObject* PdfObject::NewArray(uint32_t capacity) {
  PdfObject* o = Make(kPdfArray);
  if (!o) return nullptr;
  if (!o->InitArrayValue() || (capacity > 0 && !o->value_.array->Reserve(capacity))) {
    o->Release();
    return nullptr;
  }
  return o;
}

PdfObject* PdfObject::NewDictionary() {
  PdfObject* o = Make(kPdfDictionary);
  if (!o) return nullptr;
  if (!o->InitDictValue()) {
    o->Release();
    return nullptr;
  }
  return o;
}

PdfObject* PdfObject::NewReference(int32_t objectNumber, uint16_t generation) {
  PdfObject* o = Make(kPdfReference);
  if (o) {
    o->value_.i64 = static_cast<int64_t>(static_cast<uint32_t>(objectNumber)) | (int64_t(generation) << 32);
    o->SetFlagBits(kPdfIndirect);
  }
  return o;
}

PdfObject* PdfObject::ConstructArray(void* memory) {
  auto* o = new (memory) PdfObject();
  o->SetRefCount(0);
  if (!o->InitArrayValue()) o->SetRawType(kPdfNoValue);
  return o;
}

PdfObject* PdfObject::ConstructString(void* memory, const void* bytes, int64_t length, uint32_t stringFlags) {
  auto* o = new (memory) PdfObject();
  o->SetRefCount(0);
  if (length < 0) length = bytes ? static_cast<int64_t>(std::strlen(static_cast<const char*>(bytes))) : 0;
  if (!bytes) length = 0;
  if (!o->InitStringValue() || !o->value_.string->SetBytes(bytes, length)) {
    o->FreeValue();
    return o;
  }
  o->value_.string->flags = stringFlags;
  return o;
}

void PdfObject::DestroyInPlace(PdfObject* object) {
  if (object) object->~PdfObject();
}

bool PdfObject::InitStringValue() {
  SetRawType(kPdfString);
  value_.string = NewBody<PdfStringData>();
  return value_.string != nullptr;
}

bool PdfObject::InitDictValue() {
  SetRawType(kPdfDictionary);
  value_.dict = NewBody<PdfDictData>();
  return value_.dict != nullptr;
}

bool PdfObject::InitArrayValue() {
  SetRawType(kPdfArray);
  value_.array = NewBody<PdfArrayData>();
  return value_.array != nullptr;
}

bool PdfObject::SetType(int32_t type, PdfObjectDocument* document) {
  if (type < kPdfNull || type > kPdfInt64) return false;
  if (type == kPdfStream && (IsDirect() || !document)) return false;
  FreeValue();
  bool ok = true;
  switch (type) {
    case kPdfReal:
      ClearFlagBits(kPdfPrecisionMask | kPdfKeepFraction);
      SetRawType(type);
      break;
    case kPdfName:
      value_.name = PdfName::None();
      SetRawType(type);
      break;
    case kPdfString:
      ok = InitStringValue();
      break;
    case kPdfDictionary:
      ok = InitDictValue();
      break;
    case kPdfArray:
      ok = InitArrayValue();
      break;
    case kPdfStream:
      ok = document->MakeStream(this);
      break;
    default:
      SetRawType(type);
      break;
  }
  if (!ok) {
    FreeValue();
    return false;
  }
  if (IsIndirectObject()) MarkLoaded();
  MarkModified();
  return true;
}

// ---- holders and loading

ObjectHolder* ObjectHolder::Create(XrefEntry* entry) {
  void* block = qk_malloc(static_cast<int64_t>(sizeof(ObjectHolder)));
  if (!block) return nullptr;
  auto* holder = new (block) ObjectHolder();
  PdfObject* o = PdfObject::Make(kPdfNoValue);
  if (!o) {
    qk_free(block);
    return nullptr;
  }
  o->SetFlagBits(kPdfNotLoaded | kPdfIndirect);
  o->holder_ = holder;
  holder->object = o;
  holder->entry = entry;
  return holder;
}

void ObjectHolder::Destroy(ObjectHolder* holder) {
  if (!holder) return;
  if ((holder->flags & kTracked) && holder->entry && holder->entry->document)
    holder->entry->document->ForgetTrackedHolder(holder);
  if (PdfObject* o = holder->object) {
    const bool wasLoaded = !o->IsNotLoaded();
    o->FreeValue();
    o->holder_ = nullptr;
    o->SetFlagWord((o->Flags() & ~(kPdfIndirect | kPdfNotLoaded)) | kPdfOrphaned);
    o->SetRawType(wasLoaded ? kPdfNoValue : kPdfNull);
    holder->object = nullptr;
    com::ReleaseHeld(o);
  }
  holder->~ObjectHolder();
  qk_free(holder);
}

HRESULT ObjectHolder::Load() {
  if (!object) return kPdfInternalError;
  if (!object->IsNotLoaded()) return S_OK;
  if (!entry || !entry->document) return kPdfInternalError;
  return entry->document->LoadIndirectObject(entry);
}

bool ResolveObject(PdfObject* object) {
  if (!object || !object->Holder()) return false;
  return SUCCEEDED(object->Holder()->Load()) && !object->IsNotLoaded();
}

bool PdfObject::LoadSlow() { return ResolveObject(this); }

HRESULT CopyObjectTo(PdfObject* object, PdfObject** out) {
  if (!out) return E_POINTER;
  if (object) object->AddRef();
  *out = object;
  return S_OK;
}

// ---- typed readers

int32_t PdfObject::IntValue(int32_t defaultValue) {
  if (!Loaded()) return defaultValue;
  switch (RawType()) {
    case kPdfInteger: return value_.i32;
    case kPdfInt64: return static_cast<int32_t>(static_cast<uint32_t>(value_.i64));
    case kPdfReal: return RealToInt32(value_.real);
    default: return defaultValue;
  }
}

int64_t PdfObject::Int64Value(int64_t defaultValue) {
  if (!Loaded()) return defaultValue;
  switch (RawType()) {
    case kPdfInteger: return value_.i32;
    case kPdfInt64: return value_.i64;
    case kPdfReal: return RealToInt64(value_.real);
    default: return defaultValue;
  }
}

double PdfObject::RealValue(double defaultValue) {
  if (!Loaded()) return defaultValue;
  switch (RawType()) {
    case kPdfInteger: return value_.i32;
    case kPdfInt64: return static_cast<double>(value_.i64);
    case kPdfReal: return value_.real;
    default: return defaultValue;
  }
}

bool PdfObject::BoolValue(bool defaultValue) {
  if (!Loaded()) return defaultValue;
  return RawType() == kPdfBool ? value_.boolean != 0 : defaultValue;
}

PdfObject* PdfObject::AsInteger() { return Loaded() && RawType() == kPdfInteger ? this : nullptr; }
PdfObject* PdfObject::AsInt64() { return Loaded() && RawType() == kPdfInt64 ? this : nullptr; }
PdfObject* PdfObject::AsReal() { return Loaded() && RawType() == kPdfReal ? this : nullptr; }
PdfObject* PdfObject::AsName() { return Loaded() && RawType() == kPdfName ? this : nullptr; }
PdfObject* PdfObject::AsString() { return Loaded() && RawType() == kPdfString && value_.string ? this : nullptr; }
PdfObject* PdfObject::AsArray() { return Loaded() && RawType() == kPdfArray && value_.array ? this : nullptr; }
PdfObject* PdfObject::AsStream() { return Loaded() && RawType() == kPdfStream && value_.stream ? this : nullptr; }

PdfObject* PdfObject::AsDictionary() {
  if (!Loaded()) return nullptr;
  if (RawType() == kPdfDictionary) return value_.dict ? this : nullptr;
  if (RawType() == kPdfStream) return value_.stream ? value_.stream->dictionary : nullptr;
  return nullptr;
}

PdfObject* PdfObject::StreamDictionary() {
  return Loaded() && RawType() == kPdfStream && value_.stream ? value_.stream->dictionary : nullptr;
}

void PdfObject::SetReal(double value) {
  if (!Loaded() || RawType() != kPdfReal) return;
  value_.real = value;
  ClearFlagBits(kPdfPrecisionMask | kPdfKeepFraction);
  MarkModified();
}

// ---- names

// The new name is made aside: a failure keeps the old one rather than leaving atom 0.
bool PdfObject::SetNameBytes(const char* bytes, int32_t length) {
  if (!Loaded() || RawType() != kPdfName) return false;
  PdfNameScope fresh;
  if (!PdfName::FromBytes(fresh.name, bytes, length)) return false;
  std::swap(value_.name, fresh.name);
  MarkModified();
  return true;
}

bool PdfObject::SetNameFromWide(const char16_t* text, int64_t length) {
  // Callers pass a name object; anything else would have its body freed as if it were a counted string.
  if (RawType() != kPdfName) return false;
  PdfNameScope fresh;
  if (!PdfName::FromWide(fresh.name, text, length)) return false;
  std::swap(value_.name, fresh.name);
  return true;
}

HRESULT PdfObject::NameText(QKString& out, int32_t encoding) {
  if (!Loaded() || RawType() != kPdfName) {
    out.Clear();
    return S_FALSE;
  }
  const std::string_view bytes = value_.name.Bytes();
  return DecodePdfText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), out,
                       encoding);
}

PdfAtom NameAtomOr(PdfObject* object, PdfAtom defaultAtom) {
  if (!object || !object->Loaded() || object->RawType() != kPdfName) return defaultAtom;
  const PdfName& name = object->NameValue();
  return name.raw >= 1 && name.raw <= 0xFFFF ? static_cast<PdfAtom>(name.raw) : defaultAtom;
}

// ---- strings

bool PdfObject::SetText(const char16_t* text, int64_t count) {
  if (!Loaded() || RawType() != kPdfString || !value_.string) return false;
  if (!value_.string->SetText(text, count)) return false;
  MarkModified();
  return true;
}

int32_t PdfObject::StringLength() {
  return Loaded() && RawType() == kPdfString && value_.string ? value_.string->length : 0;
}

// ---- links to the document

PdfObjectDocument* PdfObject::Document() const {
  return holder_ && holder_->entry ? holder_->entry->document : nullptr;
}

namespace {

// Calls visit(child) for each child of a container, in stored order; stops when visit returns false.
template <typename Visit>
bool ForEachChild(PdfObject* o, Visit&& visit) {
  if (PdfDictData* d = o->DictData()) {
    for (uint32_t i = 0; i < d->entries.count; ++i)
      if (!visit(d->entries.items[i].value)) return false;
  } else if (PdfArrayData* a = o->ArrayData()) {
    for (uint32_t i = 0; i < a->count; ++i)
      if (!visit(a->items[i])) return false;
  } else if (StreamData* s = o->Stream()) {
    if (s->dictionary && !visit(s->dictionary)) return false;
  }
  return true;
}

bool IsContainerType(int32_t type) { return type == kPdfDictionary || type == kPdfArray || type == kPdfStream; }

// Child i of a container in stored order, or null past the last one.
PdfObject* ChildAt(PdfObject* o, uint32_t i) {
  if (PdfDictData* d = o->DictData()) return i < d->entries.count ? d->entries.items[i].value : nullptr;
  if (PdfArrayData* a = o->ArrayData()) return i < a->count ? a->items[i] : nullptr;
  if (StreamData* s = o->Stream()) return i == 0 ? s->dictionary : nullptr;
  return nullptr;
}

// Depth first in stored order with an explicit stack, one child per step, so that two searches can run
// side by side. A document found below any depth counts: missing one would let objects of one document
// slip into another.
class DocumentSearch {
 public:
  explicit DocumentSearch(PdfObject* root) : object_(root) {
    found_ = root->Document();
    done_ = found_ != nullptr || !IsContainerType(root->RawType());
  }
  // Looks at the next object; false once the search has ended (Found then gives its answer).
  bool Step();
  PdfObjectDocument* Found() const { return found_; }

 private:
  struct Frame {
    PdfObject* object;
    uint32_t next;
  };
  QKArray<Frame> stack_;
  PdfObject* object_;
  uint32_t next_ = 0;
  PdfObjectDocument* found_ = nullptr;
  bool done_ = false;
};

PdfObjectDocument* FindDocumentIn(PdfObject* root) {
  DocumentSearch search(root);
  while (search.Step()) {
  }
  return search.Found();
}

bool DocumentSearch::Step() {
  if (done_) return false;
  PdfObject* child = ChildAt(object_, next_);
  if (!child) {
    if (stack_.count == 0) {
      done_ = true;
      return false;
    }
    const Frame f = stack_.items[--stack_.count];
    object_ = f.object;
    next_ = f.next;
    return true;
  }
  ++next_;
  found_ = child->Document();
  if (!found_ && !child->IsIndirectObject() && IsContainerType(child->RawType())) {
    if (stack_.Add(Frame{object_, next_})) {
      object_ = child;
      next_ = 0;
    } else {
      // No room to go down without recursing: search that subtree on its own.
      found_ = FindDocumentIn(child);
    }
  }
  done_ = found_ != nullptr;
  return !done_;
}

}  // namespace

PdfObjectDocument* PdfObject::FindDocument() const { return FindDocumentIn(const_cast<PdfObject*>(this)); }

int32_t PdfObject::ObjectNumber() const {
  if (holder_) return holder_->entry ? holder_->entry->objectNumber : 0;
  return RawType() == kPdfReference ? static_cast<int32_t>(static_cast<uint32_t>(value_.i64)) : 0;
}

uint16_t PdfObject::Generation() const {
  if (holder_) return holder_->entry ? holder_->entry->generation : 0;
  return RawType() == kPdfReference ? static_cast<uint16_t>(value_.i64 >> 32) : 0;
}

uint32_t PdfObject::ObjectClass() const { return holder_ && holder_->entry ? holder_->entry->flags & 0xF : 0; }

int64_t PdfObject::FileOffset() const {
  PdfObjectDocument* d = Document();
  return d ? d->GetFileOffset(holder_->entry) : 0;
}

const char16_t* PdfObject::TempFolder() const {
  PdfObjectDocument* d = Document();
  if (!d) return nullptr;
  const char16_t* folder = d->GetTempFolder();
  return folder ? folder : u"";
}

ObjectHolder* PdfObject::MarkModified() const {
  if (holder_) holder_->flags |= ObjectHolder::kModified;
  return holder_;
}

void PdfObject::SetHolderRecursive(ObjectHolder* holder) {
  // A loader swaps a value into an object that readers already see: its own holder is left unwritten.
  if (holder_ != holder) holder_ = holder;
  if (!IsContainerType(RawType())) return;
  // An explicit stack: re-attaching a deep subtree never recurses.
  QKArray<PdfObject*> stack;
  PdfObject* top = this;
  for (;;) {
    ForEachChild(top, [&](PdfObject* child) {
      // A child that has the holder already has it throughout its subtree.
      if (child->IsIndirectObject() || child->IsOrphaned() || child->holder_ == holder) return true;
      child->holder_ = holder;
      if (!IsContainerType(child->RawType())) return true;
      // The stack grows in chunks of 64; when it cannot, that child's subtree is walked on its own.
      if (stack.count == stack.capacity && !stack.Reserve(stack.capacity + 64))
        child->SetHolderRecursive(holder);
      else
        stack.Add(child);
      return true;
    });
    if (stack.count == 0) break;
    top = stack.items[--stack.count];
  }
}

void PdfObject::SetHolderIfDirect(ObjectHolder* holder, bool force) {
  if (IsDirect() || force) SetHolderRecursive(holder);
}

bool PdfObject::SwapValue(PdfObject* other) {
  const uint32_t mine = Flags() & kPdfTypeMask;
  SetFlagWord((Flags() & ~kPdfTypeMask) | (other->Flags() & kPdfTypeMask));
  other->SetFlagWord((other->Flags() & ~kPdfTypeMask) | mine);
  std::swap(value_.i64, other->value_.i64);
  SetHolderRecursive(holder_);
  other->SetHolderRecursive(other->holder_);
  return true;
}

void PdfObject::FreeValue() {
  switch (RawType()) {
    case kPdfName:
      PdfName::Clear(value_.name);
      break;
    case kPdfString:
      if (value_.string) value_.string->Free();
      DeleteBody(value_.string);
      break;
    case kPdfDictionary:
      if (value_.dict) value_.dict->Clear();
      DeleteBody(value_.dict);
      break;
    case kPdfArray:
      if (PdfArrayData* a = value_.array) {
        for (PdfObject* child : *a) Detach(child);
        // One place in the release queue for all of them, however many: nested containers of many
        // values go on a small stack, with memory or without.
        com::ReleaseHeldArray(*a, com::HeldOrder::kLastToFirst);
        DeleteBody(a);
      }
      break;
    case kPdfStream:
      if (StreamData* s = value_.stream) {
        if (s->destroy) {
          // The stream layer releases the dictionary; one still held elsewhere must not keep pointing at
          // this object's holder, which may be on its way out.
          PdfObject* d = s->dictionary;
          if (d && d->IsDirect() && d->RefCount() > 1) d->SetHolderRecursive(nullptr);
          s->destroy(s);
        } else {
          if (s->dictionary) DetachAndRelease(s->dictionary);
          qk_free(s);
        }
      }
      break;
    default:
      break;
  }
  value_.i64 = 0;
  SetRawType(kPdfNoValue);
}

void PdfObject::ClearValue() {
  if (IsNotLoaded()) return;
  FreeValue();
  if (IsIndirectObject()) SetFlagBits(kPdfNotLoaded);
}

// Direct objects sit in one container each, so this walk is over a tree.
bool HoldsDirectly(PdfObject* root, PdfObject* target) {
  if (!IsContainerType(root->RawType())) return false;
  QKArray<PdfObject*> stack;
  PdfObject* top = root;
  bool found = false;
  for (;;) {
    ForEachChild(top, [&](PdfObject* child) {
      if (child == target)
        found = true;
      else if (child->IsDirect() && IsContainerType(child->RawType()) && !stack.Add(child))
        found = true;
      return !found;  // out of memory: answer as found, so that the store is refused
    });
    if (found || stack.count == 0) break;
    top = stack.items[--stack.count];
  }
  return found;
}

bool CanAdoptObject(PdfObject* container, PdfObject* candidate, bool force) {
  if (!candidate) return false;
  if (candidate == container) return container->IsIndirectObject();
  // Forced stores copy the candidate, which makes a new tree; otherwise a direct object already in a
  // container (or attached to a holder) stays where it is.
  if (!force && candidate->IsDirect() && (candidate->Holder() || candidate->IsContained())) return false;
  // Storing a direct candidate that holds the container would close a loop of direct objects that leaks
  // and that no walk of the tree ends. A container in no container is held by nothing, so only a
  // contained one needs the walk.
  if (!force && candidate->IsDirect() && container->IsDirect() && container->IsContained() &&
      HoldsDirectly(candidate, container))
    return false;
  // Either side without a document accepts the store, so both searches run side by side and the smaller
  // tree ends them: building a tree from the bottom up stays linear.
  DocumentSearch here(container);
  DocumentSearch there(candidate);
  bool hereGoes = true;
  bool thereGoes = true;
  while (hereGoes && thereGoes) {
    hereGoes = here.Step();
    thereGoes = there.Step();
  }
  if ((!hereGoes && !here.Found()) || (!thereGoes && !there.Found())) return true;
  while (here.Step()) {
  }
  while (there.Step()) {
  }
  PdfObjectDocument* e = here.Found();
  PdfObjectDocument* d = there.Found();
  if (!e || !d || e == d) return true;
  return e->IsImportSource(d);
}

}  // namespace qk::pdf
