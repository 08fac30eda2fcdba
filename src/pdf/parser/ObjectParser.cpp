// The object layer of the tokenizer: structural keywords, containers, references and values.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pdf/parser/Lexical.h"
#include "pdf/parser/Tokenizer.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

bool TextIs(const char* text, uint32_t length, const char* word) {
  const size_t n = std::strlen(word);
  return length == n && std::memcmp(text, word, n) == 0;
}

// Up to this many entries a dictionary is sorted by insertion.
constexpr uint32_t kInsertionSortLimit = 16;

int32_t ClampToInt32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

}  // namespace

int32_t Tokenizer::TokenInt() const {
  if (lastKind_ == kTokenInteger) return intValue_;
  if (lastKind_ == kTokenInt64) return ClampToInt32(int64Value_);
  return 0;
}

bool Tokenizer::IsObjKeyword() const { return lastKind_ == kTokenKeyword && TextIs(text_, textLength_, "obj"); }

int32_t Tokenizer::ReadObjectHeader(ObjectHeader& header, int64_t number, bool numberRead) {
  header = {};
  int32_t s = numberRead ? 0 : NextToken();
  // A header's numbers are integers written without a minus and ended as a word ends (lexical::
  // MatchObjectHeader reads digits, then a gap): a number glued to a letter ("0obj") is read with a
  // warning, and is no header's.
  const auto part = [&](int64_t& value) {
    if (s != 0 || (lastKind_ != kTokenInteger && lastKind_ != kTokenInt64)) return false;
    value = lastKind_ == kTokenInteger ? intValue_ : int64Value_;
    return lexical::IsHeaderNumber(value);
  };
  if (s < 0) return s;
  if (!part(header.number) || (number >= 0 && header.number != number)) return 0;
  header.parts = 1;
  if ((s = NextToken()) < 0) return s;
  if (!part(header.generation)) return 0;
  header.parts = 2;
  if ((s = NextToken()) < 0) return s;
  if (IsObjKeyword()) header.parts = 3;
  return 0;
}

void Tokenizer::DropStack() {
  DropItems(0);
  stack_.count = 0;
  // A huge composite's item block is not kept.
  if (items_.capacity > kKeptItemCapacity) items_.ShrinkToFit();
}

void Tokenizer::ReleaseItem(Item& item) {
  if (item.kind == kItemObject) {
    reinterpret_cast<PdfObject*>(static_cast<uintptr_t>(item.bits))->Release();
  } else if (item.kind == kItemKey) {
    PdfName key{item.bits};
    PdfName::Clear(key);
  }
  item.kind = kItemNull;
}

void Tokenizer::DropItems(uint32_t start) {
  while (items_.count > start) ReleaseItem(items_.items[--items_.count]);
}

bool Tokenizer::AddItem(uint64_t bits, ItemKind kind) { return items_.Add(Item{bits, kind}); }

PdfObject* Tokenizer::ItemObject(const Item& item) {
  switch (item.kind) {
    case kItemObject:
      return reinterpret_cast<PdfObject*>(static_cast<uintptr_t>(item.bits));
    case kItemInteger:
      return PdfObject::NewInteger(static_cast<int32_t>(item.bits));
    case kItemInt64:
      return PdfObject::NewInt64(static_cast<int64_t>(item.bits));
    case kItemReference:
      return PdfObject::NewReference(static_cast<int32_t>(static_cast<uint32_t>(item.bits)),
                                     static_cast<uint16_t>(item.bits >> 32));
    case kItemNull:
      return PdfObject::NewNull();
    case kItemKey: {
      PdfName key{item.bits};
      PdfObject* o = PdfObject::NewName(key);
      PdfName::Clear(key);
      return o;
    }
  }
  return nullptr;
}

// ------------------------------------------------------------------------------------ values

