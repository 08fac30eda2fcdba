// Encrypted documents: files encrypted here by the standard handler open with the user and the owner password
// and then read exactly as the same file written in the clear; a wrong password leaves the document waiting
// with nothing loaded; the special objects stay as stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/PdfFileBuilder.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "pdf/document/ReadUnderFailures.h"
#include "support/TempFolder.h"

namespace qk::pdf {
namespace {

using pdf::test::OpenedDocument;
using pdf::test::PdfFileBuilder;
using pdf::test::StreamObjectText;

struct Config {
  const char* name;
  int version;
  int revision;
  uint32_t keyLength;
  bool encryptMetadata;
  const char* user;
  const char* owner;
};

const Config kConfigs[] = {
    {"rc4-40", 1, 2, 5, true, "user", "owner"},      {"rc4-128", 2, 3, 16, true, "user", "owner"},
    {"aes-128", 4, 4, 16, true, "user", "owner"},    {"aes-128-clear-metadata", 4, 4, 16, false, "", "owner"},
    {"aes-256-r5", 5, 5, 32, true, "user", "owner"}, {"aes-256-r6-clear-metadata", 5, 6, 32, false, "user", "owner"},
};

const std::string kId = "0123456789ABCDEF";
const std::string kXmp =
    "<?xpacket begin=''?><x:xmpmeta "
    "xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>";

std::string Hex(const std::string& bytes) { return pdf::test::HexText(bytes); }

std::string Bytes(const uint8_t* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::u16string Wide(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

// The handler's encryption of bytes for object n.
std::string Encrypted(StandardSecurityHandler* handler, uint32_t n, const std::string& plain) {
  return pdf::test::EncryptedFor(handler, n, plain);
}

std::string EncryptDictionary(const EncryptionParams& p) { return pdf::test::EncryptDictionaryText(p); }

const std::string kContent = "BT /F1 12 Tf 72 712 Td (encrypted content) Tj ET\n% odd length tail\n";

// A string of object 2: plain encrypted for it, then its stored bytes changed by damage (when given).
struct StoredString {
  const char* key;
  std::string plain;
  std::function<std::string(std::string)> damage;
};

// The test document, encrypted under config or (null) in the clear. extra goes into object 2; damage, when
// given, changes the stored bytes of the content stream (object 3) and of the same text as object 2's
// Damaged string. strings go into object 2 too.
std::string TestFile(const Config* config, const std::string& extra = "",
                     const std::function<std::string(std::string)>& damage = nullptr,
                     const std::vector<StoredString>& strings = {}) {
  StandardSecurityHandler* handler = nullptr;
  if (config) {
    handler = StandardSecurityHandler::Create();
    const std::string user = config->user, owner = config->owner;
    EXPECT_EQ(handler->SetupEncryption(config->version, config->revision, -4, config->encryptMetadata,
                                       config->keyLength, reinterpret_cast<const uint8_t*>(owner.data()), owner.size(),
                                       reinterpret_cast<const uint8_t*>(user.data()), user.size(),
                                       reinterpret_cast<const uint8_t*>(kId.data()), kId.size()),
              S_OK);
  }
  auto string = [&](uint32_t n, const std::string& plain) {
    return Hex(handler ? Encrypted(handler, n, plain) : plain);
  };
  const std::string& content = kContent;
  const bool clearMetadata = config && !config->encryptMetadata;
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R /Lang " + string(1, "en") + " >>");
  std::string more = extra;
  if (damage && handler) more += " /Damaged " + Hex(damage(Encrypted(handler, 2, content)));
  for (const StoredString& s : strings) {
    const std::string stored = handler ? Encrypted(handler, 2, s.plain) : s.plain;
    more += std::string(" /") + s.key + " " + Hex(s.damage ? s.damage(stored) : stored);
  }
  b.Object(2, "<< /Type /Pages /Kids [] /Count 0 /Title " + string(2, "Pages title") + " /Nested [" +
                  string(2, "inner") + " << /Deep " + string(2, "") + " >>] " + more + " >>");
  const std::string stored = handler ? Encrypted(handler, 3, content) : content;
  b.Object(3, StreamObjectText("", damage ? damage(stored) : stored));
  b.Object(4, StreamObjectText("/Type /Metadata /Subtype /XML",
                               handler && !clearMetadata ? Encrypted(handler, 4, kXmp) : kXmp));
  std::string trailer = "/Root 1 0 R /ID [" + Hex(kId) + " " + Hex(kId) + "]";
  if (handler) {
    b.Object(5, EncryptDictionary(handler->Params()));
    trailer += " /Encrypt 5 0 R";
    handler->Release();
  }
  b.Table(trailer);
  return b.text;
}

// Object n's stream data after decryption and decoding.
std::string StreamData(PdfDocument* doc, uint32_t n) {
  PdfObject* o = nullptr;
  doc->LoadObject(n, &o);
  std::string out = "<no stream>";
  io::GrowableMemoryStream data;
  if (o && !io::Failed(data.Open()) && SUCCEEDED(ReadStreamDataTo(o, &data, kDecodedBytes, 0, nullptr)))
    out = Bytes(static_cast<const uint8_t*>(data.GetBuffer()), static_cast<size_t>(data.GetSize()));
  if (o) o->Release();
  return out;
}

// What a document reads: the values of objects 1 and 2 and the data of the streams 3 and 4.
std::vector<std::string> Reading(OpenedDocument& d) {
  return {d.Value(1), d.Value(2), StreamData(d.doc, 3), StreamData(d.doc, 4)};
}

// The password must outlive the open.
OpenOptions WithPassword(const char16_t* password) {
  OpenOptions options;
  options.password = password;
  return options;
}

TEST(DocumentSecurity, PasswordsAndLoadStates) {
  OpenedDocument plain(TestFile(nullptr));
  ASSERT_EQ(plain.status, S_OK);
  EXPECT_FALSE(plain.doc->IsEncrypted());
  const std::vector<std::string> expected = Reading(plain);
  for (const Config& config : kConfigs) {
    SCOPED_TRACE(config.name);
    const std::string text = TestFile(&config);
    const bool emptyUser = *config.user == 0;
    {
      // Without a password only a file whose user password is empty is ready.
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      EXPECT_TRUE(d.doc->IsEncrypted());
      EXPECT_EQ(d.doc->LoadState(), emptyUser ? kLoadStateReady : kLoadStatePassword);
      if (!emptyUser) {
        // Nothing loads before the password, so nothing is cached undecrypted.
        HRESULT status = S_OK;
        EXPECT_EQ(d.Value(2, &status), "<unloaded>");
        EXPECT_EQ(status, kSecurityNotReady);
        EXPECT_EQ(d.doc->CheckPassword(u"wrong"), kWrongPassword);
        EXPECT_EQ(d.doc->LoadState(), kLoadStatePassword);
        EXPECT_EQ(d.doc->CheckPassword(Wide(config.user).c_str()), kUserAccess);
      }
      EXPECT_EQ(d.doc->LoadState(), kLoadStateReady);
      EXPECT_EQ(Reading(d), expected);
    }
    {
      // A wrong password is refused even where the empty one would do, as qpdf refuses it.
      OpenedDocument d(text, WithPassword(u"wrong"));
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(d.doc->LoadState(), kLoadStatePassword);
    }
    {
      const std::u16string owner = Wide(config.owner);
      OpenedDocument d(text, WithPassword(owner.c_str()));
      ASSERT_EQ(d.status, S_OK);
      EXPECT_EQ(d.doc->LoadState(), kLoadStateReady);
      EXPECT_EQ(d.doc->CheckPassword(owner.c_str()), kOwnerAccess);
      EXPECT_EQ(Reading(d), expected);
      // The Encrypt dictionary is stored in the clear: its O string is the one the handler read.
      PdfObject* encrypt = nullptr;
      ASSERT_EQ(d.doc->LoadObject(5, &encrypt), S_OK);
      auto* handler = static_cast<StandardSecurityHandler*>(d.doc->GetSecurityHandler());
      PdfStringData* o = encrypt->FindEntry(PdfAtoms::O)->StringData();
      EXPECT_EQ(Bytes(o->bytes, static_cast<size_t>(o->length)),
                Bytes(handler->Params().entries.o, config.revision >= 5 ? 48 : 32));
      encrypt->Release();
    }
  }
}

TEST(DocumentSecurity, StringsTheCipherRefusesStayAsStored) {
  // AES strings shorter than IV plus one block cannot be decrypted; one of IV and a block whose padding is
  // wrong is read as far as it goes (DamagedAesDataReadAsFarAsItGoes), so it no longer reads as stored.
  const std::string bad =
      "/Short <0102030405> /IvOnly <000102030405060708090A0B0C0D0E0F> "
      "/IvAndPart <000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D0E> /Empty <> /Padding "
      "<000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D0E0F>";
  for (const Config* config : {&kConfigs[2], &kConfigs[5]}) {
    SCOPED_TRACE(config->name);
    OpenedDocument d(TestFile(config, bad), WithPassword(u"user"));
    ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
    PdfObject* pages = nullptr;
    ASSERT_EQ(d.doc->LoadObject(2, &pages), S_OK);
    int seen = 0;
    for (uint32_t i = 0; i < pages->DictCount(); ++i) {
      const std::string key(pages->KeyAt(i).Bytes());
      const int length = key == "Short" ? 5 : key == "IvOnly" ? 16 : key == "IvAndPart" ? 31 : key == "Empty" ? 0 : -1;
      if (length < 0 && key != "Padding") continue;
      ++seen;
      PdfStringData* s = pages->ValueAt(i)->StringData();
      if (key == "Padding") {
        EXPECT_LE(s->length, 16) << key;
        continue;
      }
      std::string stored;
      for (int b = 0; b < length; ++b) stored += static_cast<char>(key == "Short" ? b + 1 : b % 16);
      EXPECT_EQ(Bytes(s->bytes, static_cast<size_t>(s->length)), stored) << key;
    }
    EXPECT_EQ(seen, 5);
    pages->Release();
  }
}

// Damaged AES data are read as far as they go: a trailing partial block is dropped, and the last whole block
// loses as many bytes as its last byte says (at most 16), whatever the other padding bytes hold. Streams and
// strings alike.
TEST(DocumentSecurity, DamagedAesDataReadAsFarAsItGoes) {
  const size_t k = kContent.size();
  const size_t pad = 16 - k % 16;
  ASSERT_GT(static_cast<unsigned char>(kContent[k / 16 * 16 - 1]), 16u);  // a text byte ends that block
  // A byte changed in the ciphertext block before the last changes that byte of the last plain block and
  // garbles the block before it: those 16 bytes are not compared.
  const size_t garbled = k / 16 * 16 - 16;
  auto masked = [garbled](std::string s, bool mask) {
    if (mask && s.size() >= garbled + 16) s.replace(garbled, 16, 16, '?');
    return s;
  };
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    std::string expected;
    bool garbles;
  };
  const Case cases[] = {
      // Five bytes cut: the last whole block is a text block, whose last byte removes 16 bytes.
      {"truncated", [](std::string s) { return s.substr(0, s.size() - 5); }, kContent.substr(0, garbled), false},
      // The padding's last byte made 0: nothing is removed.
      {"last padding byte 0",
       [pad](std::string s) {
         s[s.size() - 17] = static_cast<char>(s[s.size() - 17] ^ static_cast<char>(pad));
         return s;
       },
       kContent + std::string(pad - 1, static_cast<char>(pad)) + std::string(1, '\0'), true},
      // The first padding byte changed: not examined.
      {"other padding byte wrong",
       [pad](std::string s) {
         s[s.size() - 16 - pad] = static_cast<char>(s[s.size() - 16 - pad] ^ 0x40);
         return s;
       },
       kContent, true},
  };
  for (const Config* config : {&kConfigs[2], &kConfigs[5]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(config->name) + ", " + c.name);
      OpenedDocument d(TestFile(config, "", c.damage), WithPassword(u"user"));
      ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
      EXPECT_EQ(masked(StreamData(d.doc, 3), c.garbles), masked(c.expected, c.garbles));
      PdfObject* pages = nullptr;
      ASSERT_EQ(d.doc->LoadObject(2, &pages), S_OK);
      int seen = 0;
      for (uint32_t i = 0; i < pages->DictCount(); ++i) {
        if (pages->KeyAt(i).Bytes() != "Damaged") continue;
        ++seen;
        PdfStringData* string = pages->ValueAt(i)->StringData();
        EXPECT_EQ(masked(Bytes(string->bytes, static_cast<size_t>(string->length)), c.garbles),
                  masked(c.expected, c.garbles));
      }
      EXPECT_EQ(seen, 1);
      pages->Release();
    }
  }
}

// The string entries of a dictionary, by key.
std::map<std::string, std::string> StringEntries(PdfObject* dictionary) {
  std::map<std::string, std::string> out;
  for (uint32_t i = 0; dictionary && i < dictionary->DictCount(); ++i)
    if (PdfStringData* s = dictionary->ValueAt(i)->StringData())
      out[std::string(dictionary->KeyAt(i).Bytes())] = Bytes(s->bytes, static_cast<size_t>(s->length));
  return out;
}

#if defined(QK_QPDF) && defined(QK_MUTOOL)
// The string entries of the page tree root of a file in the clear.
std::map<std::string, std::string> PageTreeStrings(const std::string& file) {
  OpenedDocument d(file);
  EXPECT_EQ(d.status, S_OK);
  PdfObject* catalog = nullptr;
  if (FAILED(d.doc->GetCatalog(false, &catalog))) return {};
  PdfObject* pages = catalog->FindEntry(PdfAtoms::Pages);
  std::map<std::string, std::string> out = StringEntries(pages && pages->Loaded() ? pages : nullptr);
  catalog->Release();
  return out;
}
#endif

// Damaged AES strings read through the document, AESV2 and AESV3, against the outside readers that read
// them by the same rule: qpdf and mutool decrypting the file (each one where it agrees). The last byte
// beyond 16 and a partial block have no outside reader that reads them so (qpdf keeps every byte of both,
// after decrypting the partial block as if padded; mutool refuses the partial block and garbles the
// other): there the rule is the one stream data follow.
TEST(DocumentSecurity, DamagedAesStringsReadAsOutsideReadersReadThem) {
  const std::string text = "0123456789abcdefABCDEFGHIJKLM";
  const auto cut = [](size_t n) { return [n](std::string s) { return s.substr(0, s.size() - n); }; };
  enum Oracle { kNone = 0, kQpdf = 1, kMutool = 2 };
  struct Case {
    StoredString string;
    std::string expected;
    int oracles;
  };
  // Plain texts of whole blocks, their padding block cut off: the last block is the one written here.
  const std::vector<Case> cases = {
      {{"Good", "seventeen bytes!!", nullptr}, "seventeen bytes!!", kQpdf | kMutool},
      {{"WholeBlock", text.substr(0, 16), nullptr}, text.substr(0, 16), kQpdf | kMutool},
      {{"EmptyText", "", nullptr}, "", kQpdf | kMutool},
      {{"LastByteZero", text + "NO" + std::string(1, '\0'), cut(16)}, text + "NO" + std::string(1, '\0'), kQpdf},
      {{"LastByte17", text + "NO\x11", cut(16)}, text.substr(0, 16), kNone},
      {{"Inconsistent", text + "\x07\x02\x03", cut(16)}, text, kMutool},
      {{"PartialBlock", text, [](std::string s) { return s + "\x01\x02\x03\x04\x05"; }}, text, kNone},
      {{"Short", "", [](std::string) { return std::string("\x01\x02\x03\x04\x05"); }}, "\x01\x02\x03\x04\x05", kMutool},
      {{"IvOnly", "", cut(16)}, "<iv>", kMutool},
      {{"Empty", "", [](std::string) { return std::string(); }}, "", kQpdf | kMutool},
  };
  std::vector<StoredString> strings;
  for (const Case& c : cases) strings.push_back(c.string);
  for (const Config* config : {&kConfigs[2], &kConfigs[5]}) {
    SCOPED_TRACE(config->name);
    const std::string file = TestFile(config, "", nullptr, strings);
    OpenedDocument d(file, WithPassword(u"user"));
    ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
    PdfObject* pages = nullptr;
    ASSERT_EQ(d.doc->LoadObject(2, &pages), S_OK);
    const std::map<std::string, std::string> ours = StringEntries(pages);
    pages->Release();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.string.key);
      ASSERT_EQ(ours.count(c.string.key), 1u);
      std::string expected = c.expected;
      if (expected == "<iv>") {
        // The IV alone stays as stored (a random IV, as the file holds it in hexadecimal).
        const size_t at = file.find(std::string("/") + c.string.key + " <");
        ASSERT_NE(at, std::string::npos);
        expected.clear();
        for (size_t i = file.find('<', at) + 1; file[i] != '>'; i += 2)
          expected += static_cast<char>(std::stoi(file.substr(i, 2), nullptr, 16));
        EXPECT_EQ(expected.size(), 16u);
      }
      EXPECT_EQ(ours.at(c.string.key), expected);
    }
#if defined(QK_QPDF) && defined(QK_MUTOOL)
    qk::test::TempFolder folder;
    const std::filesystem::path in = std::filesystem::path(folder.Text()) / "in.pdf";
    const std::filesystem::path out = std::filesystem::path(folder.Text()) / "out.pdf";
    std::ofstream(in, std::ios::binary) << file;
    const std::string decrypt[] = {
        "", std::string(QK_QPDF) + " --password=user --decrypt --object-streams=disable '" + in.string() + "' '" +
                out.string() + "' > /dev/null 2>&1",
        std::string(QK_MUTOOL) + " clean -D -p user '" + in.string() + "' '" + out.string() + "' > /dev/null 2>&1"};
    for (const Oracle oracle : {kQpdf, kMutool}) {
      SCOPED_TRACE(oracle == kQpdf ? "qpdf" : "mutool");
      std::filesystem::remove(out);
      // mutool warns about the strings it refuses; only the output counts.
      const int status = std::system(decrypt[oracle].c_str());
      ASSERT_TRUE(std::filesystem::exists(out)) << status;
      std::ifstream read(out, std::ios::binary);
      const std::map<std::string, std::string> theirs =
          PageTreeStrings(std::string((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>()));
      int compared = 0;
      for (const Case& c : cases) {
        if (!(c.oracles & oracle)) continue;
        ++compared;
        EXPECT_EQ(ours.at(c.string.key), theirs.count(c.string.key) ? theirs.at(c.string.key) : "<missing>")
            << c.string.key;
      }
      EXPECT_GT(compared, 3);
    }
#endif
  }
}

// A file whose trailer lost its Root key (one byte changed) is rebuilt from a scan of the file; encrypted, it
// still waits for its password and reads decrypted once the password is given; a full save, which would write no
// catalog, is refused. While it waits, a save is refused too: its objects are ciphertext, which would read as plain.
TEST(DocumentSecurity, EncryptedFileRebuiltAfterALostRootWaitsForItsPassword) {
  for (const Config& config : kConfigs) {
    SCOPED_TRACE(config.name);
    std::string text = TestFile(&config);
    const size_t root = text.rfind("/Root 1 0 R");
    ASSERT_NE(root, std::string::npos);
    std::vector<std::string> expected;
    {
      OpenedDocument intact(text, WithPassword(u"owner"));
      ASSERT_EQ(intact.doc->LoadState(), kLoadStateReady);
      expected = Reading(intact);
    }
    text[root + 2] = 'x';  // "/Rxot"
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    ASSERT_TRUE(d.doc->IsEncrypted());
    if (*config.user) {
      EXPECT_EQ(d.doc->LoadState(), kLoadStatePassword);
      io::GrowableMemoryStream out;
      ASSERT_EQ(out.Open(), io::kOk);
      io::IoStream* slot = &out;
      PdfWriter writer;
      EXPECT_EQ(writer.Save(&slot, d.doc, SaveOptions(), nullptr), kSecurityNotReady);
      EXPECT_EQ(d.doc->CheckPassword(Wide(config.user).c_str()), kUserAccess);
    }
    ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
    // Without a Root the metadata stream is not known as such: a clear one cannot be told apart.
    if (!config.encryptMetadata) expected.pop_back();
    auto reading = [&](OpenedDocument& o) {
      std::vector<std::string> r = Reading(o);
      r.resize(expected.size());
      return r;
    };
    EXPECT_EQ(reading(d), expected);
    // A full save would write a file without a catalog, which no reader opens: it is refused, and nothing of
    // the ciphertext is written as plain data.
    std::string written;
    EXPECT_EQ(test::SaveIntoText(d.doc, false, true, &written), kSaveDamagedSource);
    EXPECT_EQ(written.find("encrypted content"), std::string::npos);
  }
}

// Every "from" in text replaced by "to" of the same length, so that every offset stays.
std::string Overwrite(std::string text, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  size_t found = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()), ++found)
    text.replace(at, from.size(), to);
  EXPECT_GT(found, 0u) << from;
  return text;
}

