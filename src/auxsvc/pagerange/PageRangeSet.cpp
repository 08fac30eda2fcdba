/*
 * Works out which pages of an N-page document are selected and gives them as a count, one by one,
 * as bits or as a list. The kind decides which stored data is used, so parsing a text or setting a
 * list selects nothing until the kind names it. The count is computed on demand and cached in
 * m_count, where -1 means unknown; setters put -1 back when the count may change. Every listing
 * runs through one stored cursor, so a new walk has to begin with a restart and ends the one in
 * progress.
 */
#include "auxsvc/pagerange/PageRangeSet.h"

#include <algorithm>
#include <cstdint>


namespace qk::auxsvc {

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// A minus is not among these, so the walk over "1 - 3" passes the spaces and the minus and stops
// at the 3, which keeps both numbers in one range.
bool EndsToken(char16_t c) { return c == u',' || c == u';' || c == u'^' || IsDigit(c); }

// The largest page number a text or SetRange can name: its 0-based index and its number both fit int32.
constexpr int32_t kMaxPageNumber = INT32_MAX;

// Leading zeros skipped, at most ten digits used; the rest of the digits are passed over. A number
// beyond int32 reads as the largest one, not as a wrapped negative. *any tells whether there were digits.
int32_t ReadDigits(const char16_t* t, int32_t n, int32_t* p, bool* any) {
  int32_t start = *p;
  while (*p < n && t[*p] == u'0') ++*p;
  // Ten digits give at most 9999999999, which fits int64, so nothing overflows before the cut to
  // int32.
  int64_t value = 0;
  for (int used = 0; used < 10 && *p < n && IsDigit(t[*p]); ++used, ++*p) value = value * 10 + (t[*p] - u'0');
  while (*p < n && IsDigit(t[*p])) ++*p;
  *any = *p > start;
  return static_cast<int32_t>(std::min<int64_t>(value, kMaxPageNumber));
}

// N - k + 1 for a number counted from the end; beyond the end it stops at the largest number.
int32_t FromEnd(int32_t pages, int32_t k) {
  return static_cast<int32_t>(std::min<int64_t>(int64_t{pages} - k + 1, kMaxPageNumber));
}

}  // namespace

// Kind and filter keep their values. The page count goes back to 0, so nothing is selected until
// it is set again.
void PageRangeSet::Clear() {
  m_ranges.count = 0;
  m_text.Clear();
  m_list.count = 0;
  m_pages = 0;
  m_count = -1;
  m_current = m_custom = -1;
  m_currentRect = m_customRect = PageRect{};
  m_reversed = false;
  ResetEnumeration();
}

void PageRangeSet::CopyFrom(const PageRangeSet& other) {
  if (&other == this) return;
  Clear();
  for (const PageRangeEntry& e : other.m_ranges)
    if (!m_ranges.Add(e)) break;
  m_text.Assign(other.m_text.Text(), other.m_text.Length());
  m_pages = other.m_pages;
  m_count = other.m_count;
  if (other.m_list.count > 0 && m_list.Reserve(other.m_list.count))
    for (int32_t v : other.m_list) m_list.Add(v);
  m_current = other.m_current;
  m_custom = other.m_custom;
  m_cursor = other.m_cursor;
  m_position = other.m_position;
  m_previous = other.m_previous;
  m_kind = other.m_kind;
  m_filter = other.m_filter;
  m_reversed = other.m_reversed;
  m_currentRect = other.m_currentRect;
  m_customRect = other.m_customRect;
}

