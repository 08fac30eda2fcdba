// The object layer of the tokenizer: structural keywords, containers, references and values.
#include <cstring>

#include "pdf/parser/Tokenizer.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

bool TextIs(const char* text, uint32_t length, const char* word) {
  const size_t n = std::strlen(word);
  return length == n && std::memcmp(text, word, n) == 0;
}

bool IsIntegerObject(const PdfObject* o) {
  return o->IsDirect() && (o->RawType() == kPdfInteger || o->RawType() == kPdfInt64);
}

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

void Tokenizer::DropStack() {
  for (uint32_t i = stack_.count; i-- > 0;) RecycleItems(stack_.items[i].items);
  stack_.count = 0;
}

void Tokenizer::RecycleItems(PdfObject* items) {
  // Items left behind (a failed or dropped container) go now; a large block is not kept.
  PdfArrayData* a = items->ArrayData();
  while (a->count > 0) a->items[--a->count]->Release();
  if (a->capacity > kKeptItemCapacity) a->ShrinkToFit();
  if (!spare_.Add(items)) items->Release();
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
      o = PdfObject::NewRealWithPrecision(realValue_, fractionDigits_ < 31 ? fractionDigits_ : 31, zeroFraction_);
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

bool Tokenizer::PushContainer(bool isArray) {
  // The item lists are reused: a finished array gets storage of its exact size.
  PdfObject* items = spare_.count > 0 ? spare_.items[--spare_.count] : PdfObject::NewArray(0);
  if (!items) return false;
  if (!stack_.Add(Container{items, isArray ? 1 : 0})) {
    items->Release();
    return false;
  }
  return true;
}

int32_t Tokenizer::PopContainer() {
  value_.Reset();
  if (stack_.count == 0) return 0;
  Container top = stack_.items[--stack_.count];
  PdfObject* items = top.items;
  PdfArrayData* list = items->ArrayData();
  PdfObjectPtr finished;
  if (top.isArray) {
    finished.Reset(PdfObject::NewArray(0));
    PdfArrayData* a = finished ? finished->ArrayData() : nullptr;
    if (a && list->count > 0) {
      a->items = static_cast<PdfObject**>(qk_malloc(int64_t(list->count) * int64_t(sizeof(PdfObject*))));
      if (a->items) {
        std::memcpy(static_cast<void*>(a->items), list->items, sizeof(PdfObject*) * list->count);
        a->count = a->capacity = list->count;
        list->count = 0;
        finished->AttachArrayItems();
      } else {
        a = nullptr;
      }
    }
    if (!a) {
      RecycleItems(items);
      return kPdfOutOfMemory;
    }
  } else {
    finished.Reset(PdfObject::NewDictionary());
    if (!finished) {
      RecycleItems(items);
      return kPdfOutOfMemory;
    }
    if (list->count > 0 && !PdfObject::PairsToDictionary(items, finished.Get())) {
      // The pairs that were not moved stay in the items: a key that is not a name, or no memory.
      const int32_t failure = list->count >= 2 && list->items[0]->RawType() != kPdfName
                                  ? kPdfInvalidObjectStructure
                                  : kPdfOutOfMemory;
      RecycleItems(items);
      return failure;
    }
    finished->DictData()->entries.ShrinkToFit();
  }
  RecycleItems(items);
  if (stack_.count == 0) {
    value_ = static_cast<PdfObjectPtr&&>(finished);
    currentKind_ = kTokenValue;
    return 0;
  }
  if (!stack_.items[stack_.count - 1].items->ArrayData()->Add(finished.Get())) return kPdfOutOfMemory;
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

bool Tokenizer::MakeReference(PdfObject* container) {
  PdfArrayData* a = container->ArrayData();
  if (a->count < 2) return false;
  PdfObject* n = a->items[a->count - 2];
  PdfObject* g = a->items[a->count - 1];
  if (!IsIntegerObject(n) || !IsIntegerObject(g)) return false;
  const int32_t number = ClampToInt32(n->Int64Value());
  const uint16_t generation = static_cast<uint16_t>(g->Int64Value() & 0xFFFF);
  container->RemoveItemAt(a->count - 1);
  if (!document_ && n->RefCount() == 1 && !n->Holder()) {
    // The number's own object, held by nothing else, becomes the reference value.
    n->MakeReferenceInPlace(number, generation);
    return true;
  }
  PdfObject* replacement = nullptr;
  if (document_) {
    PdfObject* object = nullptr;
    switch (document_->GetIndirectObject(number, generation, restrict_, &object)) {
      case ParserDocument::Lookup::kFound:
        replacement = object;
        if (replacement) replacement->AddRef();
        break;
      case ParserDocument::Lookup::kNoEntry:
        replacement = PdfObject::NewNull();
        break;
      case ParserDocument::Lookup::kNoObject:
        break;
    }
  } else {
    replacement = PdfObject::NewReference(number, generation);
  }
  if (!replacement) {
    container->RemoveItemAt(a->count - 1);
    return true;
  }
  PdfObject* old = a->items[a->count - 1];
  a->items[a->count - 1] = replacement;
  PdfObject::DetachAndRelease(old);
  return true;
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
      if (depth > 0) {
        const Container& top = stack_.items[depth - 1];
        if (!top.isArray && top.items->ArrayData()->count % 2 == 0) return kPdfInvalidObjectStructure;
      }
      if (!PushContainer(currentKind_ == kTokenArrayOpen)) return kPdfOutOfMemory;
      lastKind_ = currentKind_;
      return 0;
    }
    case kTokenArrayClose:
    case kTokenDictClose: {
      if (depth == 0) return kPdfInvalidObjectStructure;
      const Container& top = stack_.items[depth - 1];
      if (currentKind_ == kTokenArrayClose ? !top.isArray
                                           : (top.isArray || top.items->ArrayData()->count % 2 != 0))
        return kPdfInvalidObjectStructure;
      const int32_t s = PopContainer();
      if (s >= 0 && stack_.count == 0) lastKind_ = kTokenValue;
      return s;
    }
    case kTokenReference:
      if (MakeReference(stack_.items[depth - 1].items)) {
        lastKind_ = kTokenReference;
        return 0;
      }
      if (document_) document_->AddDamage(kDamageObjectSyntax);
      return kPdfInvalidObjectStructure;
    default:
      return ProcessValue();
  }
}