// Every trailer keyword damaged.
std::string KeywordDamaged(const std::string& text) { return Overwrite(text, "trailer\n", "trailex\n"); }

// The bytes of object n's value turned into blanks.
std::string BlankedObject(std::string text, int n) {
  const size_t start = text.find("\n" + std::to_string(n) + " 0 obj\n");
  EXPECT_NE(start, std::string::npos);
  const size_t from = text.find("obj\n", start) + 4;
  const size_t to = text.find("\nendobj", from);
  text.replace(from, to - from, std::string(to - from, ' '));
  return text;
}

// The Encrypt dictionary's text (object 5 of the test file).
std::string EncryptDictionaryText(const std::string& text) {
  const size_t from = text.find("5 0 obj\n") + 8;
  return text.substr(from, text.find("\nendobj", from) - from);
}

// An update after the test file: one new object, a table and a trailer naming the same Encrypt and ID.
std::string WithPlainUpdate(const std::string& text) {
  const std::string id = Hex(kId);
  const size_t prev = text.rfind("startxref\n") + 10;
  const std::string object = "6 0 obj\n<< /Kind /Update >>\nendobj\n";
  char row[32];
  std::snprintf(row, sizeof row, "%010zu 00000 n \n", text.size());
  const size_t table = text.size() + object.size();
  return text + object + "xref\n6 1\n" + row + "trailer\n<< /Size 7 /Root 1 0 R /Encrypt 5 0 R /ID [" + id + " " + id +
         "] /Prev " + text.substr(prev, text.find('\n', prev) - prev) + " >>\nstartxref\n" + std::to_string(table) +
         "\n%%EOF\n";
}

