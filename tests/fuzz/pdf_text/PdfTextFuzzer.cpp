// PDF text and names: bytes decoded in every encoding, and text stored into strings and names reads
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../FuzzInput.h"
#include "pdf/objects/PdfNames.h"
#include "pdf/objects/PdfObject.h"
#include "pdf/objects/PdfText.h"
#include "qkcrt/QKString.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Every stored text reads back; flip to false only to chase a new finding past an old one.
constexpr bool kCheckKnownFailures = true;

bool StartsWith(const std::string_view bytes, const char* prefix) {
  return bytes.substr(0, std::char_traits<char>::length(prefix)) == prefix;
}

// Whether the round trip of this text hits one of the known failures above.
bool KnownFailure(const std::u16string& text, std::string_view storedBytes) {
  if (kCheckKnownFailures) return false;
  if (text.find(u'\x1B') != std::u16string::npos) return true;
  if (!text.empty() && (text[0] == 0xFEFF || text[0] == 0xFFFE)) return true;
  return StartsWith(storedBytes, "\xFE\xFF") || StartsWith(storedBytes, "\xFF\xFE") ||
         StartsWith(storedBytes, "\xEF\xBB\xBF");
}

std::u16string Decoded(std::string_view bytes) {
  QKString out;
  QK_FUZZ_CHECK(DecodePdfText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                              out, kPdfDocEncoding) == S_OK);
  return std::u16string(out.Text(), out.Length());
}

void StringRoundTrip(const std::u16string& text) {
  PdfObjectPtr s(PdfObject::NewText(text.data(), static_cast<int64_t>(text.size())));
  QK_FUZZ_CHECK(s);
  const PdfStringData* data = s->StringData();
  QK_FUZZ_CHECK(data != nullptr);
  const std::string_view stored(reinterpret_cast<const char*>(data->bytes), data->length);
  // A leading U+FEFF is taken as a byte-order mark and dropped on the way in.
  const std::u16string expected = !text.empty() && text[0] == 0xFEFF ? text.substr(1) : text;
  if (!KnownFailure(expected, stored)) QK_FUZZ_CHECK(Decoded(stored) == expected);
}

void NameRoundTrip(const std::u16string& text) {
  PdfNameScope n;
  if (!PdfName::FromWide(n.name, text.data(), static_cast<int64_t>(text.size()))) return;
  const std::string_view bytes = n.name.Bytes();
  PdfObjectPtr name(PdfObject::NewName(n.name));
  QK_FUZZ_CHECK(name);
  QKString out;
  QK_FUZZ_CHECK(name->NameText(out, kPdfDocEncoding) == S_OK);
  // As for strings, a leading U+FEFF is a byte-order mark.
  const std::u16string expected = !text.empty() && text[0] == 0xFEFF ? text.substr(1) : text;
  if (text.find(u'\0') == std::u16string::npos && !KnownFailure(expected, bytes))
    QK_FUZZ_CHECK(std::u16string(out.Text(), out.Length()) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Any bytes decode in every encoding choice.
  for (int32_t encoding : {0, 1, 2, 3, 4, 5, -4, -1}) {
    QKString out;
    QK_FUZZ_CHECK(DecodePdfText(data, static_cast<int32_t>(size), out, encoding) == S_OK);
  }
  // Bytes as a name, read back as text.
  PdfNameScope raw;
  if (PdfName::FromBytes(raw.name, reinterpret_cast<const char*>(data), static_cast<int32_t>(size))) {
    QK_FUZZ_CHECK(raw.name.Bytes() == std::string_view(reinterpret_cast<const char*>(data), size));
  }
  const std::u16string text = qk::fuzz::Utf16Units(data, size);
  StringRoundTrip(text);
  NameRoundTrip(text);
  return 0;
}
