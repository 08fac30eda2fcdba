/*
 * Fetches locale texts from the platform into a QKString and rewrites user date patterns as
 * strftime formats. Number texts map a small kind index to a platform constant and then use the
 * general fetch. The pattern conversion scans from left to right and at each position takes the
 * first matching table row, or copies one character.
 */
#include "qkcrt/QKLocale.h"

#include "platform/LocaleInfo.h"

namespace qk {

const char16_t* GetLocaleString(const char16_t* localeName, uint32_t kind, QKString& out) {
  out.Clear();
  const int needed = qk::platform::LocaleInfoText(localeName, kind, nullptr, 0);
  // Both counts include the terminator, so 1 means an empty text. The first call measures,
  // SetLength makes room, and the second count minus 1 becomes the final length.
  if (needed > 1 && out.SetLength(static_cast<uint32_t>(needed))) {
    const int got = qk::platform::LocaleInfoText(localeName, kind, out.buffer, needed);
    if (got > 1)
      out.SetLength(static_cast<uint32_t>(got - 1));
    else
      out.Clear();
  }
  return out.Text();
}

const char16_t* GetLocaleNumberString(const char16_t* localeName, QKString& out, int kind) {
  static constexpr uint32_t kKinds[11] = {
      qk::platform::kLocaleSDecimal,       qk::platform::kLocaleSThousand,
      qk::platform::kLocaleSMonDecimalSep, qk::platform::kLocaleSMonThousandSep,
      qk::platform::kLocaleSNegativeSign,  qk::platform::kLocaleSPositiveSign,
      qk::platform::kLocaleSCurrency,      qk::platform::kLocaleSIntlSymbol,
      qk::platform::kLocaleSNativeCurrName, qk::platform::kLocaleSEngCurrName,
      qk::platform::kLocaleSNativeDigits};
  // Checked before indexing: the table covers kinds 0 to 10.
  if (kind < 0 || kind > 10) {
    out.Clear();
    return out.Text();
  }
  return GetLocaleString(localeName, kKinds[kind], out);
}

namespace {

struct DateToken {
  const char16_t* pattern;
  const char16_t* strftime;
};

// Per family, the rows in the order they are tried.
const DateToken kDateTokens[] = {
    {u"yyyy", u"%Y"}, {u"yy", u"%y"},                                                  //
    {u"mmmm", u"%B"}, {u"mmm", u"%b"}, {u"mm", u"%m"}, {u"m", u"%m"},                  //
    {u"dddd", u"%A"}, {u"ddd", u"%a"}, {u"dd", u"%d"}, {u"d", u"%e"},                  //
    {u"HH", u"%H"},   {u"H", u"%H"},   {u"hh", u"%H"}, {u"h", u"%H"},                  //
    {u"MM", u"%M"},   {u"M", u"%M"},   {u"SS", u"%S"}, {u"S", u"%S"},                  //
    {u"ss", u"%S"},   {u"s", u"%S"},
};

}  // namespace

bool ConvertDateFormat(const char16_t* pattern, int length, QKString& out) {
  out.Clear();
  uint32_t n = 0;
  if (pattern != nullptr) {
    if (length < 0)
      while (pattern[n]) ++n;
    else
      n = static_cast<uint32_t>(length);
  }
  if (!out.Reserve(n)) return false;
  for (uint32_t i = 0; i < n;) {
    const DateToken* match = nullptr;
    uint32_t matchLength = 0;
    // Longer rows stand before their own prefixes, so "mmmm" becomes %B and not %m%m. "yyy" fails
    // the four-letter row, matches "yy" and leaves a y that has no row, giving "%yy".
    for (const DateToken& token : kDateTokens) {
      if (token.pattern[0] != pattern[i]) continue;
      uint32_t k = 0;
      while (token.pattern[k] && i + k < n && pattern[i + k] == token.pattern[k]) ++k;
      // Reaching the row's terminator means the whole row matched. Matching stops at n, so "yyyy"
      // with length 2 gives %y.
      if (token.pattern[k] == 0) {
        match = &token;
        matchLength = k;
        break;
      }
    }
    if (match != nullptr) {
      if (!out.Append(match->strftime, -1)) return false;
      i += matchLength;
    } else if (pattern[i] == u'%') {
      // A literal '%' of the user's pattern stays literal: strftime would read it as a conversion, and
      // some C runtimes end the process on one they do not know.
      if (!out.Append(u"%%", 2)) return false;
      ++i;
    } else {
      if (!out.Append(pattern + i, 1)) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace qk