PdfObject* Tokenizer::NewObjectFromToken(int32_t& status) {
  status = 0;
  PdfObject* o = nullptr;
  switch (currentKind_) {
    case kTokenKeyword:
      if (TextIs(text_, textLength_, "true")) {
        o = PdfObject::NewBool(1);
      } else if (TextIs(text_, textLength_, "false")) {
        o = PdfObject::NewBool(0);
      } else if (TextIs(text_, textLength_, "null")) {
        o = PdfObject::NewNull();
      } else {
        status = kPdfInvalidObjectStructure;
        return nullptr;
      }
      break;
    case kTokenString:
      o = PdfObject::NewString(text_ ? text_ : "", textLength_, stringFlags_);
      break;
    case kTokenName: {
      // The name table's atom when the bytes are predefined, else the bytes themselves.
      const PdfAtom atom = FindPredefinedAtom(text_, static_cast<int32_t>(textLength_));
      o = PdfObject::NewNameFromAtom(atom);
      if (o && atom == 0 && !o->SetNameBytes(text_, static_cast<int32_t>(textLength_))) {
        o->Release();
        o = nullptr;
      }
      break;
    }
    case kTokenInteger:
      o = PdfObject::NewInteger(intValue_);
      break;
    case kTokenInt64:
      o = PdfObject::NewInt64(int64Value_);
      break;
    case kTokenReal:
      // The precision field holds 5 bits: longer fractions keep the longest precision it can hold.
      // A whole value keeps its point when written, whatever its fraction digits were (1.000000000000000000001
      // is the double 1): the number a file gave as a real stays a real.
      o = PdfObject::NewRealWithPrecision(realValue_, fractionDigits_ < 31 ? fractionDigits_ : 31,
                                          zeroFraction_ || realValue_ == std::trunc(realValue_));
      break;
    case kTokenValue:
      if (!value_) {
        status = kPdfInvalidObjectStructure;
        return nullptr;
      }
      return value_.Detach();
    default:
      status = kPdfInvalidObjectStructure;
      return nullptr;
  }
  if (!o) status = kPdfOutOfMemory;
  return o;
}

int32_t Tokenizer::MakeObject(PdfObjectPtr& slot) {
  slot.Reset();
  int32_t status = 0;
  PdfObject* o = NewObjectFromToken(status);
  slot.Reset(o);
  return status;
}

// ------------------------------------------------------------------------------------ containers

bool Tokenizer::PushContainer(bool isArray) { return stack_.Add(Container{items_.count, isArray ? 1u : 0u}); }

int32_t Tokenizer::BuildArray(uint32_t start, PdfObjectPtr& out) {
  const uint32_t n = items_.count - start;
  // A finished array gets storage of its exact size.
  out.Reset(PdfObject::NewArray(0));
  PdfArrayData* a = out ? out->ArrayData() : nullptr;
  if (a && n > 0) {
    a->items = static_cast<PdfObject**>(qk_malloc(int64_t(n) * int64_t(sizeof(PdfObject*))));
    if (a->items) a->capacity = n;
    else a = nullptr;
  }
  if (!a) {
    out.Reset();
    DropItems(start);
    return kPdfOutOfMemory;
  }
  for (uint32_t i = start; i < items_.count; ++i) {
    PdfObject* o = ItemObject(items_.items[i]);
    if (!o) {
      // Items before this one belong to the array, this one is used up.
      for (uint32_t k = items_.count; k-- > i + 1;) ReleaseItem(items_.items[k]);
      items_.count = start;
      out.Reset();
      return kPdfOutOfMemory;
    }
    a->items[a->count++] = o;
  }
  items_.count = start;
  out->AttachArrayItems();
  return 0;
}

int32_t Tokenizer::BuildDictionary(uint32_t start, PdfObjectPtr& out) {
  const uint32_t pairs = (items_.count - start) / 2;
  out.Reset(PdfObject::NewDictionary());
  PdfDictData* d = out ? out->DictData() : nullptr;
  // Storage of the exact size: only a repeated key leaves room to give back at the end.
  if (d && pairs > 0) {
    d->entries.items = static_cast<PdfDictEntry*>(qk_malloc(int64_t(pairs) * int64_t(sizeof(PdfDictEntry))));
    if (d->entries.items) d->entries.capacity = pairs;
    else d = nullptr;
  }
  if (!d) {
    out.Reset();
    DropItems(start);
    return kPdfOutOfMemory;
  }
  // The pairs go in as read and are sorted once: inserting each key in its place would move the
  // entries after it every time.
  int32_t failure = 0;
  uint32_t next = start;  // first item not yet used up
  PdfDictEntry* const e = d->entries.items;
  for (uint32_t i = 0; i < pairs; ++i, next += 2) {
    Item& key = items_.items[next];
    if (key.kind != kItemKey) {
      failure = kPdfInvalidObjectStructure;
      break;
    }
    PdfName name{key.bits};
    PdfObject* value = ItemObject(items_.items[next + 1]);
    if (!value) {
      PdfName::Clear(name);
      next += 2;
      failure = kPdfOutOfMemory;
      break;
    }
    e[d->entries.count++] = PdfDictEntry{name, value};
  }
  for (uint32_t k = items_.count; k-- > next;) ReleaseItem(items_.items[k]);
  items_.count = start;
  if (failure < 0) {
    out.Reset();
    return failure;
  }
  const uint32_t n = d->entries.count;
  const auto less = [](const PdfDictEntry& a, const PdfDictEntry& b) { return a.key.Compare(b.key) < 0; };
  // Stable, so that of a repeated key the value read last comes last. Small dictionaries, the common
  // case, are sorted in place without the merge sort's buffer.
  if (n <= kInsertionSortLimit) {
    for (uint32_t i = 1; i < n; ++i) {
      const PdfDictEntry moving = e[i];
      uint32_t j = i;
      for (; j > 0 && less(moving, e[j - 1]); --j) e[j] = e[j - 1];
      e[j] = moving;
    }
  } else {
    std::stable_sort(e, e + n, less);
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i + 1 < n && e[i].key.Compare(e[i + 1].key) == 0) {
      // A repeated key keeps the last value.
      PdfName::Clear(e[i].key);
      PdfObject::DetachAndRelease(e[i].value);
      continue;
    }
    if (!e[i].key.IsCounted()) ++d->atomKeyCount;
    e[kept++] = e[i];
  }
  d->entries.count = kept;
  d->entries.ShrinkToFit();
  out->AttachDictValues();
  return 0;
}

