// Locale texts by locale name ("en-US"; null for the user's locale; "" for the invariant locale).
#pragma once

#include <cstdint>

namespace qk::platform {

// The locale information kinds the runtime reads (the values of the Windows constants).
constexpr uint32_t kLocaleSNativeDigits = 0x13;
constexpr uint32_t kLocaleSDecimal = 0x0E;
constexpr uint32_t kLocaleSThousand = 0x0F;
constexpr uint32_t kLocaleSCurrency = 0x14;
constexpr uint32_t kLocaleSIntlSymbol = 0x15;
constexpr uint32_t kLocaleSMonDecimalSep = 0x16;
constexpr uint32_t kLocaleSMonThousandSep = 0x17;
constexpr uint32_t kLocaleSPositiveSign = 0x50;
constexpr uint32_t kLocaleSNegativeSign = 0x51;
constexpr uint32_t kLocaleSEngCurrName = 0x1007;
constexpr uint32_t kLocaleSNativeCurrName = 0x1008;

// As GetLocaleInfoEx: with out null or outCount 0, the characters needed including the terminator;
// otherwise the characters written including the terminator; 0 when the locale or the kind is unknown or
// the buffer too small. On Linux a small table of our own answers for en-US (also the user's locale),
// de-DE, fr-FR and the invariant locale.
int LocaleInfoText(const char16_t* localeName, uint32_t kind, char16_t* out, int outCount);

}  // namespace qk::platform
