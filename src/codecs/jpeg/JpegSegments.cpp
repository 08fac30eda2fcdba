/*
 * Parses JPEG marker segments from input that may arrive in chunks and writes them back to output
 * that may fill at any field. Create picks the object for a marker, Read runs as a small state
 * machine over the input buffer's segmentStep and segmentLeft, and Write replays the fields
 * through a FieldWriter that counts them in the writer's step. That progress lives in the buffers
 * and not in the segments, so a segment must be finished before the same buffer serves another
 * one. The table, scan, comment and payload bytes are copied into memory the segments own, so the
 * input can be recycled between calls.
 */
#include "codecs/jpeg/JpegSegments.h"

#include <cstring>
#include <new>

#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

// Builds the object in a qk_malloc block, so it has to be released through JpegSegment::Destroy; a
// plain delete would hand the block to a different allocator.
template <class T, class... Args>
JpegSegment* Make(Args... args) {
  void* block = qk_malloc(sizeof(T));
  return block ? new (block) T(args...) : nullptr;
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Resets the shared progress so that the next segment's Read starts at step 0. A step left over
// from this one would make the next object skip its own length field.
HRESULT Finished(JpegInputBuffer* in) {
  in->segmentStep = 0;
  in->segmentLeft = 0;
  in->reading = nullptr;
  return kJpegDone;
}

// The trailing bytes of a segment: skipped now or, when they have not all arrived, while the
// following chunks come in. Either way the segment's own fields are complete.
HRESULT SkipRest(JpegInputBuffer* in, uint32_t n) {
  in->Skip(n);
  return Finished(in);
}

// Reads the big-endian length, which counts its own two bytes; this is why callers subtract 2 for
// what follows. When it returns false the length is untouched and the caller's step has not moved,
// so the next call tries the same two bytes again.
bool TakeLength(JpegInputBuffer* in, uint16_t* length) {
  const uint8_t* p = in->Take(2);
  if (!p) return false;
  *length = U16(p);
  return true;
}

// Steps 0 and 1 of the APPn segments that open with a 5-byte identifier: the length (a segment below
// 7 bytes ends there) and the identifier. kJpegDone once both are read, with the segment at step 2.
HRESULT ReadIdentified(JpegInputBuffer* in, uint16_t* length, char* identifier, bool* ended) {
  *ended = false;
  if (in->segmentStep == 0) {
    if (!TakeLength(in, length)) return kJpegNeedInput;
    if (*length < 7) {
      *ended = true;
      return Finished(in);
    }
    // Counts the bytes after the length field. With length 16 this is 14, and 9 once the
    // identifier is taken, which is the amount the callers may still consume or skip.
    in->segmentLeft = *length - 2u;
    in->segmentStep = 1;
  }
  if (in->segmentStep == 1) {
    const uint8_t* p = in->Take(5);
    if (!p) return kJpegNeedInput;
    std::memcpy(identifier, p, 5);
    in->segmentLeft -= 5;
    in->segmentStep = 2;
  }
  // Also reached directly when a call resumes at step 2: both blocks above are passed over, and
  // the caller works from the length and identifier its object kept from the earlier call.
  return kJpegDone;
}

}  // namespace

// The plain segment consumes nothing, so markers given this class are complete as soon as they are
// seen and keep length 0.
HRESULT JpegSegment::Read(JpegInputBuffer* in) { return in ? kJpegDone : kJpegInvalidArgument; }

