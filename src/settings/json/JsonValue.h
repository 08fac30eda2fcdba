// JSON values: trees of reference-counted nodes shared between handles and copied on write. A value
// read from text keeps its raw text and is decoded on first use (JsonText.h reads and writes text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qkcrt/QKAllocator.h"

namespace qk::settings::json {

using JsonString = std::basic_string<char16_t, std::char_traits<char16_t>, QKAllocator<char16_t>>;

enum class JsonType : uint8_t { kNull = 0, kString = 1, kNumber = 2, kBool = 3, kArray = 4, kObject = 5 };

// Containers nested deeper than this, read from text, are taken as null: the lazy decoding, the item
// conversion and the destruction all recurse over the depth.
inline constexpr uint32_t kMaxJsonDepth = 512;

class JsonValue;
struct JsonNode;

struct JsonChildren {
  JsonValue** items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// One allocation per node. Fields other than the reference count are changed only through a handle
// that holds the node alone (JsonValue makes it unique first).
struct JsonNode {
  JsonType type = JsonType::kNull;
  bool nameEscaped = false;
  bool textEscaped = false;
  bool fetched = true;
  uint32_t depth = 0;  // nesting level of a node read from text
  JsonString name;
  JsonString text;
  double number = 0;
  uint64_t refs = 1;
  JsonString comment;
  JsonChildren* children = nullptr;

  // Throw std::bad_alloc when memory runs out.
  static JsonNode* Create(JsonType type);
  static JsonNode* Clone(const JsonNode* node);
  static void Release(JsonNode* node);
  // A node of a child read from text: the name still escaped, the value's raw text.
  static JsonNode* FromText(std::u16string_view name, std::u16string_view value, uint32_t depth);

  // Decodes the raw text of a value read from text (JsonText.cpp).
  void Fetch();
  void MakeNull();
  void AppendHandle(JsonNode* child);
  void Reserve(uint32_t n);
};

class JsonValue {
 public:
  JsonValue();  // null
  explicit JsonValue(JsonNode* adopted) : node_(adopted) {}
  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  ~JsonValue();

  static JsonValue Make(JsonType type);

  JsonType Type() const;
  // Decoded string text, or the literal text of a number, bool or null.
  const JsonString& Text() const;
  const JsonString& Name() const { return node_->name; }
  const JsonString& Comment() const { return node_->comment; }
  bool NameEscaped() const { return node_->nameEscaped; }
  bool TextEscaped() const;
  double AsDouble() const;
  bool AsBool() const;
  uint32_t ChildCount() const;
  const JsonValue* ChildAt(uint32_t index) const;
  const JsonValue* FindChild(std::u16string_view name) const;
  const JsonNode* Node() const { return node_; }
  bool SharesNodeWith(const JsonValue& other) const { return node_ == other.node_; }

  void SetNull();
  void SetString(std::u16string_view text);
  void SetInt(int32_t value);
  void SetInt64(int64_t value);
  void SetDouble(double value);
  void SetBool(bool value);
  void SetName(std::u16string_view name);
  void SetComment(std::u16string_view comment);
  // Arrays and objects only; the child's node is shared.
  void AppendChild(const JsonValue& child);
  void ReserveChildren(uint32_t n);

 private:
  void SetNumber(JsonString text, double value);
  JsonNode* Unique();
  JsonNode* Fetched() const;
  JsonNode* node_;
};

// Text of a number: integral values as their digits, others in the shortest form that reads back to
// the same double; non-finite values as null.
JsonString NumberToText(double value);

}  // namespace qk::settings::json
