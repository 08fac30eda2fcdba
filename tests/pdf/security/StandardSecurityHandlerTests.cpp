/*
 * Tests a password-based PDF security handler, mostly by round trip: one handler sets up an
 * encryption and writes its Encrypt dictionary, a second opens that dictionary, checks a password,
 * and must decrypt what the first encrypted. The parsing of the dictionary is first tested alone,
 * on dictionaries written out as text. A handler is bound once, by SetupEncryption or by Open; a
 * reader whose passwords are not empty must also pass CheckPassword before it hands out ciphers. A
 * cipher request may succeed and still return null, which means the bytes stay as they are. The
 * last test repeats the whole path while memory allocations fail.
 */
#include "pdf/security/StandardSecurityHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../crypto/TestHex.h"
#include "SecurityTestSupport.h"
#include "pdf/objects/PdfObject.h"
#include "support/FailAllocations.h"
#include "support/PdfValueText.h"

namespace qk::pdf {
namespace {

using crypto::test::ToHex;
using Bytes = std::vector<uint8_t>;

// The returned pointer owns the parsed object. Used as ParseValue(...).Get() inside a call, the
// temporary lives until the full expression ends, so the raw pointer stays valid for that call.
PdfObjectPtr ParseValue(const std::string& text) {
  return PdfObjectPtr(test::ParsePdfValue(text.data(), text.size()));
}

// Copies the characters without a terminating zero, so "user" gives 4 bytes and "" gives an empty
// vector with size 0.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Owns one handler for the length of a scope, so a failed ASSERT that leaves the test early still
// releases it.
struct HandlerPtr {
  StandardSecurityHandler* p = StandardSecurityHandler::Create();
  ~HandlerPtr() {
    if (p) p->Release();
  }
  StandardSecurityHandler* operator->() const { return p; }
};

// PDF hex strings take two digits per byte: 64 digits make 32 bytes, 96 digits make 48. The
// contents are filler, as parsing looks at no password.
const std::string kO32 = "<" + std::string(64, 'a') + ">";
const std::string kO48 = "<" + std::string(96, 'b') + ">";
const std::string kE32 = "<" + std::string(64, 'c') + ">";

TEST(ParseEncryptDict, ReadsAndRefusesAsTheRulesSay) {
  // Refused rows give the first two fields only; the defaults after them are not compared, because
  // the loop moves on once the status has matched.
  struct Case {
    std::string entries;  // besides /Filter /Standard and O, U (and OE, UE, Perms for V 5)
    HRESULT status;
    // A fallback of 0 means that there is no second revision to try.
    int revision = 0, fallback = 0;
    // In bytes, while /Length in the text is in bits: 128 there gives 16 here, and V 2 without a
    // Length gives 5.
    uint32_t keyLength = 0;
    // encryptMetadata has three values: 1 for true, 0 for false, and -1 at V 4 when the entry is
    // absent or not a boolean, as in "/EncryptMetadata 1". The accepted rows below V 4 expect 1.
    int cryptMethod = 0, encryptMetadata = 0;
    // Set when EFF names StdCF while StmF is Identity. With StmF also naming StdCF, the last V 4
    // row expects false.
    bool effOnly = false;
  };
  const HRESULT bad = kInvalidEncryptDictionary;
  // Length 42 is no multiple of 8 and 136 is over 128, so both are refused. A revision that does
  // not fit V need not be an error: V 1 with R 4 is read as revision 2, and V 1 with R 6 as
  // revision 3. At V 4 a missing CF is accepted as no encryption, but a CF whose method is None or
  // unknown is refused.
  const Case cases[] = {
      {"/V 3 /R 3 /P -4", bad},
      {"/V 4 /R 3 /P -4", bad},
      {"/V 1 /R 2", bad},                      // no P
      {"/V 1 /R 2 /P -4.0", bad},              // P must be an integer
      {"/R 2 /P -4", bad},                     // V absent counts as 0
      {"/V 2 /R 3 /P -4 /Length 42", bad},
      {"/V 2 /R 3 /P -4 /Length 136", bad},
      {"/V 4 /R 4 /P -4 /CF << /StdCF << /CFM /None >> >>", bad},
      {"/V 4 /R 4 /P -4 /CF << /StdCF << /CFM /AESV1 >> >>", bad},
      {"/V 5 /R 4 /P -4", bad},
      {"/V 2 /R 3 /P -4 /Length 128", S_OK, 3, 0, 16, kCryptRc4, 1, false},
      {"/V 2 /R 2 /P -4", S_OK, 2, 0, 5, kCryptRc4, 1, false},
      {"/V 1 /R 3 /P -1", S_OK, 3, 2, 5, kCryptRc4, 1, false},  // the stated revision first, then 2
      {"/V 1 /R 4 /P -1", S_OK, 2, 0, 5, kCryptRc4, 1, false},
      {"/V 1 /R 6 /P -4", S_OK, 3, 0, 5, kCryptRc4, 1, false},
      {"/V 2 /R 5 /P -3904 /Length 128", S_OK, 3, 0, 16, kCryptRc4, 1, false},  // no crypt filters below V 4
      {"/V 1 /R 2 /P 4294967292", S_OK, 2, 0, 5, kCryptRc4, 1, false},         // P written unsigned
      {"/V 4 /R 4 /P -4", S_OK, 4, 0, 16, kCryptNone, -1, false},
      {"/V 4 /R 4 /P -4 /CF << /StdCF << /CFM /V2 >> >> /EncryptMetadata false", S_OK, 4, 0, 16, kCryptRc4, 0,
       false},
      {"/V 4 /R 4 /P -4 /CF << /StdCF << /CFM /AESV2 >> >> /EncryptMetadata 1", S_OK, 4, 0, 16, kCryptAesV2, -1,
       false},
      {"/V 4 /R 4 /P -4 /CF << /StdCF << /CFM /AESV2 >> >> /EFF /StdCF /StmF /Identity", S_OK, 4, 0, 16,
       kCryptAesV2, -1, true},
      {"/V 4 /R 4 /P -4 /CF << /StdCF << /CFM /AESV2 >> >> /EFF /StdCF /StmF /StdCF", S_OK, 4, 0, 16, kCryptAesV2,
       -1, false},
      {"/V 5 /R 6 /P -4 /CF << /StdCF << /CFM /AESV3 >> >> /EncryptMetadata true", S_OK, 6, 0, 32, kCryptAesV3, 1,
       false},
  };
  for (const Case& c : cases) {
    // Picked from the row's text, so the refused "/V 5 /R 4" row also gets 48-byte strings and
    // fails for its revision, not for the size of O and U.
    const bool aes256 = c.entries.find("/V 5") != std::string::npos;
    std::string text = "<< /Filter /Standard " + c.entries + " /O " + (aes256 ? kO48 : kO32) + " /U " +
                       (aes256 ? kO48 : kO32);
    if (aes256) text += " /OE " + kE32 + " /UE " + kE32 + " /Perms <00112233445566778899aabbccddeeff>";
    PdfObjectPtr dict = ParseValue(text + " >>");
    ASSERT_TRUE(dict) << text;
    // A new object for each row, so values parsed from one dictionary cannot make a later row
    // pass.
    EncryptionParams p;
    ASSERT_EQ(ParseEncryptDict(dict.Get(), p), c.status) << c.entries;
    if (FAILED(c.status)) continue;
    EXPECT_EQ(p.revision, c.revision) << c.entries;
    EXPECT_EQ(p.fallbackRevision, c.fallback) << c.entries;
    EXPECT_EQ(p.keyLength, c.keyLength) << c.entries;
    EXPECT_EQ(p.cryptMethod, c.cryptMethod) << c.entries;
    EXPECT_EQ(p.encryptMetadata, c.encryptMetadata) << c.entries;
    EXPECT_EQ(p.effOnly, c.effOnly) << c.entries;
  }
  EncryptionParams p;
  // No dictionary at all and an object that is not a dictionary give different statuses; neither
  // counts as an invalid Encrypt dictionary.
  EXPECT_EQ(ParseEncryptDict(nullptr, p), kSecurityInvalidArgument);
  EXPECT_EQ(ParseEncryptDict(ParseValue("[1 2]").Get(), p), kSecurityNotReady);
  // Missing strings.
  EXPECT_EQ(ParseEncryptDict(ParseValue("<< /V 1 /R 2 /P -4 /U " + kO32 + " >>").Get(), p), kInvalidEncryptDictionary);
  // This has all that V 5 needs except Perms, so the refusal can come only from that missing
  // entry.
  EXPECT_EQ(ParseEncryptDict(ParseValue("<< /V 5 /R 6 /P -4 /O " + kO48 + " /U " + kO48 + " /OE " + kE32 +
                                        " /UE " + kE32 + " >>")
                                 .Get(),
                             p),
            kInvalidEncryptDictionary);
}

// The arguments for SetupEncryption that vary between tests; keyLength is in bytes.
struct NewEncryption {
  int v, r;
  uint32_t keyLength;
  bool encryptMetadata;
};
// Tests also pick entries by index: 1 is V 1 R 3, 5 is V 4 R 4 and 8 is V 5 R 6, these three with
// encrypted metadata. Add new entries at the end, or those tests will run on another setup.
const NewEncryption kSetups[] = {{1, 2, 5, true},  {1, 3, 5, true},  {2, 2, 16, true}, {2, 3, 7, true},
                         {2, 3, 16, true}, {4, 4, 16, true}, {4, 4, 16, false}, {5, 5, 32, true},
                         {5, 6, 32, true}, {5, 6, 32, false}};
// The file identifier. It goes into the key below V 5, so the writer and the reader must be given
// the same bytes.
const Bytes kId = B("0123456789abcdef");

// A new encryption and the Encrypt dictionary it writes.
PdfObjectPtr Encrypt(StandardSecurityHandler* h, const NewEncryption& s, const std::string& owner, const std::string& user) {
  const Bytes o = B(owner), u = B(user);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(h->SetupEncryption(s.v, s.r, -3904, s.encryptMetadata, s.keyLength, o.data(), o.size(), u.data(),
                               u.size(), kId.data(), kId.size()),
            S_OK);
  PdfObjectPtr dict(PdfObject::NewDictionary());
  // WriteEncryptDict fills a dictionary that the caller made; it does not create one.
  EXPECT_EQ(h->WriteEncryptDict(nullptr, dict.Get()), S_OK);
  return dict;
}

// Calls Process twice: with a null output it reports the size needed, then it writes and sets
// length to the bytes produced. The last resize matters when decrypting, where removed padding can
// make the result shorter than the size first reported.
Bytes CryptString(IStringCipher* cipher, const Bytes& in) {
  uint32_t length = 0;
  EXPECT_EQ(cipher->Process(in.data(), static_cast<uint32_t>(in.size()), nullptr, &length), S_OK);
  Bytes out(length);
  EXPECT_EQ(cipher->Process(in.data(), static_cast<uint32_t>(in.size()), out.data(), &length), S_OK);
  out.resize(length);
  return out;
}

// Runs a whole stream through the cipher in one Finish call. The 64 spare bytes leave room for
// what AES adds, a 16-byte initialization vector and up to 16 bytes of padding: 19 bytes of input
// become 16 + 32 = 48, written into a buffer of 83.
Bytes CryptStream(IStreamCipher* cipher, const Bytes& in) {
  Bytes out(in.size() + 64);
  EXPECT_EQ(cipher->Start(), S_OK);
  cipher->SetInput(in.data(), static_cast<uint32_t>(in.size()));
  cipher->SetOutput(out.data(), static_cast<uint32_t>(out.size()));
  // With all input given and enough room, one call must complete the stream; a cipher short of
  // room would answer kCipherOutputFull and expect another buffer.
  EXPECT_EQ(cipher->Finish(), kCipherDone);
  uint32_t left = 0;
  cipher->GetOutputLeft(&left);
  // GetOutputLeft reports the unused room, so the size written is the buffer less that: 83 - 35 =
  // 48.
  out.resize(out.size() - left);
  return out;
}

TEST(StandardSecurityHandler, WhatItEncryptsItOpensWithEitherPassword) {
  const Bytes text = B("a string of some length"), data = B("stream data that spans a few AES blocks.........");
  for (const NewEncryption& s : kSetups) {
    SCOPED_TRACE("V" + std::to_string(s.v) + " R" + std::to_string(s.r));
    HandlerPtr writer;
    PdfObjectPtr dict = Encrypt(writer.p, s, "owner", "user");
    const EncryptionParams& w = writer->Params();
    // The dictionary states the key length in bits, and KeyBitsOfRevision must give the same
    // number for the setup's revision and byte length.
    ASSERT_EQ(KeyBitsOfRevision(s.r, s.keyLength), static_cast<uint32_t>(dict->FindEntry(PdfAtoms::Length)->IntValue()));

    HandlerPtr reader;
    ASSERT_EQ(reader->Open(dict.Get(), kId.data(), kId.size()), S_OK);
    // Open already tries the empty password. Neither password is empty here, so both flags are set
    // and no key is ready.
    EXPECT_TRUE(reader->Params().userPasswordSet);
    EXPECT_TRUE(reader->Params().ownerPasswordSet);
    EXPECT_FALSE(reader->Params().keyReady);
    IStringCipher* none = nullptr;
    EXPECT_EQ(reader->CreateStringDecryptor(1, 0, &none), kSecurityNotReady);  // no key yet

    const Bytes user = B("user"), owner = B("owner"), wrong = B("wrong");
    // CheckPassword returns 1 for user access, 2 for owner access and a failure status otherwise,
    // so test the result with FAILED and not against zero.
    EXPECT_EQ(reader->CheckPassword(wrong.data(), wrong.size()), kWrongPassword);
    EXPECT_EQ(reader->CheckPassword(owner.data(), owner.size()), 2);
    EXPECT_EQ(reader->CheckPassword(user.data(), user.size()), 1);
    EXPECT_EQ(reader->CheckPassword(wrong.data(), wrong.size()), kWrongPassword);  // keeps the key
    const EncryptionParams& r = reader->Params();
    EXPECT_EQ(r.keyLength, w.keyLength);
    // Both passwords must lead to the key the writer made. This runs after a wrong attempt, so it
    // also shows that a failed check leaves the earlier key in place.
    EXPECT_EQ(ToHex(r.fileKey, r.keyLength), ToHex(w.fileKey, w.keyLength));
    EXPECT_EQ(r.encryptMetadata, s.encryptMetadata ? 1 : 0);

    for (uint32_t objectClass : {0u, kClassMetadata}) {
      IStringCipher *se = nullptr, *sd = nullptr;
      // Below V 5 the object number and generation go into the key, so both sides must pass the
      // same pair.
      ASSERT_EQ(writer->CreateStringEncryptor(12, 3, &se), S_OK);
      ASSERT_EQ(reader->CreateStringDecryptor(12, 3, &sd), S_OK);
      ASSERT_TRUE(se && sd);
      const Bytes sealed = CryptString(se, text);
      EXPECT_NE(sealed, text);
      EXPECT_EQ(CryptString(sd, sealed), text);
      se->Release();
      sd->Release();

      StreamCryptParams ep, dp;
      // 70000 is 0x11170, which does not fit in 16 bits, so the object number's third byte takes
      // part too.
      ep.objectNumber = dp.objectNumber = 70000;
      ep.generation = dp.generation = 2;
      ep.objectClass = dp.objectClass = objectClass;
      IStreamCipher *e = nullptr, *d = nullptr;
      ASSERT_EQ(writer->CreateStreamEncryptor(&ep, &e), S_OK);
      ASSERT_EQ(reader->CreateStreamDecryptor(&dp, &d), S_OK);
      // Metadata stays in the clear only when the setup asks for it and V is at least 4. Both
      // calls then still return S_OK, with a null cipher.
      const bool plain = objectClass == kClassMetadata && !s.encryptMetadata && s.v >= 4;
      EXPECT_EQ(e == nullptr, plain);
      EXPECT_EQ(d == nullptr, plain);
      EXPECT_EQ(ep.writeCrypt, 0);  // clear metadata gets no Crypt filter: EncryptMetadata tells readers
      EXPECT_EQ(ep.writeDecodeParms, nullptr);
      if (e && d) {
        const Bytes sealed = CryptStream(e, data);
        EXPECT_EQ(CryptStream(d, sealed), data);
      }
      if (e) e->Release();
      if (d) d->Release();
    }
  }
}

TEST(StandardSecurityHandler, EmptyPasswordsOpenWithoutAskingAndAnswerAsOwner) {
  for (const NewEncryption& s : kSetups) {
    HandlerPtr writer;
    PdfObjectPtr dict = Encrypt(writer.p, s, "", "");
    HandlerPtr reader;
    ASSERT_EQ(reader->Open(dict.Get(), kId.data(), kId.size()), S_OK);
    // The empty user password fits, so Open derives the key by itself and no CheckPassword call is
    // needed.
    EXPECT_TRUE(reader->Params().keyReady);
    EXPECT_FALSE(reader->Params().userPasswordSet);
    EXPECT_FALSE(reader->Params().ownerPasswordSet);
    // Compares all 32 bytes, whatever the key length. For a 5-byte key the 27 bytes behind it must
    // match as well, so neither handler may leave other data there.
    EXPECT_EQ(ToHex(reader->Params().fileKey, 32), ToHex(writer->Params().fileKey, 32));
    // The empty password fits both roles here, and the higher access, 2, is reported.
    EXPECT_EQ(reader->CheckPassword(nullptr, 0), 2);
  }
}

// An empty owner password at setup is replaced by the user password. That password then answers 2
// and not 1, and the empty one opens nothing.
TEST(StandardSecurityHandler, AnEmptyOwnerPasswordTakesTheUserPassword) {
  for (const NewEncryption& s : kSetups) {
    HandlerPtr writer;
    PdfObjectPtr dict = Encrypt(writer.p, s, "", "user");
    HandlerPtr reader;
    ASSERT_EQ(reader->Open(dict.Get(), kId.data(), kId.size()), S_OK);
    EXPECT_FALSE(reader->Params().keyReady);  // no owner access without a password
    EXPECT_EQ(reader->CheckPassword(nullptr, 0), kWrongPassword);
    const Bytes user = B("user");
    EXPECT_EQ(reader->CheckPassword(user.data(), user.size()), 2);
  }
}

TEST(StandardSecurityHandler, AlteredPermsRefuseTheRightPassword) {
  HandlerPtr writer;
  PdfObjectPtr dict = Encrypt(writer.p, kSetups[8], "owner", "user");
  PdfStringData* perms = dict->FindEntry(PdfAtoms::Perms)->StringData();
  // StringData gives access to the dictionary's own bytes, so this changes what the reader will
  // see. Perms is one encrypted AES block, so a single flipped bit garbles all 16 bytes once
  // decrypted.
  perms->bytes[3] ^= 1;
  HandlerPtr reader;
  // Revision 6 does not use the file identifier, so Open can go without it although the writer was
  // given one.
  ASSERT_EQ(reader->Open(dict.Get(), nullptr, 0), S_OK);
  const Bytes user = B("user");
  EXPECT_EQ(reader->CheckPassword(user.data(), user.size()), kWrongPassword);
}

TEST(StandardSecurityHandler, RefusesSetupsItCouldNotReopen) {
  struct Case {
    int v, r;
    uint32_t keyLength;
    HRESULT status;
  };
  // V 1 takes exactly 5 bytes and V 2 takes 5 to 16, so 4 and 17 are refused. V 4 and V 5 ignore
  // the length asked for: 5 becomes 16 and 1 becomes 32.
  const Case cases[] = {{5, 4, 32, kSecurityInvalidArgument}, {4, 3, 16, kSecurityInvalidArgument},
                        {1, 2, 16, kSecurityInvalidArgument}, {1, 4, 5, kSecurityInvalidArgument},
                        {2, 4, 16, kSecurityInvalidArgument}, {2, 3, 17, kSecurityInvalidArgument},
                        {2, 3, 4, kSecurityInvalidArgument},  {3, 3, 16, kSecurityInvalidArgument},
                        {4, 4, 5, S_OK},                      {5, 6, 1, S_OK}};
  for (const Case& c : cases) {
    // A new handler for each row, because even a refused setup uses it up: the next
    // SetupEncryption and Open must both answer kSecurityNotReady.
    HandlerPtr h;
    EXPECT_EQ(h->SetupEncryption(c.v, c.r, -4, true, c.keyLength, nullptr, 0, nullptr, 0, nullptr, 0), c.status)
        << c.v << "/" << c.r << "/" << c.keyLength;
    EXPECT_EQ(h->SetupEncryption(4, 4, -4, true, 16, nullptr, 0, nullptr, 0, nullptr, 0), kSecurityNotReady);
    EXPECT_EQ(h->Open(nullptr, nullptr, 0), kSecurityNotReady);
    if (c.status == S_OK) {
      EXPECT_EQ(h->Params().keyLength, c.v == 4 ? 16u : 32u);
    }
  }
}

TEST(StandardSecurityHandler, WritesTheAes256Dictionary) {
  HandlerPtr h;
  PdfObjectPtr dict = Encrypt(h.p, kSetups[8], "o", "u");
  EXPECT_EQ(test::Describe(dict->FindEntry(PdfAtoms::CF)),
            "<</StdCF <</AuthEvent /DocOpen /CFM /AESV3 /Length 32 /Type /CryptFilter>>>>");
  std::string keys;
  // Joins the keys in stored order, so the check below pins the order of the entries as well as
  // which ones exist.
  for (uint32_t i = 0; i < dict->DictCount(); ++i) keys += std::string(PredefinedNameBytes(dict->KeyAt(i).Atom())) + " ";
  EXPECT_EQ(keys, "CF EncryptMetadata Filter Length O OE P Perms R StmF StrF U UE V ");
  for (auto [key, size] : {std::pair{PdfAtoms::O, 48}, {PdfAtoms::U, 48}, {PdfAtoms::OE, 32}, {PdfAtoms::UE, 32},
                           {PdfAtoms::Perms, 16}})
    EXPECT_EQ(dict->FindEntry(key)->StringLength(), size);
  // This Length is in bits, while the one inside the StdCF filter above is in bytes, so 256 and 32
  // describe the same key.
  EXPECT_EQ(dict->FindEntry(PdfAtoms::Length)->IntValue(), 256);
  EXPECT_EQ(NameAtomOr(dict->FindEntry(PdfAtoms::StmF), 0), PdfAtoms::StdCF);
  // A stream counts by its dictionary; anything else is refused.
  EXPECT_EQ(h->WriteEncryptDict(nullptr, ParseValue("[1]").Get()), kSecurityInvalidArgument);
}

// The dictionary is written into as one of this library's objects: a slot caller's other object, even one
// that answers IPdfObject, is refused like a missing dictionary, with nothing written and no reference kept.
TEST(StandardSecurityHandler, WritesOnlyIntoPdfObjectsOfThisLibrary) {
  // Its interface map answers IID_IPdfObject with a plain IUnknown. A check that relied on
  // QueryInterface alone would accept this object and then use it as a PdfObject, which it is not.
  struct OutsideObject final : com::QKComObject<OutsideObject, IUnknown> {
    static const com::QKInterfaceMapEntry* InterfaceMap() {
      static const com::QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(OutsideObject, IUnknown, IID_IUnknown),
                                                     QK_INTERFACE_ENTRY(OutsideObject, IUnknown, IID_IPdfObject),
                                                     QK_INTERFACE_MAP_END};
      return map;
    }
  };
  HandlerPtr h;
  PdfObjectPtr dict = Encrypt(h.p, kSetups[5], "o", "u");
  OutsideObject* outside = com::QKCreate<OutsideObject>();
  HandlerPtr other;
  for (IUnknown* wrong : {static_cast<IUnknown*>(outside), static_cast<IUnknown*>(static_cast<ISecurityHandler*>(other.p))}) {
    // AddRef returns the count after adding, so one less is the count before: with one owner it
    // returns 2 and before is 1. The Release on the next line restores it.
    const LONG before = wrong->AddRef() - 1;
    wrong->Release();
    // The cast stands for a caller that passes a foreign pointer. WriteEncryptDict has to find out
    // what the object is before it touches any PdfObject member.
    EXPECT_EQ(h->WriteEncryptDict(nullptr, reinterpret_cast<PdfObject*>(wrong)), kSecurityInvalidArgument);
    EXPECT_EQ(static_cast<LONG>(wrong->AddRef() - 1), before);
    wrong->Release();
  }
  outside->Release();
  // The refusals must not disturb the handler, which can still write, here into a dictionary that
  // it has already filled.
  EXPECT_EQ(h->WriteEncryptDict(nullptr, dict.Get()), S_OK);
}

// The Encrypt dictionary of a V 4 file whose data is in the clear and only embedded files are encrypted.
PdfObjectPtr EmbeddedFilesOnly(StandardSecurityHandler* writer) {
  PdfObjectPtr dict = Encrypt(writer, kSetups[5], "owner", "user");
  // These edits change the dictionary only. The writer keeps the parameters of its own setup, so
  // tests must open the result with another handler to get the embedded-files-only behavior.
  dict->SetNameEntry(PdfAtoms::EFF, PdfAtoms::StdCF);
  dict->SetNameEntry(PdfAtoms::StmF, PdfAtoms::Identity);
  dict->SetNameEntry(PdfAtoms::StrF, PdfAtoms::Identity);
  return dict;
}

// Opens a dictionary and authenticates the password; the access (or failure status).
HRESULT OpenWith(StandardSecurityHandler* h, PdfObject* dict, const std::string& password) {
  const Bytes pw = B(password);
  const HRESULT hr = h->Open(dict, kId.data(), kId.size());
  // A failed Open is returned as it is, so the caller sees its status and not the one
  // CheckPassword would give afterwards.
  return FAILED(hr) ? hr : h->CheckPassword(pw.data(), pw.size());
}

// Clear metadata is written as the document holds it: no Crypt filter is added (a save would change the
// stream's dictionary), an Identity one it has stays, and one naming a filter is followed as reading follows it.
TEST(StandardSecurityHandler, ClearMetadataKeepsItsOwnCryptFilter) {
  struct Case {
    const char* cryptParms;  // null: no Crypt filter
    // What CreateStreamEncryptor must report: whether there is a cipher, whether the stream is to
    // carry a Crypt filter, and whether new parameters replace its own.
    bool encrypts, writesCrypt, newParms;
  };
  const Case cases[] = {
      {nullptr, false, false, false},
      {"<< /Name /Identity >>", false, true, false},
      {"<< /Type /CryptFilterDecodeParms >>", false, true, false},
      {"<< /Name /StdCF >>", true, true, true},
  };
  const Bytes data = B("<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  for (const NewEncryption& s : kSetups) {
    // Leaves the two setups with clear metadata, V 4 R 4 and V 5 R 6.
    if (s.encryptMetadata || s.v < 4) continue;
    HandlerPtr h;
    PdfObjectPtr dict = Encrypt(h.p, s, "owner", "user");
    for (const Case& c : cases) {
      SCOPED_TRACE("R" + std::to_string(s.r) + ", " + (c.cryptParms ? c.cryptParms : "no crypt filter"));
      // Held in a variable because StreamCryptParams takes a raw pointer, which must stay valid
      // through both the encryptor and the decryptor call.
      PdfObjectPtr parms = c.cryptParms ? ParseValue(c.cryptParms) : PdfObjectPtr();
      StreamCryptParams ep;
      ep.objectNumber = 4;
      ep.objectClass = kClassMetadata;
      ep.explicitCrypt = c.cryptParms ? 1 : 0;
      ep.decodeParms = parms.Get();
      IStreamCipher* e = nullptr;
      ASSERT_EQ(h->CreateStreamEncryptor(&ep, &e), S_OK);
      EXPECT_EQ(e != nullptr, c.encrypts);
      EXPECT_EQ(ep.writeCrypt != 0, c.writesCrypt);
      EXPECT_EQ(ep.writeDecodeParms != nullptr, c.newParms);
      // The caller owns the parameters dictionary that was returned; this pointer releases it at
      // the end of the row, and may be null.
      PdfObjectPtr written(ep.writeDecodeParms);
      const Bytes stored = e ? CryptStream(e, data) : data;
      if (e) e->Release();
      // Read back as the file presents it: with the Crypt filter written, its own parameters or the new ones.
      StreamCryptParams dp;
      dp.objectNumber = 4;
      dp.objectClass = kClassMetadata;
      dp.explicitCrypt = ep.writeCrypt;
      // An Identity filter that stays gets no new parameters, so its own must be passed again for
      // the read to see the same filter.
      dp.decodeParms = written ? written.Get() : parms.Get();
      IStreamCipher* d = nullptr;
      ASSERT_EQ(h->CreateStreamDecryptor(&dp, &d), S_OK);
      EXPECT_EQ(d != nullptr, c.encrypts);
      EXPECT_EQ(d ? CryptStream(d, stored) : stored, data);
      if (d) d->Release();
    }
  }
}

TEST(StandardSecurityHandler, CryptFiltersUseTheObjectKeyAndWrittenOnesDecodeBack) {
  HandlerPtr writer;
  PdfObjectPtr dict = EmbeddedFilesOnly(writer.p);
  HandlerPtr h;
  ASSERT_EQ(OpenWith(h.p, dict.Get(), "user"), 1);
  ASSERT_TRUE(h->Params().effOnly);
  IStringCipher* strings = nullptr;
  EXPECT_EQ(h->CreateStringDecryptor(5, 0, &strings), S_OK);
  // StrF is Identity in this dictionary, so the call succeeds without a cipher: strings are stored
  // in the clear.
  EXPECT_EQ(strings, nullptr);

  struct Case {
    uint32_t objectClass;
    const char* cryptParms;  // null: no Crypt filter
    bool encrypts, writesCrypt, newParms;
  };
  // Without a Crypt filter the object class decides: embedded files and metadata are encrypted and
  // gain a filter naming StdCF, class 0 stays clear. With a filter, its name decides.
  const Case cases[] = {
      {kClassEmbeddedFile, nullptr, true, true, true},
      {0, nullptr, false, false, false},
      {kClassMetadata, nullptr, true, true, true},
      {0, "<< /Name /Identity >>", false, true, false},
      {0, "<< /Type /CryptFilterDecodeParms >>", false, true, false},  // no name means Identity
      {0, "<< /Name /StdCF >>", true, true, true},
  };
  const Bytes data = B("embedded file bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cryptParms ? c.cryptParms : "no crypt filter");
    PdfObjectPtr parms = c.cryptParms ? ParseValue(c.cryptParms) : PdfObjectPtr();
    StreamCryptParams ep;
    ep.objectNumber = 9;
    ep.objectClass = c.objectClass;
    ep.explicitCrypt = c.cryptParms ? 1 : 0;
    ep.decodeParms = parms.Get();
    IStreamCipher* e = nullptr;
    ASSERT_EQ(h->CreateStreamEncryptor(&ep, &e), S_OK);
    EXPECT_EQ(e != nullptr, c.encrypts);
    EXPECT_EQ(ep.writeCrypt != 0, c.writesCrypt);
    EXPECT_EQ(ep.writeDecodeParms != nullptr, c.newParms);
    PdfObjectPtr written(ep.writeDecodeParms);
    if (c.newParms) {
      EXPECT_EQ(test::Describe(written.Get()), "<</Name /StdCF /Type /CryptFilterDecodeParms>>");
    }
    // Rows without a cipher store the bytes unchanged, so there is nothing to decrypt.
    if (!e) continue;
    const Bytes sealed = CryptStream(e, data);
    e->Release();
    // Read back as the file will present it: through the Crypt filter it was written with.
    StreamCryptParams dp;
    dp.objectNumber = 9;
    dp.objectClass = c.objectClass;
    dp.explicitCrypt = ep.writeCrypt;
    // Never null here, since the rows that encrypt are the ones that also return new parameters.
    dp.decodeParms = written.Get();
    IStreamCipher* d = nullptr;
    ASSERT_EQ(h->CreateStreamDecryptor(&dp, &d), S_OK);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(CryptStream(d, sealed), data);
    d->Release();
    // Other readers use the object key for such streams: so must the bytes we wrote.
    uint8_t key[16];
    // Derives the key for object 9, generation 0, outside the cipher calls. If both directions
    // used the file key by mistake, the round trip above would still pass and only this check
    // would fail.
    const size_t n = ComputeObjectKey(h->Params(), 9, 0, true, key);
    IStreamCipher* plain = CreateAesStreamDecryptor(key, n);
    EXPECT_EQ(CryptStream(plain, sealed), data);
    plain->Release();
  }
}

TEST(StandardSecurityHandler, CryptFilterStreamsWrittenWithTheFileKeyStillRead) {
  HandlerPtr writer;
  PdfObjectPtr dict = EmbeddedFilesOnly(writer.p);
  HandlerPtr h;
  ASSERT_EQ(OpenWith(h.p, dict.Get(), "owner"), 2);
  // Encrypts with the 16-byte file key itself, with no object key derived from it, to imitate such
  // a stream. The handler must read this form as well as the object-key form tested above.
  IStreamCipher* fileKeyed = CreateAesStreamEncryptor(h->Params().fileKey, 16);
  const Bytes data = B("written by an older version");
  const Bytes sealed = CryptStream(fileKeyed, data);
  fileKeyed->Release();
  PdfObjectPtr parms = ParseValue("<< /Name /StdCF >>");
  StreamCryptParams dp;
  dp.objectNumber = 4;
  // Needed because a class 0 stream without a Crypt filter counts as clear in this document and
  // would get no decryptor.
  dp.explicitCrypt = 1;
  dp.decodeParms = parms.Get();
  IStreamCipher* d = nullptr;
  ASSERT_EQ(h->CreateStreamDecryptor(&dp, &d), S_OK);
  EXPECT_EQ(CryptStream(d, sealed), data);
  d->Release();
}

TEST(StandardSecurityHandler, WithoutCryptFiltersNothingIsCiphered) {
  HandlerPtr writer;
  PdfObjectPtr dict = Encrypt(writer.p, kSetups[5], "", "");
  // The dictionary still says V 4, but with no CF no method is known. The parser takes that as no
  // encryption, so both calls below succeed and return null.
  dict->RemoveKey(PdfAtoms::CF);
  HandlerPtr h;
  ASSERT_EQ(h->Open(dict.Get(), kId.data(), kId.size()), S_OK);
  ASSERT_TRUE(h->Params().keyReady);
  IStringCipher* s = nullptr;
  IStreamCipher* c = nullptr;
  StreamCryptParams params;
  EXPECT_EQ(h->CreateStringDecryptor(1, 0, &s), S_OK);
  EXPECT_EQ(h->CreateStreamDecryptor(&params, &c), S_OK);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(c, nullptr);
}

TEST(StandardSecurityHandler, ArgumentsAndStates) {
  HandlerPtr h;
  IStringCipher* s = nullptr;
  IStreamCipher* c = nullptr;
  StreamCryptParams params;
  // The null output pointer is reported ahead of the missing key: an unbound handler answers
  // E_POINTER here, but kSecurityNotReady on the next line.
  EXPECT_EQ(h->CreateStringDecryptor(1, 0, nullptr), E_POINTER);
  EXPECT_EQ(h->CreateStringEncryptor(1, 0, &s), kSecurityNotReady);
  EXPECT_EQ(h->CreateStreamDecryptor(&params, &c), kSecurityNotReady);
  EXPECT_EQ(h->CheckPassword(nullptr, 0), kSecurityNotReady);
  PdfObjectPtr dict(PdfObject::NewDictionary());
  EXPECT_EQ(h->WriteEncryptDict(nullptr, dict.Get()), kSecurityNotReady);
  // Not encrypted: bound, nothing to cipher.
  ASSERT_EQ(h->Open(nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(h->CreateStreamDecryptor(nullptr, &c), kSecurityInvalidArgument);
  EXPECT_EQ(h->CreateStreamDecryptor(&params, &c), S_OK);
  EXPECT_EQ(c, nullptr);
  // An unencrypted document restricts nothing, so all permission bits are set.
  EXPECT_EQ(h->Params().permissions, -1);
  // Although the handler is bound, there is no encryption to check a password against.
  EXPECT_EQ(h->CheckPassword(nullptr, 0), kSecurityNotReady);
  // A broken dictionary is reported and leaves the handler bound.
  HandlerPtr broken;
  EXPECT_EQ(broken->Open(ParseValue("<< /V 3 >>").Get(), nullptr, 0), kInvalidEncryptDictionary);
  // Even a failed Open counts as the one binding, so trying another dictionary takes a new
  // handler.
  EXPECT_EQ(broken->Open(nullptr, nullptr, 0), kSecurityNotReady);
}

TEST(StandardSecurityHandler, OutOfMemoryFailsEveryStepCleanly) {
  // One setup for each of V 1, V 4 and V 5, so that the steps of all three are walked.
  for (const NewEncryption& s : {kSetups[1], kSetups[5], kSetups[8]}) {
    HandlerPtr source;
    // Made before any failure is set up, so the reader works from a complete dictionary even in
    // trials where the writer fails.
    PdfObjectPtr reference = Encrypt(source.p, s, "owner", "user");
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      HandlerPtr writer, reader;
      PdfObjectPtr dict(PdfObject::NewDictionary());
      // Starting from E_FAIL, a step that never ran cannot pass for success or for an
      // out-of-memory status.
      HRESULT setup = E_FAIL, write = E_FAIL, open = E_FAIL, check = E_FAIL, cipher = E_FAIL;
      IStringCipher* sc = nullptr;
      StreamCryptParams params;
      params.objectClass = kClassEmbeddedFile;
      IStreamCipher* stc = nullptr;
      const Bytes o = B("owner"), u = B("user");
      return qk::test::RunTrial(
          n, AllocationFailures::kOnce,
          [&] {
            // The steps run on even after one fails, so the checks also cover calls made on a
            // handler whose setup did not succeed.
            setup = writer->SetupEncryption(s.v, s.r, -3904, true, s.keyLength, o.data(), o.size(), u.data(),
                                            u.size(), kId.data(), kId.size());
            write = writer->WriteEncryptDict(nullptr, dict.Get());
            open = reader->Open(reference.Get(), kId.data(), kId.size());
            check = reader->CheckPassword(u.data(), u.size());
            cipher = reader->CreateStringDecryptor(3, 0, &sc);
            // Both cipher requests share one status, so success here means that the string and the
            // stream cipher were both created.
            if (SUCCEEDED(cipher)) cipher = reader->CreateStreamEncryptor(&params, &stc);
            return SUCCEEDED(setup) && SUCCEEDED(write) && SUCCEEDED(open) && SUCCEEDED(check) && SUCCEEDED(cipher);
          },
          [&](bool failed, bool ok) {
            for (HRESULT hr : {setup, open, cipher})
              EXPECT_TRUE(SUCCEEDED(hr) || hr == kSecurityOutOfMemory) << std::hex << hr;
            // After a failed setup the write must answer kSecurityNotReady; otherwise it gives
            // S_OK or kSecurityOutOfMemory, and any other status fails the test.
            EXPECT_EQ(write, FAILED(setup) ? kSecurityNotReady : SUCCEEDED(write) ? S_OK : kSecurityOutOfMemory);
            if (!failed) {
              EXPECT_TRUE(ok);
            }
            // Once Open has succeeded, the password check must succeed too, even in a trial with a
            // failed allocation: it may not report lack of memory as a wrong password.
            if (SUCCEEDED(open)) {
              EXPECT_EQ(check, 1);
            }
            if (SUCCEEDED(open) && SUCCEEDED(cipher)) {
              EXPECT_TRUE(sc && stc);
            }
            if (sc) sc->Release();
            if (stc) stc->Release();
            // Takes over the parameters the stream encryptor may have returned, so that they are
            // released even when a later step failed.
            PdfObjectPtr release(params.writeDecodeParms);
          });
    });
    // Guards against a walk that ends at once and so would have tested no failures.
    EXPECT_GT(trials, 3);
  }
}

}  // namespace
}  // namespace qk::pdf
