/*
 * Writes a settings tree into a registry key and leaves in each container a stamp that lets a
 * later save write less. Both entry points go through SaveInto, which empties the key for a full
 * save and starts the walk: SaveContainer finds out how far the key still matches the container,
 * and SaveItem writes, skips or deletes each member, returning to SaveContainer for nested ones.
 * RegKey objects, one per container and linked to their parents, open keys as late as possible and
 * remember what is known about them. Stamps are set on the way back up, after a container's
 * content.
 */
#include <cstdio>
#include <cstring>
#include <mutex>

#include "io/IoStream.h"
#include "qkcrt/QKArray.h"
#include "settings/items/Containers.h"
#include "settings/items/SettingsStore.h"
#include "settings/registry/RegistryEnum.h"
#include "settings/registry/RegistryForm.h"

namespace qk::settings {

using platform::RegHandle;
using reg::Block;

namespace {

constexpr uint32_t kKeyAccess = platform::kRegRead | platform::kRegWrite;
constexpr uint32_t kMaxKeyName = 255;
// Keys below the caller's key at most: the registry holds no deeper tree, and each level of the save
// takes room on the stack.
constexpr uint32_t kMaxKeyDepth = 512;

// What a save of one item gave.
enum class Outcome { kNothing, kWritten, kFailed };

Outcome Combine(Outcome a, Outcome b) {
  if (a == Outcome::kFailed || b == Outcome::kFailed) return Outcome::kFailed;
  return a == Outcome::kWritten || b == Outcome::kWritten ? Outcome::kWritten : Outcome::kNothing;
}

// kUnset means not known yet. For created, kYes says the key holds nothing from before, so its
// values must be written; for changed, kYes says the registry no longer matches the stamp. A value
// is skipped only when both are kNo and its item is unmodified.
enum Tri : int8_t { kUnset = -1, kNo = 0, kYes = 1 };

// One container's key during a save. A key is opened or created only when something goes into it or
// its last-write time is needed; until then it is a name below its parent.
class RegKey {
 public:
  // The caller's handle is borrowed: owned_ stays false, so the destructor does not close it.
  RegKey(RegHandle callerKey) : handle_(callerKey) {}
  // The name is not copied and must outlive the object. SaveItem keeps the child in its own frame,
  // while the member entry or index buffer behind the name belongs to its caller.
  RegKey(RegKey* parent, const char16_t* name, uint32_t length) : parent_(parent), name_(name), length_(length) {}
  ~RegKey() {
    if (owned_) platform::KeyClose(handle_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  RegHandle Handle() const { return handle_; }

  // The handle, creating or opening the key; null when that fails.
  RegHandle Create() {
    if (handle_) return handle_;
    bool isNew = false;
    if (AtPath([&](RegHandle base, const char16_t* path) {
          return platform::KeyCreate(base, path, kKeyAccess, nullptr, &handle_, &isNew);
        }) != 0)
      return handle_ = nullptr;
    owned_ = true;
    if (isNew) {
      if (created == kUnset) created = kYes;
      changed = kNo;
      // A new sub-key changes the last-write time of the key it is made in, so cached times of the
      // ancestors are dropped. The walk ends at the first one known to have existed: it gained the
      // sub-key, and those above it were not touched.
      for (RegKey* k = parent_; k; k = k->parent_) {
        k->modified = true;
        k->cache_ = 0;
        if (k->created == kNo) break;
      }
    } else if (created == kUnset) {
      SetCreated(false);
    }
    return handle_;
  }

  // The key's last-write time, read once (again with refresh); false when the key cannot be opened.
  bool GetLastWriteTime(bool refresh, uint64_t* time) {
    // 0 stands for no cached time. Touched puts it back to 0 after each write or deletion, so a
    // time from before the save's own work is not answered.
    if (cache_ != 0 && !refresh) {
      *time = cache_;
      return true;
    }
    if (!Open()) return false;
    platform::RegKeyInfo info;
    if (platform::KeyQueryInfo(handle_, &info) != 0) return false;
    *time = cache_ = info.lastWrite;
    return true;
  }

  // Opens an existing key without creating it.
  bool Open() {
    if (handle_) return true;
    const uint32_t e = AtPath([&](RegHandle base, const char16_t* path) {
      return platform::KeyOpen(base, path, kKeyAccess, &handle_);
    });
    if (e == 0) {
      owned_ = true;
      if (created == kUnset) SetCreated(false);
      return true;
    }
    handle_ = nullptr;
    // Nothing stands at that path, so the save can treat the key as new. Other errors leave the
    // question open.
    if ((e == platform::kRegErrorFileNotFound || e == platform::kRegErrorNotFound) && created == kUnset) created = kYes;
    return false;
  }

  uint32_t SetValue(const char16_t* name, uint32_t type, const uint8_t* data, uint32_t size) {
    if (!Create()) return platform::kRegErrorAccessDenied;
    const uint32_t e = platform::KeySetValue(handle_, name, type, data, size);
    if (e == 0) Touched();
    return e;
  }

  // The first answer stays. An existing key can only stand below existing keys, so kNo is passed
  // up to ancestors still unset without opening them; kYes says nothing about them.
  void SetCreated(bool value) {
    if (created != kUnset) return;
    if (!value)
      for (RegKey* k = parent_; k; k = k->parent_)
        if (k->created == kUnset) k->created = kNo;
    created = value ? kYes : kNo;
  }

  void Touched() {
    cache_ = 0;
    modified = true;
  }

  bool modified = false;
  Tri created = kUnset;
  Tri changed = kUnset;

 private:
  // Calls f(handle of the nearest open ancestor, path from it to this key) and answers its result.
  template <class F>
  uint32_t AtPath(F f) {
    RegKey* base = nullptr;
    Block path(PathBytes(&base));
    if (!path) return platform::kRegErrorOutOfMemory;
    WritePath(base, path.As<char16_t>());
    return f(base->handle_, path.As<char16_t>());
  }

  // Bytes of the path from the nearest open ancestor (*base) to this key, terminator included.
  int64_t PathBytes(RegKey** base) {
    // The walk ends because the topmost object wraps the caller's open handle. For "bc" below an
    // unopened "a" the count is 1 + 3 + 2 = 6 characters, one more than the path and its zero
    // need.
    int64_t chars = 1;
    RegKey* k = this;
    for (; k->handle_ == nullptr; k = k->parent_) chars += k->length_ + 1;
    *base = k;
    return chars * 2;
  }
  void WritePath(RegKey* base, char16_t* out) {
    // Filled from the back, since the chain can only be walked upwards. For "bc" below "a" total
    // starts at 4, "bc" goes to place 2, the separator to 1 and "a" to 0.
    int64_t total = 0;
    for (RegKey* k = this; k != base; k = k->parent_) total += k->length_ + 1;
    total = total ? total - 1 : 0;
    out[total] = 0;
    for (RegKey* k = this; k != base; k = k->parent_) {
      total -= k->length_;
      std::memcpy(out + total, k->name_, size_t(k->length_) * 2);
      if (total > 0) out[--total] = u'\\';
    }
  }

  RegHandle handle_ = nullptr;
  bool owned_ = false;
  RegKey* parent_ = nullptr;
  const char16_t* name_ = nullptr;
  uint32_t length_ = 0;
  uint64_t cache_ = 0;
};

// Collects the names the predicate selects, then deletes them (sub-keys with their subtree, or values).
template <class Pred>
bool DeleteSelected(RegKey& key, bool values, Pred select) {
  // Names are copied first and deleted afterwards, because deleting while enumerating by index
  // would shift the later entries and skip some. When the listing or a copy fails, nothing is
  // deleted; a failed deletion only turns the result false and the others go on. The key must be
  // open.
  QKArray<char16_t*> names;
  bool ok = true;
  auto take = [&](const char16_t* name, uint32_t length) {
    if (!select(name, length)) return true;
    char16_t* copy = static_cast<char16_t*>(qk_malloc(int64_t(length + 1) * 2));
    if (copy == nullptr || !names.Add(copy)) {
      qk_free(copy);
      ok = false;
      return false;
    }
    std::memcpy(copy, name, size_t(length) * 2);
    copy[length] = 0;
    return true;
  };
  const bool listed = values ? reg::EnumValues(key.Handle(), false,
                                               [&](const char16_t* n, uint32_t l, uint32_t, const uint8_t*, uint32_t) {
                                                 return take(n, l);
                                               })
                             : reg::EnumSubKeyNames(key.Handle(), take);
  if (listed && ok) {
    for (char16_t* name : names) {
      const uint32_t e = values ? platform::KeyDeleteValue(key.Handle(), name) : platform::KeyDeleteTree(key.Handle(), name);
      if (e == 0)
        key.Touched();
      else
        ok = false;
    }
  } else {
    ok = false;
  }
  for (char16_t* name : names) qk_free(name);
  return ok;
}

void CleanDictionary(DataDictionary* dictionary, RegKey& key) {
  DeleteSelected(key, false, [&](const char16_t* name, uint32_t length) {
    return dictionary->Find(name, length) == nullptr;
  });
  DeleteSelected(key, true, [&](const char16_t* name, uint32_t length) {
    const char16_t* rest;
    uint32_t restLength;
    // The lookup takes the name without its type letter: "t.abc" is looked up as "abc". EnumValues
    // does not offer the default value, so that one is kept.
    reg::SplitValueName(name, length, &rest, &restLength);
    return dictionary->Find(rest, restLength) == nullptr;
  });
}

// The value name of an item: its type letter, a dot and the name; false when memory runs out.
bool MakeValueName(Block& block, int32_t type, const char16_t* name, uint32_t length) {
  // The block must hold length + 3 characters, for the letter, the dot and the final zero: "abc"
  // as a string needs 6 for "t.abc".
  if (!block) return false;
  char16_t* n = block.As<char16_t>();
  n[0] = reg::LetterOfType(type);
  n[1] = u'.';
  std::memcpy(n + 2, name, size_t(length) * 2);
  n[length + 2] = 0;
  return true;
}

bool SaveStream(io::IoStream* stream, RegKey& key, const char16_t* n) {
  if (stream == nullptr) return false;
  const int64_t size = stream->GetSize();
  if (size < 0 || size > 0x7FFFFFFF) return false;
  // A growable memory stream lends its buffer, which spares a copy. Other kinds are read from the
  // start into a block, and their position is put back for whoever else uses the stream.
  if (stream->GetKind() == io::kStreamGrowableMemory)
    return key.SetValue(n, platform::kRegBinary, stream->GetBuffer(), uint32_t(size)) == 0;
  Block data(size);
  if (!data) return false;
  const int64_t position = stream->GetPosition();
  int64_t read = 0;
  const bool ok = !io::Failed(stream->ReadAt(data.As<uint8_t>(), size, io::kSeekSet, 0, read)) && read == size;
  stream->Seek(io::kSeekSet, position);
  return ok && key.SetValue(n, platform::kRegBinary, data.As<uint8_t>(), uint32_t(size)) == 0;
}

bool SaveString(QKString* text, RegKey& key, const char16_t* n) {
  // A missing string is stored as an empty one. The zero is part of the size, so "abc" takes 8
  // bytes, and SzText removes that one zero on loading.
  const int32_t chars = text ? text->Length() : 0;
  Block data(int64_t(chars + 1) * 2);
  if (!data) return false;
  if (chars) std::memcpy(data.As<char16_t>(), text->Text(), size_t(chars) * 2);
  data.As<char16_t>()[chars] = 0;
  return key.SetValue(n, platform::kRegSz, data.As<uint8_t>(), uint32_t(chars + 1) * 2) == 0;
}

// The item's value of its own type (the getter answers a pointer to it).
template <class T>
T Own(DataItemT* item, T* (DataItemT::*get)(T*)) {
  T value{};
  const T* got = (item->*get)(&value);
  return got ? *got : T{};
}

// A number as the registry value's bytes.
template <class T>
bool SaveBits(RegKey& key, const char16_t* n, uint32_t regType, T value) {
  // The size written is that of T, so T must match the registry type; SaveValue widens a Bool to
  // 32 bits for that reason.
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  return key.SetValue(n, regType, bytes, sizeof(T)) == 0;
}

bool SaveValue(DataItemT* item, RegKey& key, const char16_t* name, uint32_t length) {
  const int32_t type = item->GetType();
  Block valueName(int64_t(length + 3) * 2);
  if (!MakeValueName(valueName, type, name, length)) return false;
  const char16_t* n = valueName.As<char16_t>();
  switch (type) {
    case kTypeBool: return SaveBits(key, n, platform::kRegDword, uint32_t(Own(item, &DataItemT::GetBool) ? 1 : 0));
    case kTypeInt: return SaveBits(key, n, platform::kRegDword, Own(item, &DataItemT::GetInt));
    case kTypeInt64: return SaveBits(key, n, platform::kRegQword, Own(item, &DataItemT::GetInt64));
    case kTypeDouble: return SaveBits(key, n, platform::kRegQword, Own(item, &DataItemT::GetDouble));
    case kTypeString:
      return SaveString(item->GetString(), key, n);
    case kTypeStream:
      return SaveStream(item->GetStream(), key, n);
    default:
      return false;
  }
}

// A key name that stays one key below its parent.
bool IsPlainKeyName(const char16_t* name, uint32_t length) {
  if (length == 0 || length > kMaxKeyName) return false;
  for (uint32_t i = 0; i < length; ++i)
    if (name[i] == u'\\') return false;
  return true;
}

Outcome SaveContainer(DataItemT* item, RegKey& key, bool dictionaryMember, uint32_t mode, uint32_t depth);

Outcome SaveItem(DataItemT* item, RegKey& key, const char16_t* name, uint32_t length, bool dictionaryMember,
                 uint32_t mode, uint32_t depth) {
  const uint32_t flags = item->GetFlags();
  Outcome result = Outcome::kNothing;
  const int32_t type = item->GetType();
  if (flags & kFlagTemporary) {
    // left alone
  } else if (type == kTypeArray || type == kTypeDictionary) {
    // A name that is a path (or empty) would write into another container's key.
    if (!IsPlainKeyName(name, length)) return Outcome::kFailed;
    if (depth + 1 > kMaxKeyDepth) return Outcome::kFailed;
    RegKey child(&key, name, length);
    // Below a key that is new or was emptied nothing can exist, so the child is new too and its
    // values are written without a look at the registry.
    if (key.created == kYes) child.created = kYes;
    result = SaveContainer(item, child, dictionaryMember, mode, depth + 1);
  } else if (type == kTypeObject) {
    // not stored
  } else if (!(dictionaryMember && item->IsDefault())) {
    // Array elements come here even at their default value: a missing index would be a gap, which
    // the loader closes by moving the later elements down.
    const bool dirty = (flags & kFlagModified) != 0;
    // The registry is taken as unchanged since the stamp, so the key must exist already. Recording
    // that lets an unmodified item be skipped without opening the key.
    if (key.created == kUnset && key.changed == kNo && !dirty) key.SetCreated(false);
    if (!(key.created == kNo && key.changed == kNo && !dirty))
      result = SaveValue(item, key, name, length) ? Outcome::kWritten : Outcome::kFailed;
  } else if (key.created != kYes && !(key.changed == kNo && !(flags & kFlagModified))) {
    // A member at its default is stored by having no value. The key is opened but not created for
    // the deletion, and the step is left out for a new key or when neither the item nor the
    // registry has changed.
    Block valueName(int64_t(length + 3) * 2);
    if (MakeValueName(valueName, type, name, length) && key.Open() &&
        platform::KeyDeleteValue(key.Handle(), valueName.As<char16_t>()) == 0)
      key.Touched();
  }
  item->SetFlags(0, kFlagModified);
  return result;
}

Outcome SaveContainer(DataItemT* item, RegKey& key, bool dictionaryMember, uint32_t mode, uint32_t depth) {
  Outcome result = Outcome::kNothing;
  key.modified = false;
  const bool isArray = item->GetType() == kTypeArray;
  const uint32_t flags = item->GetFlags();
  const bool stale = (flags & kFlagStale) != 0;
  if (mode & kSaveIncremental) {
    bool clean = false;
    const uint64_t stamp = item->GetSaveStamp();
    uint64_t lastWrite = 0;
    if ((mode & kSaveTrustStamps) && stamp != 0) {
      // A trusted stamp spares the registry call: the key is taken as unchanged, and only the
      // stale flag calls for cleaning.
      clean = stale;
      key.changed = kNo;
    } else if (key.created != kYes && key.GetLastWriteTime(false, &lastWrite)) {
      // Tested for equality, not order, so a time set back counts as a change too. A container
      // with stamp 0 matches no real time, and an existing key is then cleaned and rewritten.
      key.changed = stamp != lastWrite ? kYes : kNo;
      clean = key.changed == kYes || stale;
    }
    if (clean && key.Create()) {
      if (isArray) {
        // Emptying the key drops every element and the marker: write them all again as into a new key.
        if (platform::KeyDeleteTree(key.Handle(), nullptr) == 0) {
          key.Touched();
          key.created = kYes;
        }
      } else {
        CleanDictionary(item->GetDictionary()->Owner(), key);
      }
    }
  } else if (key.created == kUnset) {
    // In a full save SaveInto has emptied the caller's key by now, so the tree below it counts as
    // new.
    key.created = kYes;
  }

  if (isArray) {
    DataArray* array = item->GetArray()->Owner();
    char16_t index[16];
    for (uint32_t i = 0; i < array->GetCount(); ++i) {
      DataItemT* element = array->GetAt(i);
      if (element == nullptr) continue;
      char narrow[16];
      // Element 12 becomes "000012". Empty slots are passed over without renumbering the rest. The
      // buffer can be reused each round, as the child key that points to it is gone when SaveItem
      // returns.
      const int n = std::snprintf(narrow, sizeof narrow, "%06u", i);
      for (int k = 0; k <= n; ++k) index[k] = static_cast<char16_t>(narrow[k]);
      result = Combine(result, SaveItem(element, key, index, static_cast<uint32_t>(n), false, mode, depth));
    }
  } else if (item->GetType() == kTypeDictionary) {
    DataDictionary* dictionary = item->GetDictionary()->Owner();
    for (uint32_t i = 0; i < dictionary->GetCount(); ++i) {
      const MemberEntry* entry = dictionary->EntryAt(i);
      result = Combine(result, SaveItem(entry->item, key, entry->name, entry->length, true, mode, depth));
    }
  } else {
    return Outcome::kFailed;
  }

  // An array element, or an array saved at the root, needs its key even with nothing in it,
  // because the key alone holds its place. A dictionary member with nothing to store gets no key.
  if (!dictionaryMember) {
    if (!key.Create()) {
      result = Outcome::kFailed;
    } else if (key.created == kYes) {
      if (result == Outcome::kNothing) result = Outcome::kWritten;
      key.Touched();
    }
  }
  // Creating a child can set modified while this key has no handle yet; SetValue then opens it.
  // The marker has to go in before the stamp is read below, since writing it moves the key's time.
  // Its 4 bytes are the letter and a zero.
  if (isArray && (key.modified || (key.Handle() && key.created == kYes))) {
    static constexpr char16_t kMarker[] = u"A";
    if (key.SetValue(u"", platform::kRegSz, reinterpret_cast<const uint8_t*>(kMarker), 4) != 0)
      result = Outcome::kFailed;
  }
  if (key.modified || (flags & kFlagModified)) {
    uint64_t lastWrite = 0;
    // Read again after all writes, as an older time would make the next incremental save take this
    // one's work for a foreign change. In a transaction the time is not final before the commit,
    // so the stamp becomes 0 and a later incremental save compares the key afresh.
    if ((mode & kSaveTransacted) || !key.GetLastWriteTime(true, &lastWrite)) lastWrite = 0;
    item->SetSaveStamp(lastWrite);
  }
  item->SetFlags(0, kFlagStale);
  return result;
}

bool ReadVerifySwitch() { return EnvironmentSwitch(u"MRD_CAB_VERIFY_REG_SAVE"); }

std::mutex gVerifyLock;
int gVerify = -1;

bool VerifySaves() {
  std::lock_guard<std::mutex> guard(gVerifyLock);
  if (gVerify < 0) gVerify = ReadVerifySwitch() ? 1 : 0;
  return gVerify == 1;
}

// Reloads the key into a fresh store and compares it with what was saved.
bool SavedAsLoaded(DataItemT* item, RegHandle key) {
  // The copy is loaded below a member with an empty name, so that its type can follow the key's
  // marker. Default and temporary items were not written, hence the options that keep their
  // absence from counting as a difference.
  SettingsStore* store = SettingsStore::CreateEmpty();
  if (store == nullptr) return false;
  DataItemT* root = store->LockRoot();
  bool same = false;
  MemberMap* map = root ? root->GetDictionary() : nullptr;
  DataItemT* copy = map ? map->GetOrCreate(u"", 0, RegContainerType(key)) : nullptr;
  if (copy != nullptr && SUCCEEDED(LoadFromRegistry(copy, key)))
    same = item->Equals(copy, kCompareObjectsEqual | kCompareMissingIfDefault | kCompareMissingIfTemporary);
  store->UnlockRoot();
  store->Release();
  return same;
}

HRESULT SaveInto(DataItemT* item, RegHandle key, uint32_t mode) {
  if (item == nullptr || key == nullptr) return E_POINTER;
  // Emptying or cleaning a hive's own key would take every other program's settings with it.
  if (platform::RegIsRootKey(key)) return E_INVALIDARG;
  const int32_t type = item->GetType();
  if (type != kTypeArray && type != kTypeDictionary) return E_FAIL;
  if (!(mode & kSaveIncremental)) {
    mode |= kSaveTrustStamps;
    if (const uint32_t e = platform::KeyDeleteTree(key, nullptr)) return platform::StatusFromSystemError(e);
  }
  RegKey root(key);
  // A dictionary at the root is passed as a member, so a full save of an empty one ends as
  // S_FALSE, while an empty array gets its marker and ends as S_OK.
  const Outcome outcome = SaveContainer(item, root, type != kTypeArray, mode, 0);
  HRESULT hr = outcome == Outcome::kFailed ? E_FAIL : outcome == Outcome::kWritten ? S_OK : S_FALSE;
  if (SUCCEEDED(hr) && VerifySaves() && !SavedAsLoaded(item, key)) hr = E_UNEXPECTED;
  return hr;
}

// True when the path names no key below the root (empty or only separators).
bool NamesNoKey(const char16_t* path) {
  for (; *path; ++path)
    if (*path != u'\\') return false;
  return true;
}

}  // namespace

bool EnvironmentSwitch(const char16_t* name) {
  char16_t text[17];
  if (!platform::ReadEnvironment(name, text, 17)) return false;
  uint32_t length = 0;
  while (text[length]) ++length;
  if (length < 1 || length > 15) return false;
  const char16_t* p = text;
  while (*p == u' ' || (*p >= 9 && *p <= 13)) ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  int64_t value = 0;
  // Reading stops at the first character that is no digit, so " +1" and "1x" switch on, "10" and
  // "-1" do not, and a text without digits leaves 0.
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    value = value * 10 + (*p - u'0');
    if (value > 0x7FFFFFFF) return false;  // out of range: a conversion error, not 1
  }
  return !negative && value == 1;
}

void RereadRegistryVerifySwitch() {
  std::lock_guard<std::mutex> guard(gVerifyLock);
  gVerify = -1;
}

HRESULT SaveToRegistryKey(DataItemT* item, RegHandle key, bool incremental, bool trustStamps) {
  return SaveInto(item, key, (incremental ? kSaveIncremental : 0) | (trustStamps ? kSaveTrustStamps : 0));
}

HRESULT SaveToRegistryPath(DataItemT* item, RegHandle root, const char16_t* path, bool incremental, bool trustStamps) {
  if (path == nullptr) return E_POINTER;
  if (item == nullptr || root == nullptr) return E_POINTER;
  if (platform::RegIsRootKey(root) && NamesNoKey(path)) return E_INVALIDARG;
  uint32_t mode = (incremental ? kSaveIncremental : 0) | (trustStamps ? kSaveTrustStamps : 0);
  // Where the system has no working transactions the seam refuses one and the save goes on without.
  if (!incremental && EnvironmentSwitch(u"MRD_USE_TXR")) mode |= kSaveTransacted;

  platform::RegTransaction transaction = nullptr;
  RegHandle key = nullptr;
  bool created = false;
  if (mode & kSaveTransacted) {
    // If either call fails the save goes on without a transaction, and clearing the mode bit lets
    // the containers get real stamps.
    if (platform::RegTransactionCreate(&transaction) != 0 ||
        platform::KeyCreate(root, path, kKeyAccess, transaction, &key, &created) != 0) {
      platform::RegTransactionClose(transaction);
      transaction = nullptr;
      mode &= ~kSaveTransacted;
    }
  }
  if (transaction == nullptr) {
    if (const uint32_t e = platform::KeyCreate(root, path, kKeyAccess, nullptr, &key, &created))
      return platform::StatusFromSystemError(e);
  }
  // A key made just now has nothing to compare with, so an incremental request becomes a full
  // save.
  if (created) mode = (mode & ~kSaveIncremental) | kSaveTrustStamps;

  HRESULT hr = SaveInto(item, key, mode);
  // S_FALSE comes here as well as the errors. A full save leaves the key empty rather than half
  // written, an incremental one keeps what it wrote, and a key made by this call is deleted again
  // once its handle is closed.
  if (hr != S_OK && transaction == nullptr) {
    if (!(mode & kSaveIncremental)) platform::KeyDeleteTree(key, nullptr);
    platform::KeyClose(key);
    if (created) platform::KeyDeleteSubKey(root, path);
    return hr;
  }
  platform::KeyClose(key);
  if (transaction != nullptr) {
    // A save that found nothing to write still emptied the key: that is its result, so it is committed.
    if (hr == S_OK || hr == S_FALSE) {
      // A failed commit replaces the result, so S_OK from a transacted save means that the commit
      // went through.
      if (const uint32_t e = platform::RegTransactionCommit(transaction)) hr = platform::StatusFromSystemError(e);
    } else {
      platform::RegTransactionRollback(transaction);
    }
    platform::RegTransactionClose(transaction);
  }
  return hr;
}

}  // namespace qk::settings
