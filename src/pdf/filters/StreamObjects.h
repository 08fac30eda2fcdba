// Stream objects: where a stream's stored bytes live, how a stream is given data, how readers over its
// data are assembled from the stored bytes, the document's decryption and the decode filters named by
// Filter/DecodeParms, and how a writer that replaces its data is assembled from encode filters, with
// Filter/DecodeParms rewritten to match.
#pragma once

#include <cstdint>

#include "io/IoStream.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/ImageFormat.h"
#include "pdf/filters/StreamDocument.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

// The value body of a stream object.
struct StreamBody : StreamData {
  // Holds the stored bytes, or null: then they are in the document's file at offset. A negative offset
  // (-offset is where the data start) marks bytes of the document's temporary block store, encrypted as
  // the file's are.
  io::IoStream* store;
  int64_t offset;
  int64_t length;  // stored (encoded) bytes
};

// Status codes of stream objects.
inline constexpr HRESULT kStreamCancelled = static_cast<HRESULT>(0x821404C7u);
inline constexpr HRESULT kStreamShortWrite = static_cast<HRESULT>(0x82020011u);
inline constexpr HRESULT kInvalidStreamFilter = static_cast<HRESULT>(0x82141012u);
inline constexpr HRESULT kInvalidDecodeParms = static_cast<HRESULT>(0x82141013u);

// Flags of the reading and re-encoding operations (handed unchanged to every decoder's Init).
inline constexpr uint32_t kStreamReading = 0x2;           // added by every reading path
inline constexpr uint32_t kReencodeLzwAsFlate = 0x10;
inline constexpr uint32_t kReencodeDctAsFlate = 0x20;     // and JPX losslessly
inline constexpr uint32_t kInlineAbbreviationsWin = 0x40; // F and DP win over Filter and DecodeParms

// Filter counts: the stored bytes as stored; decrypted only; every filter applied.
inline constexpr int32_t kStoredBytes = -1;
inline constexpr int32_t kDecryptedBytes = 0;
inline constexpr int32_t kDecodedBytes = -2;

// Buffer of ReadStreamDataTo.
inline constexpr uint32_t kStreamCopyBuffer = 0x100000;

// What ReadStreamDataTo reports to and asks of its caller while it copies.
class StreamCopyProgress {
 public:
  virtual void SetPosition(double bytes) = 0;
  virtual bool IsCancelRequested() = 0;

 protected:
  ~StreamCopyProgress() = default;
};

// The body of a loaded stream object, or null.
StreamBody* StreamBodyOf(PdfObject* object);

// ---- stream data lifecycle
// Gives body an empty dictionary (attached to holder) and a clone of the document's empty data stream;
// false, body unchanged, when either cannot be had.
bool InitNewStreamData(StreamBody* body, PdfStreamDocument* document, ObjectHolder* holder);
// Makes an indirect object an empty stream; false (value null) when any step fails.
bool MakeStream(PdfObject* object, PdfObjectDocument* document);
// Makes an indirect object a stream with this data (a reference is added to dictionary, store is taken
// over); the object carries no earlier value. False when it is not indirect or memory runs out.
bool SetStreamData(PdfObject* object, PdfObject* dictionary, int64_t offset, int64_t length, io::IoStream* store);
// Releases the dictionary and the store and zeroes offset and length.
void ClearStreamData(StreamBody* body);

// ---- filter entries
// Removes Filter and DecodeParms, and F and DP when F is not a file specification.
void NormalizeStreamFilterEntries(PdfObject* dictionary);
// The Filter and DecodeParms values to decode with (no references added), F/DP standing in for absent
// ones, or winning with kInlineAbbreviationsWin.
void GetFilterEntries(PdfObject* dictionary, PdfObject** filter, PdfObject** decodeParms, uint32_t flags);
// True when the stream's F is a file specification.
bool IsExternalStream(PdfObject* stream);

// Filter and DecodeParms walked side by side.
struct FilterPairing {
  PdfObject* name = nullptr;        // a single filter name
  PdfObject* params = nullptr;      // its parameters, whatever their type
  PdfObject* names = nullptr;       // a filter array
  PdfObject* paramsArray = nullptr; // the DecodeParms array paired with it
  int32_t startIndex = 0;           // -2 single name, -1 array
  uint32_t count = 0;               // items of the filter array
  // kInvalidStreamFilter, kInvalidDecodeParms or S_OK; only reported, never acted on.
  HRESULT status = S_OK;

  // The filter name and parameters of step i (0-based); false for a step that names no filter.
  bool Step(uint32_t i, PdfObject** filterName, PdfObject** stepParams) const;
  uint32_t Steps() const { return startIndex == -2 ? 1 : count; }
};
void PairFilterEntries(FilterPairing* pairing, PdfObject* filter, PdfObject* decodeParms);

// ---- reading
// Stacks the decoders named by filter/decodeParms on source (Crypt skipped), at most count of them
// (negative: all; 0: source itself). out gets the top reader with one reference.
HRESULT BuildDecodeChain(IFilterReader** out, IFilterReader* source, IUnknown* document, PdfObject* filter,
                         PdfObject* decodeParms, uint32_t flags, int32_t count);
// A reader of the stream's data: stored bytes (count -1), decrypted (0), through the first count
// decoders, or through all (any other negative count).
HRESULT OpenStreamReader(PdfObject* stream, IFilterReader** out, uint32_t flags, int32_t count);
// As OpenStreamReader with kStreamReading added, and Reset; the result is Reset's.
HRESULT OpenRewoundStreamReader(PdfObject* stream, IFilterReader** out, uint32_t flags, int32_t count);
// Copies the stream's data (as OpenStreamReader gives it) to output's position in 1 MB steps and sets
// output's size to where the copy ended. Callers that copy small streams often pass smaller steps:
// a buffer the heap keeps warm instead of fresh memory mapped for every call.
HRESULT ReadStreamDataTo(PdfObject* stream, io::IoStream* output, int32_t count, uint32_t flags,
                         StreamCopyProgress* progress, uint32_t step = kStreamCopyBuffer);

// ---- writing
// A writer that replaces the stream's data with what it is given, encoded by chain (its first item
// receives the bytes first; null or a FilterChain, anything else is kFilterInvalidArgument);
// Filter/DecodeParms of the new data are written at once, Length and the data on the writer's Close.
HRESULT OpenStreamWriter(PdfObject* stream, IFilterChain* chain, IFilterWriter** out, const ImageFormat* format,
                         uint32_t unused);
// A writer that re-encodes with the stream's present filters (Crypt dropped; LZW or DCT made Flate on
// request; parameters that no longer fit removed).
HRESULT OpenStreamWriterKeepFilters(PdfObject* stream, IFilterWriter** out, const ImageFormat* format,
                                    uint32_t flags);
// Writes Filter and DecodeParms for a writer chain of count stages above the raw writer, in decoding
// order: a single name for one filter, no DecodeParms when no stage has parameters.
HRESULT WriteFilterEntries(PdfObject* dictionary, IFilterWriter* outermost, uint32_t count);

// Embeds the data of an external-file stream. No external-file handler is installed in this library:
// E_NOTIMPL, or with removeOnFailure F, FFilter and FDecodeParms are removed and 0 returned. S_FALSE
// for a stream that is not external.
HRESULT EmbedExternalStreamData(PdfObject* stream, bool removeOnFailure);

}  // namespace qk::pdf
