// A small text form of settings trees for tests, and an ItemSource / ItemSink over it.
//
//   {name:value,...}  dictionary (names: letters, digits, '_' and '$')
//   [value,...]       array
//   b0 b1             Bool        i-12   Int        l123   Int64
//   d2.5              Double      s"text" String (no quotes inside)
//   x"616263"         Stream (hex bytes)
//
// A sink writes dictionaries in the order it receives members, which is name order for a tree.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/MemoryStreams.h"
#include "settings/items/DataItem.h"

namespace qk::settings::tree {

// One parsed value, where type decides which of the other fields count. A node owns its children
// and hands them out as plain pointers, so the root must outlive any reading.
struct Node : ItemSource {
  int32_t type = kTypeNone;
  int64_t integer = 0;
  double real = 0;
  std::u16string text;
  std::string bytes;
  int64_t lengthHint = -1;  // stream: GetLength (-1 unknown)
  std::vector<std::unique_ptr<Node>> elements;
  // A vector instead of a map keeps the order of the text and lets a name occur twice; FindMember
  // then answers the first.
  std::vector<std::pair<std::u16string, std::unique_ptr<Node>>> members;
  // Counts calls of ReadValue and ReadStream, failed ones included, so that a test can tell when
  // an item was loaded.
  int reads = 0;

  int32_t GetType() override { return type; }
  // The caller must pass a variable of the type GetType names, since out is cast without a check.
  // Streams and containers have no single value and answer false.
  bool ReadValue(void* out) override {
    ++reads;
    switch (type) {
      case kTypeBool: *static_cast<bool*>(out) = integer != 0; return true;
      case kTypeInt: *static_cast<int32_t*>(out) = static_cast<int32_t>(integer); return true;
      case kTypeInt64: *static_cast<int64_t*>(out) = integer; return true;
      case kTypeDouble: *static_cast<double*>(out) = real; return true;
      // Empty text counts as read whatever Assign answers.
      case kTypeString: return static_cast<QKString*>(out)->Assign(text.data(), static_cast<int>(text.size())) || text.empty();
      default: return false;
    }
  }
  int64_t GetLength() override { return lengthHint; }
  // Writes at the stream's current position and leaves it behind the last byte; it does not
  // rewind.
  bool ReadStream(io::IoStream* into) override {
    ++reads;
    int64_t written = 0;
    return !io::Failed(into->Write(bytes.data(), static_cast<int64_t>(bytes.size()), written));
  }
  int32_t GetElementCount() override { return static_cast<int32_t>(elements.size()); }
  ItemSource* GetElement(int32_t i) override { return elements[i].get(); }
  int32_t GetMemberCount() override { return static_cast<int32_t>(members.size()); }
  // Gives out a new qk_malloc buffer, not the node's own string. For "obj" it allocates 4 * 2 = 8
  // bytes with the terminator but reports length 3. If the allocation fails, the name is null and
  // length stays untouched.
  bool GetMemberName(int32_t i, char16_t** name, uint32_t* length) override {
    const std::u16string& n = members[i].first;
    *name = static_cast<char16_t*>(qk_malloc(int64_t(n.size() + 1) * 2));
    if (*name == nullptr) return false;
    std::copy(n.begin(), n.end(), *name);
    (*name)[n.size()] = 0;
    *length = static_cast<uint32_t>(n.size());
    return true;
  }
  ItemSource* FindMember(const char16_t* name, uint32_t length) override {
    for (auto& m : members)
      if (m.first == std::u16string(name, length)) return m.second.get();
    return nullptr;
  }
  ItemSource* GetMemberAt(int32_t i) override { return members[i].second.get(); }
};

// Both helpers convert unit by unit without decoding UTF-8, so only ASCII text survives the way
// there and back.
inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A recursive parser with one shared position. Parse takes exactly one value and stops just behind
// it, which the container loops rely on to find the comma or closing bracket. The text must be
// well formed.
class TreeParser {
 public:
  explicit TreeParser(const std::string& text) : s_(text) {}
  std::unique_ptr<Node> Parse() {
    auto node = std::make_unique<Node>();
    const char c = s_[i_++];
    switch (c) {
      case '{':
        node->type = kTypeDictionary;
        while (s_[i_] != '}') {
          size_t start = i_;
          while (s_[i_] != ':') ++i_;
          std::u16string name = Widen(s_.substr(start, i_ - start));
          ++i_;
          node->members.emplace_back(name, Parse());
          // The comma is skipped only if present, so the last member needs none and a trailing one
          // does no harm.
          if (s_[i_] == ',') ++i_;
        }
        ++i_;
        break;
      case '[':
        node->type = kTypeArray;
        while (s_[i_] != ']') {
          node->elements.push_back(Parse());
          if (s_[i_] == ',') ++i_;
        }
        ++i_;
        break;
      case 'b': node->type = kTypeBool; node->integer = Number(); break;
      case 'i': node->type = kTypeInt; node->integer = Number(); break;
      case 'l': node->type = kTypeInt64; node->integer = Number(); break;
      // Takes everything up to a comma or closing bracket rather than only digits, so that forms
      // FormatDouble can write, such as 1e+20 or inf, are read back.
      case 'd': {
        node->type = kTypeDouble;
        size_t start = i_;
        while (i_ < s_.size() && std::string(",]}").find(s_[i_]) == std::string::npos) ++i_;
        node->real = std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
        break;
      }
      case 's': node->type = kTypeString; node->text = Widen(Quoted()); break;
      case 'x': {
        node->type = kTypeStream;
        const std::string hex = Quoted();
        // Two digits make one byte: "616263" gives abc. A single digit left at the end is ignored.
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
          node->bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        break;
      }
      // An unknown letter is consumed and leaves a node of type kTypeNone.
      default: break;
    }
    return node;
  }

