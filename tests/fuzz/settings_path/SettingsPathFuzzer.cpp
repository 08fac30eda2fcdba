// Settings paths and item texts over any input: a path is found and resolved in a small tree, and the
// input is read as a number by every scalar item type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../FuzzInput.h"
#include "settings/items/Containers.h"
#include "settings/items/ScalarText.h"

using namespace qk::settings;

// The first byte steers the run and the rest becomes the text, so an empty input returns before
// `data[0]` is read and before `size - 1` could wrap. The same text then goes two ways: as a path
// against the small tree, and as a number to the four parsers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int32_t kTypes[] = {kTypeNone, kTypeBool, kTypeInt, kTypeInt64, kTypeDouble, kTypeString,
                                   kTypeStream, kTypeArray, kTypeDictionary, kTypeContainer};
  // One byte gives both choices: 0x83 is 131, so 131 % 10 picks entry 1, `kTypeBool`, and the set
  // top bit makes the lookup strict.
  const int32_t type = kTypes[data[0] % 10];
  const bool strict = (data[0] & 0x80) != 0;
  const std::u16string text = qk::fuzz::ByteUnits(data + 1, size - 1);
  const auto length = static_cast<uint32_t>(text.size());

  DataItemT* root = CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary);
  if (root == nullptr) return 0;
  // {a: [1, {b: "x"}], c: {}}
  MemberMap* map = root->GetDictionary();
  if (DataItemT* a = map->GetOrCreate(u"a", 1, kTypeArray)) {
    a->GetArray()->InsertNew(0xFFFFFFFFu, kTypeInt);
    if (DataItemT* d = a->GetArray()->InsertNew(0xFFFFFFFFu, kTypeDictionary)) d->GetDictionary()->GetOrCreate(u"b", 1, kTypeString);
  }
  map->GetOrCreate(u"c", 1, kTypeDictionary);

  FindPath(root, WideTextBuffer{text.c_str(), length});
  DataItemT* made = ResolvePath(root, WideTextBuffer{text.c_str(), length}, type, strict);
  // Only a strict lookup with a real type promises that type; a loose one may return an item of
  // another type, but never `kTypeNone`.
  if (made != nullptr && strict && type != kTypeNone) QK_FUZZ_CHECK(made->GetType() == type);
  if (made != nullptr) QK_FUZZ_CHECK(made->GetType() != kTypeNone);
  root->Destroy(kDestroyFree);

  bool b;
  int32_t i;
  int64_t l;
  double d;
  ParseBoolText(text.c_str(), length, &b);
  // A text read as 32 bits must also read as 64 bits with the same value. The reverse is not
  // required, since a 64-bit number may not fit.
  if (ParseInt32Text(text.c_str(), length, &i)) {
    int64_t wide;
    QK_FUZZ_CHECK(ParseInt64Text(text.c_str(), length, &wide) && wide == i);
  }
  ParseInt64Text(text.c_str(), length, &l);
  ParseDoubleText(text.c_str(), length, &d);
  return 0;
}
