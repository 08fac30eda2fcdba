/*
 * Creates and destroys the platform lock behind a flag, so a repeated Create or Delete does
 * nothing and the destructor may follow an explicit Delete.
 */
#include "qkcrt/QKCriticalSection.h"

#include "qkcrt/QKAssert.h"

namespace qk {

QKCriticalSection::QKCriticalSection(uint32_t spinCount) {
  if (Create(spinCount) != 0) FatalAssertFailed(__FILE__, __LINE__);
}

QKCriticalSection::~QKCriticalSection() { Delete(); }

uint32_t QKCriticalSection::Create(uint32_t spinCount) noexcept {
  if (created_) return 0;
  const uint32_t error = lock_.Create(spinCount);
  created_ = error == 0;
  return error;
}

void QKCriticalSection::Delete() noexcept {
  if (!created_) return;
  lock_.Destroy();
  created_ = false;
}

}  // namespace qk
