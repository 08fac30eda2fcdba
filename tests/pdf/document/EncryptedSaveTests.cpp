// Saving encrypted: a plain document given new encryption, saved full (classic table, or object streams
// under a cross-reference stream), reads back with the user password exactly as the plain one, and shows
// none of its strings or stream data in the clear; an update of an encrypted file is encrypted the same way
// and is refused under any other handler. Saving signed: the signing callback fills the signature's values
// in the output, encrypted or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "PdfFileBuilder.h"
#include "SaveProgressRecorder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/ProducerStamp.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;
using test::StreamData;
using test::PdfFileBuilder;
using test::StreamObjectText;

struct Config {
  const char* name;
  int version;
  int revision;
  uint32_t keyLength;
  bool encryptMetadata;
};

const Config kConfigs[] = {
    {"rc4-40", 1, 2, 5, true},        {"rc4-128", 2, 3, 16, true},        {"aes-128", 4, 4, 16, true},
    {"aes-128-clear-metadata", 4, 4, 16, false}, {"aes-256-r6", 5, 6, 32, true},
    {"aes-256-r5-clear-metadata", 5, 5, 32, false},
};

const std::string kId = "FEDCBA9876543210";
const std::string kXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
const char* const kPlainMarkers[] = {"secret title", "inner secret", "secret content", "secret count"};

std::string PlainFile() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R /Extra 3 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 /Title (secret title) /Nested [(inner secret) <<>>] >>")
      .Object(3, StreamObjectText("", "BT (secret content) Tj ET"))
      .Object(4, StreamObjectText("/Type /Metadata /Subtype /XML", kXmp))
      .Table("/Root 1 0 R /ID [<46454443424139383736353433323130> <00>]");
  return b.text;
}


// Catalog, page tree, and the data of the content and metadata streams, as the document reads them.
std::vector<std::string> Reading(OpenedDocument& d) {
  return {d.Value(1), d.Value(2), StreamData(d.doc, 3), StreamData(d.doc, 4)};
}

OpenOptions WithPassword(const char16_t* password) {
  OpenOptions options;
  options.password = password;
  return options;
}

std::string Save(PdfDocument* doc, PdfWriter& writer, const SaveOptions& options, HRESULT* status = nullptr) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  const HRESULT hr = writer.Save(&slot, doc, options, nullptr);
  if (status) *status = hr;
  EXPECT_TRUE(SUCCEEDED(hr) || status) << std::hex << hr;
  return SUCCEEDED(hr) ? std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()))
                       : std::string();
}

StandardSecurityHandler* NewHandler(const Config& config, const std::string& id = kId) {
  return test::NewUserPasswordHandler(config.version, config.revision, config.keyLength, config.encryptMetadata, id);
}

// The document saved full with its numbers, encrypted by its save handler.
std::string SavedWithNumbers(PdfDocument* doc) {
  PdfWriter writer;
  writer.stampMode = 0;
  writer.securityHandler = doc->GetSaveSecurityHandler();
  SaveOptions full;
  full.keepNumbers = 1;
  return Save(doc, writer, full);
}

// A plain file given the encryption of config (keyed on id), saved full with its numbers.
std::string SavedEncrypted(const std::string& plain, const Config& config, const std::string& id = kId) {
  OpenedDocument source(plain);
  StandardSecurityHandler* handler = NewHandler(config, id);
  source.doc->SetSecurityHandler(handler);
  handler->Release();
  return SavedWithNumbers(source.doc);
}

void ExpectNothingInTheClear(const std::string& bytes, bool clearMetadata) {
  for (const char* marker : kPlainMarkers) EXPECT_EQ(bytes.find(marker), std::string::npos) << marker;
  EXPECT_EQ(bytes.find("xmpmeta") != std::string::npos, clearMetadata);
}