// Turns each token into a 0-based entry: "1-3, 8, 12-" gives {0,2}, {7,7} and {11,-1}. Caret
// numbers are worked out from m_pages here, so the page count has to be set first, and a later
// SetPageCount does not move them. The earlier ranges are gone even when the result is false.
bool PageRangeSet::ParseText(const char16_t* text) {
  m_text.Clear();
  m_ranges.count = 0;
  if (m_kind == kRanges) m_count = -1;
  if (!text || !*text || !m_text.Assign(text)) return false;
  const char16_t* t = m_text.Text();
  const int32_t n = m_text.Length();
  int32_t p = 0, lastEnd = -1;
  for (;;) {
    while (p < n && t[p] != u'-' && t[p] != u'^' && !IsDigit(t[p])) ++p;
    if (p >= n) return m_ranges.count > 0;
    const int32_t start = p;
    bool open = false, range = false, any = false;
    int32_t first = 0, last = -1;
    if (t[p] == u'-') {
      // With nothing between the previous range and this minus, the whole text is refused. "1-3
      // -5" has a space there and gives {0,2} and {0,4} with an open start.
      if (start == lastEnd) {  // "1-3-5"
        m_text.Clear();
        m_ranges.count = 0;
        return false;
      }
      open = range = true;
      first = 1;
      ++p;
      while (p < n && !EndsToken(t[p])) ++p;
    } else {
      const bool caret = t[p] == u'^';
      if (caret) ++p;
      int32_t k = ReadDigits(t, n, &p, &any);
      if (!any) k = 1;
      if (caret) {
        if (k < 1) {  // "^0": the caret is ignored and the digits read again as a token
          p = start + 1;
          continue;
        }
        k = FromEnd(m_pages, k);
      }
      first = k;
      while (p < n && !EndsToken(t[p])) {
        if (t[p] == u'-') range = true;
        ++p;
      }
    }
    if (range) {
      if (p < n && (t[p] == u'^' || IsDigit(t[p]))) {
        const bool caret = t[p] == u'^';
        if (caret) ++p;
        int32_t k = ReadDigits(t, n, &p, &any);
        if (!any) k = 1;
        last = caret ? FromEnd(m_pages, k) : k;
      }
    } else {
      last = first;
    }
    lastEnd = p;
    // From here first is 0-based, but last stays 1-based until the test below is done, so last ==
    // 0 still means page number 0. On ten pages "12-15" is dropped, while "12-5" stays as {11,4}.
    if (first > 0) --first;
    // A count from the end that passes the first page leaves a negative number, which every use reads as
    // unsigned, i.e. beyond the last page. It is stored as the page it then stands for (the last page, or
    // to the last page for an end), so that the range formats as numbers that read back the same.
    if ((first < 0 && last < 0) || (first == 0 && last == 0) ||
        (m_pages > 0 && static_cast<uint32_t>(first) >= static_cast<uint32_t>(m_pages) &&
         (last < 0 || last > m_pages)))
      continue;
    // On ten pages "^12-3" arrives with first = -1 and becomes {9,2}, which runs down from page 10
    // to page 3.
    if (first < 0) first = m_pages > 0 ? m_pages - 1 : kMaxPageNumber - 1;
    if (last > 0) --last;
    if (last < 0) last = -1;
    if (!m_ranges.Add(PageRangeEntry{first, last, open ? kOpenStart : 0u, 0})) return m_ranges.count > 0;
  }
}

// Works from the entries, not from m_text, so dropped tokens are absent and caret numbers come out
// as plain ones. After a false result out may hold part of the text.
bool PageRangeSet::FormatText(QKString* out) const {
  out->Clear();
  QKString number;
  auto append = [&](int32_t page) { return number.Format(u"%d", page + 1) && out->AppendString(number); };
  for (uint32_t i = 0; i < m_ranges.count; ++i) {
    const PageRangeEntry& e = m_ranges[i];
    bool ok = i == 0 || out->Append(u", ");
    if (e.first == e.last) {
      ok = ok && append(e.first);
    } else {
      if (!(e.flags & kOpenStart)) ok = ok && append(e.first);
      ok = ok && out->Append(u"-");
      if (e.last != -1) ok = ok && append(e.last);
    }
    if (!ok) return false;
  }
  return true;
}

