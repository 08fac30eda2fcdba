/*
 * Sorts the rows read from one cross-reference section and finds them by binary search, so
 * Normalize must run after the last row is added and before the first Find.
 */
#include "pdf/document/repair/XrefRows.h"

#include <algorithm>
#include <new>

#include "pdf/document/RunSort.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {

static_assert(sizeof(XrefRow) == 16);

XrefRows* XrefRows::Create() {
  // The object is built in a qk_malloc block, so it has to go back through Destroy rather than
  // delete.
  void* block = qk_malloc(static_cast<int64_t>(sizeof(XrefRows)));
  return block ? new (block) XrefRows() : nullptr;
}

void XrefRows::Destroy(XrefRows* rows) {
  if (!rows) return;
  rows->~XrefRows();
  qk_free(rows);
}

const XrefRow* XrefRows::Find(uint32_t n) const {
  const XrefRow* it =
      std::lower_bound(rows.begin(), rows.end(), n, [](const XrefRow& r, uint32_t number) { return r.number < number; });
  return it != rows.end() && it->number == n ? it : nullptr;
}

void XrefRows::Normalize() {
  bool tidy = true;
  for (uint32_t i = 1; i < rows.count && tidy; ++i) tidy = rows[i - 1].number < rows[i].number;
  // A file of many updates keeps as many sections of a few rows: no room to grow is kept.
  if (tidy) return rows.ShrinkToFit();
  StableSortByKey(rows.begin(), rows.end(), [](const XrefRow& r) { return uint64_t{r.number}; });
  uint32_t kept = 0;
  for (uint32_t i = 0; i < rows.count; ++i) {
    // The stable sort keeps equal numbers in reading order, so only the last of each run is
    // copied: 5a, 3, 5b sorts to 3, 5a, 5b and leaves 3, 5b.
    if (i + 1 < rows.count && rows[i + 1].number == rows[i].number) continue;
    rows[kept++] = rows[i];
  }
  rows.count = kept;
  rows.ShrinkToFit();
}

}  // namespace qk::pdf
