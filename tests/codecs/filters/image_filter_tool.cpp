// Drives the image filters for the checks against other PDF readers:
//   image_filter_tool read <file.pdf> <outdir>
//     decodes every image XObject through the stream layer (colour converted, as a viewer wants it),
//     writes <outdir>/<object>.raw and prints "<object> <status> <bytes> <image information>";
//   image_filter_tool encode <Filter> <width> <height> <channels> <in.raw> <out.bin> [Key=value...]
//     encodes packed rows with one image writer (kind 2) and prints the DecodeParms it asks for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/filters/ImageFilterRegistry.h"
#include "codecs/filters/ImageFilterTypes.h"
#include "filters/ImageInfoText.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/ImageFormat.h"
#include "pdf/filters/StreamObjects.h"
#include "qkcrt/QKString.h"
#include "settings/automation/StoreAutomation.h"
#include "../../pdf/filters/MemoryStages.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Runs the image filters from the command line, either decoding the images of a PDF into raw files
// or encoding one raw file with a chosen filter. main registers the filters first, since both
// commands get their stages through the filter tables, and then hands over to Read or Encode. Read
// prints one line for each image, failed ones included, so one broken image does not end the run.
// Encode writes its output file only after the writer has closed and given its DecodeParms.
PdfAtom Atom(const char* name) { return FindPredefinedAtom(name, static_cast<int32_t>(std::strlen(name))); }

// Uses o at once, so the caller must pass an object. Dictionaries are written by recursion, and
// types without a case here, such as names and arrays, show as "?".
std::string ObjectText(PdfObject* o) {
  switch (o->Type()) {
    case kPdfNull: return "null";
    case kPdfBool: return o->BoolValue() ? "true" : "false";
    case kPdfInteger:
    case kPdfInt64: return std::to_string(o->Int64Value());
    case kPdfDictionary: {
      std::string out = "<<";
      for (uint32_t i = 0; i < o->DictCount(); ++i) {
        const PdfName& key = o->KeyAt(i);
        out += " /" + std::string(key.Bytes()) + " " + ObjectText(o->ValueAt(i));
      }
      return out + " >>";
    }
    default: return "?";
  }
}

int Read(const char* path, const std::string& outdir) {
  const int length = static_cast<int>(std::strlen(path));
  // The first call has no buffer and only yields the length; the second fills the string made to
  // that size.
  std::u16string wide(static_cast<size_t>(Utf8ToUtf16(path, length, nullptr, 0, true)), u'\0');
  Utf8ToUtf16(path, length, wide.data(), static_cast<int>(wide.size()), true);
  PdfDocument* document = PdfDocument::Create();
  OpenOptions options;
  HRESULT hr = OpenPdfFile(document, wide.c_str(), options);
  if (FAILED(hr)) {
    std::fprintf(stderr, "image_filter_tool: %s does not open (0x%08X)\n", path, static_cast<unsigned>(hr));
    document->Release();
    return 1;
  }
  QKArray<uint32_t> numbers;
  document->ListObjectNumbers(numbers);
  const PdfAtom subtype = Atom("Subtype"), image = Atom("Image");
  for (uint32_t n : numbers) {
    PdfObject* object = nullptr;
    document->LoadObject(n, &object);
    // The status of LoadObject is not looked at: the null pointer decides, and the number is
    // skipped without a line of output.
    if (!object) continue;
    // Only a stream is asked for its dictionary; other objects get null and leave through the
    // release below.
    PdfObject* dictionary = object->Type() == kPdfStream ? object->StreamDictionary() : nullptr;
    if (!dictionary || dictionary->NameEntry(subtype, 0) != image) {
      object->Release();
      continue;
    }
    settings::SettingsStore* store = settings::SettingsStore::CreateEmpty();
    IStoreAutomation* info = settings::StoreAutomation::Create(store);
    IFilterReader* reader = nullptr;
    hr = OpenRewoundStreamReader(object, &reader, codecs::kConvertColour, kDecodedBytes);
    // Written as read, with no copy of the image beside the reader's.
    std::ofstream out(outdir + "/" + std::to_string(n) + ".raw", std::ios::binary);
    size_t total = 0;
    if (SUCCEEDED(hr)) {
      // The status goes into the printed line but does not stop the reading. A later read error
      // replaces it, while a normal end of data leaves it standing.
      hr = reader->GetImageInfo(info, 1);  // before the first row, as a viewer asks
      std::vector<uint8_t> buffer(65536);
      for (;;) {
        uint32_t got = 0;
        const HRESULT status = reader->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
        // The bytes are written before the status is examined, so rows delivered together with a
        // final status are kept and counted.
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
        total += got;
        if (FAILED(status)) {
          // End of data arrives as a failure code, and it is the ordinary way out of this loop.
          if (status != kFilterEndOfData) hr = status;
          break;
        }
      }
      reader->Release();
    }
    out.close();
    // An image whose reader did not open gets its line too, with the failing status, 0 bytes and
    // no information.
    std::printf("%u 0x%08X %zu %s\n", n, static_cast<unsigned>(hr), total,
                codecs::testing::ImageInfoText(store).c_str());
    info->Release();
    store->Release();
    object->Release();
  }
  document->Release();
  return 0;
}