// A file that holds a standard security dictionary is never read as plain when its trailer lost the way to
// it: the trailer keyword damaged (also in every update, with a direct Encrypt dictionary, or without ID), or
// an Encrypt entry naming an object that is not there while the dictionary is elsewhere. With its password the
// document reads as intact; where the password cannot be checked (the key needs the lost ID) it stays waiting.
// An Encrypt entry that names nothing, in a file without such a dictionary, fails the open.
TEST(DocumentSecurity, LostEncryptEntryFoundInTheFileOrTheOpenFails) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> damage;
    bool idLost;
  };
  const std::string id = " /ID [" + Hex(kId) + " " + Hex(kId) + "]";
  std::vector<Case> cases = {
      {"trailer keyword", [](const std::string& t) { return KeywordDamaged(t); }, false},
      {"keyword of every update", [](const std::string& t) { return KeywordDamaged(WithPlainUpdate(t)); }, false},
      {"keyword of the first of two",
       [](const std::string& t) {
         std::string u = WithPlainUpdate(t);
         return u.replace(u.find("trailer\n"), 8, "trailex\n");
       },
       false},
      {"direct Encrypt dictionary",
       [](const std::string& t) {
         std::string d = t;
         const std::string encrypt = EncryptDictionaryText(t);
         d.replace(d.find("/Encrypt 5 0 R"), 14, "/Encrypt " + encrypt);
         return KeywordDamaged(BlankedObject(d, 5));
       },
       false},
      {"ID lost too", [&](const std::string& t) {
         return KeywordDamaged(Overwrite(t, id, std::string(id.size(), ' ')));
       },
       true},
      {"Encrypt names a missing object",
       [](const std::string& t) { return Overwrite(t, "/Encrypt 5 0 R", "/Encrypt 9 0 R"); }, false},
      {"Encrypt names a missing object, rebuilt",
       [](const std::string& t) { return KeywordDamaged(Overwrite(t, "/Encrypt 5 0 R", "/Encrypt 9 0 R")); }, false},
      {"Encrypt names a stream",
       [](const std::string& t) { return Overwrite(t, "/Encrypt 5 0 R", "/Encrypt 3 0 R"); }, false},
  };
  // Encrypt naming each other object of the file (the catalog, the pages node, the content stream, the
  // metadata stream), in the only trailer or in an older one, with the table intact or lost: the object named
  // is read before the key exists, and must not stay as stored or be taken as stored in the clear.
  for (int n = 1; n <= 4; ++n) {
    const std::string named = "/Encrypt " + std::to_string(n) + " 0 R";
    cases.push_back({"Encrypt names object " + std::to_string(n),
                     [=](const std::string& t) { return Overwrite(t, "/Encrypt 5 0 R", named); }, false});
    cases.push_back({"Encrypt names object " + std::to_string(n) + ", rebuilt",
                     [=](const std::string& t) { return KeywordDamaged(Overwrite(t, "/Encrypt 5 0 R", named)); },
                     false});
    cases.push_back({"an older trailer's Encrypt names object " + std::to_string(n),
                     [=](const std::string& t) { return WithPlainUpdate(Overwrite(t, "/Encrypt 5 0 R", named)); },
                     false});
  }
  for (const Config& config : kConfigs) {
    const std::string text = TestFile(&config);
    std::vector<std::string> expected;
    {
      OpenedDocument intact(text, WithPassword(u"owner"));
      ASSERT_EQ(intact.doc->LoadState(), kLoadStateReady);
      expected = Reading(intact);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(config.name) + ", " + c.name);
      OpenedDocument d(c.damage(text));
      ASSERT_EQ(d.status, S_OK);
      ASSERT_TRUE(d.doc->IsEncrypted());
      // Without the ID only the revisions whose key does not depend on it can check a password.
      const bool checkable = !c.idLost || config.revision >= 5;
      if (*config.user || !checkable) {
        EXPECT_EQ(d.doc->LoadState(), kLoadStatePassword);
        std::string written;
        EXPECT_EQ(test::SaveIntoText(d.doc, false, true, &written), kSecurityNotReady);
        const HRESULT checked = d.doc->CheckPassword(Wide(config.user).c_str());
        if (!checkable) {
          EXPECT_EQ(checked, kWrongPassword);
          EXPECT_EQ(d.doc->LoadState(), kLoadStatePassword);
          continue;
        }
        EXPECT_EQ(checked, kUserAccess);
      }
      ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
      EXPECT_EQ(Reading(d), expected);
      // A full save writes the document encrypted again, and nothing of it in the clear.
      std::string written;
      ASSERT_EQ(test::SaveIntoText(d.doc, false, false, &written), S_OK);
      EXPECT_EQ(written.find("encrypted content"), std::string::npos);
      EXPECT_NE(written.find("/Encrypt"), std::string::npos);
    }
    SCOPED_TRACE(std::string(config.name) + ", no dictionary anywhere");
    OpenedDocument none(BlankedObject(Overwrite(text, "/Encrypt 5 0 R", "/Encrypt 9 0 R"), 5));
    EXPECT_EQ(none.status, kInvalidEncryptDictionary);
  }
  // A plain file whose trailer keyword is damaged reads as before: its trailer is found all the same.
  OpenedDocument plain(KeywordDamaged(TestFile(nullptr)));
  ASSERT_EQ(plain.status, S_OK);
  EXPECT_FALSE(plain.doc->IsEncrypted());
  EXPECT_EQ(plain.doc->LoadState(), kLoadStateReady);
  EXPECT_NE(plain.Value(2).find("Pages title"), std::string::npos);
}