TEST(EncryptedSave, NewEncryptionReadsBackAsThePlainDocument) {
  OpenedDocument plain(PlainFile());
  ASSERT_EQ(plain.status, S_OK);
  const std::vector<std::string> expected = Reading(plain);
  for (const Config& config : kConfigs) {
    for (const bool objectStreams : {false, true}) {
      SCOPED_TRACE(std::string(config.name) + (objectStreams ? " object streams" : " classic"));
      OpenedDocument source(PlainFile());
      StandardSecurityHandler* handler = NewHandler(config);
      ASSERT_EQ(source.doc->SetSecurityHandler(handler), S_OK);
      handler->Release();
      PdfWriter writer;
      writer.version = 0x10005;
      writer.useXrefStream = writer.useObjectStreams = objectStreams ? 1 : 0;
      writer.stampMode = 0;
      writer.securityHandler = source.doc->GetSaveSecurityHandler();
      SaveOptions options;
      options.keepNumbers = 1;
      const std::string saved = Save(source.doc, writer, options);
      ASSERT_FALSE(saved.empty());
      ExpectNothingInTheClear(saved, !config.encryptMetadata);
      // The Encrypt dictionary and the trailer are readable as they stand.
      EXPECT_NE(saved.find("/Filter /Standard"), std::string::npos);
      EXPECT_NE(saved.find("<46454443424139383736353433323130>"), std::string::npos);

      OpenedDocument locked(saved);
      ASSERT_EQ(locked.status, S_OK);
      EXPECT_EQ(locked.doc->LoadState(), kLoadStatePassword);
      OpenedDocument back(saved, WithPassword(u"user"));
      ASSERT_EQ(back.status, S_OK);
      ASSERT_EQ(back.doc->LoadState(), kLoadStateReady);
      std::vector<std::string> reading = Reading(back);
      // The metadata stream of a file whose metadata are not encrypted names the identity crypt filter.
      if (!config.encryptMetadata) {
        EXPECT_EQ(reading[3], kXmp);
      }
      EXPECT_EQ(reading, expected);
    }
  }
}

TEST(EncryptedSave, UpdateOfAnEncryptedFile) {
  for (const Config& config : kConfigs) {
    SCOPED_TRACE(config.name);
    const std::string encrypted = SavedEncrypted(PlainFile(), config);
    OpenedDocument d(encrypted, WithPassword(u"owner"));
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr pages(d.doc->GetObject(2));
    ASSERT_TRUE(pages && pages->Loaded());
    ASSERT_TRUE(pages->SetEntryTake(PdfAtoms::Count, PdfObject::NewString("secret count 2", 14, 0)));
    SaveOptions options;
    options.incremental = 1;
    PdfWriter writer;
    writer.stampMode = 0;

    // Any handler but the one in force would mix two encryptions (or none) in one file.
    HRESULT status = S_OK;
    Save(d.doc, writer, options, &status);
    EXPECT_EQ(status, kSaveSecurityChanged);
    StandardSecurityHandler* other = NewHandler(config);
    writer.securityHandler = other;
    Save(d.doc, writer, options, &status);
    EXPECT_EQ(status, kSaveSecurityChanged);
    other->Release();

    writer.securityHandler = d.doc->GetSaveSecurityHandler();
    const std::string updated = Save(d.doc, writer, options);
    ASSERT_GT(updated.size(), encrypted.size());
    EXPECT_EQ(updated.compare(0, encrypted.size(), encrypted), 0);
    ExpectNothingInTheClear(updated.substr(encrypted.size()), false);
    OpenedDocument back(updated, WithPassword(u"user"));
    ASSERT_EQ(back.doc->LoadState(), kLoadStateReady);
    EXPECT_NE(back.Value(2).find("secret count 2"), std::string::npos);
    EXPECT_EQ(StreamData(back.doc, 3), "BT (secret content) Tj ET");
  }
}

// An encrypted file whose trailer lost its ID (with its table, say) reads with the key of an empty ID; its
// full save writes an ID that keeps the key (the first element empty below R 5, fresh from R 5 on, where
// the key does not depend on it), and reads back as the source.
TEST(EncryptedSave, FullSaveOfAFileWithoutIdWritesOne) {
  for (const Config& config : kConfigs) {
    SCOPED_TRACE(config.name);
    // The plain file's ID goes with the trailer's; the key is derived from none.
    std::string encrypted = SavedEncrypted(PlainFile(), config, "");
    const size_t id = encrypted.find("/ID [", encrypted.rfind("trailer"));
    ASSERT_NE(id, std::string::npos);
    encrypted.erase(id, encrypted.find(']', id) + 1 - id);
    OpenedDocument source(encrypted, WithPassword(u"user"));
    ASSERT_EQ(source.status, S_OK);
    ASSERT_EQ(source.doc->LoadState(), kLoadStateReady);
    const std::vector<std::string> expected = Reading(source);
    EXPECT_NE(expected[1].find("secret title"), std::string::npos);

    const std::string saved = SavedWithNumbers(source.doc);
    ASSERT_FALSE(saved.empty());
    OpenedDocument back(saved, WithPassword(u"user"));
    ASSERT_EQ(back.status, S_OK);
    ASSERT_EQ(back.doc->LoadState(), kLoadStateReady);
    PdfObjectPtr trailer(back.doc->GetTrailer());
    PdfObject* ids = trailer->FindEntry(PdfAtoms::ID);
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->RawType(), kPdfArray);
    ASSERT_EQ(ids->ArrayCount(), 2u);
    for (uint32_t i = 0; i < 2; ++i) ASSERT_NE(ids->ItemAt(i)->AsString(), nullptr);
    EXPECT_EQ(ids->ItemAt(0)->StringData()->length, config.revision < 5 ? 0 : 16);
    EXPECT_EQ(ids->ItemAt(1)->StringData()->length, 16);
    EXPECT_EQ(Reading(back), expected);
  }
}