int32_t Tokenizer::PopContainer() {
  value_.Reset();
  if (stack_.count == 0) return 0;
  const Container top = stack_.items[--stack_.count];
  PdfObjectPtr finished;
  const int32_t status = top.isArray ? BuildArray(top.start, finished) : BuildDictionary(top.start, finished);
  if (status < 0) return status;
  if (stack_.count == 0) {
    value_ = static_cast<PdfObjectPtr&&>(finished);
    currentKind_ = kTokenValue;
    return 0;
  }
  if (!AddItem(reinterpret_cast<uintptr_t>(finished.Get()), kItemObject)) return kPdfOutOfMemory;
  finished.Detach();
  return 0;
}

int32_t Tokenizer::FinishComposite() {
  const bool hadContainers = stack_.count > 0;
  int32_t failure = 0;
  while (stack_.count > 0) {
    currentKind_ = kTokenNone;
    failure = PopContainer();
    if (failure < 0) break;
  }
  DropStack();
  lastKind_ = currentKind_;
  if (failure < 0) return failure;
  if (currentKind_ == kTokenNone) return kPdfEndOfData;
  return hadContainers ? kPdfInvalidObjectStructureWarning : 0;
}

int32_t Tokenizer::MakeReference() {
  if (TopItemCount() < 2) return kPdfInvalidObjectStructure;
  const Item& n = items_.items[items_.count - 2];
  const Item& g = items_.items[items_.count - 1];
  if (!IsIntegerItem(n) || !IsIntegerItem(g)) return kPdfInvalidObjectStructure;
  const int32_t number = ClampToInt32(static_cast<int64_t>(n.bits));
  const uint16_t generation = static_cast<uint16_t>(g.bits & 0xFFFF);
  PdfObject* object = nullptr;
  const ParserDocument::Lookup found =
      document_ ? document_->GetIndirectObject(number, generation, restrict_, &object) : ParserDocument::Lookup::kNoEntry;
  if (found == ParserDocument::Lookup::kNoObject) return kPdfOutOfMemory;
  --items_.count;  // the generation: numbers own nothing
  Item& slot = items_.items[items_.count - 1];
  if (!document_) {
    slot = Item{static_cast<uint64_t>(static_cast<uint32_t>(number)) | (uint64_t(generation) << 32), kItemReference};
  } else if (found == ParserDocument::Lookup::kFound && object) {
    slot = Item{reinterpret_cast<uintptr_t>(object), kItemObject};
  } else {
    slot = Item{0, kItemNull};  // no entry: null holds the place, so a dictionary's pairs stay aligned
  }
  return 0;
}

// ------------------------------------------------------------------------------------ tokens

