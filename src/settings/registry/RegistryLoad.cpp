/*
 * Reads a settings tree out of the registry, one container per key. LoadFromRegistry takes the
 * key's last-write time and enters LoadContainer, which hands the item to LoadDic or LoadArray.
 * These first open the sub-keys and come back to LoadContainer for each container found, so the
 * recursion follows the key tree, and then pass the key's values through ApplyRegValue. What could
 * not be taken over marks its container stale, and the save reads that mark when it decides
 * whether to clean the key. Between loads only the cached answer in gReread is kept here.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "io/IoStream.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKParse.h"
#include "settings/items/Containers.h"
#include "settings/registry/RegistryEnum.h"
#include "settings/registry/RegistryForm.h"

namespace qk::settings {

using platform::RegHandle;

namespace reg {

// The prefix is cut even when its letter is unknown: "x.abc" gives kTypeNone and "abc". A name
// such as "b." stays whole, since nothing would be left to name the member.
int32_t SplitValueName(const char16_t* name, uint32_t length, const char16_t** rest, uint32_t* restLength) {
  if (length > 2 && name[1] == u'.') {
    *rest = name + 2;
    *restLength = length - 2;
    switch (name[0]) {
      case u'b': return kTypeBool;
      case u'i': return kTypeInt;
      case u'l': return kTypeInt64;
      case u'd': return kTypeDouble;
      case u't': return kTypeString;
      case u's': return kTypeStream;
      default: return kTypeNone;
    }
  }
  *rest = name;
  *restLength = length;
  return kTypeNone;
}

namespace {
std::atomic<int> gReread{-1};
}  // namespace

bool RereadEnumeratedValues() {
  int answer = gReread.load(std::memory_order_acquire);
  if (answer < 0) {
    answer = platform::ModuleLoaded(u"IEShims") ? 1 : 0;
    gReread.store(answer, std::memory_order_release);
  }
  return answer == 1;
}

char16_t LetterOfType(int32_t type) {
  // Indexed by the type code, so the order of the letters must follow the codes and agree with the
  // switch in SplitValueName: code 5 gives 't'. The '?' only fills place 0.
  static constexpr char16_t kLetters[] = u"?bildts";
  return type >= kTypeBool && type <= kTypeStream ? kLetters[type] : 0;
}

bool ParseIndex(const char16_t* text, uint32_t length, uint32_t* index) {
  int end = 0;
  const int32_t value = ParseInt(text, static_cast<int>(length), &end);
  // A wrapped or negative index names no element; taking it would ask for billions of slots.
  if (end < 0 || value < 0) return false;
  *index = static_cast<uint32_t>(value);
  return true;
}

}  // namespace reg

namespace {

// Copied rather than read through a cast pointer, because the bytes need not be aligned. The
// caller checks that 4 bytes are there.
uint32_t Dword(const uint8_t* data) {
  uint32_t v;
  std::memcpy(&v, data, 4);
  return v;
}

uint64_t Qword(const uint8_t* data) {
  uint64_t v;
  std::memcpy(&v, data, 8);
  return v;
}

// The text of REG_SZ data: its characters less one terminating zero. Data without a terminator keeps
// every character (nothing of the value is dropped).
TextView SzText(const uint8_t* data, uint32_t size) {
  // Halving drops an odd last byte. The 8 bytes of "abc" with its zero give n = 4, then 3. A view
  // that is not empty points into data and lives no longer than it does.
  uint32_t n = size / 2;
  const char16_t* text = reinterpret_cast<const char16_t*>(data);
  if (n > 0 && text[n - 1] == 0) --n;
  return TextView{n ? text : u"", static_cast<int32_t>(n)};
}

// Reads a floating-point number from the text; *whole tells whether it took every character.
bool ReadDouble(TextView text, double* out, bool* whole) {
  char narrow[128];
  // Copying ends after 127 characters, or earlier at a zero or a non-ASCII character, so i falls
  // short of text.length whenever something was left out; that is why *whole compares the two.
  // "1.5" is whole, while "1.5x" gives 1.5 with *whole false.
  const int32_t n = text.length < 127 ? text.length : 127;
  int32_t i = 0;
  for (; i < n && text.text[i] != 0 && text.text[i] < 0x80; ++i) narrow[i] = static_cast<char>(text.text[i]);
  narrow[i] = 0;
  char* end = nullptr;
  *out = std::strtod(narrow, &end);
  *whole = end != narrow && *end == 0 && i == text.length;
  return end != narrow;
}

bool SetText(DataItemT* item, TextView text) { return item != nullptr && item->SetValueName(text) != nullptr; }

bool SetDoubleText(ValueTarget& target, TextView text, bool mustBeWhole) {
  double value = 0;
  bool whole = false;
  const bool read = ReadDouble(text, &value, &whole);
  // Nothing is created before the text is accepted, so a refused text leaves no new item behind.
  if (mustBeWhole ? !whole : false) return false;
  if (!read) value = 0;  // a text without a number reads as 0, as the C runtime's conversion does
  DataItemT* item = target.Create(kTypeDouble);
  return item != nullptr && item->SetDouble(&value) != nullptr;
}

// Reads two strings, the text and then a word for its type. For "1.5" and ":double" textEnd is 3
// and typeEnd 11, so the word is the 7 characters from place 4. Data without a zero after the text
// is refused.
bool ApplyTypedMultiString(const uint8_t* data, uint32_t size, ValueTarget& target) {
  const char16_t* chars = reinterpret_cast<const char16_t*>(data);
  const uint32_t n = size / 2;
  uint32_t textEnd = 0;
  while (textEnd < n && chars[textEnd] != 0) ++textEnd;
  uint32_t typeEnd = textEnd + 1;
  while (typeEnd < n && chars[typeEnd] != 0) ++typeEnd;
  if (textEnd >= n) return false;
  const std::u16string_view text(chars, textEnd);
  const std::u16string_view word(chars + textEnd + 1, typeEnd - textEnd - 1);
  if (word == u":bool") {
    if (text != u"true" && text != u"false") return false;
    DataItemT* item = target.Create(kTypeBool);
    const bool value = text == u"true";
    return item != nullptr && item->SetBool(&value) != nullptr;
  }
  if (word == u":double")
    return SetDoubleText(target, TextView{text.data(), static_cast<int32_t>(text.size())}, false);
  return false;
}

// Replaces the stream's bytes by the data.
bool SetStreamBytes(DataItemT* item, const uint8_t* data, uint32_t size) {
  io::IoStream* stream = item ? item->GetStream() : nullptr;
  if (stream == nullptr) return false;
  int64_t written = 0;
  // Cutting the size to 0 first keeps shorter data from leaving a tail of old bytes. If the write
  // then fails, the old content is already gone.
  if (io::Failed(stream->Seek(io::kSeekSet, 0)) || io::Failed(stream->SetSize(0))) return false;
  if (size && (io::Failed(stream->Write(data, size, written)) || written != size)) return false;
  stream->Seek(io::kSeekSet, 0);
  return true;
}

bool Apply(uint32_t regType, int32_t letter, const uint8_t* data, uint32_t size, ValueTarget& target) {
  switch (regType) {
    case platform::kRegDword: {
      if (size < 4) return false;  // short data: nothing to read a number from
      const uint32_t v = Dword(data);
      if (letter == kTypeBool) {
        // When no Bool item can be made, control leaves this branch and the number is tried as an
        // Int below.
        if (DataItemT* item = target.Create(kTypeBool)) {
          const bool b = v != 0;
          return item->SetBool(&b) != nullptr;
        }
      } else if (letter != kTypeNone && letter != kTypeInt) {
        return false;
      }
      DataItemT* item = target.Create(kTypeInt);
      const int32_t i = static_cast<int32_t>(v);
      return item != nullptr && item->SetInt(&i) != nullptr;
    }
    case platform::kRegQword: {
      if (size < 8) return false;
      const uint64_t v = Qword(data);
      if (letter == kTypeNone || letter == kTypeInt64) {
        DataItemT* item = target.Create(kTypeInt64);
        const int64_t i = static_cast<int64_t>(v);
        return item != nullptr && item->SetInt64(&i) != nullptr;
      }
      if (letter == kTypeDouble) {
        DataItemT* item = target.Create(kTypeDouble);
        double d;
        std::memcpy(&d, &v, 8);
        return item != nullptr && item->SetDouble(&d) != nullptr;
      }
      return false;
    }
    case platform::kRegSz:
      if (letter == kTypeNone || letter == kTypeString) return SetText(target.Create(kTypeString), SzText(data, size));
      if (letter == kTypeDouble) return SetDoubleText(target, SzText(data, size), true);
      return false;
    case platform::kRegMultiSz:
      if (letter == kTypeString) return SetText(target.Create(kTypeString), SzText(data, size));
      return ApplyTypedMultiString(data, size, target);
    case platform::kRegBinary:
      if (letter == kTypeNone || letter == kTypeStream) return SetStreamBytes(target.Create(kTypeStream), data, size);
      return false;
    default:
      return false;
  }
}

// Applies a value by name to a dictionary member or (index set) an array element.
void ApplyNamed(DataDictionary* dictionary, DataArray* array, uint32_t slot, int32_t letter, uint32_t type,
                const uint8_t* data, uint32_t size, const char16_t* name, uint32_t length, bool* complete) {
  ValueTarget target = dictionary ? ValueTarget::Member(dictionary, name, length) : ValueTarget::Element(array, slot);
  if (!ApplyRegValue(type, letter, data, size, target)) *complete = false;
}

int32_t TypeFromTemplate(DataItemT* item) {
  const ItemTemplate* tmpl = item ? item->GetTemplate() : nullptr;
  return tmpl != nullptr && tmpl->type != kTypeNone ? tmpl->type : kTypeNone;
}

bool IsContainerType(int32_t type) { return type == kTypeArray || type == kTypeDictionary; }

// Each sub-key opened for reading with its container type and last-write time; f answers false to stop.
template <class F>
void ForEachSubKey(RegHandle key, F f) {
  // The sub-key's handle is valid only while f runs. Its last-write time is taken before f reads
  // the content, so a write that lands during the load leaves the key newer than the stamp, and a
  // save that compares times notices it. A time that cannot be read is passed as 0, which the save
  // takes as no stamp.
  reg::EnumSubKeyNames(key, [&](const char16_t* name, uint32_t length) {
    RegHandle sub = nullptr;
    if (platform::KeyOpen(key, name, platform::kRegRead, &sub) != 0) return true;
    platform::RegKeyInfo info;
    const uint64_t lastWrite = platform::KeyQueryInfo(sub, &info) == 0 ? info.lastWrite : 0;
    const bool go = f(name, length, sub, RegContainerType(sub), lastWrite);
    platform::KeyClose(sub);
    return go;
  });
}

void LoadDic(DataDictionary* dictionary, RegHandle key, bool* complete) {
  ForEachSubKey(key, [&](const char16_t* name, uint32_t length, RegHandle sub, int32_t type, uint64_t lastWrite) {
    // A template on the existing member outranks the key's default value, so a key without the
    // array marker still loads as an array where the template says so.
    const int32_t fromTemplate = TypeFromTemplate(dictionary->Find(name, length));
    if (fromTemplate != kTypeNone) type = fromTemplate;
    // A key can only hold a container; a scalar type named by its default value is not applied.
    DataItemT* member = IsContainerType(type) ? dictionary->GetOrCreate(name, length, type) : nullptr;
    if (member == nullptr) {
      *complete = false;
      return true;
    }
    return LoadContainer(member, sub, lastWrite);
  });
  reg::EnumValues(key, true, [&](const char16_t* name, uint32_t length, uint32_t type, const uint8_t* data, uint32_t size) {
    const char16_t* rest;
    uint32_t restLength;
    const int32_t letter = reg::SplitValueName(name, length, &rest, &restLength);
    ApplyNamed(dictionary, nullptr, 0, letter, type, data, size, rest, restLength, complete);
    return true;
  });
}

// Where registry indexes go in the element list. Indexes below the limit (the list's size or the key's
// entry count, whichever is larger) keep their place; larger ones are placed after it in their order,
// so a huge index costs one slot, not index + 1.
class SlotMap {
 public:
  bool Add(uint32_t index) { return indexes_.Add(index); }
  // Must run after the last Add and before the first SlotOf, whose loop stops at the first index
  // not below the one asked for and so needs ascending order.
  void Finish(uint32_t limit) {
    limit_ = limit;
    if (indexes_.count > 1)
      std::qsort(indexes_.items, indexes_.count, sizeof(uint32_t), [](const void* a, const void* b) {
      const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
      return x < y ? -1 : x > y ? 1 : 0;
    });
  }
  // With limit 3 and the indexes 0, 7, 7 and 1000, index 0 keeps slot 0, 7 has rank 0 and gets
  // slot 3, and 1000 has rank 1 and gets slot 4. The repeated 7, as from a sub-key and a value of
  // one index, is counted once.
  uint32_t SlotOf(uint32_t index) const {
    if (index < limit_) return index;
    uint32_t rank = 0;
    for (uint32_t i = 0; i < indexes_.count && indexes_.items[i] < index; ++i)
      if (indexes_.items[i] >= limit_ && (i == 0 || indexes_.items[i] != indexes_.items[i - 1])) ++rank;
    return limit_ + rank;
  }

 private:
  QKArray<uint32_t> indexes_;
  uint32_t limit_ = 0;
};

// Two passes are needed, since the slot of a large index depends on all the others: the first
// collects the indexes from the names, the second loads the contents. False comes back only when
// the key's counts cannot be read, before the array is changed.
bool LoadArray(DataArray* array, RegHandle key, bool* complete) {
  platform::RegKeyInfo info;
  if (platform::KeyQueryInfo(key, &info) != 0) return false;
  const uint32_t entries = info.subKeys + info.values;
  SlotMap slots;
  bool listed = true;
  reg::EnumSubKeyNames(key, [&](const char16_t* name, uint32_t length) {
    uint32_t index;
    if (reg::ParseIndex(name, length, &index)) listed = slots.Add(index) && listed;
    return true;
  });
  reg::EnumValues(key, false, [&](const char16_t* name, uint32_t length, uint32_t, const uint8_t*, uint32_t) {
    const char16_t* rest;
    uint32_t restLength;
    reg::SplitValueName(name, length, &rest, &restLength);
    uint32_t index;
    if (reg::ParseIndex(rest, restLength, &index)) listed = slots.Add(index) && listed;
    return true;
  });
  if (!listed) *complete = false;
  const uint32_t limit = array->GetCount() > entries ? array->GetCount() : entries;
  slots.Finish(limit);
  array->Resize(limit);

  ForEachSubKey(key, [&](const char16_t* name, uint32_t length, RegHandle sub, int32_t type, uint64_t lastWrite) {
    uint32_t index;
    if (!reg::ParseIndex(name, length, &index)) return true;
    const uint32_t slot = slots.SlotOf(index);
    if (!array->Resize(slot + 1)) return true;
    // The first element's template, where it names a type, decides the container type for all
    // sub-keys of the array, ahead of their own markers.
    const int32_t fromTemplate = TypeFromTemplate(array->GetAt(0));
    if (fromTemplate != kTypeNone) type = fromTemplate;
    DataItemT* element = IsContainerType(type) ? array->GetElementAs(slot, type) : nullptr;
    if (element == nullptr) return true;
    return LoadContainer(element, sub, lastWrite);
  });
  reg::EnumValues(key, true, [&](const char16_t* name, uint32_t length, uint32_t type, const uint8_t* data, uint32_t size) {
    const char16_t* rest;
    uint32_t restLength;
    const int32_t letter = reg::SplitValueName(name, length, &rest, &restLength);
    uint32_t index;
    if (!reg::ParseIndex(rest, restLength, &index)) return true;
    const uint32_t slot = slots.SlotOf(index);
    if (!array->Resize(slot + 1)) return true;
    ValueTarget target = ValueTarget::Element(array, slot);
    ApplyRegValue(type, letter, data, size, target);
    return true;
  });
  // Judged while empty slots still count: a list of 5 elements loaded from a key with 3 entries
  // keeps its 5 slots, so the two do not match and the array is marked stale.
  if (array->GetCount() != entries) *complete = false;
  // Runs from the end so that a removal does not shift slots still to be visited. Gaps close up:
  // with slots 0 and 2 filled out of three, the elements end at 0 and 1.
  for (uint32_t i = array->GetCount(); i-- > 0;)
    if (array->GetAt(i) == nullptr) array->RemoveAt(i);
  return true;
}

}  // namespace

bool ApplyRegValue(uint32_t regType, int32_t letter, const uint8_t* data, uint32_t size, ValueTarget& target) {
  // A name without a known letter takes the type the target already has: a dword 1 becomes true
  // for a Bool and is refused for a String. Without a type there either, the registry type
  // decides, so a dword gives an Int and a qword an Int64.
  if (letter == kTypeNone) letter = target.GetType();
  const bool applied = Apply(regType, letter, data, size, target);
  // Applied or not, an item of that name now stands as the registry has it.
  if (DataItemT* item = target.Find()) item->SetFlags(0, kFlagModified);
  return applied;
}

int32_t RegContainerType(RegHandle key) {
  uint8_t data[32];
  uint32_t size = sizeof data;
  uint32_t type = 0;
  if (platform::KeyQueryValue(key, u"", &type, data, &size) != 0) return kTypeDictionary;
  if (type == platform::kRegSz) {
    const TextView text = SzText(data, size);
    const std::u16string_view t(text.text, static_cast<size_t>(text.length));
    return t == u"A" || t == u"Array" ? kTypeArray : kTypeDictionary;
  }
  if (type == platform::kRegDword && size >= 4) {
    const int32_t code = static_cast<int32_t>(Dword(data));
    // A numeric marker is used as the type code itself and may name a scalar, so the sub-key loops
    // test it with IsContainerType before they make an item.
    return code == 0 ? kTypeDictionary : code;
  }
  return kTypeDictionary;
}

bool LoadContainer(DataItemT* item, RegHandle key, uint64_t lastWrite) {
  bool complete = true;
  if (item->GetType() == kTypeArray) {
    if (!LoadArray(item->GetArray()->Owner(), key, &complete)) return false;
  } else if (item->GetType() == kTypeDictionary) {
    LoadDic(item->GetDictionary()->Owner(), key, &complete);
  } else {
    return false;
  }
  // Each container keeps the time of its own key, because writing a value in a sub-key does not
  // change the time of the keys above. The stamp is set after an incomplete load too; the stale
  // flag then makes an incremental save clean the key although the times agree.
  item->SetSaveStamp(lastWrite);
  item->SetFlags(complete ? 0 : kFlagStale, kFlagStale);
  return true;
}

HRESULT LoadFromRegistry(DataItemT* item, RegHandle key) {
  if (item == nullptr || key == nullptr) return E_POINTER;
  platform::RegKeyInfo info;
  const uint64_t lastWrite = platform::KeyQueryInfo(key, &info) == 0 ? info.lastWrite : 0;
  return LoadContainer(item, key, lastWrite) ? S_OK : E_FAIL;
}

// An enumeration already running keeps its answer, since EnumValues asks once at its start.
void AskCompatModuleAgain() { reg::gReread.store(-1, std::memory_order_release); }

}  // namespace qk::settings
