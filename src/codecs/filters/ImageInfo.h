// The image information that image readers report (GetImageInfo): named values written into the root
// dictionary of a settings store, under the store's lock. Callers hand in the store's automation object;
// StoreOf is the one place that reaches the store from there.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"
#include "settings/items/SettingsStore.h"

namespace qk::codecs {

// The store behind a GetImageInfo argument (a store automation object) with a reference, or null.
settings::SettingsStore* StoreOf(IUnknown* info);

// Sets image-information values; holds the store's root locked for its lifetime. Each setter creates
// the value with its type when it is missing and replaces it otherwise; false when that fails.
class ImageInfoWriter {
 public:
  explicit ImageInfoWriter(settings::SettingsStore* store);
  ~ImageInfoWriter();
  ImageInfoWriter(const ImageInfoWriter&) = delete;
  ImageInfoWriter& operator=(const ImageInfoWriter&) = delete;

  bool SetInt(const char16_t* key, int32_t value);
  bool SetBool(const char16_t* key, bool value);
  bool SetString(const char16_t* key, const char16_t* value);
  bool SetBytes(const char16_t* key, const uint8_t* bytes, uint32_t count);

 private:
  settings::SettingsStore* store_;
  settings::DataItemT* root_;
};

// The keys.
namespace ImageInfoKeys {
inline constexpr char16_t kColorTransform[] = u"ColorTransform";
inline constexpr char16_t kWidth[] = u"Width";
inline constexpr char16_t kHeight[] = u"Height";
inline constexpr char16_t kChannelsCount[] = u"ChannelsCount";
inline constexpr char16_t kBpc[] = u"BPC";
inline constexpr char16_t kHasAlpha[] = u"hasAlpha";
inline constexpr char16_t kJpxAnalyze[] = u"JPXAnalyze";
inline constexpr char16_t kColorSpace[] = u"ColorSpace";
inline constexpr char16_t kPaletteColorSpace[] = u"PaletteColorSpace";
inline constexpr char16_t kPaletteSize[] = u"PaletteSize";
inline constexpr char16_t kPaletteData[] = u"PaletteData";
inline constexpr char16_t kIccProfile[] = u"ICCProfile";
}  // namespace ImageInfoKeys

}  // namespace qk::codecs