// The bare flag wins over the marker code, and the SOFn range is tested before the switch. Codes
// without a case of their own fall back to the plain class, whose Read takes no bytes.
JpegSegment* JpegSegment::Create(uint8_t marker, uint64_t offset, bool bare) {
  if (bare) return Make<JpegSegment>(marker, offset);
  if (IsFrameMarker(marker)) return Make<JpegFrameHeader>(marker, offset);
  switch (marker) {
    case kDht: return Make<JpegHuffmanTableSegment>(marker, offset);
    case kSos: return Make<JpegScanHeader>(marker, offset);
    case kDqt: return Make<JpegQuantTableSegment>(marker, offset);
    case kDri: return Make<JpegRestartIntervalSegment>(marker, offset);
    case kApp0: return Make<JpegJfifSegment>(marker, offset);
    case 0xE1:
    case 0xE2:
    case 0xED: return Make<JpegPayloadSegment>(marker, offset);
    case 0xEE: return Make<JpegAdobeSegment>(marker, offset);
    case kCom: return Make<JpegCommentSegment>(marker, offset);
    case 0xE3:
    case 0xE9:
    case 0xEA:
    case 0xEB:
    case 0xEC: return Make<JpegSkippedAppSegment>(marker, offset, true);
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xE8:
    case 0xEF: return Make<JpegSkippedAppSegment>(marker, offset, false);
    default: return Make<JpegSegment>(marker, offset);
  }
}

// Counterpart of Make: the virtual destructor frees what the derived class owns, then the block
// itself goes back to qk_free. Null is accepted, so the result of a failed Create can be passed
// in.
void JpegSegment::Destroy(JpegSegment* segment) {
  if (!segment) return;
  segment->~JpegSegment();
  qk_free(segment);
}

// ---- SOFn

JpegFrameHeader::~JpegFrameHeader() { qk_free(components); }

// Step 0 takes the length, step 1 the six fixed bytes, step 2 the component table. The loop runs
// on from step to step while bytes last; each early return leaves segmentStep at the step to
// repeat.
HRESULT JpegFrameHeader::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  for (;;) {
    switch (in->segmentStep) {
      case 0:
        if (!TakeLength(in, &length)) return kJpegNeedInput;
        in->segmentStep = 1;
        break;
      case 1: {
        if (!in->Gather(6)) return kJpegNeedInput;
        // Take(0) looks at the gathered bytes without consuming them. The allocation comes first,
        // so when it fails the six bytes are still in the input and the step can be repeated. The
        // fields are read through p after Take(6), which relies on that call leaving the bytes in
        // place.
        const uint8_t* p = in->Take(0);
        const uint8_t nf = p[5];
        if (nf && !components) {
          components = static_cast<JpegFrameComponent*>(qk_calloc(nf * 3));
          if (!components) return kJpegOutOfMemory;
        }
        in->Take(6);
        precision = p[0];
        height = U16(p + 1);
        width = U16(p + 3);
        componentCount = nf;
        // The fixed part is 8 bytes and each component adds 3, so three components need 17. With
        // length 14 and three components the header is marked truncated, the 6 bytes after the
        // fixed part are skipped, and the component entries stay zeroed from qk_calloc.
        if (length < 8 + 3 * nf) {
          // A component table longer than its segment would swallow the next marker.
          truncated = true;
          return SkipRest(in, length > 8 ? length - 8u : 0u);
        }
        in->segmentStep = 2;
        break;
      }
      case 2: {
        const uint8_t* p = in->Take(3u * componentCount);
        if (componentCount && !p) return kJpegNeedInput;
        // Copies straight over the array, which works because JpegFrameComponent is three single
        // bytes in stream order with no padding. Adding or reordering members would break this
        // copy and the one in Write.
        if (componentCount) std::memcpy(components, p, 3u * componentCount);
        // Makes component ids distinct modulo 32, so that one 32-bit mask can track them. Ids 1,
        // 1, 2 become 1, 2, 3: the second 1 moves to the first free value, 2, and the original 2
        // then has to move to 3. The search ends because at most three of the 32 bits are taken.
        // Ids 1 and 33 also count as duplicates.
        if (componentCount >= 1 && componentCount <= 4) {
          duplicateIds = false;
          uint32_t seen = 0;  // ids taken modulo 32
          for (uint32_t i = 0; i < componentCount; ++i) {
            uint8_t id = components[i].id;
            if (seen & (1u << (id % 32))) {
              duplicateIds = true;
              id = 1;
              while (seen & (1u << (id % 32))) ++id;
              components[i].id = id;
            }
            seen |= 1u << (id % 32);
          }
        }
        return Finished(in);
      }
      default: return Finished(in);
    }
  }
}

