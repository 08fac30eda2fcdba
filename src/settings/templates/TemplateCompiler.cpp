/*
 * Compiles XML template elements into linked arrays of ItemTemplate records. Compile selects the
 * Root element and turns it into a record; CompileItem and CompileItemSet then call each other
 * down through the item sets, and sets, value specifications and case cells are cached by id so
 * that later uses share the first result. Items with dotted ids are gathered in pending arrays,
 * which Finish turns into final ones when their set is complete. Blocks and texts are owned by the
 * CompiledTemplate passed in, also when a compile throws. depth_ and heightSeen_ together keep
 * nesting within kMaxTemplateNesting.
 */
#include "settings/templates/TemplateCompiler.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "qkcrt/QKMemory.h"
#include "settings/items/ItemTypes.h"

namespace qk::settings {

namespace {

// Marks an implicit dictionary whose members are still being collected.
constexpr uint64_t kUnderConstruction = ~uint64_t{0};

std::u16string_view AttributeText(const XmlElement& element, std::u16string_view name) {
  const XmlText* value = element.Attribute(name);
  return value ? std::u16string_view(*value) : std::u16string_view();
}

bool IsBlank(char16_t c) { return c == 32 || (c >= 9 && c <= 13); }

// The longest ASCII prefix after the blanks, as narrow text, for the conversions below.
QKVector<char> Narrowed(std::u16string_view in) {
  size_t i = 0;
  while (i < in.size() && IsBlank(in[i])) ++i;
  size_t end = i;
  while (end < in.size() && in[end] < 0x80) ++end;
  QKVector<char> out;
  out.reserve(end - i);
  for (; i < end; ++i) out.push_back(static_cast<char>(in[i]));
  return out;
}

bool IsSign(const char* p, const char* end) { return p < end && (*p == '+' || *p == '-'); }

// The C library's wide text to double conversion: blanks, a sign, then a decimal or hexadecimal number,
// an infinity or a NaN; the rest of the text is ignored. *rangeError when the value is out of range.
double TextToDouble(std::u16string_view in, bool* rangeError) {
  *rangeError = false;
  const QKVector<char> text = Narrowed(in);
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  // from_chars accepts no leading plus, so the sign is taken off here and a minus is applied at
  // the end.
  if (IsSign(p, end)) negative = *p++ == '-';
  // One sign only (the parser below would take a second one).
  if (IsSign(p, end)) return 0.0;
  double value = 0.0;
  std::from_chars_result r{};
  // The hex format of from_chars expects no 0x prefix, so it is skipped: "0x1A" is read from the 1
  // and gives 26.
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    if (IsSign(p + 2, end)) return 0.0;  // "0x-1" reads as the 0 before the x
    r = std::from_chars(p + 2, end, value, std::chars_format::hex);
  } else {
    r = std::from_chars(p, end, value, std::chars_format::general);
  }
  if (r.ec == std::errc::invalid_argument) return 0.0;
  if (r.ec == std::errc::result_out_of_range) {
    *rangeError = true;
    return 0.0;
  }
  return negative ? -value : value;
}

// The C library's base-10 conversion into a signed integer type; a range error gives 0.
template <class T>
T TextToInteger(std::u16string_view in) {
  const QKVector<char> text = Narrowed(in);
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Magnitude with room for the most negative value.
  using U = std::make_unsigned_t<T>;
  const U limit = negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
  U magnitude = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    const U digit = static_cast<U>(*p - '0');
    // Tests for overflow before multiplying. For int32_t at 214748364 with limit 2147483647, a
    // further 7 passes since 2147483640 / 10 is 214748364, while 8 gives 214748363 and returns 0.
    // After a minus the limit is one higher, so 8 passes.
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  // The unsigned subtraction wraps to the bits of the negative value, so the minimum needs no
  // signed negation, which would overflow.
  return negative ? static_cast<T>(U(0) - magnitude) : static_cast<T>(magnitude);
}

uint64_t DoubleBits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Built from the bits so that the exact pattern is kept; SpecEntryCount finds the end of a range
// list by comparing bits, as a NaN is unequal even to itself.
double MarkerNaN() {
  double value;
  std::memcpy(&value, &kRangeMarkerBits, sizeof value);
  return value;
}

bool SameName(const char16_t* name, std::u16string_view component) {
  return std::u16string_view(name ? name : u"") == component;
}

}  // namespace

