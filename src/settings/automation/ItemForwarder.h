// An accessor that stands for an item found anew on every use: reads go to what Find answers (the shared
// null item when nothing is there), writes to what Make(type) answers, which may create it. The
// accessors of the automation side (the store's root, a peer's deferred child) build on it.
#pragma once

#include "settings/items/CabItemRef.h"

namespace qk::settings {

class ItemForwarder : public ItemAccessor {
 public:
  DataItemT* Resolve(int32_t type) override;
  DataItemT* ResolveOrCreate(int32_t type) override;
  DataItemT* GetTarget() override;
  void Destroy(uint32_t flags) override { DestroySelf(flags); }

 protected:
  // The item stood for, or null when there is none (found anew each time).
  virtual DataItemT* Find() = 0;
  // The item stood for, created with that type when missing and allowed; null when there is none.
  virtual DataItemT* Make(int32_t type) = 0;

  DataItemT* Read() override { return Look(); }
  DataItemT* Look() override;
  DataItemT* Write(int32_t type) override;
};

}  // namespace qk::settings