// Duplicate ids do not make the header invalid, since Read has already renumbered them.
bool JpegFrameHeader::IsValid() const {
  return !truncated && (precision == 8 || precision == 12 || precision == 16) && height != 0 && width != 0 &&
         componentCount != 0;
}

// ---- DHT

JpegHuffmanTableSegment::~JpegHuffmanTableSegment() {
  const JpegTables& t = GetJpegTables();
  // A record may point at one of the shared standard tables instead of a block of its own. Those
  // belong to GetJpegTables and must not be freed, so each pointer is compared with them first.
  for (uint8_t* record : tables) {
    bool standard = false;
    for (const auto& s : t.standardHuffman) standard = standard || record == s;
    if (!standard) qk_free(record);
  }
}

// Step 1 reads a table's class/id byte and its 16 code counts, step 2 the symbols those counts
// announce; the two alternate until too few bytes remain for another table. The complete count
// rises only after the symbols are in, so a table that stops half way is in the array but is not
// written back.
HRESULT JpegHuffmanTableSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  for (;;) {
    switch (in->segmentStep) {
      case 0:
        if (!TakeLength(in, &length)) return kJpegNeedInput;
        // Two length bytes and 16 more cannot hold the 17-byte head of even one table, so the
        // segment is skipped and reported as short.
        if (length <= 2 + 16) {
          in->Skip(length > 2 ? length - 2u : 0u);
          Finished(in);
          return kJpegShortTable;
        }
        in->segmentLeft = length - 2u;
        in->segmentStep = 1;
        break;
      case 1: {
        if (in->segmentLeft <= 16) return SkipRest(in, in->segmentLeft);
        if (!in->Gather(17)) return kJpegNeedInput;
        // Room in the array is secured before the record is allocated, so a failure here leaves no
        // record to free. Both allocations come before Take, which keeps the 17 bytes in the input
        // for another attempt.
        if (!tables.GrowBy(1)) return kJpegOutOfMemory;
        auto* record = static_cast<uint8_t*>(qk_calloc(kHuffmanRecordSize));
        if (!record) return kJpegOutOfMemory;
        std::memcpy(record, in->Take(17), 17);
        tables.Add(record);
        in->segmentLeft -= 17;
        uint32_t total = 0;
        for (int i = 1; i <= 16; ++i) total += record[i];
        // The sum of the counts is the number of symbol bytes. More than 256 would overrun the
        // 273-byte record (17 + 256) in step 2, and more than segmentLeft would read into the next
        // marker.
        if (total > 256 || total > in->segmentLeft) {
          Finished(in);
          return kJpegShortTable;
        }
        in->segmentStep = 2;
        break;
      }
      case 2: {
        // The record added in step 1 is the last one. The total is summed again from its counts
        // because a call that resumes here has no local state from the earlier one.
        uint8_t* record = tables[tables.count - 1];
        uint32_t total = 0;
        for (int i = 1; i <= 16; ++i) total += record[i];
        if (total) {
          const uint8_t* p = in->Take(total);
          if (!p) return kJpegNeedInput;
          std::memcpy(record + 17, p, total);
        }
        in->segmentLeft -= total;
        ++complete;
        in->segmentStep = 1;
        break;
      }
      default: return Finished(in);
    }
  }
}

// ---- DQT

JpegQuantTableSegment::~JpegQuantTableSegment() {
  for (uint8_t* record : tables) qk_free(record);
}

