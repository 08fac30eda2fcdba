// The text side of the path and URL functions: splitting, sanitising, classifying and escaping.
#include <cstring>

#include "platform/FsOs.h"
#include "platform/LocaleText.h"
#include "qkcrt/QKPath.h"

namespace qk {

namespace {

// Null counts as empty, so callers need only test for a length of 0. A length of 0 or more is
// taken as given, without looking for a terminating zero before it.
uint32_t Measure(const char16_t* text, int length) {
  if (text == nullptr) return 0;
  if (length >= 0) return static_cast<uint32_t>(length);
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The known URL schemes, sorted by ordinal comparison.
const char16_t* const kSchemes[] = {
    u"aim",     u"amss",        u"apt",     u"barion",    u"beshare", u"bitcoin", u"callto",     u"cid",
    u"dab",     u"data",        u"dav",     u"doi",       u"drm",     u"fax",     u"feed",       u"fm",
    u"geo",     u"go",          u"gtalk",   u"h323",      u"iax",     u"im",      u"itms",       u"jar",
    u"javascript", u"jdbc",     u"magnet",  u"mailto",    u"maps",    u"message", u"mid",        u"msnim",
    u"mvn",     u"news",        u"openpgp4fpr", u"palm",  u"paparazzi", u"pres",  u"psyc",       u"session",
    u"shc",     u"sip",         u"sips",    u"skype",     u"sms",     u"spotify", u"steam",      u"stratum+tcp",
    u"stun",    u"stuns",       u"svn",     u"tag",       u"tel",     u"things",  u"trueconf",   u"turn",
    u"turns",   u"unreal",      u"urn",     u"view-source", u"ws",    u"xfire",   u"xmpp",       u"ymsgr",
};
constexpr int kSchemeCount = sizeof kSchemes / sizeof kSchemes[0];

// Compares na units of a, which needs no terminating zero, with the zero-terminated b, unit by
// unit. When one is a prefix of the other the shorter sorts first: "sip" against "sips" gives -1.
// FindScheme depends on this being the same order as the table's.
int CompareCounted(const char16_t* a, int na, const char16_t* b) {
  int i = 0;
  for (; i < na && b[i]; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (i < na) return 1;
  return b[i] ? -1 : 0;
}

// Characters that may not follow the scheme's ':' (or "//"): they hide or spoof what the link opens.
bool ForbiddenAfterScheme(char16_t c) {
  // The first test also catches the terminating zero, so a scheme with nothing after it, such as
  // "mailto:", is refused by ClassifyPathOrUrl.
  return c <= 32 || c == u':' || c == 0x00A0 || (c >= 0x02B0 && c <= 0x036F) || (c >= 0x1D2C && c <= 0x1D6A) ||
         (c >= 0x1D9B && c <= 0x1DFF) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x202A && c <= 0x202F) ||
         (c >= 0x206A && c <= 0x206F);
}

}  // namespace

bool GetFolderPart(const char16_t* path, int length, QKString& out) {
  out.Clear();
  const uint32_t n = Measure(path, length);
  if (n == 0) return false;
  if (IsSlash(path[n - 1])) return out.Assign(path, static_cast<int>(n)) && !out.IsEmpty();
  // The post-decrement in the condition lets i reach 0 without wrapping, so a separator at index 0
  // counts: "/x" gives "/". A ':' does not count, so "C:x" has no folder part and the answer is
  // false.
  for (uint32_t i = n; i-- > 0;)
    if (IsSlash(path[i])) return out.Assign(path, static_cast<int>(i + 1)) && !out.IsEmpty();
  return false;
}

bool GetFileNamePart(const char16_t* path, QKString& out, bool withExtension, int length) {
  out.Clear();
  const uint32_t n = Measure(path, length);
  if (n == 0) return false;
  uint32_t start = 0;
  // Stopping at 1 leaves index 0 out of the search, so "/x" is its own file name. A path ending in
  // a separator gets start == n, hence an empty name and false.
  for (uint32_t i = n - 1; i >= 1; --i)
    if (path[i] == u'/' || path[i] == u':' || path[i] == u'\\') {
      start = i + 1;
      break;
    }
  uint32_t end = n;
  // The search runs backwards and takes only the last extension off: "C:\a\b.tar.gz" gives
  // "b.tar". Staying above start keeps names such as ".profile" whole.
  if (!withExtension)
    for (uint32_t j = n - 1; j > start; --j)
      if (path[j] == u'.') {
        end = j;
        break;
      }
  return out.Assign(path + start, static_cast<int>(end - start)) && !out.IsEmpty();
}

bool SanitizeFileName(const char16_t* name, QKString& out, bool stripFolder, char16_t replacement) {
  out.Clear();
  QKString part;
  const char16_t* text = name;
  uint32_t n = Measure(name, -1);
  // The folder has to be cut off before the replacement below, which would turn its separators
  // into ordinary characters. A failed cut leaves part empty, and the final test then answers
  // false.
  if (stripFolder) {
    GetFileNamePart(name, part, true, -1);
    text = part.Text();
    n = static_cast<uint32_t>(part.length);
  }
  if (replacement < 32) replacement = u' ';
  // The result is never longer than the input: each character yields one, and a "\r\n" pair yields
  // one for two.
  if (!out.Reserve(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    // Skipping the '\n' makes the pair count once: "a\r\nb" with '_' gives "a_b", not "a__b". A
    // '\r' on its own falls to the next test as a character below 32.
    if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
      ++i;
      c = replacement;
    } else if (c < 32 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' ||
               c == u'?' || c == u'\\' || c == u'|') {
      c = replacement;
    }
    if (!out.AppendRepeated(c, 1)) return false;
  }
  return !out.IsEmpty();
}

bool IsValidPathSyntax(const char16_t* path) {
  if (path == nullptr) return false;
  for (uint32_t i = 0; path[i]; ++i) {
    const char16_t c = path[i];
    if (c == u'"' || c == u'*' || c == u'<' || c == u'>' || c == u'|') return false;
    // Looking one unit ahead stays inside the text, since at worst it reads the terminating zero.
    // "C:" and "C:\x" pass; "C:x" and "a.txt:s" do not.
    if (c == u':' && !(path[i + 1] == 0 || IsSlash(path[i + 1]))) return false;
    if (c == u'?' && !(i == 2 && IsSlash(path[i + 1]))) return false;
  }
  return true;
}

// A binary search, so the table must stay sorted by CompareCounted's order when a row is added, or
// existing schemes may no longer be found. For "sip" the rows tried are 31, 47, 39, 43 and 41. The
// comparison is case-sensitive, so callers lower the case first.
int FindScheme(const char16_t* scheme, int length) {
  if (scheme == nullptr) return -1;
  const int n = static_cast<int>(Measure(scheme, length));
  int lo = 0, hi = kSchemeCount - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = CompareCounted(scheme, n, kSchemes[mid]);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

int SchemeTableSize() { return kSchemeCount; }
const char16_t* SchemeTableRow(int i) { return i >= 0 && i < kSchemeCount ? kSchemes[i] : nullptr; }

// The order of the tests matters: file locations go first, or the drive letter of "C:\x" would be
// read as a one-letter scheme. Leading blanks are skipped only after the file and relative-path
// tests, which see the text as given.
int ClassifyPathOrUrl(const char16_t* text, QKString& scheme) {
  scheme.Clear();
  if (text == nullptr || text[0] == 0) return kPathOrUrlNone;
  QKString path;
  // With checkExists false only the form of the text is judged; the existence look-up is not made.
  if (IsFileLocation(text, path, nullptr, nullptr, false)) return kPathOrUrlFile;
  // A file URL that names no usable path (a control character, a host out of reach) goes nowhere.
  if (qk::platform::FsIsFileUrl(text)) return kPathOrUrlNone;
  if (text[0] == u'.' || IsSlash(text[0]))
    return qk::platform::FsPathIsRelative(text) ? kPathOrUrlRelative : kPathOrUrlNone;
  uint32_t i = 0;
  while (text[i] != 0 && (text[i] <= 32 || text[i] == 0x00A0)) ++i;
  if (text[i] == 0) return kPathOrUrlNone;
  const uint32_t start = i;
  // A scheme is a letter followed by letters, digits, '+', '-' and '.'.
  while (i - start < 16) {
    const char16_t c = text[i];
    const bool ok = IsAsciiLetter(c) || (i > start && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' ||
                                                        c == u'.'));
    if (!ok) break;
    ++i;
  }
  // After 16 scheme characters the loop has stopped, so a longer run finds no ':' here and counts
  // as plain text. The limit also guarantees that the scheme fits the lower buffer below.
  if (i == start || text[i] != u':') return kPathOrUrlText;
  const uint32_t schemeLength = i - start;
  uint32_t next = i + 1;
  // With "//" after the colon any well-formed scheme is accepted, without a look in the table.
  // Without it the scheme must be a known one, so "mailto:a" is a URL while "localhost:8080" gives
  // kPathOrUrlNone.
  if (IsSlash(text[next]) && IsSlash(text[next + 1])) {
    next += 2;
    if (text[next] == u'/') ++next;  // file:/// forms
  } else {
    char16_t lower[16];
    // The copy gets no terminating zero, which is why the length goes along to both calls that use
    // it.
    std::memcpy(lower, text + start, size_t(schemeLength) * 2);
    qk::platform::LowerCaseBuffer(lower, schemeLength);
    if (FindScheme(lower, static_cast<int>(schemeLength)) < 0) return kPathOrUrlNone;
    while (text[next] == 32 || text[next] == 0x00A0) ++next;
  }
  if (ForbiddenAfterScheme(text[next])) return kPathOrUrlNone;
  if (!scheme.Assign(text + start, static_cast<int>(schemeLength))) return kPathOrUrlNone;
  return kPathOrUrlUrl;
}

// Tries the text as it stands, then the path a file URL converts to, and last the mere form of the
// path. Even with checkExists a well-formed path that is not found answers true; only *exists,
// left at 0, tells the difference. An existing relative path is accepted only by the look-up, not
// by its form.
bool IsFileLocation(const char16_t* text, QKString& path, int* exists, QKFindData* findData, bool checkExists) {
  path.Clear();
  if (exists) *exists = 0;
  QKString t;
  if (!t.Assign(text, -1) || t.IsEmpty()) return false;
  if (checkExists && GetFileInfo(t.Text(), findData)) {
    path.Swap(t);
    if (exists) *exists = 1;
    return true;
  }
  if (qk::platform::FsIsFileUrl(t.Text())) {
    char16_t converted[261];
    if (!qk::platform::FsPathFromUrl(t.Text(), converted, 261)) return false;
    // From here on t holds the converted path, so the form tests below judge that and not the URL.
    if (!t.Assign(converted, -1)) return false;
    if (checkExists && GetFileInfo(t.Text(), findData)) {
      path.Swap(t);
      if (exists) *exists = 1;
      return true;
    }
  }
  const char16_t* s = t.Text();
  bool location = false;
  if (qk::platform::kPathSeparator == u'/' && s[0] == u'/') {
    location = true;  // an absolute POSIX path
  } else if (s[0] == u'\\' && s[1] == u'\\' && s[2] != 0) {
    // A share needs something after the two backslashes. The tests run left to right and stop at a
    // terminating zero, so short texts are not read past their end.
    location = true;
  } else if (s[0] != 0 && s[1] == u':' && (s[2] == 0 || IsSlash(s[2]))) {
    const char16_t upper = qk::platform::UpperCaseChar(s[0]);
    location = upper >= u'A' && upper <= u'Z';
  }
  if (!location) return false;
  path.Swap(t);
  return true;
}

bool EscapeUrl(const char16_t* url, QKString& out, uint32_t flags) {
  out.Clear();
  const uint32_t n = Measure(url, -1);
  // The result is built in a separate string, so a failure halfway never leaves a partly escaped
  // URL in out.
  auto fail = [&]() {
    out.Assign(url, static_cast<int>(n));
    return false;
  };
  if (n == 0) return fail();
  QKString escaped;
  // Three units cover an escaped ASCII character, but a single unit can need nine: U+20AC becomes
  // "%E2%82%AC". The appends are therefore still checked.
  if (!escaped.Reserve(n * 3 + 128)) return fail();
  static const char16_t kHex[] = u"0123456789ABCDEF";
  bool verbatim = false;  // browser mode: from the first '#' or '?' on
  for (uint32_t i = 0; i < n; ++i) {
    const char16_t c = url[i];
    // Set before the decision below, so the '#' or '?' itself is left as it is too. The flag is
    // never cleared within the URL.
    if ((flags & kEscapeUrlBrowserMode) && (c == u'#' || c == u'?')) verbatim = true;
    bool escape;
    if (verbatim)
      escape = false;
    else if (flags & kEscapeUrlSpacesOnly)
      escape = c == u' ';
    else
      escape = c <= 0x20 || c >= 0x7F || c == u'"' || c == u'<' || c == u'>' || c == u'\\' || c == u'^' ||
               c == u'`' || c == u'{' || c == u'|' || c == u'}' || (c == u'%' && (flags & kEscapeUrlPercent));
    if (!escape) {
      if (!escaped.AppendRepeated(c, 1)) return fail();
      continue;
    }
    // The character's UTF-8 bytes, each as %XX.
    uint32_t units = 1;
    // A surrogate pair is converted as one character of four bytes, giving twelve units. The step
    // at the end of the loop then passes over its second half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && url[i + 1] >= 0xDC00 && url[i + 1] <= 0xDFFF)
      units = 2;
    else if (c >= 0xD800 && c <= 0xDFFF)
      return fail();  // an unpaired surrogate has no UTF-8 form
    char bytes[4];
    const int count = Utf16ToUtf8(url + i, static_cast<int>(units), bytes, 4, false);
    for (int b = 0; b < count; ++b) {
      const unsigned char v = static_cast<unsigned char>(bytes[b]);
      const char16_t triple[3] = {u'%', kHex[v >> 4], kHex[v & 15]};
      if (!escaped.Append(triple, 3)) return fail();
    }
    i += units - 1;
  }
  out.Swap(escaped);
  return true;
}

// The text is checked before anything is quoted, so a refused argument leaves out empty. The first
// call only measures; its count includes the terminating zero, hence the length of needed - 1 and
// the full count for the second call.
bool QuoteArgument(const char16_t* text, QKString& out) {
  out.Clear();
  if (!qk::platform::ShellArgumentAcceptable(text)) return false;
  const uint32_t needed = qk::platform::ShellQuoteArgument(text, nullptr, 0);
  if (!out.SetLength(needed - 1)) return false;
  qk::platform::ShellQuoteArgument(text, out.buffer, needed);
  return true;
}

bool MakeLongPath(const char16_t* path, int length, QKString& out) {
  out.Clear();
  const uint32_t n = Measure(path, length);
  // A prefixed path also begins with two backslashes and would pass as a share, so it is told
  // apart here to keep it from getting a second prefix.
  const bool prefixed = n >= 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\';
  const bool unc = n >= 2 && IsSlash(path[0]) && IsSlash(path[1]);
  const bool drive = n >= 3 && IsAsciiLetter(path[0]) && path[1] == u':' && IsSlash(path[2]);
  // Short paths, prefixed ones and relative ones (the prefix would change what they mean) stay.
  if (n < 248 || prefixed || !(unc || drive)) return out.Assign(path, static_cast<int>(n));
  uint32_t from = 0;
  // All leading separators are dropped because the UNC prefix brings its own: a long
  // "\\srv\share\x" becomes "\\?\UNC\srv\share\x", and a long "C:/a/b" becomes "\\?\C:\a\b".
  if (unc) {
    while (from < n && IsSlash(path[from])) ++from;
    if (!out.Assign(u"\\\\?\\UNC\\", 8)) return false;
  } else if (!out.Assign(u"\\\\?\\", 4)) {
    return false;
  }
  const int32_t start = out.length;
  if (!out.Append(path + from, static_cast<int>(n - from))) return false;
  // The prefix turns off the system's own path clean-up, so the separators must already be backslashes.
  for (int32_t i = start; i < out.length; ++i)
    if (out.buffer[i] == u'/') out.buffer[i] = u'\\';
  return true;
}

}  // namespace qk
