// The page encoder: a page becomes one generic region, or a symbol dictionary of its connected
// components with a text region that places them.
#include <bit>
#include <cstring>

#include "codecs/jbig2/Jbig2Encoder.h"
#include "codecs/jbig2/Jbig2Regions.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {

// Splits a page into its connected components, keeps one copy of each distinct shape, and queues
// the segments that carry the result. Extract paints the page into a bordered grid of cells, then
// for each unvisited cell runs GrowComponent, which marks a component and its box, and
// EmitComponent, which packs it and looks it up among earlier ones. Finish turns the surviving
// records into bitmaps. BuildSegments moves those results, or the page bitmap itself, into
// segments, and EncodeSegments writes them afterwards, so SetBitmap has to come first.
Jbig2SymbolExtractor::~Jbig2SymbolExtractor() { Clear(); }

Jbig2SymbolExtractor::RecordList::~RecordList() { qk_free(items); }

// Capacity goes 64, 128, 256 and so on up to 2^26 records. The fields change only once the larger
// block is in hand, and the caller still owns r.bits when this returns false.
bool Jbig2SymbolExtractor::RecordList::Add(const Record& r) {
  if (count == capacity) {
    uint32_t grown = capacity ? capacity * 2 : 64;
    if (grown > (1u << 26)) return false;
    void* block = qk_realloc_keep(items, int64_t{grown} * static_cast<int64_t>(sizeof(Record)));
    if (!block) return false;
    items = static_cast<Record*>(block);
    capacity = grown;
  }
  items[count++] = r;
  return true;
}

void Jbig2SymbolExtractor::Clear() {
  qk_free(cells_);
  cells_ = nullptr;
  for (uint32_t i = 0; i < records_.count; ++i) qk_free(records_[i].bits);
  records_.count = 0;
  sorted_.count = 0;
  // The extractor owns whatever symbols it still holds. BuildSegments swaps them out beforehand,
  // so those handed to a dictionary are not deleted here.
  for (uint32_t i = 0; i < symbols.count; ++i) delete symbols[i];
  symbols.count = 0;
  instances.count = 0;
  inverted = false;
}

int32_t Jbig2SymbolExtractor::Extract(const MonoBitmap& page) {
  Clear();
  if (!page.pixels) return kJbig2OutOfMemory;
  width_ = page.width;
  height_ = page.height;
  row_ = width_ + 2;
  const uint64_t cellCount = uint64_t{row_} * (height_ + 2);
  // Below 2^31 cells, each cell index fits the uint32_t entries of the stack.
  if (cellCount >= (uint64_t{1} << 31)) return kJbig2TooLarge;
  cells_ = static_cast<uint8_t*>(qk_calloc(static_cast<int64_t>(cellCount)));
  if (!cells_) return kJbig2OutOfMemory;

  uint64_t black = 0;
  const uint32_t fullBytes = width_ / 8;
  // Keeps only the real pixels of the last, partial byte: for a width of 11, 0xFF00 >> 3 is
  // 0x1FE0, cut to 0xE0, the top three bits. Padding bits would otherwise count as black.
  const uint8_t tailMask = static_cast<uint8_t>(0xFF00 >> (width_ % 8));
  for (uint32_t y = 0; y < height_; ++y) {
    const uint8_t* r = page.pixels + size_t{y} * page.stride;
    for (uint32_t i = 0; i < fullBytes; ++i) black += static_cast<uint32_t>(std::popcount(r[i]));
    if (width_ % 8) black += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(r[fullBytes] & tailMask)));
  }
  inverted = black > cellCount / 2;
  // Cell values: 0 is background or already emitted, 1 is foreground not yet visited, 3 belongs to
  // the component being grown.
  for (uint32_t y = 0; y < height_; ++y)
    for (uint32_t x = 0; x < width_; ++x)
      if (page.GetPixel(x, y) != inverted) cells_[size_t{y + 1} * row_ + x + 1] = 1;

  int32_t status = 0;
  for (uint32_t y = 0; y < height_ && status == 0; ++y)
    for (uint32_t x = 0; x < width_ && status == 0; ++x)
      if (cells_[size_t{y + 1} * row_ + x + 1] == 1) {
        // EmitComponent relies on the box and the cells of value 3 left by GrowComponent, so the
        // two run as a pair before the scan moves on.
        status = GrowComponent(x, y);
        if (status == 0) status = EmitComponent();
      }
  if (status == 0) status = Finish();
  qk_free(cells_);
  cells_ = nullptr;
  if (status != 0) {
    Clear();
    return status;
  }
  // The packed copies are no longer needed, as Finish has copied them into symbols. Only symbols,
  // instances and inverted outlive a successful call.
  for (uint32_t i = 0; i < records_.count; ++i) qk_free(records_[i].bits);
  records_.count = 0;
  sorted_.count = 0;
  return 0;
}

