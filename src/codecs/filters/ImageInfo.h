// The image information that image readers report (GetImageInfo): named values written into the root
// dictionary of a settings store, under the store's lock. The store comes behind the IUnknown the
// caller hands in; StoreOf is the one place that knows how to reach it from there.
#pragma once

#include <cstdint>

#include "com/QKComObject.h"
#include "settings/items/SettingsStore.h"

// {8E0C7B52-3F1A-4D69-9C1E-5B7A2D4E6F10}
inline constexpr IID IID_IImageInfoStore = {0x8E0C7B52, 0x3F1A, 0x4D69, {0x9C, 0x1E, 0x5B, 0x7A, 0x2D, 0x4E, 0x6F, 0x10}};

// A settings store handed to image readers as their image-information target.
struct IImageInfoStore : public IUnknown {
  // The store, without a reference added.
  virtual qk::settings::SettingsStore* Store() = 0;
};

namespace qk::codecs {

class ImageInfoStore final : public com::QKComObject<ImageInfoStore, IImageInfoStore> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap();
  // Holds a reference to store; one reference to the caller, null when memory runs out.
  static ImageInfoStore* Create(settings::SettingsStore* store);
  explicit ImageInfoStore(settings::SettingsStore* store);
  settings::SettingsStore* Store() override { return store_; }

 private:
  friend class com::QKComObject<ImageInfoStore, IImageInfoStore>;
  ~ImageInfoStore();
  settings::SettingsStore* store_;
};

// The store behind a GetImageInfo argument, or null.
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