// A full save of a document whose metadata is in the clear writes the metadata stream as the document holds it:
// the same dictionary (no Crypt filter added) and the same bytes, in the clear, in every form of save.
TEST(DocumentSecurity, ClearMetadataSavedAsItIs) {
  // The number of the catalog's metadata stream (a full save may number objects anew).
  auto metadataNumber = [](OpenedDocument& o) {
    const std::string catalog = o.Value(1);
    const size_t at = catalog.find("/Metadata ");
    return at == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(catalog.substr(at + 10)));
  };
  for (const Config& config : kConfigs) {
    if (config.encryptMetadata) continue;
    OpenedDocument d(TestFile(&config), WithPassword(u"owner"));
    ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
    const std::string dictionary = d.Value(4);
    ASSERT_EQ(StreamData(d.doc, 4), kXmp);
    for (const bool keepNumbers : {false, true}) {
      SCOPED_TRACE(std::string(config.name) + (keepNumbers ? ", numbers kept" : ""));
      std::string written;
      ASSERT_EQ(test::SaveIntoText(d.doc, false, keepNumbers, &written), S_OK);
      EXPECT_NE(written.find(kXmp), std::string::npos);
      EXPECT_EQ(written.find("/Filter /Crypt"), std::string::npos);
      OpenedDocument back(written, WithPassword(u"owner"));
      ASSERT_EQ(back.doc->LoadState(), kLoadStateReady);
      const uint32_t n = metadataNumber(back);
      ASSERT_NE(n, 0u);
      EXPECT_EQ(back.Value(n), dictionary);
      EXPECT_EQ(StreamData(back.doc, n), kXmp);
    }
  }
}