// Step 1 reads the precision/id byte of a table and step 2 its values, alternating until
// segmentLeft reaches 0. As with Huffman tables, complete counts the records whose values have
// arrived.
HRESULT JpegQuantTableSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  for (;;) {
    switch (in->segmentStep) {
      case 0:
        if (!TakeLength(in, &length)) return kJpegNeedInput;
        if (length <= 2) {
          Finished(in);
          return kJpegShortTable;
        }
        in->segmentLeft = length - 2u;
        in->segmentStep = 1;
        break;
      case 1: {
        if (in->segmentLeft == 0) return Finished(in);
        // The byte is only peeked at, because the size it implies must be checked, and memory
        // found, before it is consumed. A high nibble other than 0 means 16-bit values: 64 entries
        // of 2 bytes, 128 in all.
        const int pqtq = in->Peek();
        if (pqtq < 0) return kJpegNeedInput;
        const uint32_t size = pqtq > 15 ? 128 : 64;
        // The 1 stands for the precision/id byte and cannot underflow, as segmentLeft is at least
        // 1 here. An 8-bit table needs 65 bytes: with length 67 exactly 65 are left and it fits,
        // with length 66 it is rejected.
        if (in->segmentLeft - 1 < size) {
          // A table cut short by its segment's length is never used.
          in->Skip(in->segmentLeft);
          Finished(in);
          return kJpegShortTable;
        }
        if (!tables.GrowBy(1)) return kJpegOutOfMemory;
        // Allocated at the larger size for either precision, so the record layout is the same and
        // step 2 can copy 64 or 128 bytes behind the first one.
        auto* record = static_cast<uint8_t*>(qk_calloc(1 + 128));
        if (!record) return kJpegOutOfMemory;
        record[0] = *in->Take(1);
        tables.Add(record);
        in->segmentLeft -= 1;
        in->segmentStep = 2;
        break;
      }
      case 2: {
        uint8_t* record = tables[tables.count - 1];
        const uint32_t size = record[0] > 15 ? 128 : 64;
        const uint8_t* p = in->Take(size);
        if (!p) return kJpegNeedInput;
        std::memcpy(record + 1, p, size);
        in->segmentLeft -= size;
        ++complete;
        in->segmentStep = 1;
        break;
      }
      default: return Finished(in);
    }
  }
}

// ---- DRI

HRESULT JpegRestartIntervalSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  if (in->segmentStep == 0) {
    if (!TakeLength(in, &length)) return kJpegNeedInput;
    in->segmentStep = 1;
  }
  const uint8_t* p = in->Take(2);
  if (!p) return kJpegNeedInput;
  interval = U16(p);
  return Finished(in);
}

// ---- SOS

JpegScanHeader::~JpegScanHeader() { qk_free(selectors); }

// Step 1 settles the component count, step 2 copies the selectors and step 3 takes the three
// spectral and approximation bytes. The count byte is peeked at and consumed after the allocation,
// so running out of memory can be retried.
HRESULT JpegScanHeader::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  for (;;) {
    switch (in->segmentStep) {
      case 0:
        if (!TakeLength(in, &length)) return kJpegNeedInput;
        in->segmentStep = 1;
        break;
      case 1: {
        const int ns = in->Peek();
        if (ns < 0) return kJpegNeedInput;
        uint32_t n = static_cast<uint32_t>(ns);
        // Lowers the count to what the length has room for, at 2 bytes per selector beside 6 fixed
        // ones. Length 8 with a count of 3 gives (8 - 6) / 2 = 1, so the last three bytes are
        // still read from their proper place.
        if (length > 7 && length < 2 * n + 6) n = (length - 6u) / 2;
        if (n && !selectors) {
          selectors = static_cast<JpegScanSelector*>(qk_calloc(2 * n));
          if (!selectors) return kJpegOutOfMemory;
        }
        in->Take(1);
        componentCount = static_cast<uint8_t>(n);
        in->segmentStep = 2;
        break;
      }
      case 2: {
        if (componentCount) {
          const uint8_t* p = in->Take(2u * componentCount);
          if (!p) return kJpegNeedInput;
          std::memcpy(selectors, p, 2u * componentCount);
        }
        in->segmentStep = 3;
        break;
      }
      case 3: {
        const uint8_t* p = in->Take(3);
        if (!p) return kJpegNeedInput;
        ss = p[0];
        // The band end is limited to 63, the last of the 64 coefficients of a block, and the start
        // is then pulled down to the end. Bytes 70 and 80 give ss = se = 63, so the band stays
        // inside a block.
        se = p[1] > 63 ? 63 : p[1];
        if (ss > se) ss = se;
        ahal = p[2];
        return Finished(in);
      }
      default: return Finished(in);
    }
  }
}

