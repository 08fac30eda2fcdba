// The save round trip the document fuzz targets share: a document that opens and loads is saved in
// memory, in full and as an update, with a cross-reference table, a cross-reference stream and object
// streams; each save either fails with a status or gives a file that opens (with the same password) to
// the same canonical graph. An encrypted document stays encrypted, so its ciphertext never comes back
// as plain data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/filters/FilterFactories.h"
#include "tools/CanonDocument.h"
#include "tools/CanonicalPrinter.h"

namespace qk::pdf::fuzz {

// Opens bytes as a document, ready or null: an encrypted one with the first of the passwords (the empty
// one when there are none) and then with each other in turn; *accepted tells which one was.
inline PdfDocument* OpenReady(const uint8_t* data, size_t size, const std::vector<const char16_t*>& passwords,
                              const char16_t** accepted = nullptr) {
  static const bool registered = SUCCEEDED(FilterFactories::Instance().RegisterBuiltins());
  QK_FUZZ_CHECK(registered);
  io::MemoryStream stream;
  if (io::Failed(stream.Open(const_cast<uint8_t*>(data), static_cast<int64_t>(size), io::kAccessRead))) return nullptr;
  PdfDocument* doc = PdfDocument::Create();
  if (!doc) return nullptr;
  OpenOptions options;
  options.password = passwords.empty() ? nullptr : passwords[0];
  if (accepted) *accepted = options.password;
  if (SUCCEEDED(doc->Open(&stream, options))) {
    for (size_t i = 1; i < passwords.size() && doc->LoadState() == kLoadStatePassword; ++i) {
      if (accepted) *accepted = passwords[i];
      doc->CheckPassword(passwords[i]);
    }
    if (doc->LoadState() == kLoadStateReady) return doc;
  }
  doc->Release();
  return nullptr;
}

// The canonical graph without the trailer line and without what the walk would reach through the trailer
// entries a save writes anew: the file identifier (which may change), the Encrypt dictionary (a save
// writes its own form of it) and those that describe the cross-reference data, a cross-reference stream's
// filter abbreviations included; false when an object does not load.
inline bool GraphOf(PdfDocument* doc, std::vector<std::string>& lines) {
  std::string error;
  auto canon = canon::CanonDocumentOf(doc, error);
  if (!canon || !canon->Trailer()) return false;
  PdfObjectPtr trailer(CloneObject(canon->Trailer(), false));
  if (!trailer || trailer->RawType() != kPdfDictionary) return false;
  for (PdfAtom key : {PdfAtoms::Encrypt, PdfAtoms::ID, PdfAtoms::Prev, PdfAtoms::Size, PdfAtoms::Type,
                      PdfAtoms::Index, PdfAtoms::W, PdfAtoms::XRefStm, PdfAtoms::Length, PdfAtoms::Filter,
                      PdfAtoms::DecodeParms, PdfAtoms::F, PdfAtoms::DP})
    trailer->RemoveKey(key);
  lines = canon::CanonicalLines(canon->Objects(), trailer.Get(), true, canon->Streams(),
                                canon::StreamFilters::kFiltersAsRead);
  if (!lines.empty() && lines.back().rfind("trailer", 0) == 0) lines.pop_back();
  return true;
}

// Whether every object loads without a warning and the document recorded no damage: only then can an
// update appended to the file read back as written.
inline bool ReadsCleanly(PdfDocument* doc) {
  QKArray<uint32_t> numbers;
  if (!doc->ListObjectNumbers(numbers)) return false;
  for (uint32_t n : numbers) {
    PdfObject* o = nullptr;
    const HRESULT hr = doc->LoadObject(n, &o);
    if (o) o->Release();
    if (hr != S_OK) return false;
  }
  return (doc->DamageFlags() & kDamageMask) == 0;
}

// Whether bytes appended to the file leave its reading alone: a container left open at the end of the
// file takes in whatever follows (and no damage is recorded for it), an update included.
inline bool EndIsClosed(const uint8_t* data, size_t size, const std::vector<const char16_t*>& passwords,
                        const std::vector<std::string>& before) {
  std::string longer(reinterpret_cast<const char*>(data), size);
  longer += "\nnull\n";
  PdfDocument* doc = OpenReady(reinterpret_cast<const uint8_t*>(longer.data()), longer.size(), passwords);
  if (!doc) return false;
  std::vector<std::string> lines;
  const bool same = GraphOf(doc, lines) && lines == before;
  doc->Release();
  return same;
}

inline bool SaveInMemory(PdfDocument* doc, bool incremental, uint8_t xrefStream, uint8_t objectStreams,
                         std::string& bytes) {
  io::GrowableMemoryStream out;
  if (io::Failed(out.Open())) return false;
  io::IoStream* slot = &out;
  PdfWriter writer;
  writer.version = xrefStream ? 0x10005 : 0x10004;
  writer.useXrefStream = xrefStream;
  writer.useObjectStreams = objectStreams;
  writer.stampMode = 0;
  writer.securityHandler = doc->GetSaveSecurityHandler();
  SaveOptions options;
  options.incremental = incremental ? 1 : 0;
  bool touched = false;
  if (FAILED(writer.Save(&slot, doc, options, &touched))) return false;
  bytes.assign(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
  return true;
}

struct SaveKind {
  bool incremental;
  uint8_t xrefStream, objectStreams;
};
inline const std::vector<SaveKind> kEverySave = {{false, 0, 0}, {false, 1, 0}, {false, 1, 1}, {true, 0, 0}, {true, 1, 1}};

// Runs the round trip over the input with the saves given; passwords are tried in turn on an encrypted file,
// and the saved files are opened with the one that was accepted.
inline void CheckSaveRoundTrip(const uint8_t* data, size_t size, const std::vector<const char16_t*>& passwords,
                               const std::vector<SaveKind>& saves = kEverySave) {
  const char16_t* accepted = nullptr;
  PdfDocument* doc = OpenReady(data, size, passwords, &accepted);
  if (!doc) return;
  const std::vector<const char16_t*> same = accepted ? std::vector<const char16_t*>{accepted} : passwords;
  std::vector<std::string> before;
  bool clean = ReadsCleanly(doc);
  if (GraphOf(doc, before)) {
    clean = clean && EndIsClosed(data, size, same, before);
    // The catalog changed, so that an update has something to append.
    PdfObject* catalog = nullptr;
    if (SUCCEEDED(doc->GetCatalog(false, &catalog)) && catalog) {
      catalog->MarkModified();
      catalog->Release();
    }
    for (const SaveKind& save : saves) {
      if (save.incremental && !clean) continue;
      std::string bytes;
      if (!SaveInMemory(doc, save.incremental, save.xrefStream, save.objectStreams, bytes)) continue;
      PdfDocument* back = OpenReady(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), same);
      QK_FUZZ_CHECK(back != nullptr);
      QK_FUZZ_CHECK(back->IsEncrypted() == doc->IsEncrypted());
      std::vector<std::string> after;
      QK_FUZZ_CHECK(GraphOf(back, after));
      if (after != before) {
        for (size_t i = 0; i < before.size() || i < after.size(); ++i) {
          const std::string& was = i < before.size() ? before[i] : std::string();
          const std::string& now = i < after.size() ? after[i] : std::string();
          if (was != now) std::fprintf(stderr, "- %s\n+ %s\n", was.c_str(), now.c_str());
        }
        std::fprintf(stderr, "save %d %d %d\n", save.incremental, save.xrefStream, save.objectStreams);
      }
      QK_FUZZ_CHECK(after == before);
      back->Release();
    }
  }
  doc->Release();
}

}  // namespace qk::pdf::fuzz
