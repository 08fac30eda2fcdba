#include "codecs/jpeg/JpegEncoder.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

constexpr uint32_t kMaxSide = 65500;
constexpr size_t kDestinationStep = 256;
constexpr size_t kPieceBytes = size_t(1) << 18;
constexpr uint8_t kNoAdobeMarker = 255;

enum Step : uint32_t {
  kStart = 0,
  kCollectRow = 1,
  kWriteRow = 2,
  kFinish = 4,
  kCopyOut = 5,
  kFinished = 6,
  kFailed = 7,
};

struct Record final : JpegEncoder {
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  jpeg_compress_struct cinfo{};
  // longjmp target of the error exit: C++ exceptions must not cross libjpeg's C frames.
  std::jmp_buf jump{};
  bool created = false;

  uint8_t adobeTransform = kNoAdobeMarker;
  uint8_t* row = nullptr;
  uint64_t rowSize = 0;
  uint64_t rowFill = 0;
  const uint8_t* direct = nullptr;  // the row when it is taken from the input in place
  const uint8_t* input = nullptr;
  uint64_t inputLeft = 0;
  uint8_t* output = nullptr;
  uint64_t outputCapacity = 0;
  uint64_t outputUsed = 0;
  // The destination: pieces written one after another, the first doubling from one step up to a
  // piece's size, then further pieces of that size (kept for the next bytes once copied out).
  struct Piece {
    uint8_t* bytes;
    size_t size;
  };
  Piece* pieces = nullptr;
  uint32_t pieceCount = 0;
  uint32_t pieceRoom = 0;
  uint32_t current = 0;  // the piece being written
  size_t before = 0;     // bytes of the pieces before it
  size_t pending = 0;
  size_t copied = 0;
  uint32_t copyPiece = 0;
  size_t copyOffset = 0;
  bool noGrowth = true;
  bool suspended = false;
  uint32_t state = kStart;
  uint32_t resume = kFailed;

  static Record* From(j_compress_ptr c) { return static_cast<Record*>(c->client_data); }
  size_t Written() const { return before + static_cast<size_t>(destination.next_output_byte - pieces[current].bytes); }
  void ResetDestination() {
    current = 0;
    before = 0;
    destination.next_output_byte = pieces[0].bytes;
    destination.free_in_buffer = pieces[0].size;
    pending = copied = 0;
    copyPiece = 0;
    copyOffset = 0;
  }
  HRESULT Run();
};

void SilentMessage(j_common_ptr) {}

[[noreturn]] void ErrorExit(j_common_ptr c) {
  (*c->err->output_message)(c);
  Record* r = Record::From(reinterpret_cast<j_compress_ptr>(c));
  r->state = kFailed;
  std::longjmp(r->jump, 1);
}

void InitDestination(j_compress_ptr c) { Record::From(c)->ResetDestination(); }