// The length test uses the count as Read adjusted it: length 8 with a count lowered to 1 passes,
// while length 9 also ends up with 1 but fails because 9 is not 8.
bool JpegScanHeader::IsValid() const {
  return componentCount >= 1 && componentCount <= 4 && length == 2 * componentCount + 6 && ss <= se && se < 64;
}

// ---- APP0

JpegJfifSegment::JpegJfifSegment(uint8_t marker, uint64_t offset) : JpegSegment(marker, offset) { length = 16; }

HRESULT JpegJfifSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  bool ended;
  const HRESULT hr = ReadIdentified(in, &length, identifier, &ended);
  // ReadIdentified also answers kJpegDone for a segment too short for its identifier; the ended
  // flag tells that case apart, and the segment is then already finished.
  if (hr != kJpegDone || ended) return hr;
  if (std::strncmp(identifier, "JFXX", 5) == 0) {
    const uint8_t* p = in->Take(1);
    if (!p) return kJpegNeedInput;
    extension = p[0];
    in->segmentLeft -= 1;
  } else if (std::strncmp(identifier, "JFIF", 5) == 0 && length >= 8) {
    // Takes the bytes after the identifier, at most the 9 of version, units, densities and
    // thumbnail size. Length 13 gives n = 6: version and units are read, while the densities,
    // which need 7, keep their defaults.
    const uint32_t n = length - 7u > 9 ? 9 : length - 7u;
    const uint8_t* p = in->Take(n);
    if (!p) return kJpegNeedInput;
    major = p[0];
    if (n > 1) minor = p[1];
    if (n > 2) units = p[2];
    if (n > 6) {
      xDensity = U16(p + 3);
      yDensity = U16(p + 5);
    }
    if (n > 8) {
      thumbWidth = p[7];
      thumbHeight = p[8];
    }
    hasDensity = true;
    in->segmentLeft -= n;
  }
  // Whatever was not parsed, such as thumbnail pixels or the body behind an unknown identifier, is
  // passed over by its remaining count.
  return SkipRest(in, in->segmentLeft);
}

bool JpegJfifSegment::GetResolution(uint32_t* x, uint32_t* y) const {
  if (!hasDensity) return false;
  *x = xDensity;
  *y = yDensity;
  // Units 2 means dots per centimetre. Multiplying before dividing keeps the half: 39 gives 195 /
  // 2 = 97, where a factor of 5 / 2 taken first would be 2.
  if (units == 2) {
    *x = *x * 5 / 2;
    *y = *y * 5 / 2;
  }
  return true;
}

// ---- APP1, APP2, APP13

JpegPayloadSegment::~JpegPayloadSegment() { qk_free(data); }

// Unlike the other segments, this one copies whatever has arrived and returns for more, so a
// payload of up to 65533 bytes need not be gathered in one piece.
HRESULT JpegPayloadSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  if (in->segmentStep == 0) {
    if (!in->Gather(2)) return kJpegNeedInput;
    const uint16_t lp = U16(in->Take(0));
    if (lp < 2) {
      in->Take(2);
      length = lp;
      return Finished(in);
    }
    const uint32_t n = lp - 2u;
    // A block of the right size from an earlier read is reused; otherwise it is replaced. The
    // pointer and size are cleared before the allocation, so a failure leaves the object empty
    // instead of pointing at freed memory.
    if (n != size || !data) {
      qk_free(data);
      data = nullptr;
      size = 0;
      if (n) {
        data = static_cast<uint8_t*>(qk_malloc(n));
        if (!data) return kJpegOutOfMemory;  // the length stays unread for the retry
      }
      size = n;
    }
    in->Take(2);
    // For APP13 the stored length is the payload size without the two length bytes; Write keeps to
    // the same convention.
    length = marker == 0xED ? static_cast<uint16_t>(n) : lp;
    in->segmentLeft = n;
    in->segmentStep = 1;
  }
  // The target follows from the bytes still missing: with size 1000 and 400 left, the copy goes on
  // at offset 600.
  in->segmentLeft -= in->Read(data + (size - in->segmentLeft), in->segmentLeft);
  if (in->segmentLeft) return kJpegNeedInput;
  return Finished(in);
}