// Steps 3 and 4 of reading a token: recognise a keyword, then place the token.
int32_t Tokenizer::ProcessToken() {
  const uint32_t depth = stack_.count;
  if (currentKind_ == kTokenKeyword && textLength_ > 0) {
    const char c = text_[0];
    const uint32_t n = textLength_;
    if (n == 2 && c == '<' && text_[1] == '<') currentKind_ = kTokenDictOpen;
    else if (n == 2 && c == '>' && text_[1] == '>') currentKind_ = kTokenDictClose;
    else if (n == 1 && c == '[') currentKind_ = kTokenArrayOpen;
    else if (n == 1 && c == ']') currentKind_ = kTokenArrayClose;
    else if (n == 1 && c == 'R' && depth > 0) currentKind_ = kTokenReference;
    else if (TextIs(text_, n, "stream")) currentKind_ = kTokenStream;
    else if (TextIs(text_, n, "endstream")) currentKind_ = kTokenEndStream;
    else if (TextIs(text_, n, "endobj")) currentKind_ = kTokenEndObj;
    else if (TextIs(text_, n, "true") || TextIs(text_, n, "false") || TextIs(text_, n, "null")) {
      int32_t status = 0;
      PdfObject* o = NewObjectFromToken(status);
      if (!o) return status;
      value_.Reset(o);
      currentKind_ = kTokenValue;
    } else if (TextIs(text_, n, "ID")) {
      // Inline image data start after one white-space byte.
      currentKind_ = kTokenInlineImage;
      uint8_t b = 0;
      const int32_t r = Peek(b);
      if (r == 1 && IsWhitespace(b)) ++readPos_;
      return depth > 0 ? kPdfInvalidObjectStructure : 0;
    }
  }
  switch (currentKind_) {
    case kTokenNone:
      lastKind_ = kTokenNone;
      return 1;
    case kTokenKeyword:
    case kTokenStream:
    case kTokenEndStream:
    case kTokenEndObj:
    case kTokenInlineImage:
    case kTokenReserved:
      if (depth > 0) return kPdfInvalidObjectStructure;
      lastKind_ = currentKind_;
      return 0;
    case kTokenArrayOpen:
    case kTokenDictOpen: {
      if (depth >= kMaxDepth) return kPdfInvalidObjectStructure;
      if (depth > 0 && !stack_.items[depth - 1].isArray && TopItemCount() % 2 == 0)
        return kPdfInvalidObjectStructure;
      if (!PushContainer(currentKind_ == kTokenArrayOpen)) return kPdfOutOfMemory;
      lastKind_ = currentKind_;
      return 0;
    }
    case kTokenArrayClose:
    case kTokenDictClose: {
      if (depth == 0) return kPdfInvalidObjectStructure;
      const Container& top = stack_.items[depth - 1];
      if (currentKind_ == kTokenArrayClose ? !top.isArray : (top.isArray || TopItemCount() % 2 != 0))
        return kPdfInvalidObjectStructure;
      const int32_t s = PopContainer();
      if (s >= 0 && stack_.count == 0) lastKind_ = kTokenValue;
      return s;
    }
    case kTokenReference: {
      const int32_t made = MakeReference();
      if (made == 0) {
        lastKind_ = kTokenReference;
        return 0;
      }
      if (made == kPdfInvalidObjectStructure && document_) document_->AddDamage(kDamageObjectSyntax);
      return made;
    }
    default:
      return ProcessValue();
  }
}

// A token glued to bytes that cannot continue it ("1e-05", "2x", "<4G>") inside a container: the whole
// run goes and a null holds its place, so that the array's positions and the dictionary's pairs after it
// stay as written (a null value reads as an absent entry; in a key position the null is dropped).
int32_t Tokenizer::ReplaceGluedToken() {
  const int32_t s = SkipTokenRest();
  if (IsStoppingStatus(s)) return s;
  value_.Reset(PdfObject::NewNull());
  if (!value_) return kPdfOutOfMemory;
  currentKind_ = kTokenValue;
  return s;
}

