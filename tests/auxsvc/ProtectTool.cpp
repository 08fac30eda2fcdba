// Protects a text with a key through the services object and prints the protected BSTR's UTF-16LE bytes
// in hex, for protect_openssl.py:  qk_protect_tool <key hex> <text>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auxsvc/objects/ByteBuffer.h"
#include "auxsvc/services/AuxServicesObject.h"

using namespace qk::auxsvc;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<unsigned char> key;
  for (size_t i = 0; argv[1][i] && argv[1][i + 1]; i += 2) {
    unsigned v = 0;
    std::sscanf(argv[1] + i, "%2x", &v);
    key.push_back(static_cast<unsigned char>(v));
  }
  IByteBuffer* buffer = nullptr;
  if (CreateByteBufferFrom(key.data(), key.size(), &buffer) != S_OK) return 3;
  std::u16string text;
  for (const char* p = argv[2]; *p; ++p) text.push_back(static_cast<unsigned char>(*p));
  BSTR plain = qk::AllocBstr(text.data(), static_cast<uint32_t>(text.size()));
  BSTR sealed = nullptr;
  HRESULT hr = GetAuxServices()->ProtectBstr(buffer, plain, &sealed);
  if (hr != S_OK) return 4;
  for (uint32_t i = 0; i < SysStringLen(sealed); ++i) std::printf("%02x%02x", sealed[i] & 0xFF, sealed[i] >> 8);
  std::printf("\n");
  SysFreeString(plain);
  SysFreeString(sealed);
  buffer->Release();
  return 0;
}