int32_t Jbig2SymbolExtractor::GrowComponent(uint32_t seedX, uint32_t seedY) {
  // A depth-first fill over the 8 neighbours; the stack holds cell indexes and never exceeds the cells.
  box_ = {seedX, seedY, seedX + 1, seedY + 1};
  stack_.count = 0;
  const uint32_t seed = (seedY + 1) * row_ + seedX + 1;
  // Cells are marked when pushed, not when popped, so none enters the stack twice.
  cells_[seed] = 3;
  if (!stack_.Add(seed)) return kJbig2OutOfMemory;
  const int64_t offsets[8] = {-int64_t{row_} - 1, -int64_t{row_}, -int64_t{row_} + 1, -1, 1,
                              int64_t{row_} - 1,  int64_t{row_},  int64_t{row_} + 1};
  while (stack_.count) {
    uint32_t c = stack_[--stack_.count];
    for (int64_t o : offsets) {
      // The zero border makes this index valid for foreground cells at the page edge, and stops a
      // fill from running off one row into the next.
      uint32_t nb = static_cast<uint32_t>(c + o);
      if (cells_[nb] != 1) continue;
      cells_[nb] = 3;
      // Undoes the border offset: with row_ 12, cell 40 is x = 40 % 12 - 1 = 3 and y = 40 / 12 - 1
      // = 2. The box is half-open, so x1 and y1 lie one past the last pixel.
      uint32_t x = nb % row_ - 1, y = nb / row_ - 1;
      if (x < box_.x0) box_.x0 = x;
      if (x >= box_.x1) box_.x1 = x + 1;
      if (y < box_.y0) box_.y0 = y;
      if (y >= box_.y1) box_.y1 = y + 1;
      if (!stack_.Add(nb)) return kJbig2OutOfMemory;
    }
  }
  return 0;
}

int32_t Jbig2SymbolExtractor::EmitComponent() {
  Record rec{};
  rec.width = box_.x1 - box_.x0;
  rec.height = box_.y1 - box_.y0;
  rec.rowBytes = (rec.width + 7) / 8;
  rec.bits = static_cast<uint8_t*>(qk_calloc(int64_t{rec.rowBytes} * rec.height));
  if (!rec.bits) return kJbig2OutOfMemory;
  for (uint32_t y = 0; y < rec.height; ++y) {
    uint8_t* cell = cells_ + size_t{box_.y0 + y + 1} * row_ + box_.x0 + 1;
    uint8_t* out = rec.bits + size_t{y} * rec.rowBytes;
    // Boxes of different components can overlap. Taking only cells of value 3 leaves a neighbour's
    // pixels at 1 for their own turn, and clearing the taken ones keeps them out of later boxes.
    for (uint32_t x = 0; x < rec.width; ++x)
      if (cell[x] == 3) {
        out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        ++rec.pixels;
        cell[x] = 0;
      }
  }
  const size_t bytes = size_t{rec.rowBytes} * rec.height;
  auto less = [&](const Record& a) {
    if (a.height != rec.height) return a.height < rec.height;
    if (a.width != rec.width) return a.width < rec.width;
    return a.pixels < rec.pixels;
  };
  auto same = [&](const Record& a) { return a.height == rec.height && a.width == rec.width && a.pixels == rec.pixels; };
  uint32_t lo = 0, hi = sorted_.count;
  // Finds the first record not less than the new one in height, width and pixel count; equal keys,
  // if there are any, start at lo.
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (less(records_[sorted_[mid]])) lo = mid + 1;
    else hi = mid;
  }
  uint32_t symbol = UINT32_MAX;
  // Equal keys do not prove equal shapes, so the whole run is compared byte by byte. The zeroed
  // allocation leaves padding bits 0, which makes comparing whole bytes exact.
  for (uint32_t i = lo; i < sorted_.count && same(records_[sorted_[i]]); ++i)
    if (std::memcmp(records_[sorted_[i]].bits, rec.bits, bytes) == 0) {
      symbol = sorted_[i];
      break;
    }
  if (symbol == UINT32_MAX) {
    // From here records_ owns the bits, so a failed InsertAt below leaves them for Clear to free.
    if (!records_.Add(rec)) {
      qk_free(rec.bits);
      return kJbig2OutOfMemory;
    }
    symbol = records_.count - 1;
    if (!sorted_.InsertAt(lo, symbol)) return kJbig2OutOfMemory;
  } else {
    qk_free(rec.bits);
  }
  // The id is still the record's index in order of discovery, because later insertions into
  // sorted_ shift positions. Finish translates it.
  Jbig2TextInstance in{static_cast<int32_t>(box_.x0), static_cast<int32_t>(box_.y0), symbol, 0};
  return instances.Add(in) ? 0 : kJbig2OutOfMemory;
}