// The Encrypt dictionary reached from an ordinary object (as junk entries do) is written by a full save as an
// ordinary object beside the save's own Encrypt dictionary: its strings are encrypted like any others, so
// that a reader of the output, which decrypts them, reads them as they were.
TEST(DocumentSecurity, SourceEncryptDictionaryWrittenAsAnOrdinaryObjectReadsBack) {
  for (const Config& config : kConfigs) {
    SCOPED_TRACE(config.name);
    OpenedDocument d(TestFile(&config, "/Handler 5 0 R"), WithPassword(u"owner"));
    ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
    const std::string handler = d.Value(5);
    ASSERT_NE(handler.find("/Filter /Standard"), std::string::npos);
    const std::string saved = test::SaveToText(d.doc, false, true);
    ASSERT_FALSE(saved.empty());
    OpenedDocument back(saved, WithPassword(u"owner"));
    ASSERT_EQ(back.doc->LoadState(), kLoadStateReady);
    EXPECT_NE(back.Value(2).find("/Handler 5 0 R"), std::string::npos);
    EXPECT_EQ(back.Value(5), handler);
  }
}

TEST(DocumentSecurity, HandlersInForceAndForSaving) {
  OpenedDocument d(TestFile(&kConfigs[3]));
  ASSERT_EQ(d.doc->LoadState(), kLoadStateReady);
  ISecurityHandler* inForce = d.doc->GetSecurityHandler();
  ASSERT_NE(inForce, nullptr);
  EXPECT_EQ(d.doc->GetSaveSecurityHandler(), inForce);
  EXPECT_EQ(d.doc->InitSecurity(), kSecurityNotReady);
  StandardSecurityHandler* other = StandardSecurityHandler::Create();
  EXPECT_EQ(d.doc->SetSecurityHandler(other), S_OK);
  EXPECT_EQ(d.doc->GetSaveSecurityHandler(), other);
  EXPECT_EQ(d.doc->GetSecurityHandler(), inForce);
  // A handler set for saving is not replaced behind its setter's back: cleared first, then set anew.
  StandardSecurityHandler* third = StandardSecurityHandler::Create();
  EXPECT_EQ(d.doc->SetSecurityHandler(third), kSecurityNotReady);
  EXPECT_EQ(d.doc->GetSaveSecurityHandler(), other);
  EXPECT_EQ(d.doc->SetSecurityHandler(nullptr), S_OK);
  EXPECT_EQ(d.doc->GetSaveSecurityHandler(), inForce);
  EXPECT_EQ(d.doc->SetSecurityHandler(third), S_OK);
  EXPECT_EQ(d.doc->GetSaveSecurityHandler(), third);
  third->Release();
  other->Release();

  // A document without ID gets one when a handler for saving is set; one without Encrypt has no handler in
  // force and no password to check.
  PdfDocument* fresh = PdfDocument::Create();
  ASSERT_EQ(fresh->InitNew(), S_OK);
  EXPECT_EQ(fresh->InitSecurity(), S_OK);
  EXPECT_EQ(fresh->GetSecurityHandler(), nullptr);
  EXPECT_EQ(fresh->CheckPassword(u""), kSecurityNotReady);
  EXPECT_EQ(fresh->SetSecurityHandler(nullptr), S_OK);
  PdfObject* id = fresh->GetFileIdString(0);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->StringLength(), 16);
  id->Release();
  fresh->Release();
}

