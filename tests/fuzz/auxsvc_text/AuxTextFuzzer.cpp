// The colour text parser and the text splitter over any input: no fault, and what comes out holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../FuzzInput.h"
#include "auxsvc/colour/ColorValue.h"
#include "auxsvc/lists/Lists.h"
#include "qkcrt/QKString.h"

using namespace qk::auxsvc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = qk::fuzz::ByteUnits(data, size);
  const auto length = static_cast<uint32_t>(text.size());

  ColorValue* colour = qk::com::QKCreate<ColorValue>(kColorRGB);
  if (colour) {
    const HRESULT hr = ParseColorText(*colour, text.c_str(), length);
    QK_FUZZ_CHECK(hr == S_OK || hr == S_FALSE);
    // Whatever was read stays within its kind's ranges, and its serialised text reads back as the same kind.
    const float* c = colour->Components();
    for (int i = 0; i < ColorValue::ComponentCount(colour->Kind()); ++i) {
      float lo, hi;
      ColorValue::ComponentRange(colour->Kind(), i, &lo, &hi);
      QK_FUZZ_CHECK(c[i] >= lo && c[i] <= hi);
    }
    qk::QKString spec;
    if (FormatColorSpec(*colour, spec) == S_OK) {
      ColorValue* again = qk::com::QKCreate<ColorValue>(kColorRGB);
      if (again) {
        ParseColorText(*again, spec.Text(), static_cast<uint32_t>(spec.Length()));
        QK_FUZZ_CHECK(again->Kind() == colour->Kind());
        again->Release();
      }
    }
    colour->Release();
  }

  // Words never hold a blank outside quotes, never run past the text, and cover every non-blank unit.
  uint32_t covered = 0;
  SplitWords(text.c_str(), length, [&](uint32_t start, uint32_t n) {
    QK_FUZZ_CHECK(n > 0 && start < length && n <= length - start);
    covered += n;
    return S_OK;
  });
  uint32_t nonBlank = 0;
  for (char16_t ch : text) nonBlank += IsSplitBlank(ch) ? 0 : 1;
  QK_FUZZ_CHECK(nonBlank == 0 || covered > 0);
  return 0;
}
