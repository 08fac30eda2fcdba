/*
 * Writes named image values into the root of a settings store. StoreOf gets the store from the
 * caller's automation object, and an ImageInfoWriter then keeps that store's root locked from
 * construction to destruction while its setters run.
 */
#include "codecs/filters/ImageInfo.h"

#include "io/MemoryStreams.h"
#include "settings/automation/StoreAutomation.h"
#include "settings/items/CabItemRef.h"

namespace qk::codecs {

settings::SettingsStore* StoreOf(IUnknown* info) {
  // The reference returned belongs to the caller, who has to release it after the writer is gone.
  auto automation = com::QKOwnObject<settings::StoreAutomation>(info);
  return automation ? automation->AddRefStore() : nullptr;
}

ImageInfoWriter::ImageInfoWriter(settings::SettingsStore* store) : store_(store), root_(store->LockRoot()) {}

ImageInfoWriter::~ImageInfoWriter() { store_->UnlockRoot(); }

bool ImageInfoWriter::SetInt(const char16_t* key, int32_t value) {
  // A root that could not be locked makes each setter return false instead of failing the
  // constructor.
  if (!root_) return false;
  settings::CabItemRef item(root_, key);
  return item.SetInt(&value) != nullptr;
}

bool ImageInfoWriter::SetBool(const char16_t* key, bool value) {
  if (!root_) return false;
  settings::CabItemRef item(root_, key);
  return item.SetBool(&value) != nullptr;
}

bool ImageInfoWriter::SetString(const char16_t* key, const char16_t* value) {
  if (!root_) return false;
  settings::CabItemRef item(root_, key);
  return item.SetText(settings::TextView{value, -1});
}

bool ImageInfoWriter::SetBytes(const char16_t* key, const uint8_t* bytes, uint32_t count) {
  if (!root_) return false;
  io::MemoryStream data;
  uint8_t none = 0;
  // With a count of 0 the stream is opened on a local byte, so bytes may be null then. The
  // const_cast is paired with read-only access.
  if (io::Failed(data.Open(count ? const_cast<uint8_t*>(bytes) : &none, count, io::kAccessRead))) return false;
  settings::CabItemRef item(root_, key);
  return item.SetStream(&data, false) != nullptr;  // copied: the bytes stay the caller's
}

}  // namespace qk::codecs