bool JpegPayloadSegment::GetResolution(uint32_t* x, uint32_t* y) const {
  if (!data) return false;
  const uint8_t* end = data + size;
  // The payload opens with a zero-terminated identifier of any length, and the resource block
  // starts right behind the zero.
  const uint8_t* p = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (!p) return false;
  ++p;
  // The 12 bytes are the smallest resource header: 4 of signature ("8BIM"), 2 of id, 2 for the
  // name and 4 for the data size. The checks compare remaining bytes before p moves, so p stays
  // within the payload.
  if (end - p < 12) return false;
  if (p[0] != 0x38 || p[1] != 0x42 || p[2] != 0x49 || p[3] != 0x4D) return false;
  const uint16_t id = U16(p + 4);
  const uint32_t nameSkip = U16(p + 6);
  p += 8;
  if (static_cast<uint64_t>(end - p) < nameSkip + 4u) return false;
  p += nameSkip;
  const uint32_t dataSize = U32(p);
  p += 4;
  if (id != 0x03ED || dataSize != 16 || end - p < 16) return false;
  // Converts a 16.16 fixed-point value to whole dots per inch, rounding to nearest. Unit 2 is per
  // centimetre: 118 and 7209/65536 is about 118.11, times 2.54 plus 0.5 truncates to 300.
  // Otherwise the top fraction bit rounds up, so 72.5 gives 73.
  auto one = [](const uint8_t* q) -> uint32_t {
    const uint32_t integer = U16(q), fraction = U16(q + 2), unit = U16(q + 4);
    if (unit == 2) return static_cast<uint32_t>((integer + fraction / 65536.0) * 2.54 + 0.5);
    return integer + ((fraction & 0x8000) ? 1 : 0);
  };
  *x = one(p);
  *y = one(p + 8);
  return true;
}

// ---- APP14

HRESULT JpegAdobeSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  bool ended;
  const HRESULT hr = ReadIdentified(in, &length, identifier, &ended);
  if (hr != kJpegDone || ended) return hr;
  if (std::strncmp(identifier, "Adobe", 5) == 0 && length > 11) {
    // Only what the segment holds: a short one must not eat the next marker.
    const uint32_t n = in->segmentLeft < 7 ? in->segmentLeft : 7;
    const uint8_t* p = in->Take(n);
    if (!p) return kJpegNeedInput;
    // Zero-filled so that fields beyond a short segment read as 0. Length 13 leaves 6 bytes after
    // the identifier: version and both flags are taken and transform stays 0.
    uint8_t field[7] = {};
    std::memcpy(field, p, n);
    version = U16(field);
    flags0 = U16(field + 2);
    flags1 = U16(field + 4);
    transform = field[6];
    in->segmentLeft -= n;
  }
  return SkipRest(in, in->segmentLeft);
}

// The limit of 5 in the comparison is needed because identifier holds exactly five characters with
// no terminator.
bool JpegAdobeSegment::IsAdobe() const { return length > 11 && std::strncmp(identifier, "Adobe", 5) == 0; }

// ---- COM

