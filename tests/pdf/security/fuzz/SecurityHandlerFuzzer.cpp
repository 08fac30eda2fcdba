// Fuzz target for the standard security handler: parsing an Encrypt dictionary, authenticating against hostile
// O, U, OE, UE and Perms values, and decrypting data with whatever key comes out. The first byte picks the
// form of the rest: even, PDF text of the dictionary; odd, a binary recipe (V, R, P, crypt method, then the
// five entries with their lengths) whose bytes go straight into the strings. Any crash, leak or
// out-of-bounds access is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdf/objects/PdfObject.h"
#include "../SecurityTestSupport.h"
#include "pdf/security/StandardSecurityHandler.h"

using namespace qk::pdf;

namespace {

struct Reader {
  const uint8_t* p;
  size_t left;
  uint8_t Byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  const uint8_t* Take(size_t n, size_t& got) {
    got = n < left ? n : left;
    const uint8_t* at = p;
    p += got;
    left -= got;
    return at;
  }
};

PdfObject* FromRecipe(Reader& in) {
  PdfObjectPtr dict(PdfObject::NewDictionary());
  if (!dict) return nullptr;
  dict->SetIntegerEntry(PdfAtoms::V, in.Byte() % 7);
  dict->SetIntegerEntry(PdfAtoms::R, in.Byte() % 8);
  const uint32_t p = in.Byte() | in.Byte() << 8 | in.Byte() << 16 | static_cast<uint32_t>(in.Byte()) << 24;
  dict->SetIntegerEntry(PdfAtoms::P, static_cast<int32_t>(p));
  dict->SetIntegerEntry(PdfAtoms::Length, in.Byte());
  const uint8_t flags = in.Byte();
  static const PdfAtom kMethods[] = {PdfAtoms::V2, PdfAtoms::AESV2, PdfAtoms::AESV3, PdfAtoms::None};
  if (flags & 4) {
    PdfObject* stdCf = PdfObject::NewDictionary();
    PdfObject* cf = PdfObject::NewDictionary();
    if (stdCf && cf) {
      stdCf->SetNameEntry(PdfAtoms::CFM, kMethods[flags & 3]);
      cf->SetEntry(stdCf, PdfAtoms::StdCF);
      dict->SetEntry(cf, PdfAtoms::CF);
    }
    if (stdCf) stdCf->Release();
    if (cf) cf->Release();
  }
  if (flags & 8) dict->SetNameEntry(PdfAtoms::EFF, PdfAtoms::StdCF);
  if (flags & 16) dict->SetEntryTake(PdfAtoms::EncryptMetadata, PdfObject::NewBool((flags & 32) != 0));
  for (PdfAtom key : {PdfAtoms::O, PdfAtoms::U, PdfAtoms::OE, PdfAtoms::UE, PdfAtoms::Perms}) {
    size_t got = 0;
    const uint8_t* bytes = in.Take(in.Byte() % 64, got);
    dict->SetEntryTake(key, PdfObject::NewString(bytes, static_cast<int64_t>(got), 0));
  }
  return dict.Detach();
}

void Exercise(StandardSecurityHandler* handler, const uint8_t* data, size_t size) {
  IStringCipher* strings = nullptr;
  if (SUCCEEDED(handler->CreateStringDecryptor(7, 0, &strings)) && strings) {
    std::vector<uint8_t> out(size + 32);
    uint32_t length = static_cast<uint32_t>(out.size());
    strings->Process(data, static_cast<uint32_t>(size), out.data(), &length);
    strings->Release();
  }
  StreamCryptParams params;
  params.objectNumber = 7;
  params.objectClass = size & 7;
  IStreamCipher* stream = nullptr;
  if (SUCCEEDED(handler->CreateStreamDecryptor(&params, &stream)) && stream && SUCCEEDED(stream->Start())) {
    uint8_t out[37];
    size_t at = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      const size_t n = size - at < 13 ? size - at : 13;
      stream->SetInput(data + at, static_cast<uint32_t>(n));
      at += n;
      HRESULT hr;
      do {
        stream->SetOutput(out, sizeof out);
        hr = at == size ? stream->Finish() : stream->Process();
      } while (hr == kCipherOutputFull);
      if (FAILED(hr) || at == size) break;
    }
  }
  if (stream) stream->Release();
  PdfObjectPtr written(PdfObject::NewDictionary());
  if (written) handler->WriteEncryptDict(nullptr, written.Get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  Reader in{data + 1, size - 1};
  PdfObjectPtr dict((data[0] & 1) ? FromRecipe(in) : test::ParsePdfValue(in.p, in.left));
  StandardSecurityHandler* handler = StandardSecurityHandler::Create();
  if (!handler) return 0;
  static const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (SUCCEEDED(handler->Open(dict.Get(), kId, (data[0] >> 1) % 17))) {
    // One guess besides the empty password: the revision 6 hash is costly.
    if (!handler->Params().keyReady) {
      static const uint8_t kPassword[] = {'u', 's', 'e', 'r'};
      handler->CheckPassword(kPassword, sizeof kPassword);
    }
    Exercise(handler, in.p, in.left);
  }
  handler->Release();
  return 0;
}
