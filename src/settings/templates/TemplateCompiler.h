// The template language compiled into item template records.
//
// A template's CabTemplate element declares Root items, named ItemSets of Items (and ItemSetRefs that
// include other sets), and value specifications. TemplateCompiler turns one Root, and everything it
// reaches, into records owned by one CompiledTemplate. Every array is allocated once at its final size
// and never moves; an item set that reaches itself, or nesting deeper than kMaxTemplateNesting, makes
// the template invalid.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "settings/items/ItemTemplate.h"
#include "settings/templates/XmlTree.h"

namespace qk::settings {

// The text of the invalid-argument error that a template which does not compile raises.
inline constexpr const char* kInvalidTemplateText = "Invalid CAB XML template";
// Item sets within item sets plus the components of dotted names, from the root down.
inline constexpr int kMaxTemplateNesting = 128;

template <class T>
using QKVector = std::vector<T, QKAllocator<T>>;

// Owns every record, array, value specification, case table and text of one compilation.
class CompiledTemplate {
 public:
  CompiledTemplate() = default;
  ~CompiledTemplate();
  CompiledTemplate(const CompiledTemplate&) = delete;
  CompiledTemplate& operator=(const CompiledTemplate&) = delete;

  const ItemTemplate* Root() const { return &root_; }

 private:
  friend class TemplateCompiler;
  ItemTemplate root_{};
  QKVector<ItemTemplate*> arrays_;
  QKVector<ValueSpecRecord*> specs_;
  QKVector<CaseCell*> cells_;
  std::set<XmlText, std::less<>, QKAllocator<XmlText>> texts_;
};

// Type code of a type word ("Bool" ... "Dictionary", each also with the prefix "dt_"); 0 for others.
int32_t ParseTypeWord(std::u16string_view word);
// 1 for "1" and "true", 0 for "0" and "false", -1 for any other text.
int ParseBoolWord(std::u16string_view word);

class TemplateCompiler {
 public:
  // Compiles the Root with this id (empty: the first Root) found among the children of the
  // CabTemplate elements, in order, into `out` (empty on entry). Throws std::invalid_argument with
  // kInvalidTemplateText when there is no such Root or it is not a Dictionary with members, or the
  // template reaches itself or nests too deep; std::bad_alloc when memory runs out. On a throw `out`
  // still owns what was made and frees it when destroyed.
  static void Compile(const QKVector<const XmlElement*>& cabTemplates, std::u16string_view id,
                      CompiledTemplate& out);

 private:
  struct SetState {
    const ItemTemplate* first = nullptr;
    uint32_t count = 0;
    int height = 0;  // nesting levels of the set's records, itself included
    bool compiling = false;
  };
  // An array being built; the records of implicit dictionaries link to their own PendingArray until
  // Finish gives every array its final, never-moving storage.
  struct PendingArray {
    QKVector<ItemTemplate> records;
  };

  TemplateCompiler(const QKVector<const XmlElement*>& cabTemplates, CompiledTemplate& out)
      : cabTemplates_(cabTemplates), out_(out) {}

  [[noreturn]] static void Invalid();
  const char16_t* Intern(std::u16string_view text);
  ItemTemplate* NewArray(uint32_t count);
  bool CompileItem(const XmlElement& element, ItemTemplate& record);
  const ItemTemplate* FindIncluded(const ItemTemplate* records, size_t count, std::u16string_view name) const;
  const SetState* CompileItemSet(std::u16string_view id);
  bool CompileItemSetRef(const XmlElement& element, ItemTemplate& record);
  void CompileDefault(const XmlElement& element, ItemTemplate& record);
  const ValueSpecRecord* CompileValueSpec(std::u16string_view id);
  CaseCell* CompileValueSpecNamed(std::u16string_view id);
  void AddDotted(PendingArray& top, ItemTemplate record, std::u16string_view name);
  const ItemTemplate* Finish(PendingArray& pending, uint32_t* count);

  const QKVector<const XmlElement*>& cabTemplates_;
  CompiledTemplate& out_;
  std::map<XmlText, SetState, std::less<>, QKAllocator<std::pair<const XmlText, SetState>>> sets_;
  std::map<XmlText, const ValueSpecRecord*, std::less<>, QKAllocator<std::pair<const XmlText, const ValueSpecRecord*>>>
      specs_;
  std::map<XmlText, CaseCell*, std::less<>, QKAllocator<std::pair<const XmlText, CaseCell*>>> cases_;
  std::deque<PendingArray, QKAllocator<PendingArray>> pending_;
  int depth_ = 0;       // item sets being compiled, one inside the other
  int heightSeen_ = 0;  // deepest nesting below the set being compiled
};

}  // namespace qk::settings