int32_t Jbig2SymbolExtractor::Finish() {
  QKArray<uint32_t> position;
  // Room for all symbols is reserved up front, which is why the Add in the loop below goes
  // unchecked.
  if (!position.InsertCopies(0, records_.count, 0u) || !symbols.Reserve(sorted_.count)) return kJbig2OutOfMemory;
  // Inverts sorted_: if it holds {2, 0, 1}, position becomes {1, 2, 0}, and an instance of record
  // 2 gets id 0.
  for (uint32_t i = 0; i < sorted_.count; ++i) position[sorted_[i]] = i;
  for (uint32_t i = 0; i < instances.count; ++i) instances[i].id = position[instances[i].id];
  for (uint32_t i = 0; i < sorted_.count; ++i) {
    const Record& rec = records_[sorted_[i]];
    MonoBitmap* b = new MonoBitmap(rec.width, rec.height);
    if (!b || !b->pixels) {
      delete b;
      return kJbig2OutOfMemory;
    }
    // Copied row by row, as the bitmap's stride may differ from the record's tightly packed
    // rowBytes.
    for (uint32_t y = 0; y < rec.height; ++y)
      std::memcpy(b->pixels + size_t{y} * b->stride, rec.bits + size_t{y} * rec.rowBytes, rec.rowBytes);
    symbols.Add(b);
  }
  return 0;
}

// ---- pages ----

int Jbig2Page::SetBitmap(const MonoBitmap& source) {
  if (!source.pixels) return -1;
  MonoBitmapOwner copy(new MonoBitmap(source.width, source.height));
  if (!copy || !copy->pixels) return -1;
  std::memcpy(copy->pixels, source.pixels, size_t{source.stride} * source.height);
  // The page changes only after the copy has succeeded; a failure above leaves its old bitmap and
  // size.
  bitmap = std::move(copy);
  width = source.width;
  height = source.height;
  informationSeen = 1;
  return 0;
}

int Jbig2Page::BuildSegments(Jbig2Context* context, uint32_t options) {
  // Bits 4 to 7 choose the mode, so options 0x20 gives 2: 0 codes the full page, 1 crops to the
  // ink, 2 extracts symbols.
  const uint32_t mode = (options >> 4) & 15;
  flags = 0x01;
  xResolution = yResolution = 0;
  if (context->AddSegment(new Jbig2PageInfoSegment, 48, number) != 0) return -1;
  if (mode > 2) return -1;
  bool built = false;
  if (mode == 2 && bitmap) {
    Jbig2SymbolExtractor extractor;
    // A failed extraction is not an error: the bitmap is untouched and built stays false, so the
    // page falls back to a generic region.
    if (extractor.Extract(*bitmap) == 0) {
      auto* dict = new Jbig2SymbolDictionarySegment;
      if (!dict) return -1;
      dict->symbols.Swap(extractor.symbols);
      // The dictionary is added ahead of the text region, which refers to it by number.
      if (context->AddSegment(dict, 0, number) != 0) return -1;
      auto* text = new Jbig2TextRegionSegment;
      if (!text || !text->referred.Add(dict->number)) {
        delete text;
        return -1;
      }
      text->width = width;
      text->height = height;
      // REFCORNER top-left; an inverted page draws its white components onto a black region (XOR of
      // disjoint masks), so black outside every component box survives.
      text->tFlags = static_cast<uint16_t>(0x0010 | (extractor.inverted ? (2u << 7) | (1u << 9) : 0));
      text->instances.Swap(extractor.instances);
      if (context->AddSegment(text, 6, number) != 0) return -1;
      bitmap.reset();
      built = true;
    }
  }
  if (!built) {
    auto* region = new Jbig2GenericRegionSegment;
    if (!region) return -1;
    if (mode == 1 && bitmap) {
      InkBox box;
      bitmap->GetInkBox(&box, 0);
      // Crops only when there is ink and its box is smaller than the page. On a 1000 x 800 page
      // with ink in x 100 to 300 and y 50 to 90, the region becomes 200 x 40, placed at (100, 50).
      if (box.x1 > box.x0 && box.y1 > box.y0 && (box.x1 - box.x0 != width || box.y1 - box.y0 != height)) {
        MonoBitmapOwner cut(new MonoBitmap(box.x1 - box.x0, box.y1 - box.y0));
        if (!cut || !cut->pixels) {
          delete region;
          return -1;
        }
        cut->Compose(*bitmap, 0, 0, static_cast<int32_t>(cut->width), static_cast<int32_t>(cut->height),
                     static_cast<int32_t>(box.x0), static_cast<int32_t>(box.y0), 4);
        region->bitmap = std::move(cut);
        region->x = static_cast<int32_t>(box.x0);
        region->y = static_cast<int32_t>(box.y0);
        bitmap.reset();
      }
    }
    // The bitmap moves out of the page here, so another build needs a new SetBitmap.
    if (!region->bitmap) region->bitmap = std::move(bitmap);
    if (region->bitmap) {
      region->width = region->bitmap->width;
      region->height = region->bitmap->height;
    }
    if (context->AddSegment(region, 39, number) != 0) return -1;
  }
  if (options & kJbig2EncodeEndOfPage) {
    if (context->AddSegment(new Jbig2Segment, 49, number) != 0) return -1;
  }
  return 0;
}

int Jbig2Page::EncodeSegments() {
  int status = 0;
  // Stops at the first negative status. Otherwise the last segment's status is returned, or 0 when
  // there are no segments.
  for (uint32_t i = 0; i < segments.count; ++i) {
    status = segments[i]->Encode(this);
    if (status < 0) return status;
  }
  return status;
}

}  // namespace qk::codecs