// ---- signing

// A signature field whose dictionary holds placeholders of the width the values signing writes need.
const std::string kContentsPlaceholder = "<" + std::string(128, '0') + ">";
const std::string kByteRangePlaceholder = "[0 999999999 999999999 999999999]";

std::string SignableFile() {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [3 0 R] /SigFlags 3 >> >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 /Title (secret title) >>")
      .Object(3, "<< /FT /Sig /T (Signature1) /V 4 0 R >>")
      .Object(4, "<< /Type /Sig /Filter /Example.Signer /ByteRange " + kByteRangePlaceholder + " /Contents " +
                     kContentsPlaceholder + " /M (D:20210304050607Z) >>")
      .Object(5, "<< /Type /Sig /Contents <00> /ByteRange [0 0 0 0] >>")
      .Table("/Root 1 0 R /ID [<46454443424139383736353433323130> <00>]");
  return b.text;
}

// What the signing callback saw, and the file it leaves: ByteRange and Contents filled in, as a signer
// does, each exactly as wide as its placeholder.
struct Signer {
  SigningRequest request;
  SigningHook hook;
  HRESULT answer = S_OK;
  int calls = 0;
  std::string seen;  // the output at the call
  int64_t contentsStart = -1, contentsEnd = -1, byteRangeStart = -1, byteRangeEnd = -1;

  // Signing by this signer in the writer's saves.
  void Attach(PdfWriter& writer, PdfObject* signature) {
    request.signature = signature;
    hook.callback = &Signer::Callback;
    hook.request = &request;
    hook.user = this;
    writer.signingHook = &hook;
  }

  static std::string ReadAll(io::IoStream* s) {
    std::string bytes(static_cast<size_t>(s->GetSize()), '\0');
    int64_t read = 0;
    EXPECT_EQ(s->ReadAt(bytes.data(), static_cast<int64_t>(bytes.size()), io::kSeekSet, 0, read), io::kOk);
    bytes.resize(static_cast<size_t>(read));
    return bytes;
  }

  static void Put(io::IoStream* s, int64_t at, const std::string& text) {
    int64_t written = 0;
    ASSERT_EQ(s->Seek(io::kSeekSet, at), io::kOk);
    ASSERT_EQ(s->Write(text.data(), static_cast<int64_t>(text.size()), written), io::kOk);
    ASSERT_EQ(written, static_cast<int64_t>(text.size()));
  }

  std::string ByteRange() const {
    std::string text = "[0 " + std::to_string(contentsStart) + " " + std::to_string(contentsEnd) + " " +
                       std::to_string(static_cast<int64_t>(seen.size()) - contentsEnd) + "]";
    text.insert(text.size() - 1, static_cast<size_t>(byteRangeEnd - byteRangeStart) - text.size(), ' ');
    return text;
  }
  std::string Contents() const {
    std::string text = "<5349474E4544";  // "SIGNED"
    text += std::string(static_cast<size_t>(contentsEnd - contentsStart) - text.size() - 1, '0') + ">";
    return text;
  }
  // The output as the callback leaves it.
  std::string Signed() const {
    std::string bytes = seen;
    bytes.replace(static_cast<size_t>(byteRangeStart), ByteRange().size(), ByteRange());
    bytes.replace(static_cast<size_t>(contentsStart), Contents().size(), Contents());
    return bytes;
  }

