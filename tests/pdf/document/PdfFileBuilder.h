// Small PDF files built in memory for the document tests, and a document opened over them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "io/MemoryStreams.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf::test {

// Objects numbered by the caller, written in the order given, then a classic table (one subsection per
// run of numbers) and the trailer. Update appends an incremental section whose Prev is the last one.
class PdfFileBuilder {
 public:
  explicit PdfFileBuilder(std::string header = "%PDF-1.7\n") : text(std::move(header)) {}

  PdfFileBuilder& Object(int number, const std::string& body) {
    pending_[number] = static_cast<long>(text.size());
    text += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    return *this;
  }
  // Writes the table of the objects written since the last one, and the trailer; /Size is the highest
  // number + 1 unless the trailer gives one.
  PdfFileBuilder& Table(const std::string& trailer, bool withFreeHead = true) {
    const long at = static_cast<long>(text.size());
    std::map<int, long> rows = pending_;
    if (withFreeHead && lastXref_ < 0) rows[0] = -1;
    text += "xref\n";
    for (auto it = rows.begin(); it != rows.end();) {
      auto end = it;
      int count = 0;
      while (end != rows.end() && end->first == it->first + count) {
        ++end;
        ++count;
      }
      text += std::to_string(it->first) + " " + std::to_string(count) + "\n";
      for (; it != end; ++it) {
        char row[32];
        if (it->second < 0)
          std::snprintf(row, sizeof row, "0000000000 65535 f \n");
        else
          std::snprintf(row, sizeof row, "%010ld 00000 n \n", it->second);
        text += row;
      }
    }
    for (auto& [n, off] : pending_) highest_ = std::max(highest_, n);
    std::string t = trailer;
    if (t.find("/Size") == std::string::npos) t += " /Size " + std::to_string(highest_ + 1);
    if (lastXref_ >= 0) t += " /Prev " + std::to_string(lastXref_);
    text += "trailer\n<< " + t + " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    lastXref_ = at;
    pending_.clear();
    return *this;
  }
  long Offset(int number) const { return pending_.count(number) ? pending_.at(number) : -1; }
  long LastXref() const { return lastXref_; }

  std::string text;

 private:
  std::map<int, long> pending_;
  int highest_ = 0;
  long lastXref_ = -1;
};

// How many generated inputs a test reads: all in the optimised build, fewer in the slower builds
// (sanitizers, debug builds, the Windows build under Wine).
constexpr uint64_t GeneratedCount(uint64_t optimised, uint64_t slower) {
#if defined(QK_ASAN) || !defined(NDEBUG)
  (void)optimised;
  return slower;
#else
  (void)slower;
  return optimised;
#endif
}

// Seeded inputs of the generated tests, xorshift64*: the same sequence on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 33) % n); }

 private:
  uint64_t state_;
};

// The handler's encryption of bytes for object n (strings and stream data alike).
inline std::string EncryptedFor(StandardSecurityHandler* handler, uint32_t n, const std::string& plain) {
  IStringCipher* cipher = nullptr;
  EXPECT_EQ(handler->CreateStringEncryptor(n, 0, &cipher), S_OK);
  if (!cipher) return plain;
  const auto* in = reinterpret_cast<const uint8_t*>(plain.data());
  uint32_t length = 0;
  cipher->Process(in, static_cast<uint32_t>(plain.size()), nullptr, &length);
  std::string out(length, '\0');
  EXPECT_EQ(cipher->Process(in, static_cast<uint32_t>(plain.size()), reinterpret_cast<uint8_t*>(out.data()), &length),
            S_OK);
  out.resize(length);
  cipher->Release();
  return out;
}

// Bytes as a hexadecimal string ("<...>").
inline std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "<";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + ">";
}

