#include "settings/json/JsonValue.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "qkcrt/QKMemory.h"
#include "settings/json/JsonText.h"

namespace qk::settings::json {
namespace {

void* Allocate(size_t size) {
  void* p = qk_malloc(static_cast<int64_t>(size));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

const JsonString& LiteralText(JsonType type, double number) {
  static const JsonString kNull = u"null";
  static const JsonString kTrue = u"true";
  static const JsonString kFalse = u"false";
  if (type == JsonType::kBool) return number != 0 ? kTrue : kFalse;
  return kNull;
}

template <class Int>
JsonString IntegerText(Int value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return JsonString(digits, end);
}

}  // namespace

JsonNode* JsonNode::Create(JsonType type) {
  JsonNode* node = new (Allocate(sizeof(JsonNode))) JsonNode();
  node->type = type;
  if (type == JsonType::kArray || type == JsonType::kObject) {
    try {
      node->children = new (Allocate(sizeof(JsonChildren))) JsonChildren();
    } catch (...) {
      Release(node);
      throw;
    }
  } else if (type != JsonType::kString && type != JsonType::kNumber) {
    node->text = LiteralText(type, 0);
  }
  return node;
}

JsonNode* JsonNode::Clone(const JsonNode* from) {
  JsonNode* node = new (Allocate(sizeof(JsonNode))) JsonNode();
  try {
    node->type = from->type;
    node->nameEscaped = from->nameEscaped;
    node->textEscaped = from->textEscaped;
    node->fetched = from->fetched;
    node->depth = from->depth;
    node->number = from->number;
    node->name = from->name;
    node->text = from->text;
    node->comment = from->comment;
    if (from->children != nullptr) {
      node->children = new (Allocate(sizeof(JsonChildren))) JsonChildren();
      node->Reserve(from->children->count);
      for (uint32_t i = 0; i < from->children->count; ++i) {
        JsonNode* child = Clone(from->children->items[i]->Node());
        try {
          node->AppendHandle(child);
        } catch (...) {
          Release(child);
          throw;
        }
      }
    }
  } catch (...) {
    Release(node);
    throw;
  }
  return node;
}

void JsonNode::Release(JsonNode* node) {
  if (node == nullptr || --node->refs != 0) return;
  if (JsonChildren* list = node->children) {
    for (uint32_t i = 0; i < list->count; ++i) {
      list->items[i]->~JsonValue();
      qk_free(list->items[i]);
    }
    qk_free(list->items);
    qk_free(list);
  }
  node->~JsonNode();
  qk_free(node);
}

void JsonNode::MakeNull() {
  type = JsonType::kNull;
  text = LiteralText(type, 0);
  fetched = true;
}

void JsonNode::Reserve(uint32_t n) {
  JsonChildren* list = children;
  if (list == nullptr || n <= list->capacity) return;
  void* grown = qk_realloc(list->items, static_cast<int64_t>(n) * int64_t(sizeof(JsonValue*)));
  if (grown == nullptr) throw std::bad_alloc();
  list->items = static_cast<JsonValue**>(grown);
  list->capacity = n;
}

// Takes over one reference of `child`; on failure the caller still owns it.
void JsonNode::AppendHandle(JsonNode* child) {
  JsonChildren* list = children;
  if (list->count == list->capacity) Reserve(list->capacity == 0 ? 8 : list->capacity * 2);
  void* slot = Allocate(sizeof(JsonValue));
  list->items[list->count++] = new (slot) JsonValue(child);
}

JsonValue::JsonValue() : node_(JsonNode::Create(JsonType::kNull)) {}

JsonValue::JsonValue(const JsonValue& other) : node_(other.node_) { ++node_->refs; }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  ++other.node_->refs;
  JsonNode::Release(node_);
  node_ = other.node_;
  return *this;
}

JsonValue::~JsonValue() { JsonNode::Release(node_); }

JsonValue JsonValue::Make(JsonType type) { return JsonValue(JsonNode::Create(type)); }

JsonNode* JsonValue::Fetched() const {
  if (!node_->fetched) node_->Fetch();
  return node_;
}

JsonNode* JsonValue::Unique() {
  Fetched();
  if (node_->refs > 1) {
    JsonNode* copy = JsonNode::Clone(node_);
    --node_->refs;
    node_ = copy;
  }
  return node_;
}

JsonType JsonValue::Type() const { return Fetched()->type; }
const JsonString& JsonValue::Text() const { return Fetched()->text; }
bool JsonValue::TextEscaped() const { return Fetched()->textEscaped; }

double JsonValue::AsDouble() const {
  JsonNode* node = Fetched();
  switch (node->type) {
    case JsonType::kNumber:
    case JsonType::kBool:
      return node->number;
    case JsonType::kString:
      return ParseNumberText(node->text);
    default:
      return 0;
  }
}

bool JsonValue::AsBool() const {
  JsonNode* node = Fetched();
  if (node->type == JsonType::kBool) return node->number != 0;
  if (node->type == JsonType::kNumber) return !(node->number > -0.00001 && node->number < 0.00001);
  return false;
}

uint32_t JsonValue::ChildCount() const {
  JsonNode* node = Fetched();
  return node->children != nullptr && (node->type == JsonType::kArray || node->type == JsonType::kObject)
             ? node->children->count
             : 0;
}

const JsonValue* JsonValue::ChildAt(uint32_t index) const {
  return index < ChildCount() ? node_->children->items[index] : nullptr;
}

const JsonValue* JsonValue::FindChild(std::u16string_view name) const {
  uint32_t count = ChildCount();
  for (uint32_t i = 0; i < count; ++i) {
    const JsonValue* child = node_->children->items[i];
    if (std::u16string_view(child->node_->name) == name) return child;
  }
  return nullptr;
}

void JsonValue::SetNull() {
  JsonNode* node = Unique();
  node->type = JsonType::kNull;
  node->text = LiteralText(JsonType::kNull, 0);
}

void JsonValue::SetString(std::u16string_view text) {
  JsonNode* node = Unique();
  node->text.assign(text);
  node->type = JsonType::kString;
  node->textEscaped = true;
}

void JsonValue::SetNumber(JsonString text, double value) {
  JsonNode* node = Unique();
  node->text = std::move(text);
  node->type = JsonType::kNumber;
  node->number = value;
}

void JsonValue::SetInt(int32_t value) { SetNumber(IntegerText(value), value); }
void JsonValue::SetInt64(int64_t value) { SetNumber(IntegerText(value), static_cast<double>(value)); }
void JsonValue::SetDouble(double value) { SetNumber(NumberToText(value), value); }

void JsonValue::SetBool(bool value) {
  JsonNode* node = Unique();
  node->text = LiteralText(JsonType::kBool, value ? 1 : 0);
  node->type = JsonType::kBool;
  node->number = value ? 1 : 0;
}

void JsonValue::SetName(std::u16string_view name) {
  JsonNode* node = Unique();
  node->name.assign(name);
  node->nameEscaped = true;
}

void JsonValue::SetComment(std::u16string_view comment) { Unique()->comment.assign(comment); }

void JsonValue::AppendChild(const JsonValue& child) {
  JsonNode* node = Unique();
  if (node->children == nullptr || (node->type != JsonType::kArray && node->type != JsonType::kObject)) return;
  ++child.node_->refs;
  try {
    node->AppendHandle(child.node_);
  } catch (...) {
    --child.node_->refs;
    throw;
  }
}

void JsonValue::ReserveChildren(uint32_t n) { Unique()->Reserve(n); }

JsonString NumberToText(double value) {
  if (!std::isfinite(value)) return u"null";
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
  return JsonString(digits, end);
}

}  // namespace qk::settings::json
