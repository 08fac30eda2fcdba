// The process-wide table of object classes that persisted object items are rebuilt through: entries
// {class id bytes, length, handler}, sorted by key length and then bytes. Nothing in the system
// registers a class; the table is released at exit (TearDownObjectClasses).
#pragma once

#include <cstdint>

#include "platform/ComBase.h"
#include "settings/items/DataItem.h"

namespace qk::settings {

// The interface {825CEFB3-61C7-439C-90C2-4E102005DFB5} that an object answers to be persisted: after
// the three IUnknown operations, its class id.
inline constexpr GUID kIidItemPersist = {0x825CEFB3, 0x61C7, 0x439C, {0x90, 0xC2, 0x4E, 0x10, 0x20, 0x05, 0xDF, 0xB5}};
struct ItemPersist : IUnknown {
  STDMETHOD(GetClassId)(GUID* classId) PURE;
};

// A class handler: makes an object from its persisted data and writes an object's data. The data item
// is the "$Object" dictionary of the persisted form.
class ObjectClassHandler {
 public:
  virtual void Release() = 0;
  virtual HRESULT LoadObject(const GUID& classId, DataItemT* data, IUnknown** object) = 0;
  virtual HRESULT SaveObject(const GUID& classId, IUnknown* object, DataItemT* data) = 0;

 protected:
  ~ObjectClassHandler() = default;
};

struct NamedEntry {
  char* name;  // key bytes, owned
  uint32_t length;
  ObjectClassHandler* object;
};

class ObjectClassRegistry {
 public:
  // Index of the class, or a negative value when it has no handler.
  static int32_t Find(const GUID& classId);
  // True when a handler of the class made the object.
  static bool LoadObject(const GUID& classId, DataItemT* data, IUnknown** object);
  // True when a handler of the class wrote the object's data.
  static bool SaveObject(const GUID& classId, IUnknown* object, DataItemT* data);
  // Adds (or replaces) the handler of a class; the table takes the handler's reference. False when
  // memory runs out.
  static bool Register(const GUID& classId, ObjectClassHandler* handler);
};

// The table itself and its exit routine: each handler released, then every name freed, the count set
// to 0 and the array freed.
struct NamedEntryArray {
  NamedEntry* entries;
  uint32_t count;
  uint32_t capacity;
};
NamedEntryArray& ObjectClassEntries();
void FreeNamedEntries(NamedEntryArray& array);
void TearDownObjectClasses();

}  // namespace qk::settings
