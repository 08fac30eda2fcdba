/*
 * Converts settings trees to JSON values and applies JSON values back onto items. Writing starts
 * in ItemToJson and recurses through Write and WriteContainer, which pass the nesting depth down
 * and return false for an item that leaves no trace in the output. Reading goes through
 * JsonToItem, which picks a helper by the JSON type and is called again for members, elements and
 * wrapped values. The two directions meet in the type name table and in the byte order of Base64
 * text, so a change on one side needs the same change on the other.
 */
#include "settings/json/JsonForm.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "io/MemoryStreams.h"
#include "qkcrt/QKString.h"
#include "settings/json/Base64.h"

namespace qk::settings {

using json::JsonString;
using json::JsonType;
using json::JsonValue;

namespace {

struct TypeName {
  std::u16string_view name;
  int32_t type;
};
// Both lookups below use this one table, so a name that Typed writes is a name JsonToItem knows.
// Changing a name makes wrappers already stored under the old one be ignored on reading.
constexpr TypeName kTypeNames[] = {
    {u"double", kTypeDouble}, {u"stream", kTypeStream}, {u"int64", kTypeInt64}, {u"string", kTypeString}};

std::u16string_view NameOfType(int32_t type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  return {};
}

// An unknown name gives kTypeNone, which JsonToItem takes as a wrapper to ignore.
int32_t TypeOfName(std::u16string_view name) {
  for (const TypeName& t : kTypeNames)
    if (t.name == name) return t.type;
  return kTypeNone;
}

// Finds any unit from D800 to DFFF, paired or not, so text with a character beyond U+FFFF takes
// the wrapped Base64 form too.
bool HasSurrogate(const QKString& text) {
  for (int32_t i = 0; i < text.Length(); ++i)
    if (text.Text()[i] >= 0xD800 && text.Text()[i] <= 0xDFFF) return true;
  return false;
}

// Encodes the UTF-16 units low byte first, the order ApplyString puts them together in. "A" is
// 0x0041, so the bytes are 41 00 and the text is "QQA=".
JsonString Base64OfText(const QKString& text) {
  std::vector<uint8_t, QKAllocator<uint8_t>> bytes;
  bytes.reserve(size_t(text.Length()) * 2);
  for (int32_t i = 0; i < text.Length(); ++i) {
    bytes.push_back(static_cast<uint8_t>(text.Text()[i] & 0xFF));
    bytes.push_back(static_cast<uint8_t>(text.Text()[i] >> 8));
  }
  return json::Base64Encode(bytes.data(), bytes.size());
}

JsonString Base64OfStream(io::IoStream* stream) {
  if (!stream) return {};
  // Remembered so that the stream can be put back where it stood once its bytes are taken.
  const int64_t position = stream->GetPosition();
  const int64_t size = stream->GetSize();
  JsonString text;
  if (stream->GetKind() == io::kStreamGrowableMemory) {
    // This kind of stream exposes its bytes, so they are encoded in place without a copy.
    text = json::Base64Encode(stream->GetBuffer(), static_cast<size_t>(size));
  } else {
    // A negative size counts as empty. Below, just the bytes that Read reports are encoded, so a
    // short read adds no zero bytes from the unfilled rest.
    std::vector<uint8_t, QKAllocator<uint8_t>> bytes(static_cast<size_t>(size > 0 ? size : 0));
    int64_t read = 0;
    stream->Read(bytes.data(), static_cast<int64_t>(bytes.size()), read);
    text = json::Base64Encode(bytes.data(), static_cast<size_t>(read > 0 ? read : 0));
  }
  stream->Seek(io::kSeekSet, position);
  return text;
}

// {".type": name, ".value": inner}
JsonValue Typed(int32_t type, JsonValue inner) {
  JsonValue wrapper = JsonValue::Make(JsonType::kObject);
  wrapper.ReserveChildren(2);
  JsonValue name;
  name.SetString(NameOfType(type));
  name.SetName(u".type");
  wrapper.AppendChild(std::move(name));
  inner.SetName(u".value");
  wrapper.AppendChild(std::move(inner));
  return wrapper;
}

bool Write(DataItemT* item, JsonValue& out, uint32_t options, bool typedContext, uint32_t depth);

// depth: the JSON nesting out has as a container (the root object's is 1).
void CheckDepth(uint32_t depth) {
  // The limit itself is still allowed, matching JsonNode::FromText, which turns a container past
  // the same limit into null.
  if (depth > json::kMaxJsonDepth) throw JsonTooDeep();
}

// Builds the container aside and moves it to out at the end, so a false return leaves out
// untouched. A dictionary whose members are all skipped returns false itself, and its parent may
// then vanish the same way.
bool WriteContainer(DataItemT* item, JsonValue& out, uint32_t options, uint32_t depth) {
  CheckDepth(depth);
  const bool dictionary = item->GetType() == kTypeDictionary;
  ItemContainer* children = item->GetContainer();
  JsonValue result = JsonValue::Make(dictionary ? JsonType::kObject : JsonType::kArray);
  const uint32_t count = children ? children->GetCount() : 0;
  if (!dictionary) result.ReserveChildren(count);
  for (uint32_t i = 0; i < count; ++i) {
    DataItemT* child = children->GetAt(i);
    if (!child || child->GetType() == kTypeNone) {
      // An empty element (a null read from JSON) stays in its place; an empty member writes nothing.
      if (!dictionary) result.AppendChild(JsonValue());
      continue;
    }
    JsonValue value;
    if (!Write(child, value, options, false, depth + 1)) continue;
    if (dictionary) {
      // Relies on EntryAt and GetAt using the same index for the same member.
      const MemberEntry* entry = static_cast<DataDictionary*>(item)->EntryAt(i);
      value.SetName(std::u16string_view(entry->name, entry->length));
    }
    result.AppendChild(std::move(value));
  }
  // Children that all wrote nothing leave nothing; an empty container is written empty.
  if (count > 0 && result.ChildCount() == 0) return false;
  out = std::move(result);
  return true;
}

// The order of the tests matters. Skipped items go first, then a case name wins over the typed
// wrapper, so a named Int64 is written as a bare string. Only then does the wrapper or the plain
// value follow.
bool Write(DataItemT* item, JsonValue& out, uint32_t options, bool typedContext, uint32_t depth) {
  if (item->GetFlags() & kFlagTemporary) return false;
  if ((options & kJsonSkipDefaults) && item->IsDefault()) return false;
  const int32_t type = item->GetType();
  if ((type == kTypeInt || type == kTypeInt64 || type == kTypeDouble) && (options & kJsonNamedValues)) {
    if (const char16_t* name = item->GetValueName(); name && *name) {
      out.SetString(name);
      return true;
    }
  }
  if ((type == kTypeInt64 || type == kTypeDouble || type == kTypeStream) && (options & kJsonTyped)) {
    CheckDepth(depth);  // the wrapper is an object
    JsonValue inner;
    // Writes the same item again as a plain value. Clearing kJsonTyped keeps this call from
    // wrapping once more without end; the other two options have already had their say for this
    // item.
    if (!Write(item, inner, options & ~(kJsonTyped | kJsonNamedValues | kJsonSkipDefaults), true, depth + 1))
      return false;
    out = Typed(type, std::move(inner));
    return true;
  }
  JsonValue value;
  switch (type) {
    case kTypeBool: {
      bool scratch = false;
      const bool* b = item->GetBool(&scratch);  // the item's own type answers its stored value
      if (!b) return false;
      value.SetBool(*b);
      break;
    }
    case kTypeInt: {
      int32_t scratch = 0;
      const int32_t* n = item->GetInt(&scratch);  // the item's own type answers its stored value
      if (!n) return false;
      value.SetInt(*n);
      break;
    }
    case kTypeInt64: {
      int64_t scratch = 0;
      const int64_t* stored = item->GetInt64(&scratch);
      if (!stored) return false;
      const int64_t n = *stored;
      // A JSON number is read back through a double, which holds whole numbers exactly only up to
      // 2^53. Values outside the 32-bit range therefore go out as decimal digits in a string:
      // 5000000000 becomes "5000000000".
      if (n >= INT32_MIN && n <= INT32_MAX) {
        value.SetInt64(n);
      } else {
        // The longest value, -9223372036854775808, takes 20 characters and the terminator.
        char digits[24];
        const int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
        value.SetString(JsonString(digits, digits + length));
      }
      break;
    }
    case kTypeDouble: {
      double scratch = 0;
      const double* d = item->GetDouble(&scratch);  // the item's own type answers its stored value
      if (!d) return false;
      if (!std::isfinite(*d)) throw JsonNotFinite();
      value.SetDouble(*d);
      break;
    }
    case kTypeString: {
      QKString* text = item->GetString();
      if (!text) return false;
      if (typedContext) {
        value.SetString(Base64OfText(*text));
      } else if (HasSurrogate(*text)) {
        // Plain JSON text cannot be trusted to keep lone surrogates.
        JsonValue inner;
        inner.SetString(Base64OfText(*text));
        // This wrapper is written whatever kJsonTyped says, because the reader needs the type name
        // to know that the text is Base64.
        value = Typed(kTypeString, std::move(inner));
      } else {
        value.SetString(std::u16string_view(text->Text(), static_cast<size_t>(text->Length())));
      }
      break;
    }
    case kTypeStream:
      value.SetString(Base64OfStream(item->GetStream()));
      break;
    case kTypeArray:
    case kTypeDictionary:
      // WriteContainer sets out itself, so the move at the end is bypassed.
      return WriteContainer(item, out, options, depth);
    default:
      return false;  // objects and anything else
  }
  out = std::move(value);
  return true;
}

// Both members must be there; an object with just one of them is read as a plain dictionary.
bool IsTypedWrapper(const JsonValue& value) {
  return value.FindChild(u".type") != nullptr && value.FindChild(u".value") != nullptr;
}

bool ApplyObject(ValueTarget& target, const JsonValue& value) {
  auto* dictionary = static_cast<DataDictionary*>(target.Create(kTypeDictionary));
  if (!dictionary) return false;
  for (uint32_t i = 0; i < value.ChildCount(); ++i) {
    const JsonValue* member = value.ChildAt(i);
    const std::u16string_view name = member->Name();
    // Names with a dot are reserved for the format, so ".type" and ".value" do not turn into
    // members when a wrapper is applied to an existing dictionary.
    if (name.empty() || name.find(u'.') != std::u16string_view::npos) continue;
    ValueTarget child = ValueTarget::Member(dictionary, name.data(), static_cast<uint32_t>(name.size()));
    // The result is dropped on purpose of the format's rule that one member that cannot be applied
    // does not stop the others.
    JsonToItem(child, *member);
  }
  return true;
}

// The type of the existing item decides first: a stream takes the text as Base64, wrapped or not.
// Next comes the type from the wrapper, and other text is applied as a value name.
bool ApplyString(ValueTarget& target, const JsonValue& value, int32_t typedType) {
  DataItemT* item = target.Find();
  const std::u16string_view text = value.Text();
  if (item && item->GetType() == kTypeStream) {
    json::ByteBuffer bytes = json::Base64Decode(text);
    io::MemoryStream stream;
    if (io::Failed(stream.Open(bytes.data(), static_cast<int64_t>(bytes.size()), io::kAccessRead))) return false;
    return item->SetStream(&stream, false) != nullptr;
  }
  if (!item) item = target.Create(kTypeString);
  if (!item) return false;
  if (typedType == kTypeString) {
    json::ByteBuffer bytes = json::Base64Decode(text);
    QKString decoded;
    // Two bytes make one unit, low byte first, so 41 00 gives 0x0041. An odd last byte is left out
    // by the division.
    std::vector<char16_t, QKAllocator<char16_t>> units(bytes.size() / 2);
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // Empty text skips Assign, so a false result here can be treated as running out of memory.
    if (!units.empty() && !decoded.Assign(units.data(), static_cast<int>(units.size()))) throw std::bad_alloc();
    return item->SetString(&decoded, true) != nullptr;
  }
  // The counterpart of GetValueName in Write: a case name written in place of a number goes back
  // through the item itself.
  return item->SetValueName(TextView{text.data(), static_cast<int32_t>(text.size())}) != nullptr;
}

// An existing item is handed the number as a double. Without one the value picks the type: 5 makes
// an Int, 5000000000 an Int64 and 2.5 a Double. A Double of 2.0 written without its wrapper would
// thus come back as an Int.
bool ApplyNumber(ValueTarget& target, const JsonValue& value) {
  const double number = value.AsDouble();
  DataItemT* item = target.Find();
  if (!item) {
    int32_t type = kTypeInt64;
    if (number != std::floor(number))
      type = kTypeDouble;
    else if (number >= INT32_MIN && number <= INT32_MAX)
      type = kTypeInt;
    item = target.Create(type);
  }
  return item && item->SetDouble(&number) != nullptr;
}

}  // namespace

bool ItemToJson(DataItemT* item, JsonValue& out, uint32_t options) {
  return item && Write(item, out, options, false, 1);
}

bool ItemToJsonWithOptions(DataItemT* item, JsonValue& out,
                           std::initializer_list<std::pair<uint32_t, bool>> overrides) {
  uint32_t options = kJsonDefaultOptions;
  // Pairs apply from left to right, so the last one for a bit wins.
  for (const auto& [bit, on] : overrides) options = on ? options | bit : options & ~bit;
  return ItemToJson(item, out, options);
}

bool JsonToItem(ValueTarget& target, const JsonValue& value, int32_t typedType) {
  switch (value.Type()) {
    case JsonType::kObject: {
      DataItemT* existing = target.Find();
      // An existing dictionary takes even a wrapper-shaped object member by member; the wrapper is
      // looked at only for other targets.
      if ((existing && existing->GetType() == kTypeDictionary) || !IsTypedWrapper(value))
        return ApplyObject(target, value);
      const int32_t type = TypeOfName(value.FindChild(u".type")->Text());
      // An unknown name or a type the target cannot take is ignored, and still counts as handled.
      if (type != kTypeNone && target.EnsureType(type)) JsonToItem(target, *value.FindChild(u".value"), type);
      return true;
    }
    case JsonType::kArray: {
      auto* array = static_cast<DataArray*>(target.Create(kTypeArray));
      if (!array) return false;
      // The array is only made longer here, so elements past the end of the JSON array stay. The
      // count is read again below, which keeps the loop in range if Resize falls short.
      if (array->GetCount() < value.ChildCount()) array->Resize(value.ChildCount());
      const uint32_t n = value.ChildCount() < array->GetCount() ? value.ChildCount() : array->GetCount();
      for (uint32_t i = 0; i < n; ++i) {
        ValueTarget element = ValueTarget::Element(array, i);
        JsonToItem(element, *value.ChildAt(i));
      }
      return true;
    }
    case JsonType::kString:
      return ApplyString(target, value, typedType);
    case JsonType::kNumber:
      return ApplyNumber(target, value);
    case JsonType::kBool: {
      DataItemT* item = target.Create(kTypeBool);
      const bool b = value.AsBool();
      return item && item->SetBool(&b) != nullptr;
    }
    // The target keeps what it had.
    default:
      return false;  // null
  }
}

// Goes straight to ApplyObject, so a typed wrapper at the root is not unwrapped.
bool JsonToRootItem(DataItemT* root, const JsonValue& value) {
  if (!root || value.Type() != JsonType::kObject) return false;
  ValueTarget target = ValueTarget::Root(root);
  return ApplyObject(target, value);
}

}  // namespace qk::settings
