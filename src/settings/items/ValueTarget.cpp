/*
 * Resolves a target to its item, trying root, dictionary and array in that order, and makes a
 * missing item only through its container.
 */
#include "settings/items/ValueTarget.h"

namespace qk::settings {

DataItemT* ValueTarget::Find() const {
  if (root_) return root_;
  if (dictionary_) return dictionary_->Find(name_, length_);
  return array_ ? array_->GetAt(index_) : nullptr;
}

DataItemT* ValueTarget::Create(int32_t type) {
  DataItemT* existing = Find();
  // An existing item of another type is never replaced: the answer is null.
  if (existing) return existing->GetType() == type ? existing : nullptr;
  if (dictionary_) return dictionary_->GetOrCreate(name_, length_, type);
  // An index at or past the count yields null instead of growing the array.
  if (array_ && index_ < array_->GetCount()) return array_->GetElementAs(index_, type);
  return nullptr;
}

int32_t ValueTarget::GetType() const {
  if (DataItemT* existing = Find()) return existing->GetType();
  return array_ ? array_->ElementType() : kTypeNone;
}

DataItemT* ValueTarget::EnsureType(int32_t type) { return Create(type); }

}  // namespace qk::settings
