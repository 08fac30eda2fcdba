// Writes a new document whose catalog holds an array of doubles under /Reals, saved as our writer saves,
// and prints each double's bits (16 hexadecimal digits a line, in array order), for the differential check
// of reals with qpdf and mutool: random bit patterns of every exponent (subnormals too), ordinary
// magnitudes, whole numbers about the integer ranges' edges, and the extremes.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterFactories.h"

using namespace qk::pdf;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: real_save_tool OUT SEED COUNT\n");
    return 2;
  }
  FilterFactories::Instance().RegisterBuiltins();
  std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
  const long count = std::strtol(argv[3], nullptr, 10);
  std::vector<double> values = {1e300, -1e300, 1e-300, 4.9e-324, 2.2250738585072014e-308,
                                std::numeric_limits<double>::max(), 9.2233720368547758e18, 1e19, 1e20,
                                2147483648.0, -2147483649.0, 123456789.123, 0.1, 1e-7};
  while (static_cast<long>(values.size()) < count) {
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -52) * std::pow(10.0, static_cast<int>(random() % 13) - 6));
    values.push_back(std::ldexp(1.0, 31 + static_cast<int>(random() % 33)) + static_cast<double>(random() % 2001) - 1000);
    values.push_back(std::ldexp(static_cast<double>(random() >> 12 | 1), -1074));
  }
  values.resize(static_cast<size_t>(count));

  PdfDocument* doc = PdfDocument::Create();
  PdfObject* catalog = nullptr;
  if (FAILED(doc->InitNew()) || FAILED(doc->GetCatalog(true, &catalog))) return 1;
  PdfObject* array = PdfObject::NewArray(static_cast<uint32_t>(values.size()));
  bool ok = array != nullptr;
  for (double v : values) ok = ok && array->AppendItemTake(PdfObject::NewReal(v));
  // An empty page tree, so that the readers see a complete file.
  PdfObject* pages = doc->CreateIndirectObject(kPdfDictionary);
  ok = ok && pages && pages->SetNameEntry(PdfAtoms::Type, PdfAtoms::Pages) &&
       pages->SetIntegerEntry(PdfAtoms::Count, 0) && pages->SetEntryTake(PdfAtoms::Kids, PdfObject::NewArray(0)) &&
       catalog->SetEntry(pages, PdfAtoms::Pages);
  if (pages) pages->Release();
  PdfName key;
  ok = ok && PdfName::FromBytes(key, "Reals", 5) && catalog->SetEntryByName(array, key);
  PdfName::Clear(key);
  if (array) array->Release();
  catalog->Release();
  std::u16string path;
  for (const char* p = argv[1]; *p; ++p) path += static_cast<char16_t>(static_cast<unsigned char>(*p));
  PdfWriter writer;
  const HRESULT hr = ok ? SavePdfFile(doc, path.c_str(), writer, SaveOptions()) : E_FAIL;
  doc->Release();
  if (FAILED(hr)) {
    std::fprintf(stderr, "save failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::printf("%016" PRIX64 "\n", bits);
  }
  return 0;
}
