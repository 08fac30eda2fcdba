// Stream items (bytes of any size, read from their source when first needed) and object items (a COM
// object, persisted as the dictionary {"$ClassID": class id text, "$Object": its data}).
#include <atomic>
#include <utility>

#include "com/HeldRelease.h"
#include "io/IoStream.h"
#include "settings/items/Containers.h"
#include "settings/items/ItemFactory.h"
#include "settings/items/ObjectClassRegistry.h"
#include "settings/items/StreamStorage.h"

namespace qk::settings {

namespace {

constexpr char16_t kClassIdMember[] = u"$ClassID";
constexpr char16_t kObjectMember[] = u"$Object";

// A unique address used as a marker and never dereferenced. In pending_ it means there was no
// source to read; a real pointer means bytes still to be read, and null means nothing is left to
// load.
ItemSource* NoSource() {
  static char marker;
  return reinterpret_cast<ItemSource*>(&marker);
}

class DataStream final : public DataItemImpl {
 public:
  // Only the pointer is kept, so the source must live until the first load. A temporary item
  // ignores its source.
  DataStream(const ItemTemplate* tmpl, ItemSource* source)
      : DataItemImpl(tmpl), pending_(source != nullptr && !(flags_ & kFlagTemporary) ? source : NoSource()) {}
  ~DataStream() override { delete storage_.exchange(nullptr); }

  int32_t GetType() override { return kTypeStream; }
  // The other item must be a DataStream, as the cast is unchecked. pending_ moves with the
  // storage, or a later load would write one item's source into the other's bytes.
  void SwapState(DataItemImpl& other) override {
    DataItemImpl::SwapState(other);
    auto& theirs = static_cast<DataStream&>(other);
    std::swap(pending_, theirs.pending_);
    storage_.store(theirs.storage_.exchange(storage_.load()));
  }

  io::IoStream* GetStream() override {
    LoadPending();
    if (!EnsureStorage(0)) return nullptr;
    return storage_.load();
  }

  io::IoStream* SetStream(io::IoStream* stream, bool move) override {
    if (stream == nullptr) return nullptr;
    io::IoStream* clone = stream->Clone();
    if (clone == nullptr) return storage_.load();
    // With move the clone itself becomes the storage and no bytes are copied here; the caller's
    // stream object is not deleted. Otherwise the bytes go into the item's own storage, whose kind
    // is picked by size only if none exists yet.
    if (move) {
      delete storage_.exchange(clone);
      clone->Rewind();
    } else {
      const int64_t size = stream->GetSize();
      int64_t copied = 0;
      io::IoStream* storage = EnsureStorage(size) ? storage_.load() : nullptr;
      const bool ok = storage != nullptr && !io::Failed(storage->SetSize(size)) &&
                      !io::Failed(storage->Seek(io::kSeekSet, 0)) &&
                      !io::Failed(storage->CopyFrom(clone, io::kSeekSet, 0, size, copied)) && copied == size;
      delete clone;
      if (!ok) return nullptr;
    }
    // Forgets an unread source; otherwise the next GetStream would load it over the value just
    // set.
    pending_ = nullptr;
    MarkChanged();
    return storage_.load();
  }

  const void* SetTypedValue(void* value, bool move, bool) override {
    return SetStream(static_cast<io::IoStream*>(value), move);
  }

  bool LoadAll() override { return LoadPending(); }

  bool Equals(DataItemT* other, uint32_t compareFlags) override {
    if (compareFlags & kCompareStreamsEqual) return true;
    if (other != nullptr && other->GetType() == kTypeStream) {
      LoadPending();
      io::IoStream* mine = storage_.load();
      io::IoStream* theirs = other->GetStream();
      return mine != nullptr && theirs != nullptr && mine->CompareContents(theirs) == io::kCompareEqual;
    }
    return EqualsMissing(other, compareFlags);
  }

  bool WriteTo(ItemSink* sink, bool) override {
    if ((flags_ & kFlagTemporary) || sink == nullptr) return false;
    LoadPending();
    io::IoStream* storage = storage_.load();
    // Earlier users may have left the position anywhere, so it is put back to the first byte for
    // the sink.
    if (storage != nullptr) storage->Seek(io::kSeekSet, 0);
    return sink->WriteValue(storage);
  }

  bool ResetValue() override {
    // Truncates instead of deleting, so a stream pointer given out by GetStream still points to a
    // live object.
    if (io::IoStream* storage = storage_.load()) storage->SetSize(0);
    return true;
  }

  // Makes the storage once; two threads making it at once end with one.
  bool EnsureStorage(int64_t sizeHint) {
    if (storage_.load() != nullptr) return true;
    io::IoStream* made = NewStreamStorage(sizeHint);
    if (made == nullptr) return false;
    io::IoStream* expected = nullptr;
    // The exchange succeeds only while storage_ is still null; the loser deletes its own stream
    // and the winner's is used.
    if (!storage_.compare_exchange_strong(expected, made)) delete made;
    return true;
  }

 private:
  bool LoadPending() {
    if (pending_ == nullptr) return true;
    if (pending_ == NoSource()) {
      pending_ = nullptr;
      return true;
    }
    ItemSource* source = pending_;
    // The source may not outlive this load (copying loads free it at once): a failed load forgets it.
    pending_ = nullptr;
    if (!EnsureStorage(source->GetLength())) return false;
    io::IoStream* storage = storage_.load();
    const bool read = source->ReadStream(storage);
    // Rewinds even after a failed read. That failure is reported once, as later calls find
    // pending_ null and answer true.
    storage->Seek(io::kSeekSet, 0);
    return read;
  }

