// Paths and URLs: the classifier, the file-URL decoder, joining, escaping and the name helpers over
// any text. Nothing here touches the file system.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "../FuzzInput.h"
#include "qkcrt/QKPath.h"
#include "qkcrt/QKString.h"

using namespace qk;

namespace {

// Schemes start with a letter, CombinePath("..", "a") stays relative and decoded file URLs hold no
// control characters; flip to false only to chase a new finding past these.
constexpr bool kCheckKnownFailures = true;

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

void Classify(const std::u16string& text) {
  QKString scheme;
  const int kind = ClassifyPathOrUrl(text.c_str(), scheme);
  QK_FUZZ_CHECK(kind == kPathOrUrlNone || kind == kPathOrUrlText || kind == kPathOrUrlFile ||
                kind == kPathOrUrlRelative || kind == kPathOrUrlUrl);
  if (kind == kPathOrUrlUrl) {
    const std::u16string_view s(scheme.Text(), scheme.Length());
    // Leading blanks and control characters are skipped, so the scheme is found, not at the start.
    QK_FUZZ_CHECK(text.find(std::u16string(s) + u":") != std::u16string::npos);
    if (kCheckKnownFailures) QK_FUZZ_CHECK(!s.empty() && IsAsciiLetter(s[0]));
  }
}

void FileLocation(const std::u16string& text) {
  QKString path;
  int exists = -1;
  if (IsFileLocation(text.c_str(), path, &exists, nullptr, false)) {
    QK_FUZZ_CHECK(exists == 0);
    // Only what a file URL decodes to is checked: a path typed as it stands is taken as it is.
    const bool fileUrl = text.size() >= 5 && (text[0] | 0x20) == u'f' && (text[1] | 0x20) == u'i' &&
                         (text[2] | 0x20) == u'l' && (text[3] | 0x20) == u'e' && text[4] == u':';
    if (kCheckKnownFailures && fileUrl)
      for (int32_t i = 0; i < path.Length(); ++i) QK_FUZZ_CHECK(path.Text()[i] >= 32);
  }
}

void Combine(const std::u16string& file, const std::u16string& folder) {
  QKString out;
  if (CombinePath(file.c_str(), folder.c_str(), out)) {
    QK_FUZZ_CHECK(out.Length() < 260);
    if (kCheckKnownFailures && file == u".." && !folder.empty() && folder[0] != u'/' && folder[0] != u'\\')
      QK_FUZZ_CHECK(out.Length() == 0 || (out.Text()[0] != u'/' && out.Text()[0] != u'\\'));
  }
}

void Names(const std::u16string& text) {
  QKString out;
  const int length = static_cast<int>(text.size());
  if (GetFolderPart(text.c_str(), length, out)) QK_FUZZ_CHECK(out.Length() <= length);
  if (GetFileNamePart(text.c_str(), out, true, length)) QK_FUZZ_CHECK(out.Length() <= length);
  GetFileNamePart(text.c_str(), out, false, length);
  if (SanitizeFileName(text.c_str(), out, false, u'_')) {
    for (int32_t i = 0; i < out.Length(); ++i) {
      const char16_t c = out.Text()[i];
      QK_FUZZ_CHECK(c >= 32 && std::u16string_view(u"\"*/:<>?\\|").find(c) == std::u16string_view::npos);
    }
  }
  IsValidPathSyntax(text.c_str());
  MakeLongPath(text.c_str(), length, out);
  QuoteArgument(text.c_str(), out);
  for (uint32_t flags : std::initializer_list<uint32_t>{0, kEscapeUrlBrowserMode, kEscapeUrlSpacesOnly, kEscapeUrlPercent})
    EscapeUrl(text.c_str(), out, flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text up to the first zero unit; what follows is the folder for CombinePath.
  const std::u16string all = qk::fuzz::Utf16Units(data, size);
  const size_t zero = all.find(u'\0');
  const std::u16string text = all.substr(0, zero);
  const std::u16string second = zero == std::u16string::npos ? std::u16string() : all.substr(zero + 1);
  const std::u16string folder = second.substr(0, second.find(u'\0'));
  Classify(text);
  FileLocation(text);
  Combine(text, folder);
  Names(text);
  return 0;
}
