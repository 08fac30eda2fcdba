#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "qkcrt/QKMemory.h"

namespace qk::pdf {

// Sorts [first, last) stably by less when it is at most kMaxRuns runs (non-decreasing, or strictly
// decreasing, which reversed stays stable), merging them run by run, in linear time for one run, and
// returns true; otherwise returns false, leaving the range in some order of its items.
template <class It, class Less>
bool MergeFewRuns(It first, It last, Less less) {
  constexpr size_t kMaxRuns = 32;
  It bounds[kMaxRuns + 1];  // run k is [bounds[k], bounds[k + 1])
  size_t runs = 0;
  bounds[0] = first;
  for (It at = first; at != last;) {
    if (runs == kMaxRuns) return false;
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
  return true;
}

// Sorts [first, last) stably by less. Tables and saves list their objects in order, forwards or
// backwards, as often as not, or as a few such runs one after the other: such a range is merged run by
// run (MergeFewRuns). Anything else is merge-sorted whole. Like std::stable_sort, it works without
// extra memory, only slower, when none can be had.
template <class It, class Less>
void StableSortRuns(It first, It last, Less less) {
  if (!MergeFewRuns(first, last, less)) std::stable_sort(first, last, less);
}

// Sorts [first, last) stably by key(item), an unsigned number (an offset in the file). A range of few
// runs is merged as StableSortRuns does; any other is placed by counting, a few bits of the key per
// pass, least significant first, so that a file's objects in random order cost linear time as they do
// in order. Without memory for the copy the passes need, std::stable_sort.
template <class T, class Key>
void StableSortByKey(T* first, T* last, Key key) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto less = [&](const T& a, const T& b) { return key(a) < key(b); };
  if (MergeFewRuns(first, last, less)) return;
  const size_t count = static_cast<size_t>(last - first);
  // Digits of at most 11 bits keep the counters in the first-level cache.
  constexpr unsigned kMaxDigitBits = 11;
  uint64_t highest = 0;
  for (const T* at = first; at != last; ++at) highest = std::max<uint64_t>(highest, key(*at));
  const unsigned bits = static_cast<unsigned>(std::bit_width(highest));
  const unsigned passes = std::max(1u, (bits + kMaxDigitBits - 1) / kMaxDigitBits);
  const unsigned digitBits = std::max(1u, (bits + passes - 1) / passes);
  T* buffer = static_cast<T*>(qk_malloc(static_cast<int64_t>(count * sizeof(T))));
  if (!buffer) {
    std::stable_sort(first, last, less);
    return;
  }
  const uint64_t mask = (uint64_t{1} << digitBits) - 1;
  std::array<size_t, size_t{1} << kMaxDigitBits> starts;
  T* from = first;
  T* to = buffer;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * digitBits;
    const auto digit = [&](const T& item) { return (static_cast<uint64_t>(key(item)) >> shift) & mask; };
    std::fill_n(starts.begin(), mask + 1, size_t{0});
    for (const T* at = from; at != from + count; ++at) ++starts[digit(*at)];
    // A digit every item shares moves nothing.
    if (starts[digit(*from)] == count) continue;
    size_t sum = 0;
    for (uint64_t d = 0; d <= mask; ++d) sum += std::exchange(starts[d], sum);
    for (const T* at = from; at != from + count; ++at) to[starts[digit(*at)]++] = *at;
    std::swap(from, to);
  }
  if (from != first) std::memcpy(first, from, count * sizeof(T));
  qk_free(buffer);
}

}  // namespace qk::pdf