// The Encrypt dictionary of a handler's parameters (standard crypt filters for strings and streams from V 4).
inline std::string EncryptDictionaryText(const EncryptionParams& p) {
  const size_t entry = p.revision >= 5 ? 48 : 32;
  auto bytes = [](const uint8_t* data, size_t length) {
    return HexText(std::string(reinterpret_cast<const char*>(data), length));
  };
  std::string t = "<< /Filter /Standard /V " + std::to_string(p.version) + " /R " + std::to_string(p.revision) +
                  " /P " + std::to_string(p.permissions) + " /Length " +
                  std::to_string(KeyBitsOfRevision(p.revision, p.keyLength)) + " /O " + bytes(p.entries.o, entry) +
                  " /U " + bytes(p.entries.u, entry);
  if (p.version >= 4) {
    const char* method = p.cryptMethod == kCryptAesV3 ? "AESV3" : p.cryptMethod == kCryptAesV2 ? "AESV2" : "V2";
    t += std::string(" /EncryptMetadata ") + (p.encryptMetadata ? "true" : "false") +
         " /CF << /StdCF << /Type /CryptFilter /CFM /" + method + " /Length " + (p.revision >= 5 ? "32" : "16") +
         " /AuthEvent /DocOpen >> >> /StrF /StdCF /StmF /StdCF";
  }
  if (p.version >= 5)
    t += " /OE " + bytes(p.entries.oe, 32) + " /UE " + bytes(p.entries.ue, 32) + " /Perms " +
         bytes(p.entries.perms, 16);
  return t + " >>";
}