// Replaces all ranges by one and makes ranges the kind. A negative last means to the end: (2, -1)
// gives "3-" while the page count is 0, and "3-10" with ten pages. A non-negative last below first
// becomes first, so (4, 1) on ten pages gives {4,4}.
void PageRangeSet::SetRange(int32_t first, int32_t last) {
  m_text.Clear();
  m_ranges.count = 0;
  m_kind = kRanges;
  m_count = -1;
  // Indexes stop at the largest page number's index, so that the text's numbers fit int32 too.
  int32_t f = std::clamp(first, 0, kMaxPageNumber - 1);
  int32_t l = static_cast<uint32_t>(last) >= static_cast<uint32_t>(f) ? last : f;
  if (m_pages > 0 && static_cast<uint32_t>(l) >= static_cast<uint32_t>(m_pages)) l = m_pages - 1;
  l = l < 0 ? -1 : std::min(l, kMaxPageNumber - 1);
  if (l < 0)
    m_text.Format(u"%d-", f + 1);
  else
    m_text.Format(u"%d-%d", f + 1, l + 1);
  m_ranges.Add(PageRangeEntry{f, l, 0, 0});
}

// Values are stored as given, even those outside the document, since counting and walking skip
// them. A null or empty input empties the list and succeeds.
bool PageRangeSet::SetPageList(const int32_t* values, int32_t count) {
  m_list.count = 0;
  if (m_kind == kList) m_count = -1;
  if (!values || count <= 0) return true;
  if (!m_list.Reserve(static_cast<uint32_t>(count))) return false;
  for (int32_t i = 0; i < count; ++i) m_list.Add(values[i]);
  return true;
}

void PageRangeSet::SetKind(int32_t kind) {
  if (kind == -1) kind = kAll;
  if (kind != m_kind) m_count = -1;
  m_kind = kind;
}

// Only the kinds for all pages, ranges and lists obey the filter. A value that is neither -1 nor
// one of the three filters changes nothing.
void PageRangeSet::SetFilter(int32_t filter) {
  if (filter == -1) filter = kAllPages;
  if (filter != kAllPages && filter != kOddNumbers && filter != kEvenNumbers) return;
  if (filter != m_filter) m_count = -1;
  m_filter = filter;
}

void PageRangeSet::SetPageCount(int32_t n) {
  if (n != m_pages) m_count = -1;
  m_pages = n;
}

void PageRangeSet::SetCurrentPage(int32_t page, const PageRect& rect) {
  m_current = page;
  m_currentRect = rect;
  m_count = -1;
}

void PageRangeSet::SetCustomPage(int32_t page, const PageRect& rect) {
  m_custom = page;
  m_customRect = rect;
  m_count = -1;
}

// A rectangle or list kind without usable data falls back to nothing for fallback 0, otherwise to
// all pages. A bad rectangle costs the custom page its number too, while the current page keeps
// its own.
void PageRangeSet::Validate(int32_t fallback) {
  const int32_t to = fallback == 0 ? kNothing : kAll;
  const int32_t before = m_kind;
  if (!Below(m_current)) {
    m_current = -1;
    m_currentRect = PageRect{};
    if (m_kind == kCurrentRect) m_kind = to;
  }
  if (m_kind == kCurrentRect && !m_currentRect.Valid()) {
    m_currentRect = PageRect{};
    m_kind = to;
  }
  if (!Below(m_custom) || !m_customRect.Valid()) {
    m_custom = -1;
    m_customRect = PageRect{};
    if (m_kind == kCustomRect) m_kind = to;
  }
  if (m_kind == kList && m_list.count == 0) m_kind = to;
  // A page dropped above already counted as none, so only a changed kind makes the cached count
  // stale.
  if (m_kind != before) m_count = -1;
}

bool PageRangeSet::Passes(int32_t page) const {
  if (m_filter == kOddNumbers) return page % 2 == 0;
  if (m_filter == kEvenNumbers) return page % 2 == 1;
  return true;
}