// Relies on main having checked that argv[7] exists. Returns 3 when there is no writer for the
// filter name, 1 when encoding fails and 0 on success.
int Encode(int argc, char** argv) {
  const PdfAtom name = Atom(argv[2]);
  ImageFormat format;
  format.kind = codecs::kFormatKindInterleaved;
  // Base 0 lets the prefix choose the number system: 0x10 is 16, and 010 is octal 8.
  format.width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  format.height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  format.channels = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
  std::ifstream in(argv[6], std::ios::binary);
  const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PdfObjectPtr params(PdfObject::NewDictionary());
  for (int i = 8; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    // An argument without '=' is passed over silently.
    if (!eq) continue;
    const PdfAtom key = FindPredefinedAtom(argv[i], static_cast<int32_t>(eq - argv[i]));
    const std::string value = eq + 1;
    if (value == "true" || value == "false") {
      params->SetEntryTake(key, PdfObject::NewBool(value == "true"));
    } else {
      // Whatever is not exactly "true" or "false" is taken as an integer: K=-1 stores -1, and text
      // that does not start with a number stores 0.
      params->SetIntegerEntry(key, std::atoi(value.c_str()));
    }
  }
  IFilterWriter* writer = nullptr;
  FilterFactories::Instance().CreateEncoder(name, &writer);
  if (!writer) return 3;
  testing::Ref<testing::MemorySink> sink(com::QKCreate<testing::MemorySink>());
  HRESULT hr = writer->Init(sink.get(), params.Get(), &format, 0);
  // Pieces of 1000 bytes pay no heed to row ends; an input of 2500 bytes goes in as 1000, 1000 and
  // 500.
  for (size_t pos = 0; SUCCEEDED(hr) && pos < input.size(); pos += 1000) {
    hr = writer->Write(input.data() + pos, static_cast<uint32_t>(std::min<size_t>(1000, input.size() - pos)));
  }
  if (SUCCEEDED(hr)) hr = writer->Close();
  PdfObject* decodeParms = nullptr;
  // The parameters are asked for after Close, when the writer has seen the whole image. They are a
  // reference of their own, still used after the writer is released and given back at the end.
  if (SUCCEEDED(hr)) hr = writer->GetDecodeParms(&decodeParms);
  writer->Release();
  if (FAILED(hr)) {
    std::fprintf(stderr, "image_filter_tool: status 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // the parameters are printed.
  std::ofstream(argv[7], std::ios::binary)
      .write(reinterpret_cast<const char*>(sink->bytes.data()), static_cast<std::streamsize>(sink->bytes.size()));
  std::printf("%s\n", ObjectText(decodeParms).c_str());
  decodeParms->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FilterFactories::Instance().RegisterBuiltins();
  codecs::RegisterImageFilters();
  if (argc == 4 && std::strcmp(argv[1], "read") == 0) return Read(argv[2], argv[3]);
  // Eight arguments reach up to the output path; Key=value items start at argv[8] and may be
  // missing.
  if (argc >= 8 && std::strcmp(argv[1], "encode") == 0) return Encode(argc, argv);
  std::fprintf(stderr,
               "usage: image_filter_tool read <file.pdf> <outdir> | encode <Filter> <width> <height> <channels> "
               "<in.raw> <out.bin> [Key=value...]\n");
  return 2;
}