// Kinds 2 to 6 and 10: outside a container the token is the result; inside, it becomes an item.
int32_t Tokenizer::ProcessValue() {
  const uint32_t depth = stack_.count;
  if (depth == 0) {
    lastKind_ = currentKind_;
    return 0;
  }
  const uint32_t n = TopItemCount();
  const bool integer = currentKind_ == kTokenInteger || currentKind_ == kTokenInt64;
  bool key = false;
  if (!stack_.items[depth - 1].isArray) {
    // A dictionary takes a name in key position, any value after a key, and an integer after an
    // integer (the generation of a reference whose "R" follows).
    const Item* previous = n ? &items_.items[items_.count - 1] : nullptr;
    bool fits;
    if (n == 0) fits = currentKind_ == kTokenName;
    else if (n % 2 == 1) fits = n == 1 || previous->kind == kItemKey;
    else fits = currentKind_ == kTokenName || (integer && IsIntegerItem(*previous));
    if (!fits) {
      if (currentKind_ == kTokenValue) value_.Reset();
      return kPdfInvalidObjectStructure;
    }
    key = n % 2 == 0 && currentKind_ == kTokenName;
  }
  bool added;
  if (key) {
    PdfName name;
    if (!PdfName::FromBytes(name, text_ ? text_ : "", static_cast<int32_t>(textLength_))) return kPdfOutOfMemory;
    added = AddItem(name.raw, kItemKey);
    if (!added) PdfName::Clear(name);
  } else if (integer) {
    const int64_t v = currentKind_ == kTokenInteger ? intValue_ : int64Value_;
    added = AddItem(static_cast<uint64_t>(v), currentKind_ == kTokenInteger ? kItemInteger : kItemInt64);
  } else {
    int32_t status = 0;
    PdfObject* o = NewObjectFromToken(status);
    if (!o) return status;
    added = AddItem(reinterpret_cast<uintptr_t>(o), kItemObject);
    if (!added) o->Release();
  }
  if (!added) return kPdfOutOfMemory;
  lastKind_ = currentKind_;
  return 0;
}

int32_t Tokenizer::NextToken() {
  DropStack();
  value_.Reset();
  lastKind_ = currentKind_ = kTokenNone;
  // A number read past 64 bits warns with the finished value, wherever in it the number stood.
  int32_t warning = 0;
  for (;;) {
    int32_t s = ScanToken();
    if (overflow_) warning = kPdfUnsupportedNumberWarning;  // also when the data end with the number
    if (s == kPdfInvalidObjectStructureWarning && stack_.count > 0) s = ReplaceGluedToken();
    int32_t p = 0;
    if (!IsStoppingStatus(s)) {
      p = ProcessToken();
      if (IsStoppingStatus(p)) s = p;
    }
    if (p < 0 && !IsStoppingStatus(p) && stack_.count >= kMaxDepth &&
        (currentKind_ == kTokenArrayOpen || currentKind_ == kTokenDictOpen)) {
      // Too deep to hold: the value is refused whole rather than cut at the limit.
      DropStack();
      value_.Reset();
      lastKind_ = currentKind_ = kTokenNone;
      return kPdfInvalidObjectStructure;
    }
    if (s >= 0) {
      if (s == kPdfInvalidObjectStructureWarning) {
        FinishComposite();
        return s;
      }
      if (stack_.count > 0) continue;
      return warning;
    }
    const int32_t finished = FinishComposite();
    if (IsStoppingStatus(s)) {
      // Never a partial value next to a stopping status.
      value_.Reset();
      lastKind_ = kTokenNone;
      return s;
    }
    if (s == kPdfEndOfData) return finished == 0 && warning ? warning : finished;
    if (p < 0 || s == io::kReadFailed) return s;
    return finished == 0 && warning ? warning : finished;
  }
}

int32_t Tokenizer::FindKeyValue(const char* key, uint32_t length, PdfObjectPtr& value, int64_t& start,
                                int64_t& end, int32_t depth) {
  start = end = -1;
  value.Reset();
  DropStack();
  value_.Reset();
  lastKind_ = currentKind_ = kTokenNone;
  int32_t result = kPdfEndOfData;
  for (;;) {
    int32_t s = ScanToken();
    if (s == kPdfInvalidObjectStructureWarning && stack_.count > 0) s = ReplaceGluedToken();
    if (IsStoppingStatus(s) || s == io::kReadFailed) {
      result = s;
      break;
    }
    // Only a name in key position can be the key: the innermost container a dictionary holding
    // an even number of items.
    const uint32_t open = stack_.count;
    const bool keyPosition = open > 0 && !stack_.items[open - 1].isArray && TopItemCount() % 2 == 0;
    const bool match = currentKind_ == kTokenName && keyPosition && textLength_ == length &&
                       std::memcmp(text_, key, length) == 0 &&
                       (depth < 0 || open == static_cast<uint32_t>(depth) + 1);
    if (match && s >= 0) {
      int32_t r = SkipWhitespace();
      if (r != 0) {
        result = r;
        break;
      }
      start = Tell();
      r = NextToken();
      end = Tell();
      if (IsStoppingStatus(r)) return r;
      currentKind_ = lastKind_;
      r = MakeObject(value);
      return value ? r : kPdfInternalError;
    }
    const int32_t p = ProcessToken();
    if (p < 0) {
      result = p;
      break;
    }
    if (s < 0 || stack_.count == 0) break;
  }
  FinishComposite();
  value_.Reset();
  return result;
}

}  // namespace qk::pdf
