// Template documents of any content: loaded into a library, every Root and ItemSet id found in the
// document compiled, the result walked, copied detached and a store built from it.
#include <cstddef>
#include <cstdint>
#include <new>

#include "settings/items/SettingsStore.h"
#include "settings/templates/DetachedItemTemplate.h"
#include "settings/templates/TemplateLibrary.h"
#include "settings/templates/XmlTree.h"

using namespace qk::settings;

namespace {

// Reads every record once, as a store or a copy would.
uint64_t Walk(const ItemTemplate* t, int depth) {
  if (t == nullptr || depth > 2 * kMaxTemplateNesting) return 0;
  uint64_t sum = t->type + t->flags + (t->name ? t->name[0] : 0);
  if (t->type == kTypeDictionary && t->link != nullptr)
    for (uint64_t i = 0; i < t->value; ++i) sum += Walk(t->Children() + i, depth + 1);
  else if (t->type == kTypeArray && t->link != nullptr)
    sum += Walk(t->Children(), depth + 1);
  else if (t->type == kTypeString)
    sum += t->DefaultText()[0];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TemplateLibrary* library = TemplateLibrary::Create();
  if (library == nullptr) return 0;
  if (library->LoadFromBuffer(data, size) == S_OK) {
    XmlDocument doc;
    volatile uint64_t sink = 0;
    if (doc.ParseBytes(data, size) == S_OK && doc.Root() != nullptr) {
      for (const XmlElement* child : doc.Root()->children) {
        const XmlText* id = child->Attribute(u"id");
        if (child->name != u"Root" && child->name != u"ItemSet") continue;
        const ItemTemplate* root = library->GetItemSet(id ? id->c_str() : nullptr);
        sink = sink + Walk(root, 0);
        if (root == nullptr) continue;
        try {
          DetachedItemTemplate* copy = DetachedItemTemplate::Create(root);
          copy->AddRef();
          sink = sink + Walk(copy->Root(), 0);
          copy->Release();
        } catch (const std::bad_alloc&) {
        }
        if (library->SelectRootItemSet(id ? id->c_str() : nullptr) == S_OK) {
          if (SettingsStore* store = SettingsStore::CreateFromTemplate(library->NewTemplateRef())) store->Release();
        }
      }
    }
  }
  library->Release();
  return 0;
}
