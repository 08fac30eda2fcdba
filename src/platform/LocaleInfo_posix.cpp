/*
 * Answers locale queries from constant tables, with no call to the system. LocaleInfoText finds
 * the row whose name matches, then the position of the requested kind in kKinds, and copies the
 * text at that position of the row. Nothing is written but the caller's buffer, so concurrent
 * calls need no lock.
 */
#include "platform/LocaleInfo.h"

#include <cstring>

namespace qk::platform {

namespace {

struct LocaleRow {
  const char16_t* name;
  const char16_t* texts[11];  // in the order of kKinds
};

// A position here is the index into LocaleRow::texts, so a change of order or length must be
// repeated in each row of kLocales and in the loop bound of LocaleInfoText.
constexpr uint32_t kKinds[11] = {kLocaleSDecimal,        kLocaleSThousand,       kLocaleSMonDecimalSep,
                                 kLocaleSMonThousandSep, kLocaleSNegativeSign,   kLocaleSPositiveSign,
                                 kLocaleSCurrency,       kLocaleSIntlSymbol,     kLocaleSNativeCurrName,
                                 kLocaleSEngCurrName,    kLocaleSNativeDigits};

const LocaleRow kLocales[] = {
    {u"en-US", {u".", u",", u".", u",", u"-", u"", u"$", u"USD", u"US Dollar", u"US Dollar", u"0123456789"}},
    {u"de-DE", {u",", u".", u",", u".", u"-", u"", u"\u20AC", u"EUR", u"Euro", u"Euro", u"0123456789"}},
    {u"fr-FR",
     {u",", u"\u202F", u",", u"\u202F", u"-", u"", u"\u20AC", u"EUR", u"euro", u"Euro", u"0123456789"}},
    {u"",
     {u".", u",", u".", u",", u"-", u"+", u"\u00A4", u"XDR", u"International Monetary Fund",
      u"International Monetary Fund", u"0123456789"}},
};

// Ignores ASCII case and treats '_' as '-', so "EN_us" matches "en-US"; a mere prefix such as "en"
// does not.
bool SameName(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= u'A' && x <= u'Z') x += 32;
    if (y >= u'A' && y <= u'Z') y += 32;
    if (x == u'_') x = u'-';
    if (y == u'_') y = u'-';
    if (x != y) return false;
    if (x == 0) return true;
  }
}

}  // namespace

int LocaleInfoText(const char16_t* localeName, uint32_t kind, char16_t* out, int outCount) {
  if (localeName == nullptr) localeName = u"en-US";
  for (const LocaleRow& row : kLocales) {
    if (!SameName(row.name, localeName)) continue;
    for (int k = 0; k < 11; ++k) {
      if (kKinds[k] != kind) continue;
      const char16_t* text = row.texts[k];
      int n = 0;
      while (text[n]) ++n;
      // An empty text gives 1 for its terminator, which keeps 0 free to mean failure.
      if (out == nullptr || outCount <= 0) return n + 1;
      if (outCount < n + 1) return 0;
      for (int i = 0; i <= n; ++i) out[i] = text[i];
      return n + 1;
    }
    return 0;
  }
  return 0;
}

}  // namespace qk::platform
