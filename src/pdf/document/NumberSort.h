#pragma once

#include <algorithm>
#include <cstdint>

#include "qkcrt/QKArray.h"

namespace qk::pdf {

// Sorts items stably by their object number (number(item)). Object numbers are mostly dense: where the
// highest is at most four times the count (plus a margin), one counting pass places them in linear time,
// and starts, when given, receives for each n up to highest + 1 the index of the first item numbered n or
// more. Otherwise the items are merge-sorted and starts is left empty. False when memory runs out.
template <class T, class Number>
bool StableSortByNumber(QKArray<T>& items, Number number, QKArray<uint32_t>* starts = nullptr) {
  QKArray<uint32_t> own;
  QKArray<uint32_t>& first = starts ? *starts : own;
  first.Clear();
  const uint32_t count = items.count;
  uint64_t highest = 0;
  for (const T& item : items) highest = std::max<uint64_t>(highest, number(item));
  if (count == 0 || highest > 4 * uint64_t{count} + 1024 || highest >= UINT32_MAX - 1) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return number(a) < number(b); });
    return true;
  }
  // first[n + 1] counts the items numbered n; summed up, first[n] is where number n begins.
  const uint32_t slots = static_cast<uint32_t>(highest) + 2;
  if (!first.InsertCopies(0, slots, 0)) return false;
  for (const T& item : items) ++first[number(item) + 1];
  for (uint32_t n = 1; n < slots; ++n) first[n] += first[n - 1];
  QKArray<T> sorted;
  if (!sorted.Reserve(count)) {
    first.Clear();
    return false;
  }
  sorted.count = count;
  // Each placement moves its number's cursor on: first[n] ends where number n + 1 begins.
  for (const T& item : items) sorted[first[number(item)]++] = item;
  for (uint32_t n = slots - 1; n > 0; --n) first[n] = first[n - 1];
  first[0] = 0;
  items.Swap(sorted);
  return true;
}

}  // namespace qk::pdf
