/*
 * Presents one PDF object as a settings item, through a Source facet for loading and a Sink facet
 * for saving. Int64 and double values are written as a two-item array, a type tag and then the
 * value; loading takes such a tag for the item's type and reads the second item. While loading,
 * children are reached through Child, which checks depth, claims indirect objects and records the
 * new adapter with the owner. While saving, NewSink has the owner create an object, which is
 * filled and then attached to its parent. The adapters share the owner, which keeps the failures
 * noted and the stream budget.
 */
#include <cmath>
#include <cstring>

#include "io/IoStream.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/objects/PdfText.h"
#include "qkcrt/QKMemory.h"
#include "settings/items/ItemTypes.h"
#include "settings/pdffile/PdfStoreDocument.h"

namespace qk::settings {

using pdf::PdfAtom;
using pdf::PdfObject;
using pdf::PdfObjectPtr;
namespace PdfAtoms = pdf::PdfAtoms;

namespace {

// Stream data are copied into the file in pieces of this size.
constexpr uint32_t kWritePiece = 8192;
constexpr uint32_t kReadPiece = 65536;

// The item type a typed array's tag names; 0 for other names.
int32_t TypeOfTag(PdfAtom tag) {
  // A tag not listed gives kTypeNone, and Child then skips the item instead of reading it as a
  // plain array.
  switch (tag) {
    case PdfAtoms::b: return kTypeBool;
    case PdfAtoms::i: return kTypeInt;
    case PdfAtoms::I: return kTypeInt64;
    case PdfAtoms::d: return kTypeDouble;
    case PdfAtoms::s: return kTypeString;
    case PdfAtoms::S: return kTypeStream;
    case PdfAtoms::a: return kTypeArray;
    case PdfAtoms::D: return kTypeDictionary;
    default: return kTypeNone;
  }
}

// The predefined atom at the head of an array of two or more items, else 0.
PdfAtom TypedArrayTag(PdfObject* array) {
  // [/I 5] gives the atom I, while [1 2], a one-item array or an array headed by a name that is
  // not predefined gives 0 and counts as a plain array.
  if (array->ArrayCount() < 2) return 0;
  PdfObject* first = array->ItemAt(0);
  if (first == nullptr || first->Type() != pdf::kPdfName) return 0;
  const PdfAtom atom = pdf::NameAtomOr(first, 0);
  return atom < PdfAtom(pdf::kPredefinedNameCount) ? atom : 0;
}

// The object that carries the value of object (loaded), or null.
PdfObject* ValueOf(PdfObject* object) {
  // For [/I 5] this is the 5; an untagged array or any other object carries itself. Null means
  // that the object or the tagged value could not be loaded.
  if (object == nullptr || !object->Loaded()) return nullptr;
  if (object->RawType() != pdf::kPdfArray || TypedArrayTag(object) == 0) return object;
  PdfObject* value = object->ItemAt(1);
  return value != nullptr && value->Loaded() ? value : nullptr;
}

// An integer read: integers by their low bits, reals truncated toward zero when they fit.
template <typename T>
bool ReadInteger(PdfObject* v, void* out) {
  // An integer too wide for T keeps its low bits, so 4294967297 read as int32_t gives 1. For
  // reals, 2.9 gives 2 and -2.9 gives -2.
  const int32_t kind = v->RawType();
  if (kind == pdf::kPdfInteger || kind == pdf::kPdfInt64) {
    *static_cast<T*>(out) = static_cast<T>(static_cast<uint64_t>(v->Int64Value()));
    return true;
  }
  const double r = v->RealValue();
  // The upper limit is excluded: for 32 bits, -2147483648.0 is taken and 2147483648.0 refused.
  // Both limits are powers of two, which a double holds exactly. NaN fails the comparisons and is
  // refused too.
  constexpr double kLimit = sizeof(T) == 4 ? 2147483648.0 : 9223372036854775808.0;
  if (kind != pdf::kPdfReal || !(r >= -kLimit && r < kLimit)) return false;
  *static_cast<T*>(out) = static_cast<T>(r);
  return true;
}

}  // namespace

// A tagged array is classified by its tag alone. Whether the value inside fits that type is found
// out only when it is read.
int32_t ClassifyPdfObject(PdfObject* object) {
  if (object == nullptr) return kTypeNone;
  switch (object->Type()) {
    case pdf::kPdfInteger: return kTypeInt;
    case pdf::kPdfReal: return kTypeDouble;
    case pdf::kPdfBool: return kTypeBool;
    case pdf::kPdfString: return kTypeString;
    case pdf::kPdfDictionary: return kTypeDictionary;
    case pdf::kPdfStream: return kTypeStream;
    case pdf::kPdfInt64: return kTypeInt64;
    case pdf::kPdfArray: {
      const PdfAtom tag = TypedArrayTag(object);
      return tag == 0 ? kTypeArray : TypeOfTag(tag);
    }
    default: return kTypeNone;
  }
}

// Being noexcept, this may return null; the new expression then skips the constructor and yields
// null, which is what Child tests for.
void* PdfItemAdapter::operator new(size_t size) noexcept { return qk_malloc(static_cast<int64_t>(size)); }
void PdfItemAdapter::operator delete(void* block) noexcept { qk_free(block); }

// Takes over the caller's reference to object without adding one; the destructor gives it back.
PdfItemAdapter::PdfItemAdapter(PdfStoreDocument* owner, PdfObject* object, int32_t type, uint32_t depth)
    : source_(this), sink_(this), owner_(owner), object_(object), type_(type), depth_(depth) {}

PdfItemAdapter::~PdfItemAdapter() {
  if (object_ != nullptr) object_->Release();
}

// A null sink or one of another class gives null, which SetElement and AddMember turn into a
// failed write.
PdfItemAdapter* PdfItemAdapter::FromSink(ItemSink* sink) {
  auto* facet = dynamic_cast<Sink*>(sink);
  return facet != nullptr ? facet->self_ : nullptr;
}

// An object that is there but cannot be loaded counts as a read failure; an adapter without an
// object does not.
PdfObject* PdfItemAdapter::ValueObject() {
  PdfObject* v = ValueOf(object_);
  if (v == nullptr && object_ != nullptr) owner_->NoteReadFailure();
  return v;
}

// ---- reading

bool PdfItemAdapter::ReadValue(void* out) {
  PdfObject* v = ValueObject();
  if (v == nullptr || out == nullptr) return false;
  // The type of out must match type_: bool, int32_t, int64_t, double or QKString. A value of the
  // wrong kind returns false without noting a failure here, unlike a value that cannot be loaded
  // or text that cannot be decoded.
  const int32_t kind = v->RawType();
  const bool integral = kind == pdf::kPdfInteger || kind == pdf::kPdfInt64;
  switch (type_) {
    case kTypeBool:
      if (kind != pdf::kPdfBool) return false;
      *static_cast<bool*>(out) = v->BoolValue();
      return true;
    case kTypeInt:
      return ReadInteger<int32_t>(v, out);
    case kTypeInt64:
      return ReadInteger<int64_t>(v, out);
    case kTypeDouble:
      // Integers are accepted as well, so [/d 3] reads as 3.0.
      if (!integral && kind != pdf::kPdfReal) return false;
      *static_cast<double*>(out) = v->RealValue();
      return true;
    case kTypeString: {
      const pdf::PdfStringData* s = v->StringData();
      if (s == nullptr) return false;
      if (pdf::DecodePdfText(s->bytes, s->length, *static_cast<QKString*>(out), pdf::kPdfDocEncoding) >= 0) return true;
      owner_->NoteReadFailure();
      return false;
    }
    default:
      return false;
  }
}

bool PdfItemAdapter::ReadStream(io::IoStream* into) {
  PdfObject* v = ValueObject();
  if (into == nullptr || v == nullptr || v->RawType() != pdf::kPdfStream) return false;
  IFilterReader* reader = nullptr;
  // A reader may have been handed out even when opening fails, so it is released on that path too.
  if (pdf::OpenRewoundStreamReader(v, &reader, 0, pdf::kDecodedBytes) < 0) {
    if (reader != nullptr) reader->Release();
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(qk_malloc(kReadPiece));
  bool ok = buffer != nullptr;
  bool overBudget = false;
  while (ok) {
    uint32_t got = 0;
    const HRESULT hr = reader->Read(buffer, kReadPiece, &got);
    // The end-of-data code can come together with the last bytes, so it is not an error here:
    // those bytes are written first and the loop stops after them.
    if (hr < 0 && hr != pdf::kFilterEndOfData) ok = false;
    if (!ok || got == 0) break;
    int64_t written = 0;
    // The budget is charged before the write, so a refused piece is not written. If the second
    // piece is refused, the loop ends, the first is cut away again below and the method still
    // returns true.
    overBudget = !owner_->TakeStreamBudget(got);
    ok = !overBudget && !io::Failed(into->Write(buffer, got, written)) && written == got;
    if (hr == pdf::kFilterEndOfData) break;
  }
  qk_free(buffer);
  reader->Release();
  // A stream that could not be read whole leaves nothing behind: the item keeps its default. Data past
  // the budget are left out on purpose (the read still succeeds); any other failure fails the read.
  if (!ok) {
    into->SetSize(0);
    into->Seek(io::kSeekSet, 0);
  }
  return ok || overBudget;
}

// Counts inside the value object, so [/a [1 2 3]] gives 3, not 2. The facets test type_ first to
// tell elements from members.
uint32_t PdfItemAdapter::Count() {
  PdfObject* v = ValueObject();
  if (v == nullptr) return 0;
  if (v->RawType() == pdf::kPdfArray) return v->ArrayCount();
  if (v->RawType() == pdf::kPdfDictionary) return v->DictCount();
  return 0;
}

// Returns null for a child to be left out. Excess depth and unsupported types are skipped without
// noting a failure here; an object that cannot be loaded, or no memory for the adapter, is noted.
PdfItemAdapter* PdfItemAdapter::Child(PdfObject* value, uint32_t slot) {
  if (value == nullptr || depth_ + 1 > kMaxSettingsFileDepth) return nullptr;
  if (!value->Loaded()) {
    owner_->NoteReadFailure();
    return nullptr;
  }
  const int32_t type = ClassifyPdfObject(value);
  if (type == kTypeNone) return nullptr;
  // What is read of a child is its value object; an indirect one is read from one place only.
  PdfObject* carried = ValueOf(value);
  if (carried == nullptr) {
    owner_->NoteReadFailure();
    return nullptr;
  }
  // The parent's value object and the slot tell the owner where the read comes from. A tagged
  // array and the value inside it may both be indirect objects, so each is claimed; the value !=
  // carried test keeps an object that carries itself from being claimed twice.
  if (carried->IsIndirectObject() && !owner_->ClaimIndirect(carried, ValueObject(), slot)) return nullptr;
  if (value->IsIndirectObject() && value != carried && !owner_->ClaimIndirect(value, ValueObject(), slot))
    return nullptr;
  // This is the reference that the adapter's destructor gives back. If the allocation fails no
  // constructor has run, so it is released by hand; if Record refuses, deleting the adapter
  // releases it.
  value->AddRef();
  auto* adapter = new PdfItemAdapter(owner_, value, type, depth_ + 1);
  if (adapter == nullptr) {
    value->Release();
    owner_->NoteReadFailure();
    return nullptr;
  }
  if (!owner_->Record(adapter)) {
    delete adapter;
    owner_->NoteReadFailure();
    return nullptr;
  }
  return adapter;
}

PdfItemAdapter* PdfItemAdapter::GetElement(int32_t index) {
  PdfObject* v = ValueObject();
  // Negative indexes are refused before the cast, which would turn -1 into 4294967295.
  if (index < 0 || v == nullptr || v->RawType() != pdf::kPdfArray) return nullptr;
  return Child(v->ItemAt(static_cast<uint32_t>(index)), static_cast<uint32_t>(index));
}

// On success the caller owns the block and frees it with qk_free. It ends in a zero that length
// does not count: a three-unit name takes 8 bytes and reports 3. On failure name is null and
// length 0.
bool PdfItemAdapter::GetMemberName(int32_t index, char16_t** name, uint32_t* length) {
  *name = nullptr;
  *length = 0;
  PdfObject* v = ValueObject();
  if (index < 0 || v == nullptr || v->RawType() != pdf::kPdfDictionary ||
      static_cast<uint32_t>(index) >= v->DictCount())
    return false;
  const std::string_view bytes = v->KeyAt(static_cast<uint32_t>(index)).Bytes();
  QKString text;
  auto* block = pdf::DecodePdfText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                                   text, pdf::kPdfDocEncoding) >= 0
                    ? static_cast<char16_t*>(qk_malloc((int64_t(text.Length()) + 1) * 2))
                    : nullptr;
  if (block == nullptr) {
    owner_->NoteReadFailure();
    return false;
  }
  // An empty name still gets a block, holding just the terminator, so it differs from a failure.
  if (text.Length() != 0) std::memcpy(block, text.Text(), size_t(text.Length()) * 2);
  block[text.Length()] = 0;
  *name = block;
  *length = static_cast<uint32_t>(text.Length());
  return true;
}

PdfItemAdapter* PdfItemAdapter::FindMember(const char16_t* name, uint32_t length) {
  PdfObject* v = ValueObject();
  if (v == nullptr || v->RawType() != pdf::kPdfDictionary) return nullptr;
  const pdf::PdfName* key = owner_->MemberName(name, length);
  if (key == nullptr) return nullptr;
  // The position is the index that GetMemberAt takes, so both ways to one entry hand Child the
  // same slot.
  const int32_t position = v->DictData()->IndexOfName(*key);
  if (position < 0) return nullptr;
  return Child(v->ValueAt(static_cast<uint32_t>(position)), static_cast<uint32_t>(position));
}

PdfItemAdapter* PdfItemAdapter::GetMemberAt(int32_t index) {
  PdfObject* v = ValueObject();
  if (index < 0 || v == nullptr || v->RawType() != pdf::kPdfDictionary) return nullptr;
  return Child(v->ValueAt(static_cast<uint32_t>(index)), static_cast<uint32_t>(index));
}

// ---- writing

bool PdfItemAdapter::SetTypedValue(PdfObject* value, PdfAtom tag) {
  // Takes over the reference to value, so it is given back on each way out. Callers pass a newly
  // made object straight in, and one that could not be made arrives as null and fails in the next
  // line.
  PdfObjectPtr held(value);
  if (value == nullptr || !object_->Loaded() || object_->RawType() != pdf::kPdfArray) return false;
  const uint32_t count = object_->ArrayCount();
  // Both slots must exist before SetItemAt can replace them, so a shorter array is filled up with
  // nulls: an empty one becomes [null null], then [/I 5]. An array that already has two items is
  // overwritten in place.
  if (count < 2) {
    if (!object_->ReserveItems(2 - count)) return false;
    for (uint32_t i = count; i < 2; ++i) {
      PdfObject* filler = PdfObject::NewNull();
      if (filler == nullptr || !object_->AppendItemTake(filler)) return false;
    }
  }
  PdfObject* name = PdfObject::NewNameFromAtom(tag);
  if (name == nullptr) return false;
  const bool named = object_->SetItemAt(0, name);
  name->Release();
  return named && object_->SetItemAt(1, value);
}

bool PdfItemAdapter::WriteValue(const void* value) {
  // A string or stream item that holds nothing yet is written empty.
  if (value == nullptr && type_ != kTypeString && type_ != kTypeStream) return false;
  switch (type_) {
    case kTypeBool:
    case kTypeInt: {
      const bool isBool = type_ == kTypeBool;
      // Bools and ints are stored bare, so object_ must already be of that kind. The new value is
      // swapped into it, and object_ stays the object that the adapter and any parent hold.
      if (!object_->Loaded() || object_->RawType() != (isBool ? pdf::kPdfBool : pdf::kPdfInteger)) return false;
      PdfObjectPtr fresh(isBool ? PdfObject::NewBool(*static_cast<const bool*>(value) ? 1 : 0)
                                : PdfObject::NewInteger(*static_cast<const int32_t*>(value)));
      return fresh && object_->SwapValue(fresh.Get());
    }
    case kTypeInt64:
      // The tag keeps the type across a save: a bare 5 would be classified as int when loaded,
      // while [/I 5] comes back as int64.
      return SetTypedValue(PdfObject::NewInt64(*static_cast<const int64_t*>(value)), PdfAtoms::I);
    case kTypeDouble: {
      const double number = *static_cast<const double*>(value);
      // PDF has no notation for infinity or NaN. The owner is told the specific status here, and
      // Sink::WriteValue then notes the general write failure as well.
      if (!std::isfinite(number)) {
        owner_->NoteUnwritableValue(static_cast<HRESULT>(kStatusNotFinite));
        return false;
      }
      // No print precision: the shortest text that reads back as the same double.
      return SetTypedValue(PdfObject::NewReal(number), PdfAtoms::d);
    }
    case kTypeString: {
      const auto* text = static_cast<const QKString*>(value);
      return object_->SetText(text != nullptr ? text->Text() : u"", text != nullptr ? text->Length() : 0);
    }
    case kTypeStream:
      // The const is cast away because WriteStream moves the source's position and reads from it.
      return WriteStream(const_cast<io::IoStream*>(static_cast<const io::IoStream*>(value)));
    default:
      return false;
  }
}

bool PdfItemAdapter::WriteStream(io::IoStream* source) {
  pdf::FilterChain* chain = pdf::FilterChain::Create();
  if (chain == nullptr) return false;
  IFilterWriter* writer = nullptr;
  bool ok = chain->AddFlate(9) >= 0 && pdf::OpenStreamWriter(object_, chain, &writer, nullptr, 0) >= 0 &&
            writer != nullptr;
  uint8_t* buffer = ok ? static_cast<uint8_t*>(qk_malloc(kWritePiece)) : nullptr;
  // The source is read from its start whatever its position was, and that position is not
  // restored. Without a source, left is 0, the loop does not run and an empty stream is written.
  ok = ok && buffer != nullptr && (source == nullptr || !io::Failed(source->Seek(io::kSeekSet, 0)));
  int64_t left = ok && source != nullptr ? source->GetSize() : 0;
  // The document's stream data share the budget a load allows: more would be saved but not read back.
  ok = ok && owner_->TakeStreamBudget(left);
  // Only what was read is written: a source shorter than its size ends the data early.
  while (ok && left > 0) {
    // With 20000 bytes left the pieces are 8192, 8192 and 3616.
    const int64_t want = left < kWritePiece ? left : kWritePiece;
    int64_t got = 0;
    const io::Status status = source->Read(buffer, want, got);
    if (status == io::kEndOfData || got == 0) break;
    if (io::Failed(status)) ok = false;
    else ok = writer->Write(buffer, static_cast<uint32_t>(got)) >= 0;
    left -= got;
  }
  // The stream counts as written only if closing succeeds as well. The releases below run on
  // failure too, so no path may return between creating the chain and here.
  if (ok) ok = writer->Close() >= 0;
  qk_free(buffer);
  if (writer != nullptr) writer->Release();
  chain->Release();
  return ok;
}

// The argument count is the number of further items, not the total. It only prepares room, so a
// failure is ignored and the later append decides.
void PdfItemAdapter::Reserve(uint32_t count) {
  if (!object_->Loaded()) return;
  if (object_->RawType() == pdf::kPdfArray) object_->ReserveItems(count);
  else if (object_->RawType() == pdf::kPdfDictionary) object_->ReserveEntries(count);
}

bool PdfItemAdapter::SetElement(uint32_t index, PdfItemAdapter* child) {
  if (child == nullptr || !object_->Loaded() || object_->RawType() != pdf::kPdfArray) return false;
  // An index below the count replaces that item. Any other index appends, whatever its value: with
  // two items, index 5 lands at position 2, so elements must be written in order.
  if (index < object_->ArrayCount()) return object_->SetItemAt(index, child->object_);
  return pdf::CanAdoptObject(object_, child->object_, false) && object_->AppendItem(child->object_);
}

bool PdfItemAdapter::AddMember(PdfItemAdapter* child, const char16_t* name, uint32_t length) {
  if (child == nullptr) return false;
  // A null name is passed with length 0, whatever length says.
  return object_->SetEntryByWideKey(child->object_, name, name != nullptr ? int64_t(length) : 0);
}

// ---- the facets

int32_t PdfItemAdapter::Source::GetType() { return self_->type_; }
bool PdfItemAdapter::Source::ReadValue(void* out) { return self_->ReadValue(out); }
bool PdfItemAdapter::Source::ReadStream(io::IoStream* into) { return self_->ReadStream(into); }
// Count also counts dictionary entries, so the type is tested to report elements for arrays only.
int32_t PdfItemAdapter::Source::GetElementCount() {
  return self_->type_ == kTypeArray ? static_cast<int32_t>(self_->Count()) : 0;
}
ItemSource* PdfItemAdapter::Source::GetElement(int32_t index) {
  PdfItemAdapter* child = self_->GetElement(index);
  return child != nullptr ? child->AsSource() : nullptr;
}
int32_t PdfItemAdapter::Source::GetMemberCount() {
  return self_->type_ == kTypeDictionary ? static_cast<int32_t>(self_->Count()) : 0;
}
bool PdfItemAdapter::Source::GetMemberName(int32_t index, char16_t** name, uint32_t* length) {
  return self_->GetMemberName(index, name, length);
}
ItemSource* PdfItemAdapter::Source::FindMember(const char16_t* name, uint32_t length) {
  PdfItemAdapter* child = self_->FindMember(name, length);
  return child != nullptr ? child->AsSource() : nullptr;
}
ItemSource* PdfItemAdapter::Source::GetMemberAt(int32_t index) {
  PdfItemAdapter* child = self_->GetMemberAt(index);
  return child != nullptr ? child->AsSource() : nullptr;
}

int32_t PdfItemAdapter::Sink::GetType() { return self_->type_; }
// The facet is part of the adapter, so this destroys the sink as well and it must not be used
// afterwards. Just the adapter's own reference to the object goes.
void PdfItemAdapter::Sink::Release() { delete self_; }
ItemSink* PdfItemAdapter::Sink::NewSink(int32_t type) {
  // What the file could not hand back fails the save: nothing deeper than a load reads.
  PdfItemAdapter* made =
      self_->depth_ + 1 <= kMaxSettingsFileDepth ? self_->owner_->CreateValue(type) : nullptr;
  // Null means too deep or not created; both are noted, so the save fails even if the caller
  // merely skips the item.
  if (made == nullptr) {
    self_->owner_->NoteWriteFailure();
    return nullptr;
  }
  // CreateValue is not given the depth, so it is set here; the limit for sinks made from this one
  // is counted from it.
  made->depth_ = self_->depth_ + 1;
  return made->AsSink();
}
bool PdfItemAdapter::Sink::WriteValue(const void* value) { return self_->Noted(self_->WriteValue(value)); }
// Prepares room without changing the count: asked for 10 with 4 present, it reserves 6 more. A
// smaller count removes nothing.
void PdfItemAdapter::Sink::SetElementCount(uint32_t count) {
  const uint32_t have = self_->Count();
  if (count > have) self_->Reserve(count - have);
}

// The sink's writes pass their result through here, so a failure reaches the owner even when the
// caller ignores the returned false.
bool PdfItemAdapter::Noted(bool ok) {
  if (!ok) owner_->NoteWriteFailure();
  return ok;
}
bool PdfItemAdapter::Sink::SetElement(uint32_t index, ItemSink* child) {
  return self_->Noted(self_->SetElement(index, FromSink(child)));
}
uint32_t PdfItemAdapter::Sink::GetElementCount() { return self_->type_ == kTypeArray ? self_->Count() : 0; }
void PdfItemAdapter::Sink::Reserve(uint32_t count) { self_->Reserve(count); }
bool PdfItemAdapter::Sink::AddMember(ItemSink* child, const char16_t* name, uint32_t length) {
  return self_->Noted(self_->AddMember(FromSink(child), name, length));
}
uint32_t PdfItemAdapter::Sink::GetMemberCount() { return self_->type_ == kTypeDictionary ? self_->Count() : 0; }

}  // namespace qk::settings
