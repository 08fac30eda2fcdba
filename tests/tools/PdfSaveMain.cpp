// pdfsave IN OUT [--password PW] [--incremental] [--xref-stream] [--object-streams] [--touch] [--no-stamp]
// Opens IN, loads it and saves it to OUT: a full save by default, or with --incremental an update
// appended to a copy of IN at OUT. An encrypted IN is saved encrypted the same way (same passwords and key).
// --touch marks the document catalog changed, so that an incremental
// save has something to append. Exit 0 when saved, 1 with one error line on stderr otherwise.
#include <cstdio>
#include <cstring>
#include <string>

#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterFactories.h"
#include "qkcrt/QKString.h"

using namespace qk;
using namespace qk::pdf;

namespace {

std::u16string Wide(const std::string& path) {
  const int length = static_cast<int>(path.size());
  std::u16string wide(static_cast<size_t>(Utf8ToUtf16(path.data(), length, nullptr, 0, true)), u'\0');
  Utf8ToUtf16(path.data(), length, wide.data(), static_cast<int>(wide.size()), true);
  return wide;
}

int Fail(const std::string& path, const char* what, HRESULT status) {
  std::fprintf(stderr, "%s: %s (0x%08X)\n", path.c_str(), what, static_cast<unsigned>(status));
  return 1;
}

// The header's "major.minor" as the writer's version word; 1.4 when it cannot be read.
uint32_t HeaderVersion(PdfDocument* document) {
  const auto* text = static_cast<const char*>(document->Header().versionText.buffer);
  const int64_t length = document->Header().versionText.length;
  if (!text || length < 3 || text[0] < '1' || text[0] > '9' || text[1] != '.' || text[2] < '0' || text[2] > '9')
    return 0x10004;
  return static_cast<uint32_t>(text[0] - '0') << 16 | static_cast<uint32_t>(text[2] - '0');
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, password;
  bool incremental = false, xrefStream = false, objectStreams = false, touch = false, stamp = true, usage = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--incremental") == 0) incremental = true;
    else if (std::strcmp(a, "--xref-stream") == 0) xrefStream = true;
    else if (std::strcmp(a, "--object-streams") == 0) objectStreams = xrefStream = true;
    else if (std::strcmp(a, "--touch") == 0) touch = true;
    else if (std::strcmp(a, "--no-stamp") == 0) stamp = false;
    else if (std::strcmp(a, "--password") == 0 && i + 1 < argc) password = argv[++i];
    else if (a[0] != '-' && in.empty()) in = a;
    else if (a[0] != '-' && out.empty()) out = a;
    else usage = true;
  }
  if (usage || in.empty() || out.empty()) {
    std::fprintf(stderr,
                 "usage: pdfsave IN OUT [--password PW] [--incremental] [--xref-stream] [--object-streams] [--touch]\n");
    return 2;
  }
  FilterFactories::Instance().RegisterBuiltins();
  PdfDocument* document = PdfDocument::Create();
  if (!document) return Fail(in, "out of memory", E_OUTOFMEMORY);
  const std::u16string widePassword = Wide(password);
  OpenOptions options;
  options.password = widePassword.c_str();
  HRESULT hr = OpenPdfFile(document, Wide(in).c_str(), options);
  if (FAILED(hr)) {
    document->Release();
    return Fail(in, "does not open", hr);
  }
  if (document->LoadState() == kLoadStatePassword) {
    document->Release();
    return Fail(in, password.empty() ? "a password is needed" : "invalid password", hr);
  }
  if (touch) {
    PdfObject* catalog = nullptr;
    hr = document->GetCatalog(false, &catalog);
    if (SUCCEEDED(hr) && catalog) {
      catalog->MarkModified();
      catalog->Release();
    }
  }
  PdfWriter writer;
  writer.version = HeaderVersion(document);
  if (xrefStream && writer.version < 0x10005) writer.version = 0x10005;
  writer.useXrefStream = xrefStream ? 1 : 0;
  writer.useObjectStreams = objectStreams ? 1 : 0;
  writer.stampMode = stamp ? 1 : 0;
  writer.securityHandler = document->GetSaveSecurityHandler();
  SaveOptions save;
  save.incremental = incremental ? 1 : 0;
  hr = SavePdfFile(document, Wide(out).c_str(), writer, save);
  document->Release();
  if (FAILED(hr)) return Fail(out, "not saved", hr);
  return 0;
}
