/*
 * Maps a class id to the handler that loads and saves objects of that class, through one
 * process-wide sorted array. Loading and saving look the id up and pass the call on, while
 * registration uses the failed lookup itself to learn where the new entry belongs, so the order
 * holds without a sort. The table keeps its own copy of the key.
 */
#include "settings/items/ObjectClassRegistry.h"

#include <cstring>

#include "qkcrt/QKArray.h"
#include "qkcrt/QKMemory.h"

namespace qk::settings {

namespace {

NamedEntryArray g_entries{};

int32_t Search(const void* key, uint32_t length) {
  return SortedSearch(g_entries.count, [&](uint32_t i) {
    return CompareKeys(key, length, g_entries.entries[i].name, g_entries.entries[i].length);
  });
}

}  // namespace

NamedEntryArray& ObjectClassEntries() { return g_entries; }

int32_t ObjectClassRegistry::Find(const GUID& classId) {
  const int32_t at = Search(&classId, sizeof(GUID));
  // The complement for a miss varies with the table's content, so it becomes a plain -1 here;
  // Register calls Search directly because it needs the position.
  return at >= 0 ? at : -1;
}

bool ObjectClassRegistry::LoadObject(const GUID& classId, DataItemT* data, IUnknown** object) {
  const int32_t at = Find(classId);
  if (at < 0 || object == nullptr) return false;
  *object = nullptr;
  return g_entries.entries[at].object->LoadObject(classId, data, object) >= 0;
}

bool ObjectClassRegistry::SaveObject(const GUID& classId, IUnknown* object, DataItemT* data) {
  const int32_t at = Find(classId);
  return at >= 0 && g_entries.entries[at].object->SaveObject(classId, object, data) >= 0;
}

bool ObjectClassRegistry::Register(const GUID& classId, ObjectClassHandler* handler) {
  if (handler == nullptr) return false;
  const int32_t at = Search(&classId, sizeof(GUID));
  if (at >= 0) {
    g_entries.entries[at].object->Release();
    g_entries.entries[at].object = handler;
    return true;
  }
  char* key = static_cast<char*>(qk_malloc(sizeof(GUID)));
  // A false return leaves the handler's reference with the caller.
  if (key == nullptr) return false;
  std::memcpy(key, &classId, sizeof(GUID));
  void* block = g_entries.entries;
  if (!detail::ArrayGrow(&block, g_entries.count, &g_entries.capacity, g_entries.count + 1, sizeof(NamedEntry))) {
    qk_free(key);
    return false;
  }
  g_entries.entries = static_cast<NamedEntry*>(block);
  // With three entries and a key that belongs after the first, at is -2, so position is 1 and two
  // entries move up.
  const uint32_t position = static_cast<uint32_t>(~at);
  std::memmove(g_entries.entries + position + 1, g_entries.entries + position,
               size_t(g_entries.count - position) * sizeof(NamedEntry));
  g_entries.entries[position] = NamedEntry{key, sizeof(GUID), handler};
  ++g_entries.count;
  return true;
}

// Handlers are not released here, so their references must be dropped first, as
// TearDownObjectClasses does.
void FreeNamedEntries(NamedEntryArray& array) {
  for (uint32_t i = 0; i < array.count; ++i) qk_free(array.entries[i].name);
  array.count = 0;
  qk_free(array.entries);
  array.entries = nullptr;
  array.capacity = 0;
}

void TearDownObjectClasses() {
  for (uint32_t i = 0; i < g_entries.count; ++i) {
    ObjectClassHandler* handler = g_entries.entries[i].object;
    g_entries.entries[i].object = nullptr;
    if (handler != nullptr) handler->Release();
  }
  FreeNamedEntries(g_entries);
}

}  // namespace qk::settings
