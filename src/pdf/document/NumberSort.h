#pragma once

#include <algorithm>
#include <cstdint>

#include "pdf/document/RunSort.h"
#include "qkcrt/QKArray.h"

namespace qk::pdf {

// Sorts items stably by their object number (number(item)), in linear time whatever their order
// (StableSortByKey: a few bits of the number per counting pass, each pass writing to a few places at a
// time, where one pass over all numbers would write all over a large array). Object numbers are
// mostly dense: where the highest is at most four times the count (plus a margin), starts, when given,
// receives for each n up to highest + 1 the index of the first item numbered n or more; otherwise starts
// is left empty. False when memory runs out.
template <class T, class Number>
bool StableSortByNumber(QKArray<T>& items, Number number, QKArray<uint32_t>* starts = nullptr) {
  if (starts) starts->Clear();
  const uint32_t count = items.count;
  StableSortByKey(items.begin(), items.end(), [&](const T& item) { return uint64_t{number(item)}; });
  if (!starts || count == 0) return true;
  const uint64_t highest = number(items[count - 1]);
  if (highest > 4 * uint64_t{count} + 1024 || highest >= UINT32_MAX - 1) return true;
  // first[n] is where number n begins: the items before it are numbered below n.
  QKArray<uint32_t>& first = *starts;
  const uint32_t slots = static_cast<uint32_t>(highest) + 2;
  if (!first.InsertCopies(0, slots, 0)) return false;
  uint32_t at = 0;
  for (uint32_t n = 0; n < slots; ++n) {
    while (at < count && number(items[at]) < n) ++at;
    first[n] = at;
  }
  return true;
}

}  // namespace qk::pdf
