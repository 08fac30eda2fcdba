// The marker segments of a JPEG stream, one object per marker in stream order. Each reads itself from
// the resumable input (keeping its progress in the input's segment step and bytes-left fields, so a
// read that runs out of bytes continues on the next call) and says whether its fields make sense.
// The frame decoder takes its tables and frame and scan parameters from these objects.
#pragma once

#include <cstdint>

#include "codecs/jpeg/JpegInputBuffer.h"
#include "codecs/jpeg/JpegSegmentWriter.h"
#include "platform/ComStatus.h"
#include "qkcrt/QKArray.h"
#include "qkcrt/QKString.h"

namespace qk::codecs {

// Marker codes (T.81 Table B.1).
inline constexpr uint8_t kSof0 = 0xC0, kSof15 = 0xCF, kDht = 0xC4, kJpg = 0xC8, kDac = 0xCC;
inline constexpr uint8_t kRst0 = 0xD0, kRst7 = 0xD7, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA;
inline constexpr uint8_t kDqt = 0xDB, kDri = 0xDD, kDhp = 0xDE, kApp0 = 0xE0, kApp15 = 0xEF;
inline constexpr uint8_t kCom = 0xFE;

inline bool IsFrameMarker(uint8_t m) { return m >= kSof0 && m <= kSof15 && m != kDht && m != kJpg && m != kDac; }

class JpegSegment {
 public:
  JpegSegment(uint8_t marker, uint64_t offset) : offset(offset), marker(marker) {}
  virtual ~JpegSegment() = default;
  JpegSegment(const JpegSegment&) = delete;
  JpegSegment& operator=(const JpegSegment&) = delete;

  // Reads the segment from just after its marker: kJpegDone, kJpegNeedInput (resumes at the same
  // step), kJpegOutOfMemory, kJpegShortTable (table segments) or kJpegInvalidArgument.
  virtual HRESULT Read(JpegInputBuffer* in);
  // Writes the segment back, field by field: kJpegDone; kJpegNeedOutput when the output filled (the
  // rest waits in the writer's overflow and the next call goes on with the next field);
  // kJpegOutOfMemory; kJpegInvalidArgument. Every segment is written whole and valid, its length
  // counting what is written (content that reading skipped is not kept, so it is not written).
  virtual HRESULT Write(JpegSegmentWriter* out);
  virtual bool IsValid() const { return true; }

  // Makes the segment object for a marker (a bare marker gets the plain class); null without memory.
  static JpegSegment* Create(uint8_t marker, uint64_t offset, bool bare);
  static void Destroy(JpegSegment* segment);

  uint64_t offset;   // of the marker's 0xFF byte
  uint8_t marker;
  uint16_t length = 0;  // Lp; 0 for a marker without a segment
};

struct JpegFrameComponent {
  uint8_t id;
  uint8_t sampling;  // H << 4 | V
  uint8_t tq;
};

class JpegFrameHeader : public JpegSegment {
 public:
  using JpegSegment::JpegSegment;
  ~JpegFrameHeader() override;
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;
  bool IsValid() const override;

  uint8_t precision = 0;
  uint16_t height = 0;
  uint16_t width = 0;
  uint8_t componentCount = 0;
  bool duplicateIds = false;
  bool truncated = false;  // Lp too short for its component table
  JpegFrameComponent* components = nullptr;
};

class JpegHuffmanTableSegment : public JpegSegment {
 public:
  using JpegSegment::JpegSegment;
  ~JpegHuffmanTableSegment() override;
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;

  QKArray<uint8_t*> tables;  // 273-byte records; only the first `complete` have their symbols
  uint32_t complete = 0;
};

class JpegQuantTableSegment : public JpegSegment {
 public:
  using JpegSegment::JpegSegment;
  ~JpegQuantTableSegment() override;
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;

  // Records {Pq << 4 | Tq; 64 bytes, or 128 (big-endian 16-bit) when Pq is not 0}, zigzag order.
  QKArray<uint8_t*> tables;
  uint32_t complete = 0;
};

class JpegRestartIntervalSegment : public JpegSegment {
 public:
  using JpegSegment::JpegSegment;
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;
  uint16_t interval = 0;
};

struct JpegScanSelector {
  uint8_t id;
  uint8_t tables;  // Td << 4 | Ta
};

class JpegScanHeader : public JpegSegment {
 public:
  using JpegSegment::JpegSegment;
  ~JpegScanHeader() override;
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;
  bool IsValid() const override;

  uint8_t componentCount = 0;
  JpegScanSelector* selectors = nullptr;
  uint8_t ss = 0, se = 0, ahal = 0;
};

class JpegJfifSegment : public JpegSegment {
 public:
  JpegJfifSegment(uint8_t marker, uint64_t offset);
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;
  bool GetResolution(uint32_t* x, uint32_t* y) const;

  char identifier[5] = {'J', 'F', 'I', 'F', 0};
  uint8_t extension = 0;
  uint8_t major = 1, minor = 2, units = 0;
  uint16_t xDensity = 96, yDensity = 96;
  uint8_t thumbWidth = 0, thumbHeight = 0;
  bool hasDensity = false;
};

// APP1, APP2 and APP13: the payload is kept.
class JpegPayloadSegment : public JpegSegment {
 public:
  using JpegSegment::JpegSegment;
  ~JpegPayloadSegment() override;
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;
  // For APP13: the resolution of a Photoshop resolution resource, in dots per inch.
  bool GetResolution(uint32_t* x, uint32_t* y) const;

  uint8_t* data = nullptr;
  uint32_t size = 0;
};

class JpegAdobeSegment : public JpegSegment {
 public:
  JpegAdobeSegment(uint8_t marker, uint64_t offset) : JpegSegment(marker, offset) { length = 14; }
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;
  bool IsAdobe() const;

  char identifier[5] = {};
  uint16_t version = 0, flags0 = 0, flags1 = 0;
  uint8_t transform = 0;
};

class JpegCommentSegment : public JpegSegment {
 public:
  using JpegSegment::JpegSegment;
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;
  QKStringA text;
};

// APP3 and APP9-APP12 (no segment when 0xFF follows), APP4-APP8 and APP15: skipped.
class JpegSkippedAppSegment : public JpegSegment {
 public:
  JpegSkippedAppSegment(uint8_t marker, uint64_t offset, bool reserved)
      : JpegSegment(marker, offset), reserved_(reserved) {}
  HRESULT Read(JpegInputBuffer* in) override;
  HRESULT Write(JpegSegmentWriter* out) override;

 private:
  bool reserved_;
};

}  // namespace qk::codecs
