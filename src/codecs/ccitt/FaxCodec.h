// Group 3 (T.4, one- and two-dimensional) and Group 4 (T.6) fax coding of bi-level rows, in both
// directions. The codec is resumable and never blocks: the caller points `in` and `out` at buffers and
// steps; a step returns when it needs input, when the output is full, when the data ends or, in row
// mode, after each row. Whole pages go through the CCITTFaxDecode filters; JBIG2 MMR regions drive it
// row by row.
//
// Memory is taken once, in the Reset calls, and is bounded by the column count: a hostile stream
// can make the decoder read without end but never makes it grow.
#pragma once

#include <cstdint>

#include "codecs/ccitt/FaxBitStream.h"
#include "codecs/ccitt/FaxTables.h"
#include "platform/ComStatus.h"
#include "qkcrt/QKArray.h"

namespace qk::codecs {

// Mode bits.
inline constexpr uint32_t kFaxAlign8 = 0x1;      // coded rows start on 8-, 16- or 32-bit boundaries
inline constexpr uint32_t kFaxAlign16 = 0x2;
inline constexpr uint32_t kFaxAlign32 = 0x4;
inline constexpr uint32_t kFaxRowPad8 = 0x8;     // image rows (decoder output, encoder input) padded
inline constexpr uint32_t kFaxRowPad16 = 0x10;
inline constexpr uint32_t kFaxRowPad32 = 0x20;
inline constexpr uint32_t kFaxBlackIs1 = 0x40;
inline constexpr uint32_t kFaxAlignEolEnd = 0x80;   // aligned rows end their EOL on the boundary
inline constexpr uint32_t kFaxEndOfBlock = 0x100;   // the encoder ends the data with RTC / EOFB
inline constexpr uint32_t kFaxGroup3 = 0x200;       // clear: Group 4
inline constexpr uint32_t kFaxTwoD = 0x400;         // two-dimensional coding (with kFaxGroup3: mixed)
inline constexpr uint32_t kFaxNoEolYet = 0x800;     // decoder: rows are not yet found by their EOLs
inline constexpr uint32_t kFaxRowMode = 0x2000;     // a step returns after each row
inline constexpr uint32_t kFaxEndOfLine = 0x4000;   // rows are preceded by EOL codes

// Step results of the decoder.
inline constexpr int kFaxRowDone = 0;  // row mode only
inline constexpr int kFaxNeedInput = 1;
inline constexpr int kFaxOutputFull = 2;
inline constexpr int kFaxEndOfData = 3;
// Step results of the encoder: finished, needs input (or a row was done in row mode), output full.
inline constexpr int kFaxEncodeFinished = 0;

inline constexpr HRESULT kFaxOk = static_cast<HRESULT>(0x02050000u);
inline constexpr HRESULT kFaxInvalidArgument = static_cast<HRESULT>(0x82050001u);
inline constexpr HRESULT kFaxOutOfMemory = static_cast<HRESULT>(0x820503E8u);

// The widest row the codec takes, as the CCITTFaxDecode parameters allow.
inline constexpr uint32_t kFaxMaxColumns = 0x100000;

class FaxCodec {
 public:
  uint32_t mode = 0;
  FaxBitStream in;
  FaxBitStream out;

  FaxCodec();
  ~FaxCodec();
  FaxCodec(const FaxCodec&) = delete;
  FaxCodec& operator=(const FaxCodec&) = delete;

  // Columns 1..kFaxMaxColumns; rows are used by the encoder only (0: no end).
  HRESULT SetSize(uint32_t columns, uint32_t rows);
  // Both take their memory here and answer kFaxOutOfMemory when it is not there.
  HRESULT ResetDecoder();
  HRESULT ResetEncoder();

  int DecodeStep();
  // Steps while rows complete; at the end of data with `byteAlign`, the input moves on to a byte boundary.
  int DecodeAll(bool byteAlign);
  int EncodeStep();