// Kinds 2 to 6 and 10: outside a container the token is the result; inside, it becomes an item.
int32_t Tokenizer::ProcessValue() {
  const uint32_t depth = stack_.count;
  if (depth == 0) {
    lastKind_ = currentKind_;
    return 0;
  }
  PdfObject* container = stack_.items[depth - 1].items;
  const PdfArrayData* items = container->ArrayData();
  const uint32_t n = items->count;
  if (!stack_.items[depth - 1].isArray) {
    // A dictionary takes a name in key position, any value after a key, and an integer after an
    // integer (the generation of a reference whose "R" follows).
    const PdfObject* previous = n ? items->items[n - 1] : nullptr;
    bool fits;
    if (n == 0) fits = currentKind_ == kTokenName;
    else if (n % 2 == 1) fits = n == 1 || previous->RawType() == kPdfName;
    else fits = currentKind_ == kTokenName || ((currentKind_ == kTokenInteger || currentKind_ == kTokenInt64) &&
                                               IsIntegerObject(previous));
    if (!fits) {
      if (currentKind_ == kTokenValue) value_.Reset();
      return kPdfInvalidObjectStructure;
    }
  }
  int32_t status = 0;
  PdfObject* o = NewObjectFromToken(status);
  if (!o) return status;
  if (!container->ArrayData()->Add(o)) {
    o->Release();
    return kPdfOutOfMemory;
  }
  lastKind_ = currentKind_;
  return 0;
}

int32_t Tokenizer::NextToken() {
  DropStack();
  value_.Reset();
  lastKind_ = currentKind_ = kTokenNone;
  for (;;) {
    int32_t s = ScanToken();
    int32_t p = 0;
    if (!IsStoppingStatus(s)) {
      p = ProcessToken();
      if (IsStoppingStatus(p)) s = p;
    }
    if (s >= 0) {
      if (s == kPdfInvalidObjectStructureWarning) {
        FinishComposite();
        return s;
      }
      if (stack_.count > 0) continue;
      return s;
    }
    const int32_t finished = FinishComposite();
    if (IsStoppingStatus(s)) {
      // Never a partial value next to a stopping status.
      value_.Reset();
      lastKind_ = kTokenNone;
      return s;
    }
    if (s == kPdfEndOfData) return finished;
    if (p < 0 || s == io::kReadFailed) return s;
    return finished;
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
    const int32_t s = ScanToken();
    if (IsStoppingStatus(s) || s == io::kReadFailed) {
      result = s;
      break;
    }
    // Only a name in key position can be the key: the innermost container a dictionary holding
    // an even number of items.
    const uint32_t open = stack_.count;
    const bool keyPosition = open > 0 && !stack_.items[open - 1].isArray &&
                             stack_.items[open - 1].items->ArrayData()->count % 2 == 0;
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