// Records link to arrays, specs and cells, but each block is freed from its own list without
// following links, so shared blocks are freed once. Texts belong to texts_ and go with it.
CompiledTemplate::~CompiledTemplate() {
  for (ItemTemplate* array : arrays_) qk_free(array);
  for (ValueSpecRecord* spec : specs_) qk_free(spec);
  for (CaseCell* cell : cells_) {
    if (cell == nullptr) continue;
    cell::Free(cell);
    cell->~CaseCell();
    qk_free(cell);
  }
}

// Gives 0 for an unknown word, which makes CompileItem reject the item. The prefix is optional, so
// "dt_Int" and "Int" agree; case matters.
int32_t ParseTypeWord(std::u16string_view word) {
  static constexpr struct {
    std::u16string_view word;
    int32_t code;
  } kWords[] = {{u"Bool", kTypeBool},           {u"Int", kTypeInt},         {u"Int64", kTypeInt64},
                {u"Double", kTypeDouble},       {u"String", kTypeString},   {u"Stream", kTypeStream},
                {u"IUnknown", kTypeObject},     {u"Container", kTypeContainer}, {u"Array", kTypeArray},
                {u"Dictionary", kTypeDictionary}};
  if (word.starts_with(u"dt_")) word.remove_prefix(3);
  for (const auto& entry : kWords)
    if (entry.word == word) return entry.code;
  return 0;
}

int ParseBoolWord(std::u16string_view word) {
  if (word == u"1" || word == u"true") return 1;
  if (word == u"0" || word == u"false") return 0;
  return -1;
}

void TemplateCompiler::Invalid() { throw std::invalid_argument(kInvalidTemplateText); }

// The root must be a dictionary with at least one member. out.root_ is set last, while arrays,
// texts and specs enter out as they are made, so after a throw out owns them but its root is
// unchanged.
void TemplateCompiler::Compile(const QKVector<const XmlElement*>& cabTemplates, std::u16string_view id,
                               CompiledTemplate& out) {
  TemplateCompiler compiler(cabTemplates, out);
  const XmlElement* root = SelectChild(cabTemplates, u"Root", id, id.empty());
  if (root == nullptr) Invalid();
  ItemTemplate record{};
  if (!compiler.CompileItem(*root, record)) Invalid();
  if (record.type != kTypeDictionary || record.value == 0) Invalid();
  out.root_ = record;
}

// Equal texts give the same pointer, which CompileValueSpecNamed relies on to count distinct
// names. Records keep the pointer, so an entry of texts_ must stay in place as long as they are
// used.
const char16_t* TemplateCompiler::Intern(std::u16string_view text) {
  auto it = out_.texts_.find(text);
  if (it == out_.texts_.end()) it = out_.texts_.emplace(text).first;
  return it->c_str();
}

ItemTemplate* TemplateCompiler::NewArray(uint32_t count) {
  out_.arrays_.push_back(nullptr);
  auto* array = static_cast<ItemTemplate*>(qk_calloc((int64_t{count} + 1) * int64_t{sizeof(ItemTemplate)}));
  if (array == nullptr) {
    out_.arrays_.pop_back();
    throw std::bad_alloc();
  }
  out_.arrays_.back() = array;
  return array;
}

bool TemplateCompiler::CompileItem(const XmlElement& element, ItemTemplate& record) {
  record.type = ParseTypeWord(AttributeText(element, u"type"));
  if (record.type == 0) return false;
  if (const XmlText* id = element.Attribute(u"id")) record.name = Intern(*id);
  if (ParseBoolWord(AttributeText(element, u"temp")) == 1) record.flags |= kTemplateTemporary;
  if (ParseBoolWord(AttributeText(element, u"loose")) == 1) record.flags |= kTemplateLoose;
  const std::u16string_view spec = AttributeText(element, u"valueSpec");
  // For arrays and dictionaries this link is replaced below by their member array.
  if (!spec.empty()) record.link = CompileValueSpec(spec);
  if (record.type == kTypeArray) {
    // An array links to the set's records but keeps value 0, whereas a dictionary stores the
    // member count. Records naming the same set share its array, so it must not change once
    // finished.
    const SetState* set = CompileItemSet(AttributeText(element, u"itemSet"));
    record.value = 0;
    record.link = set ? set->first : nullptr;
  } else if (record.type == kTypeDictionary) {
    const std::u16string_view setId = AttributeText(element, u"itemSet");
    const SetState* set = setId.empty() ? nullptr : CompileItemSet(setId);
    record.value = set ? set->count : 0;
    record.link = set ? set->first : nullptr;
  } else {
    CompileDefault(element, record);
  }
  return true;
}

