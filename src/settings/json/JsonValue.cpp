/*
 * Builds trees of reference-counted nodes behind handles and copies a node only when a handle that
 * shares it is about to change it. Reads of type, text, number and children pass through Fetched,
 * which decodes raw text on first use; changes pass through Unique, which decodes too and then
 * clones a shared node. Nodes carved from a document's blocks and nodes allocated singly end in
 * the same Release, which drops their hold on the document last. The counts are plain integers, so
 * two threads may not use handles to one tree at the same time without a lock.
 */
#include "settings/json/JsonValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "qkcrt/QKMemory.h"
#include "settings/json/JsonText.h"

namespace qk::settings::json {
namespace {

// Turns a null from qk_malloc into an exception, so callers can build without checking. The memory
// goes back through qk_free, not delete.
void* Allocate(size_t size) {
  void* p = qk_malloc(static_cast<int64_t>(size));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

constexpr std::u16string_view kNullText = u"null";
constexpr std::u16string_view kTrueText = u"true";
constexpr std::u16string_view kFalseText = u"false";

// Writes no terminator and returns the length. The longest result, -9223372036854775808, takes 20
// characters, so 24 are enough for both buffers.
template <class Int>
size_t IntegerText(Int value, char16_t* out) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (char* p = digits; p < end; ++p) out[p - digits] = static_cast<char16_t>(*p);
  return static_cast<size_t>(end - digits);
}

}  // namespace

// Header at the start of each node block; size counts the whole block, header included, because
// the next block's size is doubled from it.
struct JsonDocument::Block {
  Block* next;
  size_t size;
};

// The struct and its text share one allocation, with capacity counted in UTF-16 units. Both room
// pointers start null, so the first TakeNodeRoom sees no room and allocates a block.
JsonDocument* JsonDocument::Create(size_t capacity) {
  auto* doc = static_cast<JsonDocument*>(Allocate(sizeof(JsonDocument) + capacity * sizeof(char16_t)));
  doc->refs = 1;
  doc->size = 0;
  doc->blocks = nullptr;
  doc->room = nullptr;
  doc->roomEnd = nullptr;
  return doc;
}

// Frees the blocks as raw memory without running node destructors: JsonNode::Release destroys a
// node before it drops that node's reference to the document.
void JsonDocument::Release(JsonDocument* doc) {
  if (doc == nullptr || --doc->refs != 0) return;
  for (Block* block = doc->blocks; block != nullptr;) {
    Block* next = block->next;
    qk_free(block);
    block = next;
  }
  qk_free(doc);
}

void* JsonDocument::TakeNodeRoom() {
  // Nodes follow the header back to back, so both sizes must be multiples of the node's alignment
  // or later nodes would be misaligned.
  static_assert(sizeof(Block) % alignof(JsonNode) == 0 && sizeof(JsonNode) % alignof(JsonNode) == 0);
  if (static_cast<size_t>(roomEnd - room) < sizeof(JsonNode)) {
    // Blocks double from a few nodes, so small documents stay small, up to half a megabyte (the
    // process heap's sizes); then come 4 MB blocks, which the system backs with large pages: one
    // page fault each rather than one per 4 KB of nodes.
    constexpr size_t kFirst = 16 * sizeof(JsonNode);
    constexpr size_t kLargestDoubled = size_t(1) << 19;
    constexpr size_t kLarge = (size_t(4) << 20) - 4096;
    // If a node takes 80 bytes, the blocks are 1280, 2560 and so on up to 327680 bytes; the next
    // doubling, 655360, passes the limit and gives kLarge, as does each one after it. The tail
    // left in the old block is shorter than a node and stays unused.
    const size_t doubled = blocks == nullptr ? kFirst : blocks->size * 2;
    const size_t bytes = doubled > kLargestDoubled ? kLarge : doubled;
    auto* block = static_cast<Block*>(Allocate(bytes));
    block->next = blocks;
    block->size = bytes;
    blocks = block;
    room = reinterpret_cast<char*>(block + 1);
    roomEnd = reinterpret_cast<char*>(block) + bytes;
  }
  void* node = room;
  room += sizeof(JsonNode);
  return node;
}

// Overwrites the storage without freeing it, so a heap text must be freed first. The pointer fills
// bytes 0 to 7 and the size bytes 8 to 13.
void JsonNodeText::SetPointer(const char16_t* data, size_t size, uint8_t kind) {
  // Past 2^48 units the text could not be in memory at all.
  const uint64_t size48 = static_cast<uint64_t>(size);
  std::memcpy(bytes_, &data, sizeof data);
  std::memcpy(bytes_ + 8, &size48, 6);
  kind_ = kind;
}

// Leaves kind_ and the pointer as they were. The caller must overwrite them at once or be the
// destructor, or the block would be freed twice.
void JsonNodeText::FreeHeap() {
  if (kind_ == kHeap) {
    char16_t* data;
    std::memcpy(&data, bytes_, sizeof data);
    qk_free(data);
  }
}

void JsonNodeText::Clear() {
  FreeHeap();
  SetPointer(nullptr, 0, kBorrowed);
}

void JsonNodeText::Assign(std::u16string_view text) {
  if (text.size() <= kInlineSize) {
    // The text may lie in bytes_ or in the heap block that Clear is about to drop, so it is copied
    // aside first. Seven units fill bytes 0 to 13, which leaves byte 14 for the count.
    char16_t copy[kInlineSize];
    std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    Clear();
    std::memcpy(bytes_, copy, text.size() * sizeof(char16_t));
    bytes_[14] = static_cast<unsigned char>(text.size());
    kind_ = kInline;
  } else {
    // The new block is filled before the old text goes, so a text inside the old block is still
    // readable and a failed allocation leaves the old text in place.
    auto* block = static_cast<char16_t*>(Allocate(text.size() * sizeof(char16_t)));
    std::memcpy(block, text.data(), text.size() * sizeof(char16_t));
    Clear();
    SetPointer(block, text.size(), kHeap);
  }
}

// Clear runs first, so the text must not lie in this object's own inline or heap storage.
void JsonNodeText::Borrow(std::u16string_view text) {
  Clear();
  SetPointer(text.data(), text.size(), kBorrowed);
}

void JsonNodeText::CopyFrom(const JsonNodeText& other) {
  if (other.kind_ == kBorrowed)
    Borrow(other.View());
  else
    Assign(other.View());
}

// A bool starts as false: its text is the literal and its number is already 0.
JsonNode* JsonNode::Create(JsonType type) {
  JsonNode* node = new (Allocate(sizeof(JsonNode))) JsonNode();
  node->type = type;
  if (type == JsonType::kNull) node->text.Borrow(kNullText);
  if (type == JsonType::kBool) node->text.Borrow(kFalseText);
  return node;
}

// Copies the whole subtree, with new nodes for the children too. A node not yet decoded is copied
// with its raw text and decodes by itself later. The copy is allocated singly, so inDocument keeps
// its default of false and Release frees it.
JsonNode* JsonNode::Clone(const JsonNode* from) {
  JsonNode* node = new (Allocate(sizeof(JsonNode))) JsonNode();
  try {
    node->type = from->type;
    node->nameEscaped = from->nameEscaped;
    node->textEscaped = from->textEscaped;
    node->fetched = from->fetched;
    node->depth = from->depth;
    node->number = from->number;
    // The document is stored and retained before the steps that can throw, so that Release in the
    // handler gives back a reference that was really taken.
    node->document = from->document;
    JsonDocument::Retain(node->document);
    node->name.CopyFrom(from->name);
    node->text.CopyFrom(from->text);
    if (from->comment != nullptr) node->SetComment(*from->comment);
    node->Reserve(from->children.count);
    for (uint32_t i = 0; i < from->children.count; ++i) {
      const JsonNode* original = from->children.items[i].node_;
      JsonNode* child = original != nullptr ? Clone(original) : nullptr;
      node->AppendHandle(child);  // cannot fail: the room is reserved
    }
  } catch (...) {
    Release(node);
    throw;
  }
  return node;
}

// Keeps the handle block and its capacity, so new children can be added without allocating.
void JsonNode::ReleaseChildren() {
  JsonValue* items = children.items;
  for (uint32_t i = children.count; i > 0; --i) Release(items[i - 1].node_);
  children.count = 0;
}

// Recurses through the children, so the stack used grows with the depth of the tree.
void JsonNode::Release(JsonNode* node) {
  if (node == nullptr || --node->refs != 0) return;
  node->ReleaseChildren();
  qk_free(node->children.items);
  if (node->comment != nullptr) {
    node->comment->~JsonString();
    qk_free(node->comment);
  }
  // Read out before the destructor runs. The node itself may lie in one of the document's blocks,
  // so the document is released last; its final release frees that memory.
  JsonDocument* doc = node->document;
  const bool inDocument = node->inDocument;
  node->~JsonNode();
  if (!inDocument) qk_free(node);
  JsonDocument::Release(doc);
}

// Setting fetched keeps the dropped raw text from being decoded again.
void JsonNode::MakeNull() {
  type = JsonType::kNull;
  text.Borrow(kNullText);
  fetched = true;
}

// An empty comment allocates nothing on a node without one, but empties an existing string and
// keeps it.
void JsonNode::SetComment(std::u16string_view value) {
  if (comment == nullptr) {
    if (value.empty()) return;
    comment = new (Allocate(sizeof(JsonString))) JsonString();
  }
  comment->assign(value);
}

// The argument n is the total room wanted, not the number to add. Other types than array and
// object are left alone, and the room never shrinks.
void JsonNode::Reserve(uint32_t n) {
  if ((type != JsonType::kArray && type != JsonType::kObject) || n <= children.capacity) return;
  // Handles hold a bare pointer, so they move as bytes.
  void* grown = qk_realloc(children.items, static_cast<int64_t>(n) * int64_t(sizeof(JsonValue)));
  if (grown == nullptr) throw std::bad_alloc();
  children.items = static_cast<JsonValue*>(grown);
  children.capacity = n;
}

// The node must be an array or object, because Reserve does nothing for other types. Room grows 8,
// 16, 32 and so on; the slot is raw memory, hence the placement new.
void JsonNode::AppendHandle(JsonNode* child) {
  if (children.count == children.capacity) Reserve(children.capacity == 0 ? 8 : children.capacity * 2);
  new (&children.items[children.count++]) JsonValue(child);
}

JsonValue::JsonValue(const JsonValue& other) noexcept : node_(other.node_) {
  if (node_ != nullptr) ++node_->refs;
}

JsonValue& JsonValue::operator=(const JsonValue& other) noexcept {
  // Counting up first keeps a self-assignment from freeing the node when this is its last handle.
  if (other.node_ != nullptr) ++other.node_->refs;
  JsonNode::Release(node_);
  node_ = other.node_;
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    JsonNode::Release(node_);
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

JsonValue::~JsonValue() { JsonNode::Release(node_); }

JsonValue JsonValue::Make(JsonType type) { return JsonValue(JsonNode::Create(type)); }

// Decoding changes the shared node in place, even through a const handle, so the other handles to
// it find it decoded.
JsonNode* JsonValue::Fetched() const {
  if (node_ != nullptr && !node_->fetched) node_->Fetch();
  return node_;
}

// Decoding comes before cloning, so the work is not done once per copy. The clone is made before
// the old reference is dropped: if it throws, the handle still holds its node. With two handles,
// the old node goes to one reference and the copy starts with one.
JsonNode* JsonValue::Unique() {
  if (node_ == nullptr) {
    node_ = JsonNode::Create(JsonType::kNull);
    return node_;
  }
  Fetched();
  if (node_->refs > 1) {
    JsonNode* copy = JsonNode::Clone(node_);
    --node_->refs;
    node_ = copy;
  }
  return node_;
}

JsonType JsonValue::Type() const {
  const JsonNode* node = Fetched();
  return node != nullptr ? node->type : JsonType::kNull;
}

std::u16string_view JsonValue::Text() const {
  const JsonNode* node = Fetched();
  return node != nullptr ? node->text.View() : kNullText;
}

std::u16string_view JsonValue::Comment() const {
  return node_ != nullptr && node_->comment != nullptr ? std::u16string_view(*node_->comment)
                                                       : std::u16string_view();
}

bool JsonValue::TextEscaped() const {
  const JsonNode* node = Fetched();
  return node != nullptr && node->textEscaped;
}

// A string is parsed on each call, so "12" gives 12; null, arrays and objects give 0.
double JsonValue::AsDouble() const {
  const JsonNode* node = Fetched();
  if (node == nullptr) return 0;
  switch (node->type) {
    case JsonType::kNumber:
    case JsonType::kBool:
      return node->number;
    case JsonType::kString:
      return ParseNumberText(node->text.View());
    default:
      return 0;
  }
}

// Numbers closer to zero than 0.00001 are false: 0.000009 gives false, 0.00001 true. NaN fails
// both comparisons and gives true. Strings give false, even "true".
bool JsonValue::AsBool() const {
  const JsonNode* node = Fetched();
  if (node == nullptr) return false;
  if (node->type == JsonType::kBool) return node->number != 0;
  if (node->type == JsonType::kNumber) return !(node->number > -0.00001 && node->number < 0.00001);
  return false;
}

uint32_t JsonValue::ChildCount() const {
  const JsonNode* node = Fetched();
  return node != nullptr && (node->type == JsonType::kArray || node->type == JsonType::kObject)
             ? node->children.count
             : 0;
}

// ChildCount has already decoded the node and returns 0 without one, so node_ can be used here.
// The pointer holds until the handle block grows.
const JsonValue* JsonValue::ChildAt(uint32_t index) const {
  return index < ChildCount() ? &node_->children.items[index] : nullptr;
}

// A linear search by exact name; of duplicate names the first wins.
const JsonValue* JsonValue::FindChild(std::u16string_view name) const {
  uint32_t count = ChildCount();
  for (uint32_t i = 0; i < count; ++i) {
    const JsonValue* child = &node_->children.items[i];
    if (child->Name() == name) return child;
  }
  return nullptr;
}

void JsonValue::SetNull() {
  JsonNode* node = Unique();
  node->type = JsonType::kNull;
  node->text.Borrow(kNullText);
}

void JsonValue::SetString(std::u16string_view text) {
  JsonNode* node = Unique();
  // Assigned before the type changes, so a failed allocation leaves the value as it was.
  node->text.Assign(text);
  node->type = JsonType::kString;
  node->textEscaped = true;
}

// The text and the value must stand for the same number: Text returns the one, AsDouble the other.
void JsonValue::SetNumber(std::u16string_view text, double value) {
  JsonNode* node = Unique();
  node->text.Assign(text);
  node->type = JsonType::kNumber;
  node->number = value;
}

void JsonValue::SetInt(int32_t value) {
  char16_t digits[24];
  SetNumber({digits, IntegerText(value, digits)}, value);
}

// The text keeps digits that the double cannot: 9007199254740993 stays whole in Text, while
// AsDouble gives 9007199254740992.
void JsonValue::SetInt64(int64_t value) {
  char16_t digits[24];
  SetNumber({digits, IntegerText(value, digits)}, static_cast<double>(value));
}

void JsonValue::SetDouble(double value) {
  char16_t digits[40];
  SetNumber({digits, NumberToText(value, digits)}, value);
}

void JsonValue::SetBool(bool value) {
  JsonNode* node = Unique();
  node->text.Borrow(value ? kTrueText : kFalseText);
  node->type = JsonType::kBool;
  node->number = value ? 1 : 0;
}

// The name lives in the child's node, so renaming a shared child clones it and the other holders
// keep the old name.
void JsonValue::SetName(std::u16string_view name) {
  JsonNode* node = Unique();
  node->name.Assign(name);
  node->nameEscaped = true;
}

void JsonValue::SetComment(std::u16string_view comment) { Unique()->SetComment(comment); }

void JsonValue::AppendChild(const JsonValue& child) {
  JsonNode* node = Unique();
  if (node->type != JsonType::kArray && node->type != JsonType::kObject) return;
  JsonNode* added = child.node_;  // a null without a node stays one
  // AppendHandle takes over one reference, so it is counted beforehand and given back if growing
  // the block throws.
  if (added != nullptr) ++added->refs;
  try {
    node->AppendHandle(added);
  } catch (...) {
    JsonNode::Release(added);
    throw;
  }
}

void JsonValue::AppendChild(JsonValue&& child) {
  // Only a node that child alone holds is moved in; otherwise the copying overload shares it and
  // child keeps its handle.
  if (child.node_ == nullptr || child.node_->refs > 1 || child.node_ == node_) {
    AppendChild(static_cast<const JsonValue&>(child));
    return;
  }
  JsonNode* node = Unique();
  if (node->type != JsonType::kArray && node->type != JsonType::kObject) return;
  node->AppendHandle(child.node_);
  child.node_ = nullptr;
}

void JsonValue::ReserveChildren(uint32_t n) { Unique()->Reserve(n); }

size_t NumberToText(double value, char16_t* out) {
  if (!std::isfinite(value)) {
    std::memcpy(out, kNullText.data(), kNullText.size() * sizeof(char16_t));
    return kNullText.size();
  }
  char digits[40];
  char* end;
  // Integral values below 2^64 in magnitude keep all their digits rather than an exponent form.
  if (value == std::trunc(value) && std::fabs(value) < 18446744073709551616.0) {
    if (value >= 0)
      end = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(value)).ptr;
    else if (value >= -9223372036854775808.0)
      end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value)).ptr;
    else
      end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr;
  } else {
    // Plain decimals while they stay short, the exponent form for very small or large magnitudes.
    auto fixed = std::to_chars(digits, digits + 24, value, std::chars_format::fixed);
    end = fixed.ec == std::errc() ? fixed.ptr : std::to_chars(digits, digits + sizeof digits, value).ptr;
  }
  for (char* p = digits; p < end; ++p) out[p - digits] = static_cast<char16_t>(*p);
  return static_cast<size_t>(end - digits);
}

JsonString NumberToText(double value) {
  char16_t digits[40];
  return JsonString(digits, NumberToText(value, digits));
}

}  // namespace qk::settings::json
