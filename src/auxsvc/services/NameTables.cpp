/*
 * Turns a specification text into a sorted array of entries and answers lookups by binary search,
 * falling back to the default value. A table with a hash function sorts and searches by id and
 * stores no names; a table without one sorts and searches by name. The two COM classes each wrap
 * one NameValueTable, and the create functions run Parse on it before they hand out the pointer,
 * after which the wrappers only read. The hash provider is process-wide state, and a hashed table
 * cannot be created until one has been set.
 */
#include "auxsvc/services/NameTables.h"

#include <atomic>

#include "platform/LocaleText.h"

namespace qk::auxsvc {

namespace {

// Atomic because a provider may be swapped while another thread creates a table. Each table keeps
// its own copy of the pointer, so a later swap does not change the ids of existing tables.
std::atomic<NameHashFn> g_hashProvider{nullptr};

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Orders by code unit, and a name that is a prefix of another comes first: "Size" before "SizeX".
// Insertion and lookup must pass the same case flag, or the binary search runs over an array
// sorted by another rule.
int CompareNames(const char16_t* a, uint32_t la, const char16_t* b, uint32_t lb, bool caseSensitive) {
  const uint32_t n = la < lb ? la : lb;
  for (uint32_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (!caseSensitive) x = FoldAscii(x), y = FoldAscii(y);
    if (x != y) return x < y ? -1 : 1;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// Null counts as length 0, so a null specification gives a table without entries.
uint32_t Length(const char16_t* text) {
  uint32_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

NameValueTable::~NameValueTable() { ReleaseEntries(); }

// The array holds plain pointers, so the references must be dropped here before the count is
// reset.
void NameValueTable::ReleaseEntries() {
  for (NameValueEntry* e : m_entries) e->Release();
  m_entries.count = 0;
}

// The complement keeps a miss at position 0 (-1) apart from a hit at 0. Looking for "Font" in
// {Bold, Italic} ends with lo = 1 and returns -2, from which Store gets 1 back.
int32_t NameValueTable::FindByName(const char16_t* key, uint32_t length, bool caseSensitive) const {
  uint32_t lo = 0, hi = m_entries.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const QKString& name = m_entries.items[mid]->name;
    const int c = CompareNames(name.Text(), static_cast<uint32_t>(name.Length()), key, length, caseSensitive);
    if (c == 0) return static_cast<int32_t>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return ~static_cast<int32_t>(lo);
}

// Ids are compared as signed numbers, so 0x80000000 sorts before 0. Store finds its insertion
// point with this same search, which keeps the order consistent.
int32_t NameValueTable::FindById(uint32_t id) const {
  uint32_t lo = 0, hi = m_entries.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int32_t e = static_cast<int32_t>(m_entries.items[mid]->id);
    if (e == static_cast<int32_t>(id)) return static_cast<int32_t>(mid);
    if (e < static_cast<int32_t>(id))
      lo = mid + 1;
    else
      hi = mid;
  }
  return ~static_cast<int32_t>(lo);
}

// Store and ValueOf both get their ids here, so in a table that ignores case "Bold" and "BOLD"
// reach the same entry.
uint32_t NameValueTable::HashOf(const char16_t* key, uint32_t length) const {
  if (m_caseSensitive) return m_hash(key, static_cast<int32_t>(length));
  QKString lower;
  if (!lower.Assign(key, static_cast<int>(length))) return m_hash(key, static_cast<int32_t>(length));
  platform::LowerCaseBuffer(const_cast<char16_t*>(lower.Text()), length);
  return m_hash(lower.Text(), static_cast<int32_t>(length));
}

// A key already present only gets its value replaced: "Size:3|Size:5" leaves one entry with 5.
void NameValueTable::Store(const QKString& key, int32_t value) {
  const auto length = static_cast<uint32_t>(key.Length());
  uint32_t id = 0;
  int32_t at;
  if (m_hash) {
    id = HashOf(key.Text(), length);
    at = FindById(id);
  } else {
    at = FindByName(key.Text(), length, m_caseSensitive);
  }
  if (at >= 0) {
    m_entries.items[at]->value = value;
    return;
  }
  // Room is made before the entry exists, so a failure here leaves nothing to free.
  if (!m_entries.GrowBy(1)) return;
  void* block = qk_malloc(sizeof(NameValueEntry));
  if (!block) return;
  auto* entry = new (block) NameValueEntry();
  entry->id = id;
  entry->value = value;
  if (!m_hash && !entry->name.Assign(key.Text(), key.Length())) {
    entry->Release();
    return;
  }
  // at is negative here, and its complement is the place that keeps the array sorted.
  m_entries.InsertAt(static_cast<uint32_t>(~at), entry);
}

// With range 0 to 9, "*:2|Bold:1|Size:3|Old:2" sets the default to 2 and stores Bold and Size; Old
// equals the default and gets no entry. Blanks are skipped only in front of an item; later ones
// belong to the name.
void NameValueTable::Parse(const char16_t* spec, int32_t lowest, int32_t highest, int32_t defaultValue,
                           const char16_t* prefix) {
  ReleaseEntries();
  m_default = defaultValue;
  const uint32_t n = Length(spec);
  bool first = true;
  uint32_t i = 0;
  QKString key;
  while (true) {
    while (i < n && (spec[i] == u'|' || IsBlank(spec[i]))) ++i;
    if (i >= n) break;
    const uint32_t start = i;
    while (i < n && spec[i] != u'|') ++i;
    const uint32_t end = i;
    // Only a marker in first place may change the default, because the items before a later one
    // were already judged against the old default.
    const bool isFirst = first;
    first = false;

    uint32_t colon = start;
    while (colon < end && spec[colon] != u':') ++colon;
    const uint32_t nameLength = colon - start;
    const bool hasValue = colon < end && colon > start;
    const bool isMarker = nameLength == 1 && spec[start] == u'*';

    int32_t value;
    if (hasValue) {
      const char16_t* v = spec + colon + 1;
      const uint32_t vl = end - colon - 1;
      if (vl == 1) {
        // One character is taken by its distance from '0', so "7" gives 7 and "A" gives 17, if the
        // range allows it.
        value = v[0] - u'0';
      } else if (vl == 2 && v[0] == u'-') {
        value = v[1] - u'0';
        // "-3" gives 3 and then -3. A character below '0' has already given a negative difference,
        // so it is not negated again.
        if (v[1] >= u'0') value = -value;
      } else {
        // Values of other lengths drop the whole item, so "Size:10" adds nothing.
        continue;
      }
      // An out-of-range value becomes the default, so a named item is then dropped below and a
      // marker changes nothing.
      if (value < lowest || value > highest) value = m_default;
      if (isMarker) {
        if (isFirst) m_default = value;
        continue;
      }
    } else {
      if (isMarker) continue;
      // A bare name means the opposite of a 0 or 1 default. Other defaults have no opposite, so
      // the item is dropped.
      if (m_default == 0)
        value = 1;
      else if (m_default == 1)
        value = 0;
      else
        continue;
    }
    if (value == m_default) continue;
    key.Clear();
    // With prefix "Font." the item "Bold" is stored as "Font.Bold". ValueOf adds no prefix, so
    // callers must pass the full name.
    if (!key.Append(prefix ? prefix : u"") || !key.Append(spec + start, static_cast<int>(nameLength))) return;
    Store(key, value);
  }
}

int32_t NameValueTable::ValueOf(const char16_t* name, int32_t length) const {
  if (!name || length == 0 || name[0] == 0) return m_default;
  const uint32_t n = length < 0 ? Length(name) : static_cast<uint32_t>(length);
  int32_t at;
  if (m_hash)
    at = FindById(HashOf(name, n));
  else
    at = FindByName(name, n, m_caseSensitive);
  return at >= 0 ? m_entries.items[at]->value : m_default;
}

int32_t NameValueTable::ValueOfId(uint32_t id) const {
  const int32_t at = FindById(id);
  return at >= 0 ? m_entries.items[at]->value : m_default;
}

// ---- wrappers ----

const com::QKInterfaceMapEntry* NameTable::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(NameTable, INameTable, IID_INameTable),
      QK_INTERFACE_ENTRY(NameTable, INameTable, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

const com::QKInterfaceMapEntry* HashedNameTable::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(HashedNameTable, IHashedNameTable, IID_IHashedNameTable),
      QK_INTERFACE_ENTRY(HashedNameTable, IHashedNameTable, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& NameTable::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_INameTable, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
com::TypeInfoHolder& HashedNameTable::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IHashedNameTable, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

// The length -1 makes ValueOf read up to the first terminator, not by the length stored in the
// BSTR.
HRESULT NameTable::GetValue(BSTR name, LONG* value) {
  if (!value) return E_POINTER;
  *value = m_table.ValueOf(AsU16(name), -1);
  return S_OK;
}

HRESULT NameTable::get_DefaultValue(LONG* value) {
  if (!value) return E_POINTER;
  *value = m_table.DefaultValue();
  return S_OK;
}

HRESULT NameTable::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(m_table.Count());
  return S_OK;
}

HRESULT NameTable::GetEntry(LONG index, BSTR* name, LONG* value) {
  if (!name || !value) return E_POINTER;
  *name = nullptr;
  *value = m_table.DefaultValue();
  // The cast turns a negative index into a huge one, so one comparison rejects both ends. Indexes
  // follow the sorted order, not the order of the specification.
  if (static_cast<uint32_t>(index) >= m_table.Count()) return E_INVALIDARG;
  const NameValueEntry* e = m_table.Entry(static_cast<uint32_t>(index));
  *name = AllocBstr(e->name.Text(), static_cast<uint32_t>(e->name.Length()));
  if (!*name) return E_OUTOFMEMORY;
  *value = e->value;
  return S_OK;
}

HRESULT HashedNameTable::GetValueById(LONG id, LONG* value) {
  if (!value) return E_POINTER;
  *value = m_table.ValueOfId(static_cast<uint32_t>(id));
  return S_OK;
}

HRESULT HashedNameTable::GetValue(BSTR name, LONG* value) {
  if (!value) return E_POINTER;
  *value = m_table.ValueOf(AsU16(name), -1);
  return S_OK;
}

HRESULT HashedNameTable::get_DefaultValue(LONG* value) {
  if (!value) return E_POINTER;
  *value = m_table.DefaultValue();
  return S_OK;
}

HRESULT HashedNameTable::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(m_table.Count());
  return S_OK;
}

HRESULT HashedNameTable::GetEntry(LONG index, LONG* id, LONG* value) {
  if (!id || !value) return E_POINTER;
  *id = 0;
  *value = m_table.DefaultValue();
  if (static_cast<uint32_t>(index) >= m_table.Count()) return E_INVALIDARG;
  const NameValueEntry* e = m_table.Entry(static_cast<uint32_t>(index));
  *id = static_cast<LONG>(e->id);
  *value = e->value;
  return S_OK;
}

HRESULT CreateNameTable(const char16_t* spec, LONG lowest, LONG highest, LONG defaultValue, const char16_t* prefix,
                        VARIANT_BOOL caseSensitive, INameTable** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  NameTable* table = com::QKCreate<NameTable>(caseSensitive != 0);
  if (!table) return E_OUTOFMEMORY;
  table->Table().Parse(spec, lowest, highest, defaultValue, prefix);
  *out = table;
  return S_OK;
}

HRESULT CreateHashedNameTable(const char16_t* spec, LONG lowest, LONG highest, LONG defaultValue,
                              const char16_t* prefix, VARIANT_BOOL caseSensitive, IHashedNameTable** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Loaded once, so the function tested for null is the one the table gets, even if the provider
  // is swapped in between.
  NameHashFn hash = g_hashProvider.load();
  if (!hash) return E_NOTIMPL;
  HashedNameTable* table = com::QKCreate<HashedNameTable>(caseSensitive != 0, hash);
  if (!table) return E_OUTOFMEMORY;
  table->Table().Parse(spec, lowest, highest, defaultValue, prefix);
  *out = table;
  return S_OK;
}

NameHashFn SetNameHashProvider(NameHashFn hash) { return g_hashProvider.exchange(hash); }

}  // namespace qk::auxsvc