  uint32_t columns() const { return columns_; }
  uint32_t rowBytes() const { return rowBytes_; }

 private:
  enum class DecodePhase : uint8_t { kRowStart, kRowData, kOutput, kAlign, kEnded };
  enum class EncodePhase : uint8_t { kGather, kSkipPad, kFlush, kFinished };
  enum class Zeros : uint8_t { kEol, kDropped, kNeedInput };

  uint32_t ImageRowBits() const;
  bool Mixed() const { return (mode & (kFaxGroup3 | kFaxTwoD)) == (kFaxGroup3 | kFaxTwoD); }
  bool Allocate(uint32_t rowBufBytes);

  // Decoder input window: bits still to decode, most significant first.
  void Fill();
  void Consume(uint32_t n);
  void GiveBack();
  uint32_t Peek(uint32_t n) const { return static_cast<uint32_t>(win_ >> (64 - n)); }

  Zeros ScanZeros(uint32_t minZeros, bool dropOthers);
  bool OnEol();  // true when the data ends here
  void StartRow();
  bool AddChange(uint32_t position);
  void FindB1B2(uint32_t* b1, uint32_t* b2);
  int DecodeRowStart();
  int DecodeRowData();
  int DecodeRow1D();
  int DecodeRow2D();
  int DecodeRow2DFast();
  bool ReadRun(bool white, bool* done);
  bool EolInRow(bool* ended);
  int ZerosInRow(uint32_t minZeros);
  void RenderRow();
  bool CopyRowOut();

  void PutBits(uint32_t value, uint32_t n);
  void PutRun(bool white, uint32_t run);
  void PutAlign(bool beforeEol);
  void EncodeRow();
  void EncodeRow2D();
  bool FlushCoded();

  uint32_t columns_ = 0;
  uint32_t rows_ = 0;
  uint32_t rowsDone_ = 0;
  uint32_t rowBytes_ = 0;

  // Changing elements (positions where the colour changes, white first) of the row being coded and
  // of the reference row; both strictly increasing and below the column count.
  QKArray<uint32_t> cur_;
  QKArray<uint32_t> ref_;
  uint32_t refIndex_ = 0;

  DecodePhase phase_ = DecodePhase::kRowStart;
  bool firstRow_ = true;
  bool rowIs1D_ = true;
  bool tagPending_ = false;   // a tag bit follows the EOL just read
  bool haveTag_ = false;
  bool seekEol_ = false;      // skip input up to the next EOL before the next row
  bool eolEnded_ = false;     // the row was ended by an EOL
  bool horizontal_ = false;   // reading the runs of a horizontal mode code
  int32_t a0_ = -1;           // -1: before the first pixel
  bool white_ = true;         // colour of the run being coded
  bool runWhite_ = true;      // colour of the run code being read
  uint32_t runAcc_ = 0;
  uint32_t horizontalLeft_ = 0;
  uint32_t eolCount_ = 0;
  uint32_t zeroRun_ = 0;
  uint32_t pendingSkip_ = 0;

  const FaxCodeEntry* whiteLookup_ = nullptr;
  const FaxCodeEntry* blackLookup_ = nullptr;
  const FaxCodeEntry* modeLookup_ = nullptr;

  uint64_t win_ = 0;
  uint32_t winBits_ = 0;
  uint32_t fromCurrent_ = 0;  // window bits taken from the current input buffer
  uint64_t consumed_ = 0;     // input bits decoded since ResetDecoder

  uint8_t* rowBuf_ = nullptr;  // the decoded row, padded; or the encoder's coded row
  uint32_t rowBufBytes_ = 0;
  uint64_t rowBits_ = 0;       // bits in rowBuf_ to hand out
  uint64_t rowCopied_ = 0;

  EncodePhase encPhase_ = EncodePhase::kGather;
  uint32_t encPos_ = 0;
  uint64_t outTotal_ = 0;  // encoder: bits produced since ResetEncoder
  bool finishing_ = false;
};

}  // namespace qk::codecs
