// Name tables: names mapped to small integers with a default for every name not listed, built once from a
// specification text ("Bold|Italic|Size:3", "*:v" first sets the default) and read-only afterwards. Names
// compare as UTF-16 code units, or with ASCII letters folded (A-Z only) when the table ignores case.
#pragma once

#include <cstdint>

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKString.h"

namespace qk::auxsvc {

// The id of a name (length in characters; negative: up to the terminator).
using NameHashFn = uint32_t (*)(const char16_t* name, int32_t length);

class NameValueEntry : public com::QKRefObjectImpl<NameValueEntry> {
 public:
  uint32_t id = 0;
  int32_t value = 0;
  QKString name;  // empty in hashed tables
};

class NameValueTable {
 public:
  NameValueTable(bool caseSensitive, NameHashFn hash) : m_hash(hash), m_caseSensitive(caseSensitive) {}
  virtual ~NameValueTable();
  NameValueTable(const NameValueTable&) = delete;
  NameValueTable& operator=(const NameValueTable&) = delete;

  void Parse(const char16_t* spec, int32_t lowest, int32_t highest, int32_t defaultValue, const char16_t* prefix);
  int32_t ValueOf(const char16_t* name, int32_t length) const;
  int32_t ValueOfId(uint32_t id) const;

  int32_t DefaultValue() const { return m_default; }
  uint32_t Count() const { return m_entries.count; }
  const NameValueEntry* Entry(uint32_t i) const { return m_entries.items[i]; }

 private:
  // Index of the equal entry, or the complement of the insertion position.
  int32_t FindByName(const char16_t* key, uint32_t length, bool caseSensitive) const;
  int32_t FindById(uint32_t id) const;
  uint32_t HashOf(const char16_t* key, uint32_t length) const;
  void Store(const QKString& key, int32_t value);
  void ReleaseEntries();

  int32_t m_default = 0;
  NameHashFn m_hash;
  bool m_caseSensitive;
  QKArray<NameValueEntry*> m_entries;
};

class NameTable : public com::QKDualComObject<NameTable, INameTable> {
 public:
  explicit NameTable(bool caseSensitive) : m_table(caseSensitive, nullptr) {}

  STDMETHODIMP GetValue(BSTR name, LONG* value) override;
  STDMETHODIMP get_DefaultValue(LONG* value) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP GetEntry(LONG index, BSTR* name, LONG* value) override;

  NameValueTable& Table() { return m_table; }

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  NameValueTable m_table;
};

class HashedNameTable : public com::QKDualComObject<HashedNameTable, IHashedNameTable> {
 public:
  HashedNameTable(bool caseSensitive, NameHashFn hash) : m_table(caseSensitive, hash) {}

  STDMETHODIMP GetValueById(LONG id, LONG* value) override;
  STDMETHODIMP GetValue(BSTR name, LONG* value) override;
  STDMETHODIMP get_DefaultValue(LONG* value) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP GetEntry(LONG index, LONG* id, LONG* value) override;

  NameValueTable& Table() { return m_table; }

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  NameValueTable m_table;
};

HRESULT CreateNameTable(const char16_t* spec, LONG lowest, LONG highest, LONG defaultValue, const char16_t* prefix,
                        VARIANT_BOOL caseSensitive, INameTable** out);
// E_NOTIMPL while no name-hash provider is installed.
HRESULT CreateHashedNameTable(const char16_t* spec, LONG lowest, LONG highest, LONG defaultValue,
                              const char16_t* prefix, VARIANT_BOOL caseSensitive, IHashedNameTable** out);
// The services' name-hash provider (nothing in the system installs one); returns the one before.
NameHashFn SetNameHashProvider(NameHashFn hash);

}  // namespace qk::auxsvc
