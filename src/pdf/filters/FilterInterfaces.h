// The stages that stream data moves through, and the contract every stage keeps.
//
// A reading chain is a stack of IFilterReader stages: each pulls bytes from the stage below it (its
// source) and hands out decoded bytes; at the bottom sits a raw reader of the stored bytes, which has
// no source and reports kFilterRawStage in its flags. A writing chain is a stack of IFilterWriter
// stages: each encodes what it is given and pushes it into the stage below it (its sink); the bottom
// is the raw stream-data writer (flag kFilterRawStage as well).
//
// Ownership: a stage holds one reference to its source or sink from Init to its destruction, so a
// chain lives as long as its top stage. Init binds a stage again when called a second time: the new
// source or sink is referenced, the old one released, and parameters are parsed anew; passing the
// present source again takes no extra reference. A reader must be Reset before it is read: Reset
// resets the stage's own state first and then its source's, and returns the source's result.
//
// Init's arguments: a source is any reader (registered factories make readers of their own), called
// through its interface only; a reader refuses, with kFilterInvalidArgument and nothing changed, a
// source whose chain of sources leads back to it, or that would put more than kMaxSourceDepth stages
// below any reader of the chain (the readers of this library above the one bound count too, so chains
// built from the top down are bounded as well), since reading would recurse without end or past the
// stack. Writers bound to sinks keep the same rules (kMaxSinkDepth). A stage of another maker links
// unseen, so the stages of this library keep the bound again on every call into their source or sink:
// one that would go more than kMaxSourceDepth (kMaxSinkDepth) stages below the outermost stage of this
// library in the call is refused with kFilterInvalidArgument. Releasing a chain does not recurse.
// Parameters are read as this library's PDF objects, so anything else given for them (whatever the
// pointer's declared type) is refused the same way.
//
// End of data: Read answers kFilterEndOfData with nothing read when the data is exhausted, and again on
// every later call until Reset. A success code (S_OK or a warning) always comes with at least one
// byte. A reader that has produced bytes in a call and then meets a failure of its source returns
// S_OK with those bytes; the failure shows on the next call. Readers never allocate in proportion to
// their output: a caller bounds the memory of a decode by how much it reads.
//
// Errors travel as HRESULTs unchanged through the stages; a writer's Close returns its first failure,
// else the result of its sink's Close.
#pragma once

#include <cstdint>

#include "pdf/objects/PdfNames.h"
#include "platform/ComBase.h"

namespace qk::pdf {
class PdfObject;
struct ImageFormat;  // the pixel description an image writer is given (image codecs)
}  // namespace qk::pdf

// {51D6B2D0-CB5F-4AEB-908A-0910A370D72B}
inline constexpr IID IID_IFilterReader = {0x51D6B2D0, 0xCB5F, 0x4AEB, {0x90, 0x8A, 0x09, 0x10, 0xA3, 0x70, 0xD7, 0x2B}};
// {D3DE02B8-3A5B-402C-8798-854733238458}
inline constexpr IID IID_IFilterWriter = {0xD3DE02B8, 0x3A5B, 0x402C, {0x87, 0x98, 0x85, 0x47, 0x33, 0x23, 0x84, 0x58}};
// {38F80738-DA2B-4251-896E-1BD9D44B2FC9}
inline constexpr IID IID_IFilterRegistry = {0x38F80738, 0xDA2B, 0x4251, {0x89, 0x6E, 0x1B, 0xD9, 0xD4, 0x4B, 0x2F, 0xC9}};
// {E193B2C8-B8CF-44E3-9F00-FB439D1B6EC0}
inline constexpr IID IID_IFilterChain = {0xE193B2C8, 0xB8CF, 0x44E3, {0x9F, 0x00, 0xFB, 0x43, 0x9D, 0x1B, 0x6E, 0xC0}};

struct IFilterReader : public IUnknown {
  // The filter's name atom; a nonzero low word of abbreviate asks for the short form where there is one.
  STDMETHOD(GetName)(uint32_t abbreviate, qk::pdf::PdfAtom* atom) PURE;
  // The source with a reference added, or null.
  STDMETHOD(GetSource)(IFilterReader** source) PURE;
  STDMETHOD(GetFlags)(uint32_t* flags) PURE;
  // Image filters describe their pixels into info; the others pass the call down when the low word of
  // forward is nonzero.
  STDMETHOD(GetImageInfo)(IUnknown* info, uint32_t forward) PURE;
  // params: this filter's DecodeParms value or null. document: the owning document (unused here).
  STDMETHOD(Init)(IFilterReader* source, qk::pdf::PdfObject* params, IUnknown* document, uint32_t flags) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Read)(void* buffer, uint32_t count, uint32_t* read) PURE;
  STDMETHOD(Skip)(uint64_t count, uint64_t* skipped) PURE;
};