TEST(DocumentSecurity, NeedsDecryption) {
  struct Case {
    uint8_t options;
    bool final;
    bool expected;
    uint8_t findings;
  };
  // An AES-128 file: strings and streams through the standard crypt filter (setting 1).
  const Case cases[] = {
      {0x00, true, false, 0},  {0x08, true, true, 0x8}, {0x10, true, false, 0x8},
      {0x02, false, false, 0}, {0x1A, false, false, 0},
  };
  const std::string text = TestFile(&kConfigs[2]);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.options} << " " << c.final);
    OpenOptions options = WithPassword(u"user");
    options.securityOptions = c.options;
    OpenedDocument d(text, options);
    PdfObject* stream = nullptr;
    ASSERT_EQ(d.doc->LoadObject(3, &stream), S_OK);
    EXPECT_EQ(d.doc->NeedsDecryption(stream, c.final), c.expected);
    EXPECT_EQ(d.doc->DecryptionFindings(), c.findings);
    stream->Release();
  }
}

TEST(DocumentSecurity, OutOfMemory) {
  // A revision 5 file, and one whose metadata is in the clear (its catalog is read after the password).
  for (const Config* config : {&kConfigs[4], &kConfigs[3]}) {
    SCOPED_TRACE(config->name);
    const std::string text = TestFile(config);
    io::MemoryStream stream;
    stream.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
    const std::u16string user = Wide(config->user);
    auto openAndRead = [&](PdfDocument* doc, std::vector<std::string>& values) {
      OpenOptions options = WithPassword(user.c_str());
      if (FAILED(doc->Open(&stream, options)) || doc->LoadState() != kLoadStateReady) return false;
      bool ok = true;
      for (uint32_t n = 1; n <= 4; ++n) {
        PdfObject* o = nullptr;
        ok = SUCCEEDED(doc->LoadObject(n, &o)) && ok;
        if (o) {
          values.push_back(pdf::test::ValueText(o));
          o->Release();
        }
      }
      values.push_back(StreamData(doc, 3));
      return ok && values.back() != "<no stream>";
    };
    FilterFactories::Instance().RegisterBuiltins();
    pdf::test::ExpectReadSurvivesAllocationFailures(openAndRead);
  }
}

}  // namespace
}  // namespace qk::pdf
