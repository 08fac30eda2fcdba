// Saving encrypted: a plain document given new encryption, saved full (classic table, or object streams
// under a cross-reference stream), reads back with the user password exactly as the plain one, and shows
// none of its strings or stream data in the clear; an update of an encrypted file is encrypted the same way
// and is refused under any other handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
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

StandardSecurityHandler* NewHandler(const Config& config) {
  StandardSecurityHandler* handler = StandardSecurityHandler::Create();
  const std::string user = "user", owner = "owner";
  EXPECT_EQ(handler->SetupEncryption(config.version, config.revision, -4, config.encryptMetadata, config.keyLength,
                                     reinterpret_cast<const uint8_t*>(owner.data()), owner.size(),
                                     reinterpret_cast<const uint8_t*>(user.data()), user.size(),
                                     reinterpret_cast<const uint8_t*>(kId.data()), kId.size()),
            S_OK);
  return handler;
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
    std::string encrypted;
    {
      OpenedDocument source(PlainFile());
      StandardSecurityHandler* handler = NewHandler(config);
      source.doc->SetSecurityHandler(handler);
      handler->Release();
      PdfWriter writer;
      writer.stampMode = 0;
      writer.securityHandler = source.doc->GetSaveSecurityHandler();
      SaveOptions full;
      full.keepNumbers = 1;
      encrypted = Save(source.doc, writer, full);
    }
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

}  // namespace
}  // namespace qk::pdf