  static HRESULT Callback(SigningHook* hook) {
    auto* self = static_cast<Signer*>(hook->user);
    ++self->calls;
    EXPECT_NE(hook->output, nullptr);
    if (!hook->output) return E_POINTER;
    self->seen = ReadAll(hook->output);
    self->contentsStart = hook->contentsStart;
    self->contentsEnd = hook->contentsEnd;
    self->byteRangeStart = hook->byteRangeStart;
    self->byteRangeEnd = hook->byteRangeEnd;
    if (FAILED(self->answer)) return self->answer;
    Put(hook->output, self->byteRangeStart, self->ByteRange());
    Put(hook->output, self->contentsStart, self->Contents());
    return S_OK;
  }
};

// The stamp line's hexadecimal fields between "-SHA:" and ":".
std::string StampFields(const std::string& file) {
  const size_t line = file.rfind("%MRK");
  if (line == std::string::npos) return "";
  const size_t sha = file.find("-SHA:", line);
  const size_t colon = file.find(':', sha + 5);
  return sha == std::string::npos || colon == std::string::npos ? "" : file.substr(sha + 5, colon - sha - 5);
}

std::string Hex8(int64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(v));
  return text;
}

// The signed file: the values lie where the callback was told, the Contents string unencrypted and in
// hexadecimal (it is what gets signed into), the signature dictionary outside any object stream; the
// callback's bytes reach the final file; the producer stamp leaves the values out of its digest and
// records where they are, so the stamp still checks after signing.
TEST(SignedSave, CallbackFillsTheValuesItWasPointedAt) {
  struct Case {
    const char* name;
    bool incremental;
    bool streams;
    bool viaTemp;
    const Config* encryption;
  };
  const Case cases[] = {
      {"full, classic table", false, false, false, nullptr},
      {"full, object streams", false, true, false, nullptr},
      {"full through a temporary file", false, false, true, nullptr},
      {"full, object streams, aes-256", false, true, false, &kConfigs[4]},
      {"full, rc4-128", false, false, false, &kConfigs[1]},
      {"incremental", true, false, false, nullptr},
      {"incremental through a temporary file", true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(SignableFile());
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr signature(d.doc->GetObject(4));
    ASSERT_TRUE(signature && signature->Loaded());
    if (c.incremental) signature->MarkModified();
    StandardSecurityHandler* handler = c.encryption ? NewHandler(*c.encryption) : nullptr;
    Signer signer;
    PdfWriter writer;
    signer.Attach(writer, signature.Get());
    writer.version = 0x10007;
    writer.useXrefStream = writer.useObjectStreams = c.streams ? 1 : 0;
    writer.stampMode = 1;
    writer.securityHandler = handler;
    test::Recorder recorder;
    writer.progress = &recorder.progress;
    SaveOptions options;
    options.incremental = c.incremental;
    options.viaTempFile = c.viaTemp;
    const std::string file = Save(d.doc, writer, options);
    if (handler) handler->Release();
    ASSERT_EQ(signer.calls, 1);
    // Signing is one unit of the total, reported after the file's end; the final step covers the rest.
    recorder.ExpectWellFormed();
    const uint64_t n = d.doc->GetMaxObjectNumber();
    const uint64_t m = c.incremental ? 1 : 0;  // the source is below a megabyte
    const uint64_t total = 1 + 1 + n + m + n + (c.viaTemp ? n : 0);
    EXPECT_EQ(recorder.calls.front().total, total);
    ASSERT_GE(recorder.calls.size(), 4u);
    const uint64_t written = c.incremental ? 1 : 4;
    EXPECT_EQ(recorder.calls[recorder.calls.size() - 3].done, n + m + written + 1 + 1);
    EXPECT_EQ(signer.hook.output, nullptr);
    ASSERT_GT(signer.contentsStart, 0);
    ASSERT_GT(signer.byteRangeStart, 0);
    EXPECT_EQ(signer.seen.substr(static_cast<size_t>(signer.contentsStart),
                                 static_cast<size_t>(signer.contentsEnd - signer.contentsStart)),
              kContentsPlaceholder);
    EXPECT_EQ(signer.seen.substr(static_cast<size_t>(signer.byteRangeStart),
                                 static_cast<size_t>(signer.byteRangeEnd - signer.byteRangeStart)),
              kByteRangePlaceholder);
    if (c.incremental) {
      EXPECT_GT(signer.contentsStart, static_cast<int64_t>(d.text.size()));
    }
    ASSERT_EQ(file, signer.Signed());

    const int64_t holeStart = std::min(signer.contentsStart, signer.byteRangeStart);
    const int64_t holeEnd = std::max(signer.contentsEnd, signer.byteRangeEnd);
    EXPECT_EQ(StampFields(file), Hex8(holeStart) + Hex8(holeEnd) + Hex8(static_cast<int64_t>(file.size())));
    OpenedDocument saved(file, c.encryption ? WithPassword(u"user") : OpenOptions{});
    ASSERT_EQ(saved.status, S_OK);
    SaveStampList stamps;
    ASSERT_EQ(ReadSaveStamps(saved.doc, true, stamps), S_OK);
    ASSERT_EQ(stamps.Count(), 1u);
    EXPECT_EQ(stamps[0].parsed, 1);
    EXPECT_EQ(stamps[0].digestValid, 1);

    if (c.encryption) {
      EXPECT_EQ(file.find("secret title"), std::string::npos);
    }
    // The signature as the saved document reads it: the callback's bytes (stored in the clear in an
    // encrypted file too).
    QKArray<uint32_t> numbers;
    ASSERT_TRUE(saved.doc->ListObjectNumbers(numbers));
    int signatures = 0;
    for (uint32_t n : numbers) signatures += saved.Value(n).find("/Contents (SIGNED") != std::string::npos;
    EXPECT_EQ(signatures, 1);
  }
}

TEST(SignedSave, FailuresFailTheSave) {
  struct Case {
    const char* name;
    uint32_t signatureNumber;  // 0: a request without a signature
    HRESULT answer;
    bool viaTemp;
    HRESULT status;
    int calls;
    bool incremental = false;
  };
  const Case cases[] = {
      {"the callback fails", 4, E_FAIL, false, E_FAIL, 1},
      {"the callback fails, through a temporary file", 4, E_ACCESSDENIED, true, E_ACCESSDENIED, 1},
      {"the signature dictionary is not written", 5, S_OK, false, kPdfInvalidArgument, 0},
      {"no signature dictionary", 0, S_OK, false, kPdfInvalidArgument, 0},
      {"an update with nothing to write", 4, S_OK, false, kPdfInvalidArgument, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(SignableFile());
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr signature(c.signatureNumber ? d.doc->GetObject(c.signatureNumber) : nullptr);
    Signer signer;
    signer.answer = c.answer;
    PdfWriter writer;
    signer.Attach(writer, signature.Get());
    SaveOptions options;
    options.viaTempFile = c.viaTemp;
    options.incremental = c.incremental;
    io::GrowableMemoryStream out;
    ASSERT_EQ(out.Open(), io::kOk);
    io::IoStream* slot = &out;
    bool touched = true;
    EXPECT_EQ(writer.Save(&slot, d.doc, options, &touched), c.status);
    EXPECT_EQ(signer.calls, c.calls);
    if (c.viaTemp) {
      EXPECT_FALSE(touched);
      EXPECT_EQ(out.GetSize(), 0);
    }
  }
}

// Signed files for the independent check of their stamps (hashlib) and structure (qpdf): a plain one at
// the path given, an AES-128 one (user password "user") beside it.
TEST(SignedSave, FilesForIndependentCheck) {
  const char* path = std::getenv("QK_SIGNED_FILE");
  if (!path) GTEST_SKIP() << "QK_SIGNED_FILE not set";
  for (const bool encrypted : {false, true}) {
    OpenedDocument d(SignableFile());
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr signature(d.doc->GetObject(4));
    Signer signer;
    PdfWriter writer;
    signer.Attach(writer, signature.Get());
    writer.version = 0x10007;
    writer.useXrefStream = writer.useObjectStreams = 1;
    writer.stampMode = 1;
    StandardSecurityHandler* handler = encrypted ? NewHandler(kConfigs[2]) : nullptr;
    writer.securityHandler = handler;
    const std::string file = Save(d.doc, writer, SaveOptions{});
    if (handler) handler->Release();
    ASSERT_EQ(signer.calls, 1);
    std::ofstream(encrypted ? std::string(path) + ".aes.pdf" : std::string(path), std::ios::binary) << file;
  }
}

}  // namespace
}  // namespace qk::pdf