 private:
  // Also serves Bool, where ReadValue takes a value other than 0 as true. std::stoll throws if
  // there are no digits or the number does not fit.
  int64_t Number() {
    size_t start = i_;
    while (i_ < s_.size() && (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9'))) ++i_;
    return std::stoll(s_.substr(start, i_ - start));
  }
  std::string Quoted() {
    ++i_;
    size_t start = i_;
    while (s_[i_] != '"') ++i_;
    // The closing quote's position gives the length before i_ steps past it. With "ab" in quotes
    // from position 0, start is 1, i_ is 3, the length is 2 and parsing goes on at 4.
    return s_.substr(start, i_++ - start);
  }
  // Only a reference, so the text must outlive the parser; in ParseTree both live until the call
  // ends.
  const std::string& s_;
  size_t i_ = 0;
};

inline std::unique_ptr<Node> ParseTree(const std::string& text) { return TreeParser(text).Parse(); }

// 17 significant digits are enough to get the same double back from strtod; 0.1 becomes
// 0.10000000000000001.
inline std::string FormatDouble(double d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", d);
  return buffer;
}

// A sink that records what it receives as tree text.
class TextSink final : public ItemSink {
 public:
  explicit TextSink(int32_t type) : type_(type) {}
  int32_t GetType() override { return type_; }
  // Fits sinks made by NewSink, which are on the heap. The root sink in TextOf is a local variable
  // and must not be released.
  void Release() override { delete this; }
  ItemSink* NewSink(int32_t type) override { return new TextSink(type); }
  bool WriteValue(const void* value) override {
    switch (type_) {
      case kTypeBool: text_ = std::string("b") + (*static_cast<const bool*>(value) ? "1" : "0"); break;
      case kTypeInt: text_ = "i" + std::to_string(*static_cast<const int32_t*>(value)); break;
      case kTypeInt64: text_ = "l" + std::to_string(*static_cast<const int64_t*>(value)); break;
      case kTypeDouble: text_ = "d" + FormatDouble(*static_cast<const double*>(value)); break;
      case kTypeString: {
        const auto* s = static_cast<const QKString*>(value);
        text_ = "s\"" + Narrow(std::u16string(s->Text(), s->Length())) + "\"";
        break;
      }
      case kTypeStream: {
        // For a stream, value is the stream itself. Read moves its position, hence the cast from
        // const, and the dump covers only the bytes from the current position to the end.
        auto* stream = const_cast<io::IoStream*>(static_cast<const io::IoStream*>(value));
        if (stream == nullptr) return false;
        std::string hex;
        uint8_t byte;
        int64_t read = 0;
        static const char* digits = "0123456789abcdef";
        while (!io::Failed(stream->Read(&byte, 1, read)) && read == 1) {
          hex.push_back(digits[byte >> 4]);
          hex.push_back(digits[byte & 15]);
        }
        text_ = "x\"" + hex + "\"";
        break;
      }
      default: return false;
    }
    written_ = true;
    return true;
  }
  void SetElementCount(uint32_t count) override { elements_.assign(count, std::string()); }
  // Copies the child's text at once and does not keep the child, so it must be fully written
  // before it is attached. AddMember works the same way. The child must be a TextSink, as NewSink
  // makes them.
  bool SetElement(uint32_t index, ItemSink* child) override {
    if (index >= elements_.size()) return false;
    elements_[index] = static_cast<TextSink*>(child)->Text();
    return true;
  }
  uint32_t GetElementCount() override { return static_cast<uint32_t>(elements_.size()); }
  void Reserve(uint32_t) override {}
  bool AddMember(ItemSink* child, const char16_t* name, uint32_t length) override {
    members_.emplace_back(Narrow(std::u16string(name, length)), static_cast<TextSink*>(child)->Text());
    return true;
  }
  uint32_t GetMemberCount() override { return static_cast<uint32_t>(members_.size()); }

  std::string Text() const {
    if (type_ == kTypeArray) {
      std::string out = "[";
      // A slot that was counted but never set stays empty: three elements with only index 1 set to
      // i1 give [,i1,].
      for (size_t i = 0; i < elements_.size(); ++i) out += (i ? "," : "") + elements_[i];
      return out + "]";
    }
    if (type_ == kTypeDictionary) {
      std::string out = "{";
      for (size_t i = 0; i < members_.size(); ++i)
        out += (i ? "," : "") + members_[i].first + ":" + members_[i].second;
      return out + "}";
    }
    // A dash marks a sink that got no value, so it cannot be mistaken for an empty string, which
    // is written as s"".
    return written_ ? text_ : "-";
  }

 private:
  int32_t type_;
  bool written_ = false;
  std::string text_;
  std::vector<std::string> elements_;
  std::vector<std::pair<std::string, std::string>> members_;
};

// The tree text of an item (its WriteTo into a text sink).
inline std::string TextOf(DataItemT* item, bool skipDefaults = false) {
  // The sink takes the storage type because an item may be saved in another form than its own
  // type: an object item with a class handler is written as a dictionary.
  TextSink sink(item->GetStorageType());
  if (!item->WriteTo(&sink, skipDefaults)) return "-";
  return sink.Text();
}

// Owns an item made in a test.
struct ItemDeleter {
  // Items end through Destroy with kDestroyFree and not through delete, so unique_ptr needs this
  // deleter.
  void operator()(DataItemT* item) const {
    if (item) item->Destroy(kDestroyFree);
  }
};
using ItemPtr = std::unique_ptr<DataItemT, ItemDeleter>;

inline ItemPtr Load(const std::string& text, const ItemTemplate* tmpl = nullptr) {
  auto node = ParseTree(text);
  // The node tree is freed on return, so the item must have read what it needs by then. kTypeNone
  // sets no type of its own, so a text in braces loads as a dictionary.
  return ItemPtr(CreateItem(nullptr, nullptr, tmpl, node.get(), kTypeNone));
}

}  // namespace qk::settings::tree