struct IFilterWriter : public IUnknown {
  STDMETHOD(GetName)(uint32_t abbreviate, qk::pdf::PdfAtom* atom) PURE;
  STDMETHOD(GetSink)(IFilterWriter** sink) PURE;
  STDMETHOD(GetFlags)(uint32_t* flags) PURE;
  // params: the encode parameters of this filter or null.
  STDMETHOD(Init)(IFilterWriter* sink, qk::pdf::PdfObject* params, const qk::pdf::ImageFormat* format,
                  uint32_t flags) PURE;
  // A new object (one reference) a reader needs as DecodeParms for what this stage writes, or null.
  STDMETHOD(GetDecodeParms)(qk::pdf::PdfObject** params) PURE;
  STDMETHOD(Write)(const void* data, uint32_t count) PURE;
  STDMETHOD(Close)() PURE;
};

struct IFilterRegistry : public IUnknown {
  STDMETHOD(CreateDecoder)(qk::pdf::PdfAtom name, IFilterReader** reader) PURE;
  STDMETHOD(CreateEncoder)(qk::pdf::PdfAtom name, IFilterWriter** writer) PURE;
};

struct IFilterChain : public IUnknown {
  STDMETHOD(Add)(qk::pdf::PdfAtom name, qk::pdf::PdfObject* params) PURE;
  STDMETHOD(GetCount)(uint32_t* count) PURE;
  STDMETHOD(GetName)(uint32_t index, qk::pdf::PdfAtom* name) PURE;
  STDMETHOD(GetParams)(uint32_t index, qk::pdf::PdfObject** params) PURE;
};

namespace qk::pdf {

// A reader of an image's samples that can use the size the image's dictionary declares: data whose own
// header claims far more is refused before its buffers are made. Found by QueryInterface with kIid on the
// stage; the pointer comes with a reference on the stage, which the caller releases.
class DeclaredImageSize {
 public:
  static constexpr IID kIid = qk::GuidLiteral("499D4356-603D-4915-AF95-760B23E038C1");
  virtual void SetDeclaredImageSize(uint32_t width, uint32_t height) = 0;

 protected:
  ~DeclaredImageSize() = default;
};

// Status codes of the stages ("Pdf Structure Library" and "Codecs" facilities).
inline constexpr HRESULT kFilterInvalidArgument = static_cast<HRESULT>(0x82140001u);
inline constexpr HRESULT kFilterCompressionError = static_cast<HRESULT>(0x82140017u);
inline constexpr HRESULT kFilterEndOfData = static_cast<HRESULT>(0x8214001Bu);
inline constexpr HRESULT kFilterOutOfMemory = static_cast<HRESULT>(0x821403E8u);
// "Invalid stream decode parameters": parameters no data can be decoded with.
inline constexpr HRESULT kFilterBadDecodeParms = static_cast<HRESULT>(0x82141013u);
inline constexpr HRESULT kCodecNeedInput = static_cast<HRESULT>(0x42050018u);
inline constexpr HRESULT kCodecNeedOutput = static_cast<HRESULT>(0x42050019u);
inline constexpr HRESULT kCodecEndMarker = static_cast<HRESULT>(0x4205001Au);
inline constexpr HRESULT kCodecNotInitialized = static_cast<HRESULT>(0x82050010u);
inline constexpr HRESULT kCodecUnsupportedValue = static_cast<HRESULT>(0x820504B2u);
inline constexpr HRESULT kCodecOutOfMemory = static_cast<HRESULT>(0x820503E8u);
// A codec this build does not have.
inline constexpr HRESULT kCodecNotImplemented = static_cast<HRESULT>(0x820504B0u);

// Capability flags. Bit 0 marks the raw stage at the bottom of a chain and is the only bit this library
// tests; the other bits are reported to callers with the values each stage's family fixes.
inline constexpr uint32_t kFilterRawStage = 0x1;
inline constexpr uint32_t kByteFilterFlags = 0x30;   // ASCIIHex, ASCII85, RunLength
inline constexpr uint32_t kLzReaderFlags = 0x1B0;    // Flate, LZW, Brotli readers
inline constexpr uint32_t kLzWriterFlags = 0x1A0;    // Flate, LZW, Brotli writers

// Init flag of readers: pull the source one byte at a time instead of in blocks.
inline constexpr uint32_t kReadByteAtATime = 0x1;

// How many stages may lie below any reader of a chain; twice the filters a stream may list.
inline constexpr uint32_t kMaxSourceDepth = 512;
// The same for writers and their sinks.
inline constexpr uint32_t kMaxSinkDepth = 512;

// The size of every stage's input and output buffer.
inline constexpr uint32_t kFilterBufferSize = 8192;

}  // namespace qk::pdf