// A page named twice counts twice, just as NextPage yields it twice.
int32_t PageRangeSet::GetCount() {
  if (m_pages <= 0) return 0;
  if (m_count != -1) return m_count;
  int32_t count = 0;
  const int32_t n = m_pages;
  // The pages at even 0-based positions: half rounded up, without passing int32 for the largest n.
  const int32_t evenPositions = n - n / 2;
  switch (m_kind) {
    case kAll:
      count = m_filter == kOddNumbers ? evenPositions : m_filter == kEvenNumbers ? n / 2 : n;
      break;
    case kFirst:
    case kLast:
      count = 1;
      break;
    case kOdd:
      count = evenPositions;
      break;
    case kEven:
      count = n / 2;
      break;
    case kRanges: {
      // Overlapping ranges of a huge document could pass int32: the count stops at its largest value.
      int64_t total = 0;
      for (const PageRangeEntry& e : m_ranges) {
        // Unsigned, an open end of -1 is the largest value and so becomes hi. With n = 20, {11,-1}
        // gives 19 - 11 + 1 = 9 pages.
        uint32_t lo = std::min<uint32_t>(e.first, e.last), hi = std::max<uint32_t>(e.first, e.last);
        if (lo >= static_cast<uint32_t>(n)) continue;
        const int64_t pages = int64_t{std::min<uint32_t>(hi, n - 1)} - lo + 1;
        // Half of the pages pass, and an odd length adds one if its first page passes. The 9 pages
        // from index 11 start at number 12, so they hold 4 odd numbers: 13, 15, 17 and 19.
        if (m_filter == kAllPages)
          total += pages;
        else
          total += pages / 2 + ((pages % 2 == 1 && lo % 2 == (m_filter == kOddNumbers ? 0u : 1u)) ? 1 : 0);
      }
      count = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
      break;
    }
    case kList:
      // Values outside the document are never selected.
      for (int32_t v : m_list)
        if (Below(v) && Passes(v)) ++count;
      break;
    case kCurrent:
    case kCurrentRect:
      count = Below(m_current) ? 1 : 0;
      break;
    case kCustomRect:
      count = Below(m_custom) ? 1 : 0;
      break;
    default:
      break;
  }
  m_count = count;
  return count;
}

// A cursor of -2 marks a walk not yet begun, so the first page starts a run whatever the kind.
// Ranges and lists report further run starts themselves.
int32_t PageRangeSet::NextPage(int32_t* newRun, bool restart) {
  if (m_pages <= 0) return -1;
  if (restart) ResetEnumeration();
  if (newRun) *newRun = m_cursor == -2 ? 1 : 0;
  int32_t page = Next(newRun);
  if (page < 0 && newRun) *newRun = 0;
  return page;
}

int32_t PageRangeSet::Next(int32_t* newRun) {
  const int32_t n = m_pages;
  auto once = [&](int32_t page) {
    if (m_cursor != -2) return -1;
    m_cursor = 0;
    return page;
  };
  switch (m_kind) {
    case kAll:
    case kOdd:
    case kEven: {
      const int32_t step = m_kind == kAll ? 1 : 2;
      const int32_t low = m_kind == kEven ? 1 : 0;
      if (n - 1 < low) return -1;  // even pages of a one-page document: none
      const int32_t high = low + (n - 1 - low) / step * step;  // the largest index of the sequence below N
      if (m_cursor == -2) {
        m_cursor = 0;
        // Starts one step outside, because the loop moves before it tests. For the even pages of
        // ten, reversed, high is 9 and the start is 11, so 9 comes first.
        m_position = m_reversed ? high + step : low - step;
      }
      for (;;) {
        m_position += m_reversed ? -step : step;
        if (m_position < low || m_position > high) return -1;
        if (m_kind != kAll || Passes(m_position)) return m_position;
      }
    }
    case kFirst:
      return once(0);
    case kLast:
      return once(n - 1);
    case kRanges:
      return NextInRanges(newRun);
    case kList:
      return NextInList(newRun);
    case kCurrent:
    case kCurrentRect:
      return Below(m_current) ? once(m_current) : -1;
    case kCustomRect:
      return Below(m_custom) ? once(m_custom) : -1;
    default:
      return -1;
  }
}