void TemplateCompiler::CompileDefault(const XmlElement& element, ItemTemplate& record) {
  const std::u16string_view text = AttributeText(element, u"defVal");
  bool rangeError = false;
  switch (record.type) {
    case kTypeBool:
      record.value = ParseBoolWord(text) == 1 ? 1 : 0;
      break;
    case kTypeInt:
      // Goes through uint32_t so that -1 is stored as 0x00000000FFFFFFFF, without sign extension.
      record.value = static_cast<uint32_t>(TextToInteger<int32_t>(text));
      break;
    case kTypeInt64:
      record.value = static_cast<uint64_t>(TextToInteger<int64_t>(text));
      break;
    case kTypeDouble: {
      const double value = TextToDouble(text, &rangeError);
      record.value = DoubleBits(rangeError ? 0.0 : value);
      break;
    }
    case kTypeString:
      record.value = reinterpret_cast<uintptr_t>(Intern(text));
      break;
    default:
      record.value = 0;
      break;
  }
}

// Looks for name in the included sets, nested ones too. Within one inline entry a direct member
// beats a nested one. Between entries the later one wins, because found is overwritten: if two
// included sets both have Net, the second one's is returned.
const ItemTemplate* TemplateCompiler::FindIncluded(const ItemTemplate* records, size_t count,
                                                   std::u16string_view name) const {
  // The included sets are complete, so their inline entries carry their member counts.
  const ItemTemplate* found = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const ItemTemplate& entry = records[i];
    if (!entry.IsInline() || entry.link == nullptr) continue;
    const ItemTemplate* members = entry.Children();
    const ItemTemplate* direct = nullptr;
    for (uint64_t j = 0; j < entry.value && direct == nullptr; ++j)
      if (!members[j].IsInline() && SameName(members[j].name, name)) direct = &members[j];
    const ItemTemplate* match = direct ? direct : FindIncluded(members, static_cast<size_t>(entry.value), name);
    if (match != nullptr) found = match;
  }
  return found;
}

// Files the item under implicit dictionaries, one for each component before the last.
// "Net.Proxy.Port" finds or creates Net, then Proxy in it, and appends the record there as Port,
// with levels at 2.
void TemplateCompiler::AddDotted(PendingArray& top, ItemTemplate record, std::u16string_view name) {
  PendingArray* current = &top;
  int levels = 0;
  for (;;) {
    const size_t dot = name.find(u'.');
    if (dot == std::u16string_view::npos) {
      record.name = Intern(name);
      current->records.push_back(record);
      heightSeen_ = std::max(heightSeen_, levels);
      return;
    }
    const std::u16string_view component = name.substr(0, dot);
    name.remove_prefix(dot + 1);
    // An empty component names no member: the item is dropped.
    if (component.empty()) return;
    if (depth_ + ++levels > kMaxTemplateNesting) Invalid();
    ItemTemplate* found = nullptr;
    for (ItemTemplate& entry : current->records)
      if (!entry.IsInline() && SameName(entry.name, component)) {
        found = &entry;
        break;
      }
    if (found == nullptr) {
      PendingArray& members = pending_.emplace_back();
      // If an included set already has this dictionary, its members are carried in as an inline
      // entry: with an included Net holding Host, "Net.Port" makes a Net with both Host and Port.
      // The inline entry also lets the next component find included members one level down.
      const ItemTemplate* included = FindIncluded(current->records.data(), current->records.size(), component);
      if (included != nullptr && included->type == kTypeDictionary) {
        ItemTemplate copy = *included;
        copy.name = nullptr;
        copy.flags |= kTemplateInline;
        members.records.push_back(copy);
      }
      // Until Finish runs, link points to the PendingArray and not to records, and
      // kUnderConstruction marks that state. The address is kept, so pending_ must not move its
      // elements as it grows.
      current->records.push_back({Intern(component), kTypeDictionary, 0, kUnderConstruction, &members});
      found = &current->records.back();
    }
    // Only a dictionary made by this method can still grow. If Net was declared as an item of its
    // own, the dotted item is dropped, since the array Net links to may be shared.
    if (found->type != kTypeDictionary || found->value != kUnderConstruction || found->IsInline()) return;
    current = static_cast<PendingArray*>(const_cast<void*>(found->link));
  }
}