// A stream object's body with a correct Length.
inline std::string StreamObjectText(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Writes data into a stream object through its encode chain; false on any failure.
inline bool SetStreamBytes(PdfObject* stream, const std::string& data) {
  IFilterWriter* writer = nullptr;
  if (FAILED(OpenStreamWriter(stream, nullptr, &writer, nullptr, 0))) return false;
  const bool ok = SUCCEEDED(writer->Write(data.data(), static_cast<uint32_t>(data.size()))) &&
                  SUCCEEDED(writer->Close());
  writer->Release();
  return ok;
}

// A standard security handler encrypting for the user password "user" (owner "owner") under the file
// identifier id; one reference.
inline StandardSecurityHandler* NewUserPasswordHandler(int version, int revision, uint32_t keyLength,
                                                       bool encryptMetadata, const std::string& id) {
  StandardSecurityHandler* handler = StandardSecurityHandler::Create();
  const std::string user = "user", owner = "owner";
  EXPECT_EQ(handler->SetupEncryption(version, revision, -4, encryptMetadata, keyLength,
                                     reinterpret_cast<const uint8_t*>(owner.data()), owner.size(),
                                     reinterpret_cast<const uint8_t*>(user.data()), user.size(),
                                     reinterpret_cast<const uint8_t*>(id.data()), id.size()),
            S_OK);
  return handler;
}

// Where the document's temporary store starts its next chain (-1 when it has none): a chain given back
// leaves its room there.
inline int64_t NextStoreChain(PdfDocument* doc) {
  TempBlockStore* store = nullptr;
  int64_t next = -1;
  if (FAILED(doc->GetTempStore(&store)) || FAILED(store->Allocate(1, &next))) return -1;
  store->Free(next);
  return next;
}

// Saves the document into memory, full or as an update (a full save keeping object numbers when asked),
// without a stamp and encrypted as it saves; the save's status, and in *text what it wrote.
inline HRESULT SaveIntoText(PdfDocument* doc, bool incremental, bool keepNumbers, std::string* text) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  PdfWriter writer;
  writer.stampMode = 0;
  writer.securityHandler = doc->GetSaveSecurityHandler();
  SaveOptions options;
  options.incremental = incremental ? 1 : 0;
  options.keepNumbers = keepNumbers ? 1 : 0;
  const HRESULT hr = writer.Save(&slot, doc, options, nullptr);
  text->assign(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
  return hr;
}

// The stream's bytes so far.
inline std::string Contents(io::GrowableMemoryStream& out) {
  return std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
}

// The document saved into memory as SaveIntoText does; "" when the save failed (a test failure too).
inline std::string SaveToText(PdfDocument* doc, bool incremental, bool keepNumbers = false) {
  std::string text;
  const HRESULT hr = SaveIntoText(doc, incremental, keepNumbers, &text);
  EXPECT_EQ(hr, S_OK);
  return SUCCEEDED(hr) ? text : std::string();
}

// A document open over text (kept alive by the holder).
struct OpenedDocument {
  explicit OpenedDocument(std::string data, OpenOptions options = {}) : text(std::move(data)) {
    FilterFactories::Instance().RegisterBuiltins();
    stream.Open(text.data(), static_cast<int64_t>(text.size()), io::kAccessRead);
    doc = PdfDocument::Create();
    status = doc->Open(&stream, options);
  }
  ~OpenedDocument() { doc->Release(); }
  OpenedDocument(const OpenedDocument&) = delete;
  OpenedDocument& operator=(const OpenedDocument&) = delete;

  // Loads object n; its value as text ("N G R" for indirect objects inside it).
  std::string Value(uint32_t n, HRESULT* loadStatus = nullptr);

  std::string text;
  io::MemoryStream stream;
  PdfDocument* doc = nullptr;
  HRESULT status = E_FAIL;
};

// A value as text: indirect objects inside containers as references, streams as their dictionary plus
// " stream".
std::string ValueText(PdfObject* o, bool top = true);

inline std::string OpenedDocument::Value(uint32_t n, HRESULT* loadStatus) {
  PdfObject* o = nullptr;
  HRESULT hr = doc->LoadObject(n, &o);
  if (loadStatus) *loadStatus = hr;
  std::string out = o ? ValueText(o) : "<none>";
  if (o) o->Release();
  return out;
}

inline std::string ValueText(PdfObject* o, bool top) {
  if (!o) return "<none>";
  if (!top && o->IsIndirectObject() && o->Holder())
    return std::to_string(o->ObjectNumber()) + " " + std::to_string(o->Generation()) + " R";
  if (!o->Loaded()) return "<unloaded>";
  char buf[64];
  switch (o->RawType()) {
    case kPdfNull: return "null";
    case kPdfInteger: return std::to_string(o->IntValue());
    case kPdfInt64: return std::to_string(o->Int64Value());
    case kPdfReal: std::snprintf(buf, sizeof buf, "%g", o->RealValue()); return buf;
    case kPdfBool: return o->BoolValue() ? "true" : "false";
    case kPdfName: return "/" + std::string(o->NameValue().Bytes());
    case kPdfString: {
      const PdfStringData* s = o->StringData();
      return "(" + std::string(reinterpret_cast<const char*>(s->bytes), static_cast<size_t>(s->length)) + ")";
    }
    case kPdfArray: {
      std::string out = "[";
      for (uint32_t i = 0; i < o->ArrayCount(); ++i) out += (i ? " " : "") + ValueText(o->ItemAt(i), false);
      return out + "]";
    }
    case kPdfDictionary: {
      std::string out = "<<";
      for (uint32_t i = 0; i < o->DictCount(); ++i)
        out += " /" + std::string(o->KeyAt(i).Bytes()) + " " + ValueText(o->ValueAt(i), false);
      return out + " >>";
    }
    case kPdfStream: return ValueText(o->Stream()->dictionary, false) + " stream";
    case kPdfReference: return std::to_string(o->ObjectNumber()) + " " + std::to_string(o->Generation()) + " ref";
    default: return "?";
  }
}

// Object n's stream data, decrypted and decoded; "<no stream>" when it cannot be read.
inline std::string StreamData(PdfDocument* doc, uint32_t n) {
  PdfObject* o = nullptr;
  doc->LoadObject(n, &o);
  std::string out = "<no stream>";
  io::GrowableMemoryStream data;
  if (o && StreamBodyOf(o) && !io::Failed(data.Open()) &&
      SUCCEEDED(ReadStreamDataTo(o, &data, kDecodedBytes, 0, nullptr)))
    out.assign(reinterpret_cast<const char*>(data.GetBuffer()), static_cast<size_t>(data.GetSize()));
  if (o) o->Release();
  return out;
}

}  // namespace qk::pdf::test