HRESULT JpegCommentSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  if (in->segmentStep == 0) {
    if (!TakeLength(in, &length)) return kJpegNeedInput;
    if (length < 2) return Finished(in);
    in->segmentLeft = length - 2u;
    in->segmentStep = 1;
  }
  uint8_t part[256];
  // Moves the text in pieces of up to 256 bytes, so 600 bytes go as 256, 256 and 88. Each piece is
  // appended from the peeked bytes first and then consumed by the read into part, whose content is
  // not used; a failed append therefore leaves its piece in the input.
  while (in->segmentLeft) {
    const uint32_t want = in->segmentLeft < sizeof part ? in->segmentLeft : sizeof part;
    if (!in->Gather(want)) return kJpegNeedInput;
    if (!text.Append(reinterpret_cast<const char*>(in->Take(0)), static_cast<int>(want))) return kJpegOutOfMemory;
    in->Read(part, want);
    in->segmentLeft -= want;
  }
  return Finished(in);
}

// ---- skipped APPn

HRESULT JpegSkippedAppSegment::Read(JpegInputBuffer* in) {
  if (!in) return kJpegInvalidArgument;
  in->reading = this;
  // For these markers the next byte decides whether a segment follows at all: 0xFF is taken as the
  // start of another marker and stays unread. No step is recorded, since nothing is consumed
  // before the length.
  if (reserved_) {
    const int next = in->Peek();
    if (next < 0) return kJpegNeedInput;
    if (next == 0xFF) return Finished(in);
  }
  if (!TakeLength(in, &length)) return kJpegNeedInput;
  return SkipRest(in, length > 2 ? length - 2u : 0u);
}

}  // namespace qk::codecs

// ---- writing

namespace qk::codecs {
namespace {

// Writes a segment's fields in order, skipping those an earlier call placed already (the writer's
// step counts them); stops after the field that filled the output.
class FieldWriter {
 public:
  // Write builds a new FieldWriter on each call, so index_ restarts at 0 while out->step carries
  // over. A Write must therefore issue the same fields in the same order on each call, and the
  // segment must not change in between.
  FieldWriter(JpegSegmentWriter* out, JpegSegment* segment) : out_(out) { out->writing = segment; }

  // A field that lands in the overflow counts as placed, because the writer delivers it with the
  // next buffer. If the marker fits and the length overflows, step becomes 2 and writing stops;
  // the next call passes over both and goes on with the third field. An empty field takes an index
  // too, which keeps the numbering stable.
  void Bytes(const void* data, uint32_t n) {
    if (stopped_ || index_++ < out_->step) return;
    if (n) out_->WriteBytes(static_cast<const uint8_t*>(data), n);
    // The step is not advanced on failure, so a later call tries this same field again.
    if (out_->Failed()) {
      failed_ = true;
      stopped_ = true;
      return;
    }
    out_->step = index_;
    if (out_->full) stopped_ = true;
  }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint32_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Bytes(b, 2);
  }
  void Marker(uint8_t m) {
    const uint8_t b[2] = {0xFF, m};
    Bytes(b, 2);
  }

  // When the last field overflows the answer is still kJpegNeedOutput; the next call then passes
  // over all fields and returns kJpegDone. The step is reset only at that point, ready for the
  // next segment.
  HRESULT End() {
    if (failed_) return kJpegOutOfMemory;
    if (stopped_) return kJpegNeedOutput;
    out_->step = 0;
    out_->writing = nullptr;
    return kJpegDone;
  }

 private:
  JpegSegmentWriter* out_;
  uint32_t index_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
};

// Bytes 1 to 16 hold the number of codes of each length, so their sum is the count of symbol bytes
// from offset 17 on.
uint32_t HuffmanSymbols(const uint8_t* record) {
  uint32_t total = 0;
  for (int i = 1; i <= 16; ++i) total += record[i];
  return total;
}

}  // namespace

HRESULT JpegSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  length = 0;
  f.Marker(marker);
  return f.End();
}

HRESULT JpegFrameHeader::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  // Recomputed instead of reusing the length that was read, so it matches the component table
  // written below: three components give 17.
  length = static_cast<uint16_t>(8 + 3 * componentCount);
  f.Marker(marker);
  f.U16(length);
  f.U8(precision);
  f.U16(height);
  f.U16(width);
  f.U8(componentCount);
  f.Bytes(components, components ? 3u * componentCount : 0u);
  return f.End();
}

