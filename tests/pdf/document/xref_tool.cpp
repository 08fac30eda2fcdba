// Prints a file's cross-reference entries the way "qpdf --show-xref" does (newest definitions, free
// entries left out), for the differential test. With --load it then loads every object and prints the
// damage flags; exit 1 with one error line when the file does not open or an object fails to load.
// With --repair it prints only whether the open rebuilt the table from a scan ("rebuilt" or "kept") and
// whether the file has a linearization dictionary ("linearized" or "not linearized").
#include <cstdio>
#include <cstring>
#include <string>

#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterFactories.h"

using namespace qk::pdf;
using qk::QKArray;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xref_tool FILE [--load]\n");
    return 2;
  }
  const bool load = argc > 2 && std::strcmp(argv[2], "--load") == 0;
  const bool repair = argc > 2 && std::strcmp(argv[2], "--repair") == 0;
  FilterFactories::Instance().RegisterBuiltins();
  std::u16string path;
  for (const char* p = argv[1]; *p; ++p) path += static_cast<char16_t>(static_cast<unsigned char>(*p));
  PdfDocument* doc = PdfDocument::Create();
  OpenOptions options;
  HRESULT hr = OpenPdfFile(doc, path.c_str(), options);
  if (FAILED(hr)) {
    std::fprintf(stderr, "open failed: 0x%08X (damage 0x%08X)\n", static_cast<unsigned>(hr), doc->DamageFlags());
    doc->Release();
    return 1;
  }
  if (repair) {
    const bool rebuilt = doc->LoadedHead() && doc->LoadedHead()->kind == XrefSection::kRebuilt;
    PdfObject* linearization = doc->GetLinearizationDict();
    std::printf("%s\n%s\n", rebuilt ? "rebuilt" : "kept", linearization ? "linearized" : "not linearized");
    if (linearization) linearization->Release();
    doc->Release();
    return 0;
  }
  QKArray<uint32_t> numbers;
  doc->ListObjectNumbers(numbers);
  int status = 0;
  for (uint32_t n : numbers) {
    XrefEntryInfo info;
    doc->GetEntryInfo(n, info);
    if (info.type == 1)
      std::printf("%u/%u: uncompressed; offset = %lld\n", n, info.generation, static_cast<long long>(info.offset));
    else
      std::printf("%u/0: compressed; stream = %lld, index = %u\n", n, static_cast<long long>(info.offset),
                  info.generation);
    if (load) {
      PdfObject* o = nullptr;
      HRESULT lh = doc->LoadObject(n, &o);
      if (FAILED(lh)) {
        std::fprintf(stderr, "object %u failed: 0x%08X\n", n, static_cast<unsigned>(lh));
        status = 1;
      }
      if (o) o->Release();
    }
  }
  if (load) std::printf("damage 0x%08X\n", doc->DamageFlags());
  doc->Release();
  return status;
}
