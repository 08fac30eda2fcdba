// A reference-counted deep copy of one item template and everything it reaches (member arrays, texts,
// value specifications and their case tables), for an item whose template must outlive the library it
// came from. A text, specification or case table reached several times is copied once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "qkcrt/QKAllocator.h"
#include "settings/items/ItemTemplate.h"

namespace qk::settings {

class DetachedItemTemplate {
 public:
  // A copy with reference count 0; null for a null template. Throws std::bad_alloc when memory runs
  // out (nothing leaks).
  static DetachedItemTemplate* Create(const ItemTemplate* tmpl);

  int32_t AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Destroys the copy at 0.
  int32_t Release();
  const ItemTemplate* Root() const { return &root_; }

 private:
  friend class DetachedCopier;
  template <class T>
  using Owned = std::vector<T*, QKAllocator<T*>>;

  DetachedItemTemplate() = default;
  ~DetachedItemTemplate();
  DetachedItemTemplate(const DetachedItemTemplate&) = delete;
  DetachedItemTemplate& operator=(const DetachedItemTemplate&) = delete;

  Owned<ItemTemplate> arrays_;  // each ends with an all-zero record
  Owned<ValueSpecRecord> specs_;
  Owned<CaseCell> cells_;
  Owned<char16_t> texts_;
  ItemTemplate root_{};
  std::atomic<int32_t> refs_{0};
};

}  // namespace qk::settings
