#include "pdf/document/ProducerStamp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/Sha2.h"
#include "pdf/document/ObjectWriter.h"
#include "pdf/document/PdfDocument.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

constexpr size_t kHashBuffer = 0x10000;
constexpr int64_t kWindow = 0x10000;
constexpr int64_t kLineRoom = 403;     // bytes after the "%" that a stamp line may use
constexpr int64_t kMinLine = 102;      // "%" to LF
constexpr char kHex[] = "0123456789ABCDEF";

HRESULT HashRange(crypto::Sha256Hash& hash, uint8_t* buffer, io::IoStream* stream, int64_t start, int64_t end) {
  while (start < end) {
    const int64_t want = std::min<int64_t>(end - start, kHashBuffer);
    int64_t read = 0;
    const io::Status s = stream->ReadAt(buffer, want, io::kSeekSet, start, read);
    if (io::Failed(s)) return s;
    if (read != want) return kSaveShortWrite;
    hash.Update(buffer, static_cast<size_t>(read));
    start += read;
  }
  return S_OK;
}

HRESULT WriteAll(io::IoStream* out, const void* bytes, size_t length) {
  int64_t written = 0;
  const io::Status s = out->Write(bytes, static_cast<int64_t>(length), written);
  if (io::Failed(s)) return s;
  return written == static_cast<int64_t>(length) ? S_OK : kSaveShortWrite;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

namespace {

bool ParseHexDigits(const char* digits, int count, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) {
    const int d = HexDigitValue(digits[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

bool ParseHex64(const char* digits, uint64_t* value) { return ParseHexDigits(digits, 16, value); }

bool ParseHex32(const char* digits, uint32_t* value) {
  uint64_t v = 0;
  if (!ParseHexDigits(digits, 8, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

HRESULT WriteSaveStamp(io::IoStream* out, const char* version, uint64_t time, const char* tail, size_t tailLength,
                       int64_t holeStart, int64_t holeEnd, const StampPrefix* prefix) {
  char line[400];
  size_t n = 0;
  std::memcpy(line, "%MRK", 4);
  n = 4;
  if (version) {
    std::memcpy(line + n, "-Ver:", 5);
    n += 5;
    // Bytes that would end or split the field are replaced; control bytes are left out.
    for (size_t i = 0, kept = 0; version[i] && kept < 255; ++i, ++kept) {
      const auto c = static_cast<unsigned char>(version[i]);
      if (c < 0x20) continue;
      line[n++] = (c == '%' || c == '-' || c == ':') ? '.' : static_cast<char>(c);
    }
  }
  CalendarTime t = {};
  QKDateTime when;
  when.value = time;
  if (!QKDateTime::ToCalendar(when, &t)) return kSaveOutOfMemory;
  n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "-Date:%04u%02u%02u%02u%02u%02u-SHA:", t.year,
                                         t.month, t.day, t.hour, t.minute, t.second));
  const bool hole = holeStart >= 0 && holeStart < holeEnd;
  const int fields = hole ? 3 : 1;
  const int64_t afterSha = out->GetPosition() + static_cast<int64_t>(n);
  int64_t final = afterSha + 8 * fields + 66 + static_cast<int64_t>(tailLength);
  const int width = final < (int64_t{1} << 32) ? 8 : 16;
  final = afterSha + width * fields + 66 + static_cast<int64_t>(tailLength);
  if (hole)
    n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "%0*llX%0*llX", width,
                                           static_cast<unsigned long long>(holeStart), width,
                                           static_cast<unsigned long long>(holeEnd)));
  n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "%0*llX:", width, static_cast<unsigned long long>(final)));
  if (HRESULT hr = WriteAll(out, line, n); FAILED(hr)) return hr;

  const int64_t digestStart = out->GetPosition();
  auto* buffer = static_cast<uint8_t*>(qk_malloc(kHashBuffer));
  if (!buffer) return kSaveOutOfMemory;
  crypto::Sha256Hash hash;
  hash.Init();
  int64_t from = 0;
  if (prefix && prefix->end > 0 && prefix->end <= (hole ? holeStart : digestStart)) {
    hash = prefix->hash;
    from = prefix->end;
  }
  // The signature's values are written after the stamp: they stay out of the digest.
  HRESULT hr = hole ? HashRange(hash, buffer, out, from, holeStart) : S_OK;
  if (SUCCEEDED(hr)) hr = HashRange(hash, buffer, out, hole ? holeEnd : from, digestStart);
  qk_free(buffer);
  if (FAILED(hr)) return hr;
  hash.Update("\n", 1);
  hash.Update(tail, tailLength);
  uint8_t digest[32];
  hash.Final(digest);
  char digits[65];
  for (int i = 0; i < 32; ++i) {
    digits[2 * i] = kHex[digest[i] >> 4];
    digits[2 * i + 1] = kHex[digest[i] & 15];
  }
  digits[64] = '\n';
  if (io::Failed(out->Seek(io::kSeekSet, digestStart))) return kSaveShortWrite;
  return WriteAll(out, digits, sizeof digits);
}

namespace {

// Parses the candidate line at offset (bytes: up to kLineRoom + 1 bytes from the "%"); fills info and the
// hash ranges. False when the line is rejected.
bool ParseStampLine(const char* bytes, int64_t available, int64_t offset, SaveStampInfo& info, int64_t ranges[6],
                    int* rangeCount, uint8_t expected[32]) {
  const int64_t limit = std::min(available, kLineRoom + 1);
  int64_t end = -1;
  for (int64_t i = 0; i < limit; ++i) {
    if (bytes[i] == '\n') {
      end = i;
      break;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x20) return false;
  }
  if (end < kMinLine) return false;
  *rangeCount = 0;
  int64_t at = 4;
  while (at < end) {
    if (bytes[at] != '-') return false;
    // Too little left for a "-SHA:" field: parsed, without ranges.
    if (end - at < 78) return true;
    int64_t stop = at + 1;
    while (stop < end && bytes[stop] != '-') ++stop;
    const char* field = bytes + at;
    const int64_t length = stop - at;
    if (length >= 5 && std::memcmp(field, "-Ver:", 5) == 0) {
      if (length - 5 > 255) return false;
      std::memcpy(info.producerVersion, field + 5, static_cast<size_t>(length - 5));
      info.producerVersion[length - 5] = 0;
    } else if (length >= 6 && std::memcmp(field, "-Date:", 6) == 0) {
      if (length != 20) return false;
      uint16_t groups[6] = {};
      const int widths[6] = {4, 2, 2, 2, 2, 2};
      const char* p = field + 6;
      for (int g = 0; g < 6; ++g) {
        for (int k = 0; k < widths[g]; ++k, ++p) {
          if (*p < '0' || *p > '9') return true;  // taken as parsed, without ranges
          groups[g] = static_cast<uint16_t>(groups[g] * 10 + (*p - '0'));
        }
      }
      info.time.year = groups[0];
      info.time.month = groups[1];
      info.time.day = groups[2];
      info.time.hour = groups[3];
      info.time.minute = groups[4];
      info.time.second = groups[5];
    } else if (length >= 5 && std::memcmp(field, "-SHA:", 5) == 0) {
      if (stop != end || length - 5 < 73 || bytes[end - 65] != ':') return false;
      const char* digits = field + 5;
      const int64_t hexLength = (end - 65) - (at + 5);
      uint64_t values[3] = {};
      int count = 0;
      int width = 0;
      if (hexLength == 8 || hexLength == 24) width = 8;
      else if (hexLength == 16 || hexLength == 48) width = 16;
      else return false;
      count = static_cast<int>(hexLength / width);
      for (int i = 0; i < count; ++i) {
        uint32_t v32 = 0;
        if (width == 8 ? !ParseHex32(digits + i * 8, &v32) : !ParseHex64(digits + i * 16, &values[i])) return false;
        if (width == 8) values[i] = v32;
      }
      for (int i = 0; i < 32; ++i) {
        const int hi = HexDigitValue(bytes[end - 64 + 2 * i]), lo = HexDigitValue(bytes[end - 63 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        expected[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      const int64_t digestStart = offset + end - 64;
      const int64_t lineEnd = offset + end;
      int64_t r[6];
      int n = 0;
      if (count == 1) {
        info.recordedLength = static_cast<int64_t>(values[0]);
        r[n++] = 0, r[n++] = digestStart, r[n++] = lineEnd, r[n++] = info.recordedLength;
      } else {
        info.recordedLength = static_cast<int64_t>(values[2]);
        r[n++] = 0, r[n++] = static_cast<int64_t>(values[0]), r[n++] = static_cast<int64_t>(values[1]);
        r[n++] = digestStart, r[n++] = lineEnd, r[n++] = info.recordedLength;
      }
      for (int i = 1; i < n; ++i)
        if (r[i] <= r[i - 1]) return false;
      std::copy(r, r + n, ranges);
      *rangeCount = n;
      return true;
    } else {
      return false;
    }
    at = stop;
  }
  return true;  // no "-SHA:" field: parsed, never valid
}

}  // namespace

bool SaveStampList::Add(const SaveStampInfo& info) {
  auto* copy = static_cast<SaveStampInfo*>(qk_malloc(sizeof(SaveStampInfo)));
  if (!copy) return false;
  *copy = info;
  if (items_.Add(copy)) return true;
  qk_free(copy);
  return false;
}

void SaveStampList::Clear() {
  for (SaveStampInfo* info : items_) qk_free(info);
  items_.Clear();
}

void SaveStampList::KeepLast() {
  if (items_.count < 2) return;
  for (uint32_t i = 0; i + 1 < items_.count; ++i) qk_free(items_[i]);
  items_[0] = items_[items_.count - 1];
  items_.count = 1;
}

namespace {

// A parsed stamp line whose digest is still to be checked: its ranges (the first always starts at 0) and
// the digest it records.
struct PendingDigest {
  uint32_t index;
  int rangeCount;
  int64_t ranges[6];
  uint8_t expected[32];
};

// The bytes a stamp may cover after its own line: the end of the line and the "startxref" tail a save
// writes there. A longer claim is no stamp of a save, and left unchecked.
constexpr int64_t kMaxStampTail = 1024;

// Reads a stream forward through a window, so that the many short ranges of a file of stamp lines cost one
// read per window rather than one per range.
class WindowedReader {
 public:
  WindowedReader(io::IoStream* stream, int64_t size) : stream_(stream), size_(size) {}
  ~WindowedReader() { qk_free(buffer_); }
  WindowedReader(const WindowedReader&) = delete;
  WindowedReader& operator=(const WindowedReader&) = delete;

  bool Allocate() { return (buffer_ = static_cast<uint8_t*>(qk_malloc(kHashBuffer))) != nullptr; }

  // Feeds [start, end) to hash.
  HRESULT Hash(crypto::Sha256Hash& hash, int64_t start, int64_t end) {
    while (start < end) {
      if (start < at_ || start >= at_ + length_) {
        const int64_t want = std::min<int64_t>(kHashBuffer, size_ - start);
        int64_t read = 0;
        const io::Status s = want > 0 ? stream_->ReadAt(buffer_, want, io::kSeekSet, start, read) : io::kOk;
        if (io::Failed(s)) return s;
        if (read <= 0) return kSaveShortWrite;
        at_ = start;
        length_ = read;
      }
      const int64_t n = std::min(end, at_ + length_) - start;
      hash.Update(buffer_ + (start - at_), static_cast<size_t>(n));
      start += n;
    }
    return S_OK;
  }

 private:
  io::IoStream* stream_;
  int64_t size_;
  uint8_t* buffer_ = nullptr;
  int64_t at_ = 0, length_ = 0;  // the bytes in the buffer
};

// Checks every pending digest in one pass over the file and one over the holes' spans. The stamps' first
// ranges, [0, digest start) or [0, hole start), are one prefix hashed once, and each stamp continues from a copy
// of that hash. A stamp with a hole then covers the span [hole end, digest start): stamps sharing a hole continue
// one running hash of it. A save puts its signature's hole into the bytes it appends, so the spans of a saved
// file's holes never overlap; a hole whose span begins inside one already hashed is left unchecked, as it would
// cost another pass. A stamp's own tail lies just after its line, where the pass that reached the line reads.
// Only a failed or short read of the file fails the check.
HRESULT CheckDigests(io::IoStream* file, int64_t size, QKArray<PendingDigest*>& pending, SaveStampList& stamps) {
  std::sort(pending.begin(), pending.end(), [](const PendingDigest* a, const PendingDigest* b) {
    return std::lexicographical_compare(a->ranges + 1, a->ranges + 4, b->ranges + 1, b->ranges + 4);
  });
  WindowedReader prefixReader(file, size), spanReader(file, size);
  if (!prefixReader.Allocate() || !spanReader.Allocate()) return kSaveOutOfMemory;
  crypto::Sha256Hash prefix, span;
  int64_t hashed = 0;
  int64_t spanHoleStart = -1, spanHoleEnd = -1, spanHashed = 0;  // the span in progress and how far it is hashed
  HRESULT hr = S_OK;
  for (const PendingDigest* line : pending) {
    const PendingDigest& p = *line;
    // The file ends before the bytes the stamp covers (a cut file): that stamp is not valid, the others are
    // still checked.
    if (p.ranges[p.rangeCount - 1] > size) continue;
    hr = prefixReader.Hash(prefix, hashed, p.ranges[1]);
    if (FAILED(hr)) break;
    hashed = p.ranges[1];
    const bool hole = p.rangeCount == 6;
    if (hole) {
      const int64_t holeStart = p.ranges[1], holeEnd = p.ranges[2], digestStart = p.ranges[3];
      if (holeStart != spanHoleStart || holeEnd != spanHoleEnd) {
        if (holeEnd < spanHashed) continue;
        span = prefix;
        spanHoleStart = holeStart;
        spanHoleEnd = holeEnd;
        spanHashed = holeEnd;
      }
      hr = spanReader.Hash(span, spanHashed, digestStart);
      if (FAILED(hr)) break;
      spanHashed = digestStart;
    }
    // What is left is the stamp's own tail, at most kMaxStampTail bytes.
    crypto::Sha256Hash own = hole ? span : prefix;
    const int tail = p.rangeCount - 2;
    hr = (hole ? spanReader : prefixReader).Hash(own, p.ranges[tail], p.ranges[tail + 1]);
    if (FAILED(hr)) break;
    uint8_t digest[32];
    own.Final(digest);
    stamps[p.index].digestValid = std::memcmp(digest, p.expected, 32) == 0 ? 1 : 0;
  }
  return hr;
}

}  // namespace

HRESULT ReadSaveStamps(PdfDocument* document, bool latestOnly, SaveStampList& stamps) {
  stamps.Clear();
  if (!document) return kPdfInvalidArgument;
  document->EnterCriticalSection();
  struct Leave {
    PdfDocument* d;
    ~Leave() { d->LeaveCriticalSection(); }
  } leave{document};
  io::IoStream* source = document->SourceStream();
  if (!source) return S_FALSE;
  io::Status cloneStatus = 0;
  io::IoStream* file = source->Clone(&cloneStatus);
  if (!file) return kSaveOutOfMemory;
  auto* window = static_cast<char*>(qk_malloc(kWindow + kLineRoom + 1));
  if (!window) {
    delete file;
    return kSaveOutOfMemory;
  }
  const int64_t size = file->GetSize();
  HRESULT hr = S_OK;
  QKArray<PendingDigest*> pending;
  struct Owned {
    QKArray<PendingDigest*>& items;
    ~Owned() {
      for (PendingDigest* p : items) qk_free(p);
    }
  } owned{pending};
  // First the lines: windows overlap by a line's room so that a line across a window border is seen
  // whole once.
  for (int64_t start = 0; start < size && SUCCEEDED(hr); start += kWindow) {
    const int64_t want = std::min(size - start, kWindow + kLineRoom + 1);
    int64_t read = 0;
    const io::Status s = file->ReadAt(window, want, io::kSeekSet, start, read);
    if (io::Failed(s)) {
      hr = s;
      break;
    }
    for (int64_t i = 0; i + 4 <= read && i < kWindow && SUCCEEDED(hr); ++i) {
      if (window[i] != '%' || std::memcmp(window + i, "%MRK", 4) != 0) continue;
      SaveStampInfo info;
      info.offset = start + i;
      PendingDigest p{};
      p.index = stamps.Count();
      info.parsed = ParseStampLine(window + i, read - i, info.offset, info, p.ranges, &p.rangeCount, p.expected) ? 1 : 0;
      if (!stamps.Add(info)) hr = kSaveOutOfMemory;
      const bool check = info.parsed && p.rangeCount > 0 &&
                         p.ranges[p.rangeCount - 1] - p.ranges[p.rangeCount - 2] <= kMaxStampTail;
      if (SUCCEEDED(hr) && check) {
        auto* copy = static_cast<PendingDigest*>(qk_malloc(sizeof(PendingDigest)));
        if (copy) *copy = p;
        if (!copy || !pending.Add(copy)) {
          qk_free(copy);
          hr = kSaveOutOfMemory;
        }
      }
    }
  }
  qk_free(window);
  // Then the digests, all in one pass.
  if (SUCCEEDED(hr) && pending.count > 0) hr = CheckDigests(file, size, pending, stamps);
  delete file;
  if (latestOnly) stamps.KeepLast();
  if (FAILED(hr) || stamps.Count() == 0) return hr;

  // The revisions: file offsets of the sections read from the file.
  QKArray<int64_t> sections;
  for (XrefSection* s = document->Head(); s; s = s->older)
    if (s->kind <= XrefSection::kRebuilt && s->fileOffset != XrefSection::kNoFileOffset && !sections.Add(s->fileOffset))
      return kSaveOutOfMemory;
  auto between = [&](int64_t low, int64_t high) {
    uint32_t n = 0;
    for (int64_t o : sections) n += (o > low && o < high) ? 1 : 0;
    return n;
  };
  const uint32_t last = stamps.Count() - 1;
  const uint32_t above = between(stamps[last].offset, INT64_MAX);
  stamps[last].linkAfter = above > 0 ? 2 : (stamps[last].recordedLength < size ? 3 : 0);
  for (uint32_t i = last; i > 0; --i) {
    const uint8_t link = between(stamps[i - 1].offset, stamps[i].offset) == 1 ? 1 : 2;
    stamps[i - 1].linkAfter = link;
    stamps[i].linkBefore = link;
  }
  if (between(-1, stamps[0].offset) != 1) stamps[0].linkBefore = 2;
  return S_OK;
}

}  // namespace qk::pdf