// A refusal to grow would be read as a suspension and the bytes would go missing: fail instead.
[[noreturn]] void OutOfMemory(j_compress_ptr c) {
  c->err->msg_code = JERR_OUT_OF_MEMORY;
  (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
  std::abort();  // the error exit does not return
}

boolean GrowDestination(j_compress_ptr c) {
  Record* r = Record::From(c);
  if (r->noGrowth) {
    r->suspended = true;
    return FALSE;
  }
  // The first piece doubles (by at least one step) up to a piece's size; then the bytes go on in
  // further pieces, so nothing written is copied again, and pieces of a size the process heap keeps
  // for reuse are not fresh memory for each image.
  if (r->current == 0 && r->pieces[0].size < kPieceBytes) {
    const size_t size = r->pieces[0].size;
    const size_t capacity = size + (size > kDestinationStep ? size : kDestinationStep);
    auto* grown = static_cast<uint8_t*>(qk_realloc_keep(r->pieces[0].bytes, static_cast<int64_t>(capacity)));
    if (!grown) OutOfMemory(c);
    r->pieces[0] = {grown, capacity};
    r->destination.next_output_byte = grown + size;
    r->destination.free_in_buffer = capacity - size;
    r->suspended = false;
    return TRUE;
  }
  if (r->current + 1 == r->pieceCount) {
    if (r->pieceCount == r->pieceRoom) {
      const uint32_t room = r->pieceRoom * 2;
      auto* grown = static_cast<Record::Piece*>(qk_realloc_keep(r->pieces, int64_t{room} * sizeof(Record::Piece)));
      if (!grown) OutOfMemory(c);
      r->pieces = grown;
      r->pieceRoom = room;
    }
    auto* bytes = static_cast<uint8_t*>(qk_malloc(static_cast<int64_t>(kPieceBytes)));
    if (!bytes) OutOfMemory(c);
    r->pieces[r->pieceCount++] = {bytes, kPieceBytes};
  }
  r->before += r->pieces[r->current].size;
  ++r->current;
  r->destination.next_output_byte = r->pieces[r->current].bytes;
  r->destination.free_in_buffer = r->pieces[r->current].size;
  r->suspended = false;
  return TRUE;
}

void TerminateDestination(j_compress_ptr) {}

void WriteAdobeMarker(j_compress_ptr c, uint8_t transform) {
  const uint8_t data[12] = {'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0, transform};
  jpeg_write_marker(c, JPEG_APP0 + 14, data, sizeof data);
}

// Annex K's tables (T.81 K.1, K.2), natural order, for jpeg_add_quant_table.
void InstallQuantTables(j_compress_ptr c, int scale) {
  const JpegTables& t = GetJpegTables();
  for (int slot = 0; slot < 2; ++slot) {
    unsigned int natural[64];
    for (int z = 0; z < 64; ++z) natural[t.naturalOrder[z]] = t.defaultQuant[slot][1 + z];
    jpeg_add_quant_table(c, slot, natural, scale, TRUE);
  }
}

// The set-up of SetParameters; libjpeg's errors leave through the error exit.
void Configure(j_compress_ptr c, int quality, int components, uint16_t xDensity, uint16_t yDensity,
               uint8_t sampling) {
  const J_COLOR_SPACE space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_YCbCr : JCS_YCCK;
  c->input_components = components;
  c->in_color_space = space;
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, space);
  // Set 0 of the base tables, Annex K's.
  InstallQuantTables(c, jpeg_quality_scaling(quality));
  // Optimised tables keep libjpeg from writing while rows are handed over (and make the output smaller).
  c->optimize_coding = TRUE;
  if (xDensity || yDensity) {
    c->density_unit = 1;
    c->X_density = xDensity;
    c->Y_density = yDensity;
  }
  int h, v;
  const int low = sampling & 0x0F, high = sampling >> 4;
  if (sampling >= 16 && sampling < 80 && low >= 1 && low <= 4) {
    h = low;
    v = high;
  } else if (quality >= 90) {
    h = v = 1;
  } else if (quality >= 80) {
    h = 2;
    v = 1;
  } else {
    h = v = 2;
  }
  c->comp_info[0].h_samp_factor = h;
  c->comp_info[0].v_samp_factor = v;
  for (int i = 1; i < c->num_components; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
}

HRESULT Record::Run() {
  for (;;) {
    switch (state) {
      case kStart: {
        if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.input_components == 0) {
          state = kFailed;
          return kJpegEncoderFailed;
        }
        rowSize = uint64_t{cinfo.image_width} * static_cast<uint64_t>(cinfo.input_components);
        row = static_cast<uint8_t*>(qk_malloc(static_cast<int64_t>(rowSize)));
        pieces = static_cast<Piece*>(qk_malloc(4 * sizeof(Piece)));
        uint8_t* first = static_cast<uint8_t*>(qk_malloc(static_cast<int64_t>(kDestinationStep)));
        if (!row || !pieces || !first) {
          qk_free(first);
          state = kFailed;
          return kJpegEncoderFailed;
        }
        pieceRoom = 4;
        pieces[pieceCount++] = {first, kDestinationStep};
        noGrowth = false;
        cinfo.write_Adobe_marker = FALSE;
        jpeg_start_compress(&cinfo, TRUE);
        if (adobeTransform != kNoAdobeMarker) WriteAdobeMarker(&cinfo, adobeTransform);
        noGrowth = true;
        pending = Written();
        resume = kCollectRow;
        state = pending ? kCopyOut : kCollectRow;
        break;
      }
      case kCollectRow: {
        if (rowFill == 0 && inputLeft >= rowSize) {
          // A whole row in the caller's input goes to the library from there, uncopied.
          direct = input;
          input += rowSize;
          inputLeft -= rowSize;
          rowFill = rowSize;
          state = kWriteRow;
          break;
        }
        const uint64_t n = rowSize - rowFill < inputLeft ? rowSize - rowFill : inputLeft;
        if (n) std::memcpy(row + rowFill, input, static_cast<size_t>(n));
        rowFill += n;
        input += n;
        inputLeft -= n;
        if (rowFill < rowSize) return kJpegNeedInput;
        state = kWriteRow;
        break;
      }
      case kWriteRow: {
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(direct ? direct : row)};
        if (jpeg_write_scanlines(&cinfo, rows, 1) != 1) {
          // The destination refused to grow: the row is taken again once the bytes have left.
          if (!suspended) {
            state = kFailed;
            return kJpegEncoderFailed;
          }
          suspended = false;
          if (direct) {
            // The caller may reuse its input once it has been told to empty its output.
            std::memcpy(row, direct, static_cast<size_t>(rowSize));
            direct = nullptr;
          }
          pending = Written();
          if (pending) {
            resume = kWriteRow;
            state = kCopyOut;
          } else {
            noGrowth = false;  // more than the first piece for one row: it may grow for this row
          }
          break;
        }
        noGrowth = true;
        rowFill = 0;
        direct = nullptr;
        if (cinfo.next_scanline < cinfo.image_height) {
          state = kCollectRow;
        } else {
          pending = Written();
          state = kFinish;
        }
        break;
      }
      case kFinish:
        noGrowth = false;
        jpeg_finish_compress(&cinfo);
        pending = Written();
        resume = kFinished;
        state = kCopyOut;
        break;
      case kCopyOut: {
        while (copied < pending && outputUsed < outputCapacity) {
          const Piece& piece = pieces[copyPiece];
          size_t n = piece.size - copyOffset < pending - copied ? piece.size - copyOffset : pending - copied;
          if (n > outputCapacity - outputUsed) n = static_cast<size_t>(outputCapacity - outputUsed);
          std::memcpy(output + outputUsed, piece.bytes + copyOffset, n);
          outputUsed += n;
          copied += n;
          copyOffset += n;
          if (copyOffset == piece.size) {
            ++copyPiece;
            copyOffset = 0;
          }
        }
        if (copied < pending) return kJpegNeedOutput;
        ResetDestination();
        state = resume;
        break;
      }
      case kFinished:
        return kJpegEndOfImage;
      default:
        return kJpegEncoderFailed;
    }
  }
}

