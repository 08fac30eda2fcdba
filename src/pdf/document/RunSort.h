#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace qk::pdf {

// Sorts [first, last) stably by less. Tables and saves list their objects in order, forwards or
// backwards, as often as not, or as a few such runs one after the other: a range of at most kMaxRuns
// runs (non-decreasing, or strictly decreasing, which reversed stays stable) is merged run by run,
// in linear time for one run. Anything else is merge-sorted whole. Like std::stable_sort, it works
// without extra memory, only slower, when none can be had.
template <class It, class Less>
void StableSortRuns(It first, It last, Less less) {
  constexpr size_t kMaxRuns = 32;
  It bounds[kMaxRuns + 1];  // run k is [bounds[k], bounds[k + 1])
  size_t runs = 0;
  bounds[0] = first;
  for (It at = first; at != last;) {
    if (runs == kMaxRuns) {
      std::stable_sort(first, last, less);
      return;
    }
    It end = std::next(at);
    if (end != last && less(*end, *at)) {
      while (end != last && less(*end, *std::prev(end))) ++end;
      std::reverse(at, end);
    } else {
      while (end != last && !less(*end, *std::prev(end))) ++end;
    }
    bounds[++runs] = end;
    at = end;
  }
  while (runs > 1) {
    size_t merged = 0;
    for (size_t i = 0; i < runs; i += 2) {
      const size_t end = std::min(i + 2, runs);
      if (i + 1 < runs) std::inplace_merge(bounds[i], bounds[i + 1], bounds[end], less);
      bounds[++merged] = bounds[end];
    }
    runs = merged;
  }
}

}  // namespace qk::pdf
