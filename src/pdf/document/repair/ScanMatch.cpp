// How each cross-reference section found by the whole-file scan agrees with the scanned objects: the
// runs of its entries that meet consecutive object records, and the chain of runs the rebuild trusts.
#include <algorithm>
#include <new>

#include "pdf/document/repair/FileScan.h"
#include "pdf/document/RunSort.h"

namespace qk::pdf {

namespace {

struct Entry {
  int64_t offset;
  uint32_t number;
};

// Chain scores compare by entries covered inside the revision, then by exact runs, then in total.
struct Weight {
  uint64_t inside = 0;
  uint64_t exact = 0;
  uint64_t total = 0;

  Weight operator+(const Weight& o) const { return {inside + o.inside, exact + o.exact, total + o.total}; }
  bool operator<(const Weight& o) const {
    if (inside != o.inside) return inside < o.inside;
    if (exact != o.exact) return exact < o.exact;
    return total < o.total;
  }
};

Weight WeightOf(const MatchRun& run) {
  return {run.inside ? run.length : 0u, run.exact ? run.length : 0u, run.length};
}

bool IsRevisionEnd(uint32_t type) { return type == kScanEof; }

}  // namespace

int32_t FileScan::IndexOf(const ScanRecord* record) const {
  ScanRecord* const* begin = records_.begin();
  ScanRecord* const* end = records_.end();
  ScanRecord* const* it = std::lower_bound(begin, end, record->position,
                                           [](const ScanRecord* r, int64_t p) { return r->position < p; });
  for (; it != end && (*it)->position == record->position; ++it)
    if (*it == record) return static_cast<int32_t>(it - begin);
  return -1;
}

HRESULT FileScan::MatchSections() {
  if (sectionCount_ == 0) return S_OK;
  QKArray<uint32_t> objects;  // record indexes of the object records, in file order
  for (uint32_t i = 0; i < records_.count; ++i)
    if (records_[i]->IsObject() && !objects.Add(i)) return kPdfOutOfMemory;
  if (!BuildObjectIndex(records_.count)) return kPdfOutOfMemory;
  for (const SectionRows& read : sections_) {
    const int32_t at = IndexOf(read.record);
    if (at < 0) continue;
    const uint32_t i = static_cast<uint32_t>(at);
    void* memory = qk_malloc(sizeof(SectionMatch));
    if (!memory) return kPdfOutOfMemory;
    auto* match = new (memory) SectionMatch;
    if (!matches_.Add(match)) {
      match->~SectionMatch();
      qk_free(match);
      return kPdfOutOfMemory;
    }
    try {
      MatchSection(i, objects, *match);
    } catch (const std::bad_alloc&) {
      return kPdfOutOfMemory;
    }
  }
  return S_OK;
}

void FileScan::MatchSection(uint32_t recordIndex, const QKArray<uint32_t>& objects, SectionMatch& match) {
  match.record = recordIndex;
  match.revisionFirst = 0;
  for (uint32_t i = recordIndex; i-- > 0;) {
    if (IsRevisionEnd(records_[i]->type)) {
      match.revisionFirst = i + 1;
      break;
    }
  }
  match.revisionLast = records_.count - 1;
  for (uint32_t i = recordIndex; i < records_.count; ++i) {
    if (IsRevisionEnd(records_[i]->type)) {
      match.revisionLast = i;
      break;
    }
  }

  const XrefRows& section = *SectionOf(records_[recordIndex]);
  std::vector<Entry, QKAllocator<Entry>> entries;
  entries.reserve(section.rows.count);
  for (const XrefRow& e : section.rows)
    if (e.type == kXrefInUse && e.offset > 0 && e.number != section.streamObjectNumber)
      entries.push_back({e.offset, e.number});
  StableSortByKey(entries.data(), entries.data() + entries.size(),
                  [](const Entry& e) { return static_cast<uint64_t>(e.offset); });
  match.inUse = static_cast<uint32_t>(entries.size());

  // Where an object record stands among the object records.
  auto ordinalOf = [&](uint32_t record) {
    return static_cast<uint32_t>(std::lower_bound(objects.begin(), objects.end(), record) - objects.begin());
  };
  auto holds = [&](const ScanRecord* r, int64_t offset) { return offset >= r->start && offset <= r->position; };

  for (uint32_t i = 0; i < entries.size();) {
    // A run starts at the record the entry points into, else at the newest record of its number.
    bool exact = true;
    int32_t at = FindRecordByPosition(entries[i].offset);
    if (at < 0) {
      exact = false;
      const ScanRecord* named = FindObject(entries[i].number);
      at = named ? IndexOf(named) : -1;
    }
    if (at < 0) {
      ++i;
      continue;
    }
    MatchRun run;
    run.firstEntry = i;
    run.firstRecord = run.lastRecord = static_cast<uint32_t>(at);
    run.length = 1;
    run.numberOffset = int64_t{records_[static_cast<uint32_t>(at)]->objectNumber} - entries[i].number;
    uint32_t ordinal = ordinalOf(run.firstRecord);
    while (i + 1 < entries.size() && ordinal + 1 < objects.count) {
      const ScanRecord* next = records_[objects[ordinal + 1]];
      if (int64_t{next->objectNumber} - entries[i + 1].number != run.numberOffset) break;
      exact = exact && holds(next, entries[i + 1].offset);
      ++ordinal;
      ++i;
      ++run.length;
      run.lastRecord = objects[ordinal];
    }
    run.exact = exact;
    run.inside = run.firstRecord >= match.revisionFirst && run.lastRecord <= match.revisionLast;
    match.runs.push_back(run);
    ++i;
  }

  // The chain: runs that share no record, weighed as above (weighted interval scheduling over the
  // runs ordered by their last record).
  const uint32_t n = static_cast<uint32_t>(match.runs.size());
  if (n == 0) return;
  std::vector<uint32_t, QKAllocator<uint32_t>> order(n);
  std::vector<Weight, QKAllocator<Weight>> best;  // best[k]: the best chain among the first k runs in order
  std::vector<uint8_t, QKAllocator<uint8_t>> taken;
  best.reserve(n + 1);
  taken.reserve(n);
  for (uint32_t k = 0; k < n; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return match.runs[a].lastRecord < match.runs[b].lastRecord;
  });
  best.push_back(Weight{});
  for (uint32_t k = 0; k < n; ++k) {
    const MatchRun& run = match.runs[order[k]];
    // The runs that end before this one starts come first in the order.
    const uint32_t before = static_cast<uint32_t>(
        std::lower_bound(order.begin(), order.begin() + k, run.firstRecord,
                         [&](uint32_t o, uint32_t first) { return match.runs[o].lastRecord < first; }) -
        order.begin());
    const Weight with = best[before] + WeightOf(run);
    const bool take = best[k] < with;
    best.push_back(take ? with : best[k]);
    taken.push_back(take ? 1 : 0);
  }
  for (uint32_t k = n; k > 0;) {
    if (!taken[k - 1]) {
      --k;
      continue;
    }
    const MatchRun& run = match.runs[order[k - 1]];
    match.chain.push_back(order[k - 1]);
    match.covered += run.length;
    if (run.exact) match.coveredExact += run.length;
    if (run.inside) match.coveredInside += run.length;
    k = static_cast<uint32_t>(
        std::lower_bound(order.begin(), order.begin() + (k - 1), run.firstRecord,
                         [&](uint32_t o, uint32_t first) { return match.runs[o].lastRecord < first; }) -
        order.begin());
  }
  std::reverse(match.chain.begin(), match.chain.end());

  // The revision ends right after the last run when only the section's own table, its trailer and the
  // end marks stand between them.
  uint32_t next = match.runs[match.chain.back()].lastRecord + 1;
  while (next < records_.count && (records_[next]->type == kScanXref || records_[next]->type == kScanTrailer ||
                                   records_[next]->type == kScanTrailerDamaged))
    ++next;
  match.endsRevision = next >= records_.count || records_[next]->type == kScanEof ||
                       records_[next]->type == kScanStartXref || records_[next]->type == kScanXrefStream;
}

}  // namespace qk::pdf
