// JSON values: trees of reference-counted nodes shared between handles and copied on write. A value
// read from text keeps its raw text and is decoded on first use (JsonText.h reads and writes text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The cleaned text of one read document, in one block, and the blocks its nodes are carved from;
// the nodes read from it point into the text and keep the whole alive.
struct JsonDocument {
  uint64_t refs;
  size_t size;
  struct Block;
  Block* blocks;
  char* room;     // the unused part of the newest block
  char* roomEnd;
  char16_t* Text() { return reinterpret_cast<char16_t*>(this + 1); }

  static JsonDocument* Create(size_t capacity);  // refs 1, size 0
  static void Retain(JsonDocument* doc) {
    if (doc != nullptr) ++doc->refs;
  }
  static void Release(JsonDocument* doc);
  // Room for one node, freed with the document (throws std::bad_alloc).
  void* TakeNodeRoom();
};

// A node's name or text: short texts inside the node, others on the heap, and text read from a
// document left where it lies there.
class JsonNodeText {
 public:
  JsonNodeText() = default;
  JsonNodeText(const JsonNodeText&) = delete;
  JsonNodeText& operator=(const JsonNodeText&) = delete;
  ~JsonNodeText() { FreeHeap(); }

  std::u16string_view View() const {
    if (kind_ == kInline) return {reinterpret_cast<const char16_t*>(bytes_), bytes_[14]};
    const char16_t* data;
    std::memcpy(&data, bytes_, sizeof data);
    return {data, Size()};
  }
  void Clear();
  // Copies text (throws std::bad_alloc); text may lie in this very storage.
  void Assign(std::u16string_view text);
  // Points at text that outlives the node (a literal or the node's document).
  void Borrow(std::u16string_view text);
  // Takes the same text as `other`: borrowed text stays borrowed, owned text is copied.
  void CopyFrom(const JsonNodeText& other);

 private:
  static constexpr uint8_t kBorrowed = 0, kInline = 1, kHeap = 2;
  static constexpr size_t kInlineSize = 7;
  size_t Size() const {
    if (kind_ == kInline) return bytes_[14];
    uint64_t size = 0;
    std::memcpy(&size, bytes_ + 8, 6);  // little-endian targets only
    return static_cast<size_t>(size);
  }
  void FreeHeap();
  void SetPointer(const char16_t* data, size_t size, uint8_t kind);
  // Inline: kInlineSize units and their count in bytes_[14]; otherwise a pointer and a 48-bit size.
  alignas(8) unsigned char bytes_[15] = {};
  uint8_t kind_ = kBorrowed;
};

struct JsonChildren {
  JsonValue* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// Nodes read from text are carved from their document's blocks, others allocated one by one; the
// children's handles lie in one block. Fields other than the reference count are changed only
// through a handle that holds the node alone (JsonValue makes it unique first).
struct JsonNode {
  uint64_t refs : 47 = 1;
  uint64_t depth : 10 = 0;  // nesting level of a node read from text
  JsonType type : 3 = JsonType::kNull;
  bool nameEscaped : 1 = false;
  bool textEscaped : 1 = false;
  bool fetched : 1 = true;
  bool inDocument : 1 = false;  // carved from its document's blocks
  JsonDocument* document = nullptr;  // the read text that borrowed name and text point into
  JsonNodeText name;
  JsonNodeText text;
  double number = 0;
  JsonChildren children;
  JsonString* comment = nullptr;  // most nodes have none

  // Throw std::bad_alloc when memory runs out.
  static JsonNode* Create(JsonType type);
  static JsonNode* Clone(const JsonNode* node);
  static void Release(JsonNode* node);
  // A node of a child read from `document`: the name still escaped, the value's raw text.
  static JsonNode* FromText(JsonDocument* document, std::u16string_view name, std::u16string_view value,
                            uint32_t depth);

  // Decodes the raw text of a value read from text (JsonText.cpp).
  void Fetch();
  void MakeNull();
  void SetComment(std::u16string_view text);
  // Takes over one reference of `child`; on failure the caller still owns it.
  void AppendHandle(JsonNode* child);
  void Reserve(uint32_t n);
  void ReleaseChildren();
};
static_assert(kMaxJsonDepth + 1 < (1u << 10), "the depth field holds every depth read");

class JsonValue {
 public:
  JsonValue() noexcept : node_(nullptr) {}  // null, without a node until one is needed
  explicit JsonValue(JsonNode* adopted) : node_(adopted) {}
  JsonValue(const JsonValue& other) noexcept;
  JsonValue(JsonValue&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  JsonValue& operator=(const JsonValue& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue Make(JsonType type);

  JsonType Type() const;
  // Decoded string text, or the literal text of a number, bool or null.
  std::u16string_view Text() const;
  std::u16string_view Name() const { return node_ != nullptr ? node_->name.View() : std::u16string_view(); }
  std::u16string_view Comment() const;
  bool NameEscaped() const { return node_ != nullptr && node_->nameEscaped; }
  bool TextEscaped() const;
  double AsDouble() const;
  bool AsBool() const;
  uint32_t ChildCount() const;
  const JsonValue* ChildAt(uint32_t index) const;
  const JsonValue* FindChild(std::u16string_view name) const;
  // Null for a null value made without a node.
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
  // The same, taking over the child's node when nothing else holds it.
  void AppendChild(JsonValue&& child);
  void ReserveChildren(uint32_t n);

 private:
  friend struct JsonNode;
  void SetNumber(std::u16string_view text, double value);
  JsonNode* Unique();
  JsonNode* Fetched() const;
  JsonNode* node_;
};

// Text of a number: integral values as their digits, others in the shortest form that reads back to
// the same double; non-finite values as null.
JsonString NumberToText(double value);
// The same into `out` (at least 40 units); returns the length.
size_t NumberToText(double value, char16_t* out);

}  // namespace qk::settings::json
