// Drives the standard security handler from the command line, for comparison with other PDF programs.
//   open <encrypt-object-file> <ID> <password>
//       prints "<user|owner|none> <file key>"
//   decrypt <encrypt-object-file> <ID> <password> <number> <generation> <object-file> <stream-data-file|->
//       prints "<key> <hex>" for each string of the object (dictionary keys, depth first), then, when stream
//       data is given, "stream <hex>" or "stream error <status>"
//   encrypt <V> <R> <P> <EncryptMetadata 1|0> <key bytes> <owner> <user> <ID> <number> <string> <stream-file>
//       prints "encrypt <Encrypt dictionary in PDF syntax>", "string <hex>" and "stream <hex>" for object
//       <number> generation 0
// Object files hold PDF syntax (the text between "obj" and "endobj" or "stream"). Passwords, IDs and strings
// are hex; "-" is empty.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../crypto/TestHex.h"
#include "pdf/objects/PdfObject.h"
#include "SecurityTestSupport.h"
#include "pdf/security/StandardSecurityHandler.h"

using namespace qk::pdf;
using qk::crypto::test::Hex;
using qk::crypto::test::ToHex;

namespace {

std::vector<uint8_t> Arg(const char* s) { return std::string(s) == "-" ? std::vector<uint8_t>() : Hex(s); }

// A file that cannot be opened reads as an empty string, with no error reported.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The caller receives the reference that ParsePdfValue detached and must release it; the callers
// here put it straight into a PdfObjectPtr. Text without a value gives null.
PdfObject* ParseValue(const std::string& text) { return test::ParsePdfValue(text.data(), text.size()); }

std::string NameText(const PdfName& name) { return std::string(PredefinedNameBytes(name.Atom())); }

// PDF syntax for the values an Encrypt dictionary holds.
std::string Serialize(PdfObject* o) {
  // The object must not be null. Dictionaries are written by recursion, so a single entry R with
  // the value 3 comes out as << /R 3 >>. Arrays and other types not listed become null.
  switch (o->Type()) {
    case kPdfInteger: return std::to_string(o->IntValue());
    case kPdfBool: return o->BoolValue() ? "true" : "false";
    case kPdfName: return "/" + std::string(PredefinedNameBytes(NameAtomOr(o, 0)));
    case kPdfString: {
      const PdfStringData* s = o->StringData();
      return "<" + ToHex(s->bytes, static_cast<size_t>(s->length)) + ">";
    }
    case kPdfDictionary: {
      std::string out = "<<";
      for (uint32_t i = 0; i < o->DictCount(); ++i)
        out += " /" + std::string(PredefinedNameBytes(o->KeyAt(i).Atom())) + " " + Serialize(o->ValueAt(i));
      return out + " >>";
    }
    default: return "null";
  }
}

// Walks the object depth first and decrypts the strings it meets. A string is labelled with the
// nearest dictionary key above it; arrays pass their key on, so a key K holding an array of two
// strings gives two lines starting with K.
void PrintStrings(PdfObject* o, IStringCipher* cipher, const std::string& key) {
  if (!o) return;
  switch (o->Type()) {
    case kPdfString: {
      const PdfStringData* s = o->StringData();
      // The 32 extra bytes let the output be longer than the input. length goes in as the capacity
      // of out and comes back as the number of bytes produced.
      std::vector<uint8_t> out(static_cast<size_t>(s->length) + 32);
      uint32_t length = static_cast<uint32_t>(out.size());
      // Without a cipher a string is reported as an error with the E_FAIL code rather than left
      // out.
      const HRESULT hr = cipher ? cipher->Process(s->bytes, static_cast<uint32_t>(s->length), out.data(), &length)
                                : E_FAIL;
      if (hr == S_OK)
        std::printf("%s %s\n", key.c_str(), ToHex(out.data(), length).c_str());
      else
        std::printf("%s error %08x\n", key.c_str(), static_cast<unsigned>(hr));
      break;
    }
    case kPdfDictionary:
      for (uint32_t i = 0; i < o->DictCount(); ++i) PrintStrings(o->ValueAt(i), cipher, NameText(o->KeyAt(i)));
      break;
    case kPdfArray:
      for (uint32_t i = 0; i < o->ArrayCount(); ++i) PrintStrings(o->ItemAt(i), cipher, key);
      break;
    default: break;
  }
}

// Runs a stream cipher over data in pieces of 1000 bytes into 777-byte outputs.
HRESULT RunStream(IStreamCipher* cipher, const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
  // Input pieces and output buffer differ in size, so the cipher has to keep its state across
  // calls. For example, 2500 bytes go in as 1000, 1000 and 500, followed by Finish with no new
  // input.
  HRESULT hr = cipher->Start();
  if (FAILED(hr)) return hr;
  uint8_t buffer[777];
  size_t at = 0;
  bool finishing = false;
  for (;;) {
    if (!finishing) {
      const size_t n = std::min<size_t>(1000, data.size() - at);
      cipher->SetInput(data.data() + at, static_cast<uint32_t>(n));
      at += n;
    }
    // Drains the current piece before the next is supplied: kCipherOutputFull means more output is
    // waiting, so the call is repeated with an emptied buffer. If 1000 bytes came out for one
    // piece, the rounds would add 777 and then 223, the second leaving 554 bytes free.
    for (;;) {
      cipher->SetOutput(buffer, sizeof buffer);
      hr = finishing ? cipher->Finish() : cipher->Process();
      uint32_t left = 0;
      cipher->GetOutputLeft(&left);
      out.insert(out.end(), buffer, buffer + sizeof buffer - left);
      if (FAILED(hr) || hr != kCipherOutputFull) break;
    }
    if (FAILED(hr)) return hr;
    if (finishing && hr == kCipherDone) return S_OK;
    // Empty data takes this path too: a Process step with zero bytes, then Finish.
    if (at == data.size()) finishing = true;
  }
}

int Open(StandardSecurityHandler* handler, const char* encryptFile, const char* id, const char* password) {
  PdfObjectPtr encrypt(ParseValue(ReadFile(encryptFile)));
  const auto idBytes = Arg(id);
  HRESULT hr = handler->Open(encrypt.Get(), idBytes.data(), idBytes.size());
  if (FAILED(hr)) {
    std::printf("open error %08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  const auto pw = Arg(password);
  hr = handler->CheckPassword(pw.data(), pw.size());
  // Results 1 and 2 mean user and owner access, as main prints them; other values, failures
  // included, become 0 for no access.
  return hr == 1 || hr == 2 ? static_cast<int>(hr) : 0;
}

}  // namespace

// The exit status is 2 for an unknown mode or a wrong argument count, and 1 when decrypt refuses
// the password or encryption setup fails. A refused password in open mode prints none and still
// exits with 0. One handler serves the whole run and is released at the end.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  StandardSecurityHandler* handler = StandardSecurityHandler::Create();
  int status = 0;
  if (mode == "open" && argc == 5) {
    const int access = Open(handler, argv[2], argv[3], argv[4]);
    // From revision 5 the file key is printed as 32 bytes whatever keyLength says; earlier
    // revisions print keyLength bytes.
    const EncryptionParams& p = handler->Params();
    if (access == 0)
      std::printf("none -\n");
    else
      std::printf("%s %s\n", access == 2 ? "owner" : "user",
                  ToHex(p.fileKey, p.revision >= 5 ? 32 : p.keyLength).c_str());
  } else if (mode == "decrypt" && argc == 9) {
    if (!Open(handler, argv[2], argv[3], argv[4])) {
      std::printf("wrong password\n");
      status = 1;
    } else {
      const uint32_t number = static_cast<uint32_t>(std::stoul(argv[5]));
      const uint16_t generation = static_cast<uint16_t>(std::stoul(argv[6]));
      PdfObjectPtr object(ParseValue(ReadFile(argv[7])));
      // Starts as null so that the calls below can tell whether a cipher was created.
      IStringCipher* cipher = nullptr;
      handler->CreateStringDecryptor(number, generation, &cipher);
      PrintStrings(object.Get(), cipher, "-");
      if (cipher) cipher->Release();
      if (std::string(argv[8]) != "-") {
        const std::string raw = ReadFile(argv[8]);
        StreamCryptParams crypt;
        crypt.objectNumber = number;
        crypt.generation = generation;
        IStreamCipher* stream = nullptr;
        HRESULT hr = handler->CreateStreamDecryptor(&crypt, &stream);
        std::vector<uint8_t> out;
        if (SUCCEEDED(hr) && stream) hr = RunStream(stream, std::vector<uint8_t>(raw.begin(), raw.end()), out);
        if (stream) stream->Release();
        if (FAILED(hr))
          std::printf("stream error %08x\n", static_cast<unsigned>(hr));
        else
          std::printf("stream %s\n", ToHex(out).c_str());
      }
    }
  } else if (mode == "encrypt" && argc == 13) {
    const auto owner = Arg(argv[7]), user = Arg(argv[8]), id = Arg(argv[9]), plain = Arg(argv[11]);
    // P is read as a 64-bit number and then narrowed, so signed and unsigned spellings agree: -4
    // and 4294967292 both give -4.
    HRESULT hr = handler->SetupEncryption(std::stoi(argv[2]), std::stoi(argv[3]),
                                          static_cast<int32_t>(std::stoll(argv[4])), std::stoi(argv[5]) != 0,
                                          static_cast<uint32_t>(std::stoul(argv[6])), owner.data(), owner.size(),
                                          user.data(), user.size(), id.data(), id.size());
    PdfObjectPtr dict(PdfObject::NewDictionary());
    if (SUCCEEDED(hr)) hr = handler->WriteEncryptDict(nullptr, dict.Get());
    if (FAILED(hr)) {
      std::printf("error %08x\n", static_cast<unsigned>(hr));
      status = 1;
    } else {
      std::printf("encrypt %s\n", Serialize(dict.Get()).c_str());
      const uint32_t number = static_cast<uint32_t>(std::stoul(argv[10]));
      IStringCipher* cipher = nullptr;
      handler->CreateStringEncryptor(number, 0, &cipher);
      // Without a string cipher this buffer stays unused and the plain string is printed in hex.
      std::vector<uint8_t> out(plain.size() + 32);
      uint32_t length = static_cast<uint32_t>(out.size());
      if (cipher) cipher->Process(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &length);
      std::printf("string %s\n", cipher ? ToHex(out.data(), length).c_str() : ToHex(plain).c_str());
      if (cipher) cipher->Release();
      const std::string data = ReadFile(argv[12]);
      StreamCryptParams crypt;
      // String and stream are encrypted for different objects: with number 10 the string belongs
      // to object 10 and the stream to object 11, so decrypting the stream takes 11.
      crypt.objectNumber = number + 1;
      IStreamCipher* stream = nullptr;
      std::vector<uint8_t> encrypted;
      handler->CreateStreamEncryptor(&crypt, &stream);
      // A failure here prints error in place of the hex and leaves the exit status at 0.
      hr = stream ? RunStream(stream, std::vector<uint8_t>(data.begin(), data.end()), encrypted) : E_FAIL;
      if (stream) stream->Release();
      std::printf("stream %s\n", SUCCEEDED(hr) ? ToHex(encrypted).c_str() : "error");
    }
  } else {
    status = 2;
  }
  handler->Release();
  return status;
}