  ItemSource* pending_;
  std::atomic<io::IoStream*> storage_{nullptr};
};

class DataObject final : public DataItemImpl {
 public:
  DataObject(const ItemTemplate* tmpl, ItemSource* source) : DataItemImpl(tmpl) {
    // 7 is the length of "$Object". A source that lacks this member leaves the item without an
    // object.
    if (source != nullptr && source->GetType() == kTypeDictionary && source->FindMember(kObjectMember, 7) != nullptr)
      LoadPersisted(source);
  }
  ~DataObject() override {
    if (object_ != nullptr) com::ReleaseHeld(object_);
  }

  int32_t GetType() override { return kTypeObject; }
  void SwapState(DataItemImpl& other) override {
    DataItemImpl::SwapState(other);
    std::swap(object_, static_cast<DataObject&>(other).object_);
  }
  IUnknown* GetObjectValue() override { return object_; }

  bool SetObjectValue(IUnknown* object) override {
    MarkChanged();
    // The new object is referenced and stored before the old one is released, so object_ is
    // already valid if that release calls back into the item.
    if (object != object_) {
      if (object != nullptr) object->AddRef();
      IUnknown* previous = object_;
      object_ = object;
      if (previous != nullptr) com::ReleaseHeld(previous);
    }
    return true;
  }

  const void* SetTypedValue(void* value, bool, bool) override {
    // Here this serves only as a non-null success value. The item adds its own reference whatever
    // the move argument says, so the caller keeps its own.
    return SetObjectValue(static_cast<IUnknown*>(value)) ? this : nullptr;
  }

  bool Equals(DataItemT* other, uint32_t compareFlags) override {
    if (compareFlags & kCompareObjectsEqual) return true;
    // Compares identity, not content: two distinct objects with the same data are unequal, two
    // items without an object are equal.
    if (other != nullptr && other->GetType() == kTypeObject) return other->GetObjectValue() == object_;
    return EqualsMissing(other, compareFlags);
  }

  int32_t GetStorageType() override {
    // Asks for the interface just to learn whether the object can be saved as a dictionary, then
    // gives the reference back.
    ItemPersist* persist = Persist();
    if (persist == nullptr) return kTypeObject;
    persist->Release();
    return kTypeDictionary;
  }

  bool WriteTo(ItemSink* sink, bool skipDefaults) override {
    if ((flags_ & kFlagTemporary) || sink == nullptr) return false;
    ItemPersist* persist = Persist();
    if (persist == nullptr) return false;
    GUID classId;
    bool result = false;
    if (persist->GetClassId(&classId) >= 0) {
      // A throwaway dictionary is filled first and written only when both members are in place, so
      // a failed SaveObject sends nothing to the sink.
      DataItemImpl* form = NewDictionaryItem(nullptr, nullptr);
      if (form != nullptr) {
        MemberMap* map = form->GetDictionary();
        DataItemT* data = map->GetOrCreate(kObjectMember, 7, kTypeDictionary);
        if (data != nullptr && ObjectClassRegistry::SaveObject(classId, persist, data)) {
          // A GUID in braces takes 38 characters (32 hex digits, four hyphens, two braces), plus
          // the terminator.
          char16_t text[39];
          GuidToString(classId, text);
          QKString classText;
          DataItemT* id = map->GetOrCreate(kClassIdMember, 8, kTypeString);
          if (id != nullptr && classText.Assign(text, 38) && id->SetString(&classText, false) != nullptr)
            result = form->WriteTo(sink, skipDefaults);
        }
        form->Destroy(kDestroyFree);
      }
    }
    persist->Release();
    return result;
  }

  bool ResetValue() override {
    if (object_ != nullptr) {
      IUnknown* held = object_;
      object_ = nullptr;
      held->Release();
    }
    return true;
  }

 private:
  ItemPersist* Persist() {
    void* persist = nullptr;
    // QueryInterface adds a reference, so each caller releases the result.
    if (object_ == nullptr || object_->QueryInterface(kIidItemPersist, &persist) < 0) return nullptr;
    return static_cast<ItemPersist*>(persist);
  }

  void LoadPersisted(ItemSource* source) {
    DataItemImpl* form = NewDictionaryItem(nullptr, source);
    if (form == nullptr) return;
    form->LoadAll();
    DataItemT* classText = FindPath(form, WideTextBuffer{kClassIdMember, 8});
    DataItemT* data = FindPath(form, WideTextBuffer{kObjectMember, 7});
    const QKString* text = classText ? classText->GetString() : nullptr;
    GUID classId;
    if (data != nullptr && text != nullptr && GuidFromString(text->Text(), &classId)) {
      IUnknown* object = nullptr;
      if (ObjectClassRegistry::LoadObject(classId, data, &object)) object_ = object;
      flags_ |= kFlagsChanged;
    }
    // The class id text and the data belong to form, so it is destroyed only after LoadObject has
    // used them.
    form->Destroy(kDestroyFree);
  }

  IUnknown* object_ = nullptr;
};

}  // namespace

DataItemImpl* NewStreamItem(const ItemTemplate* tmpl, ItemSource* source) { return new DataStream(tmpl, source); }

// Unlike a stream item, an object item reads its source in the constructor and keeps no pointer to
// it.
DataItemImpl* NewObjectItem(const ItemTemplate* tmpl, ItemSource* source) { return new DataObject(tmpl, source); }

}  // namespace qk::settings