Record* Self(JpegEncoder* e) { return static_cast<Record*>(e); }
const Record* Self(const JpegEncoder* e) { return static_cast<const Record*>(e); }

}  // namespace

JpegEncoder* JpegEncoder::Create() {
  void* memory = qk_malloc(sizeof(Record));
  if (!memory) return nullptr;
  Record* r = new (memory) Record();
  r->cinfo.err = jpeg_std_error(&r->errors);
  r->errors.error_exit = ErrorExit;
  r->errors.output_message = SilentMessage;
  r->destination.init_destination = InitDestination;
  r->destination.empty_output_buffer = GrowDestination;
  r->destination.term_destination = TerminateDestination;
  r->cinfo.client_data = r;
  if (setjmp(r->jump)) {
    // libjpeg could not make its own structures.
    Destroy(r);
    return nullptr;
  }
  jpeg_CreateCompress(&r->cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
  r->created = true;
  r->cinfo.client_data = r;
  r->cinfo.dest = &r->destination;
  r->state = kStart;
  return r;
}

void JpegEncoder::Destroy(JpegEncoder* encoder) {
  if (!encoder) return;
  Record* r = Self(encoder);
  if (r->created) jpeg_destroy_compress(&r->cinfo);
  for (uint32_t i = 0; i < r->pieceCount; ++i) qk_free(r->pieces[i].bytes);
  qk_free(r->pieces);
  qk_free(r->row);
  r->~Record();
  qk_free(r);
}

void JpegEncoder::SetSize(uint32_t width, uint32_t height) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return;
  Record* r = Self(this);
  r->cinfo.image_width = width;
  r->cinfo.image_height = height;
}

HRESULT JpegEncoder::SetParameters(int quality, int components, uint16_t xDensity, uint16_t yDensity,
                                   uint8_t sampling) {
  if ((components != 1 && components != 3 && components != 4) || quality < 1 || quality > 100)
    return kJpegInvalidArgument;
  Record* r = Self(this);
  if (setjmp(r->jump)) {
    r->state = kFailed;
    return kJpegLibraryError;
  }
  Configure(&r->cinfo, quality, components, xDensity, yDensity, sampling);
  return 0;
}

HRESULT JpegEncoder::SetAdobeTransform(uint32_t value) {
  Self(this)->adobeTransform = static_cast<uint8_t>(value);
  return 0;
}

HRESULT JpegEncoder::SetInput(const uint8_t* bytes, uint64_t count) {
  if (!bytes || !count) return kJpegNeedInput;
  Record* r = Self(this);
  r->input = bytes;
  r->inputLeft = count;
  return kJpegDone;
}

HRESULT JpegEncoder::SetOutputBuffer(uint8_t* buffer, uint64_t capacity, uint64_t offset) {
  Record* r = Self(this);
  r->output = buffer ? buffer + offset : nullptr;
  r->outputCapacity = r->output ? capacity : 0;
  r->outputUsed = 0;
  if (!r->output || !capacity) return kJpegNeedOutput;
  return kJpegDone;
}

uint64_t JpegEncoder::GetOutputUsed() const { return Self(this)->outputUsed; }

HRESULT JpegEncoder::EncodeStep() {
  Record* r = Self(this);
  if (r->state == kFailed) return kJpegEncoderFailed;
  if (r->suspended) return kJpegNeedOutput;
  if (setjmp(r->jump)) {
    r->state = kFailed;
    jpeg_abort_compress(&r->cinfo);
    return kJpegLibraryError;
  }
  const HRESULT hr = r->Run();
  return r->state == kFinished ? kJpegEndOfImage : hr;
}

}  // namespace qk::codecs