// Works from the innermost dictionaries outwards, because an entry needs the final address and
// count of its members before it is copied. An empty list still yields an array, holding just the
// zero record.
const ItemTemplate* TemplateCompiler::Finish(PendingArray& pending, uint32_t* count) {
  for (ItemTemplate& entry : pending.records) {
    if (entry.type != kTypeDictionary || entry.value != kUnderConstruction || entry.IsInline()) continue;
    uint32_t members = 0;
    entry.link = Finish(*static_cast<PendingArray*>(const_cast<void*>(entry.link)), &members);
    entry.value = members;
  }
  const auto n = static_cast<uint32_t>(pending.records.size());
  ItemTemplate* array = NewArray(n);
  if (n != 0) std::memcpy(array, pending.records.data(), n * sizeof(ItemTemplate));
  *count = n;
  return array;
}

// Compiles a set at first use and then answers from sets_; an unknown id gives null. Pointers to
// entries are held across recursive calls that add sets, so entries of sets_ must not move.
const TemplateCompiler::SetState* TemplateCompiler::CompileItemSet(std::u16string_view id) {
  if (auto it = sets_.find(id); it != sets_.end()) {
    // A set that reaches itself would have to link to an array still being built.
    if (it->second.compiling) Invalid();
    // A cached set is not descended into again, so its stored height stands in for the levels
    // below it.
    heightSeen_ = std::max(heightSeen_, it->second.height);
    return &it->second;
  }
  const XmlElement* element = SelectChild(cabTemplates_, u"ItemSet", id, false);
  if (element == nullptr) return nullptr;
  if (depth_ + 1 > kMaxTemplateNesting) Invalid();
  SetState& state = sets_.emplace(XmlText(id), SetState{}).first->second;
  state.compiling = true;
  ++depth_;
  // heightSeen_ serves one set at a time: the outer value is put aside here and merged back at the
  // end.
  const int outerHeight = heightSeen_;
  heightSeen_ = 0;

  PendingArray& top = pending_.emplace_back();
  // References go first, whatever their place in the element, because AddDotted searches the
  // included entries.
  for (const XmlElement* child : element->children) {
    if (child->name != u"ItemSetRef") continue;
    ItemTemplate record{};
    if (CompileItemSetRef(*child, record)) top.records.push_back(record);
  }
  for (const XmlElement* child : element->children) {
    if (child->name != u"Item") continue;
    ItemTemplate record{};
    if (!CompileItem(*child, record)) continue;
    const XmlText* name = child->Attribute(u"id");
    if (name == nullptr || name->find(u'.') == XmlText::npos)
      top.records.push_back(record);
    else
      AddDotted(top, record, *name);
  }
  state.first = Finish(top, &state.count);
  // A set of plain items has height 1; with "Net.Proxy.Port" in it the height is 2 + 1 = 3. This
  // check catches chains that run through cached sets, which depth_ does not count.
  state.height = heightSeen_ + 1;
  if (state.height > kMaxTemplateNesting) Invalid();
  state.compiling = false;
  --depth_;
  heightSeen_ = std::max(outerHeight, state.height);
  return &state;
}

// An included set becomes one nameless inline dictionary that links to the set's own array instead
// of copying its members. An unknown or empty set gives false and adds no record.
bool TemplateCompiler::CompileItemSetRef(const XmlElement& element, ItemTemplate& record) {
  const SetState* set = CompileItemSet(AttributeText(element, u"id"));
  if (set == nullptr || set->count == 0) return false;
  record = {nullptr, kTypeDictionary, kTemplateInline, set->count, set->first};
  return true;
}