HRESULT JpegHuffmanTableSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  uint32_t n = 2;
  // Sums the head and symbols of each complete table before anything is written, because the
  // length precedes them. One table with 12 symbols gives 2 + 17 + 12 = 31.
  for (uint32_t i = 0; i < complete; ++i) n += 17 + HuffmanSymbols(tables[i]);
  length = static_cast<uint16_t>(n);
  f.Marker(marker);
  f.U16(length);
  for (uint32_t i = 0; i < complete; ++i) {
    f.Bytes(tables[i], 17);
    f.Bytes(tables[i] + 17, HuffmanSymbols(tables[i]));
  }
  return f.End();
}

HRESULT JpegQuantTableSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  uint32_t n = 2;
  // The first byte of a record gives its size, as in Read: one 8-bit table makes the length 67,
  // two make it 132.
  for (uint32_t i = 0; i < complete; ++i) n += 1 + (tables[i][0] > 15 ? 128 : 64);
  length = static_cast<uint16_t>(n);
  f.Marker(marker);
  f.U16(length);
  for (uint32_t i = 0; i < complete; ++i) {
    f.U8(tables[i][0]);
    f.Bytes(tables[i] + 1, tables[i][0] > 15 ? 128 : 64);
  }
  return f.End();
}

HRESULT JpegRestartIntervalSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  length = 4;
  f.Marker(marker);
  f.U16(length);
  f.U16(interval);
  return f.End();
}

HRESULT JpegScanHeader::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  // Counts 2 length bytes, the component count, the three trailing bytes and 2 per selector, so
  // three components give 12.
  length = static_cast<uint16_t>(6 + 2 * componentCount);
  f.Marker(marker);
  f.U16(length);
  f.U8(componentCount);
  f.Bytes(selectors, selectors ? 2u * componentCount : 0u);
  f.U8(ss);
  f.U8(se);
  f.U8(ahal);
  return f.End();
}

HRESULT JpegJfifSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  length = 16;  // thumbnail pixels are not kept, so none is announced
  f.Marker(marker);
  f.U16(length);
  f.Bytes(identifier, 5);
  f.U8(major);
  f.U8(minor);
  f.U8(units);
  f.U16(xDensity);
  f.U16(yDensity);
  f.U8(0);
  f.U8(0);
  return f.End();
}

HRESULT JpegPayloadSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  // The length field is 16 bits and includes itself, so 65533 is the largest payload it can
  // describe. The test precedes the FieldWriter, so a refused segment does not register itself as
  // the one being written.
  if (size > 65533 || (marker == 0xE2 && !data)) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  const uint16_t lp = static_cast<uint16_t>(size + 2);
  length = marker == 0xED ? static_cast<uint16_t>(size) : lp;
  f.Marker(marker);
  f.U16(lp);
  f.Bytes(data, size);
  return f.End();
}

HRESULT JpegAdobeSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  // Fixed at 2 length bytes, 5 of identifier, three 16-bit fields and the transform byte, even if
  // the segment read was shorter or longer.
  length = 14;
  f.Marker(marker);
  f.U16(length);
  f.Bytes(identifier, 5);
  f.U16(version);
  f.U16(flags0);
  f.U16(flags1);
  f.U8(transform);
  return f.End();
}

HRESULT JpegCommentSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  const uint32_t n = static_cast<uint32_t>(text.Length());
  if (n > 65533) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  length = static_cast<uint16_t>(n + 2);
  f.Marker(marker);
  f.U16(length);
  f.Bytes(text.Text(), n);
  return f.End();
}

HRESULT JpegSkippedAppSegment::Write(JpegSegmentWriter* out) {
  if (!out) return kJpegInvalidArgument;
  FieldWriter f(out, this);
  length = 2;  // the payload was skipped when read: an empty segment keeps the marker's place
  f.Marker(marker);
  // The first length byte is 0x00, so when a reserved marker is read back its Read does not
  // mistake the field for another marker.
  f.U16(length);
  return f.End();
}

}  // namespace qk::codecs