// m_cursor is the entry and m_position the last page given from it, -2 while it has given none.
// Reversal turns round both the order of the entries and the direction within each.
int32_t PageRangeSet::NextInRanges(int32_t* newRun) {
  const int32_t count = static_cast<int32_t>(m_ranges.count);
  if (m_cursor == -2) {
    m_cursor = m_reversed ? count - 1 : 0;
    m_position = -2;
  }
  const uint32_t maxPage = static_cast<uint32_t>(m_pages - 1);
  while (m_cursor >= 0 && m_cursor < count) {
    const PageRangeEntry& e = m_ranges[static_cast<uint32_t>(m_cursor)];
    const bool ascending = static_cast<uint32_t>(e.first) < static_cast<uint32_t>(e.last);
    int64_t from, to;
    if (ascending) {
      from = e.first;
      to = std::min<uint32_t>(e.last, maxPage);
    } else {
      // Only the higher end is cut to the document. On ten pages {14,14} would run down from 9 to
      // 14, so it yields nothing.
      from = std::min<uint32_t>(e.first, maxPage);
      to = e.last;
    }
    if (m_reversed) std::swap(from, to);
    const int64_t step = ascending != m_reversed ? 1 : -1;
    int64_t p = m_position == -2 ? from : m_position + step;
    for (; step > 0 ? p <= to : p >= to; p += step) {
      if (!Passes(static_cast<int32_t>(p))) continue;
      // Tested before m_position is set, so the run starts at the first page that passes the
      // filter, not at the entry's first page.
      if (newRun && m_position == -2) *newRun = 1;
      m_position = static_cast<int32_t>(p);
      return m_position;
    }
    m_cursor += m_reversed ? -1 : 1;
    m_position = -2;
  }
  return -1;
}

int32_t PageRangeSet::NextInList(int32_t* newRun) {
  const int32_t count = static_cast<int32_t>(m_list.count);
  if (m_cursor == -2) m_cursor = m_reversed ? count : -1;
  for (;;) {
    m_cursor += m_reversed ? -1 : 1;
    if (m_cursor < 0 || m_cursor >= count) return -1;
    const int32_t v = m_list[static_cast<uint32_t>(m_cursor)];
    // m_previous also takes values that are skipped below, so a filtered page does not split a
    // run: {0,1,2} with kOddNumbers yields 0 and 2, and only 0 starts a run.
    const bool starts = v != int64_t{m_previous} + (m_reversed ? -1 : 1);
    m_previous = v;
    // Values outside the document are skipped: they would index past the caller's page tables.
    if (!Below(v) || !Passes(v)) continue;
    if (starts && newRun) *newRun = 1;
    return v;
  }
}

// count gets the number of pages yielded, so a page named twice adds two to it but sets one bit.
bool PageRangeSet::ToBitSet(QKBitSet* bits, int32_t* count) {
  if (count) *count = 0;
  if (!bits->Create(m_pages > 0 ? static_cast<uint32_t>(m_pages) : 0)) return false;
  int32_t yielded = 0;
  for (int32_t p = NextPage(nullptr, true); p >= 0; p = NextPage(nullptr, false)) {
    bits->Set(static_cast<uint32_t>(p), true);
    ++yielded;
  }
  if (count) *count = yielded;
  return true;
}

bool PageRangeSet::ToList(QKArray<int32_t>* list, bool sorted) {
  list->count = 0;
  if (m_pages <= 0 || !list->Reserve(static_cast<uint32_t>(m_pages))) return false;
  if (!sorted) {
    // Repeated pages can exceed the N entries reserved, so each Add is checked.
    for (int32_t p = NextPage(nullptr, true); p >= 0; p = NextPage(nullptr, false))
      if (!list->Add(p)) return false;
    return true;
  }
  // The bits remove duplicates and give ascending order. At most N can be set, so the space
  // reserved above is enough.
  QKBitSet bits;
  if (!ToBitSet(&bits, nullptr)) return false;
  for (int32_t p = bits.NextSetBit(0xFFFFFFFFu); p >= 0; p = bits.NextSetBit(static_cast<uint32_t>(p))) list->Add(p);
  if (m_reversed) std::reverse(list->begin(), list->end());
  return true;
}

// Judges the stored data, not the selected pages: "1-2, 3-4" has two ranges and so counts as
// discontinuous, as does the list {2,1}.
bool PageRangeSet::IsDiscontinuous() const {
  if (m_kind == kRanges) return m_ranges.count > 1;
  if (m_kind == kList)
    for (uint32_t i = 1; i < m_list.count; ++i)
      if (m_list[i] != int64_t{m_list[i - 1]} + 1) return true;
  return false;
}

}  // namespace qk::auxsvc