const ValueSpecRecord* TemplateCompiler::CompileValueSpec(std::u16string_view id) {
  if (auto it = specs_.find(id); it != specs_.end()) return it->second;
  const XmlElement* element = SelectChild(cabTemplates_, u"ValueSpec", id, false);
  if (element == nullptr) return nullptr;
  CaseCell* cases = nullptr;
  QKVector<RangeEntry> admissible;
  QKVector<RangeEntry> excluded;
  // An absent bound leaves the range open on that side; a bound out of range keeps the previous
  // range's (open for the first range).
  double org = -std::numeric_limits<double>::infinity();
  double end = std::numeric_limits<double>::infinity();
  for (const XmlElement* child : element->children) {
    if (child->localName == u"ValueSpecNamedRef") {
      cases = CompileValueSpecNamed(AttributeText(*child, u"id"));
    } else if (child->localName == u"Range") {
      bool rangeError = false;
      const XmlText* orgText = child->Attribute(u"org");
      const double orgValue = orgText ? TextToDouble(*orgText, &rangeError) : 0.0;
      if (orgText == nullptr)
        org = -std::numeric_limits<double>::infinity();
      else if (!rangeError)
        org = orgValue;
      const XmlText* endText = child->Attribute(u"end");
      const double endValue = endText ? TextToDouble(*endText, &rangeError) : 0.0;
      if (endText == nullptr)
        end = std::numeric_limits<double>::infinity();
      else if (!rangeError)
        end = endValue;
      (AttributeText(*child, u"type") == u"exclusive" ? excluded : admissible).push_back({org, end});
    }
  }
  // Adds a separator when both kinds are present and an end marker when there are entries: 2
  // admissible and 1 excluded ranges make 3 + 1 + 1 = 5.
  size_t n = admissible.size() + excluded.size();
  if (!admissible.empty() && !excluded.empty()) ++n;
  if (n != 0) ++n;
  out_.specs_.push_back(nullptr);
  const int64_t bytes = static_cast<int64_t>(offsetof(ValueSpecRecord, entries) + sizeof(RangeEntry) * (n ? n : 1));
  auto* record = static_cast<ValueSpecRecord*>(qk_calloc(bytes));
  if (record == nullptr) {
    out_.specs_.pop_back();
    throw std::bad_alloc();
  }
  out_.specs_.back() = record;
  record->cases = cases;
  record->kind = admissible.empty() ? (excluded.empty() ? kRangesNone : kRangesExcludedOnly) : kRangesAdmissibleFirst;
  RangeEntry* entry = record->entries;
  for (const RangeEntry& r : admissible) *entry++ = r;
  // The separator has the marker in second and the end entry has it in first; with the two
  // swapped, SpecEntryCount would stop at the separator and lose the excluded ranges.
  if (!admissible.empty() && !excluded.empty()) *entry++ = {0.0, MarkerNaN()};
  for (const RangeEntry& r : excluded) *entry++ = r;
  if (n != 0) *entry = {MarkerNaN(), 0.0};
  specs_.emplace(XmlText(id), record);
  return record;
}

CaseCell* TemplateCompiler::CompileValueSpecNamed(std::u16string_view id) {
  if (auto it = cases_.find(id); it != cases_.end()) return it->second;
  const XmlElement* element = SelectChild(cabTemplates_, u"ValueSpecNamed", id, false);
  if (element == nullptr) return nullptr;
  QKVector<CasePair> pairs;
  for (const XmlElement* child : element->children) {
    if (child->localName != u"Case") continue;
    const XmlText* name = child->Attribute(u"name");
    // The list handed to the table builder ends at the first case without a name.
    if (name == nullptr) break;
    bool rangeError = false;
    double value = TextToDouble(AttributeText(*child, u"value"), &rangeError);
    if (rangeError) value = 0.0;
    pairs.push_back({Intern(*name), DoubleBits(value)});
  }
  pairs.push_back({nullptr, 0});
  out_.cells_.push_back(nullptr);
  void* block = qk_malloc(sizeof(CaseCell));
  if (block == nullptr) {
    out_.cells_.pop_back();
    throw std::bad_alloc();
  }
  // The cell is owned by out_ before its table exists, so the failure paths below free just the
  // table.
  auto* cellPtr = new (block) CaseCell(0);
  out_.cells_.back() = cellPtr;
  CaseTable* table = CaseTable::Build(pairs.data(), nullptr, false);
  if (table == nullptr) throw std::bad_alloc();
  // The builder skips a case it has no memory for; a table short of a name is a failed compile.
  std::set<const char16_t*, std::less<>, QKAllocator<const char16_t*>> names;
  try {
    // The set compares pointers, which is enough for interned names. Cases named On, Off, On give
    // 2 names, so a repeated case is not taken for a missing one.
    for (const CasePair& pair : pairs)
      if (pair.name != nullptr) names.insert(pair.name);
  } catch (...) {
    CaseTable::Free(table);
    throw;
  }
  if (table->count != names.size()) {
    CaseTable::Free(table);
    throw std::bad_alloc();
  }
  // From here the cell holds the table, so a throw from emplace needs no cleanup.
  cell::SetBuilt(cellPtr, table);
  cases_.emplace(XmlText(id), cellPtr);
  return cellPtr;
}

}  // namespace qk::settings
