// PageRangeSet: which pages of a document of N pages an operation applies to: a kind with its data (a
// range text such as "1-3, 8, 12-", a page list, a current or custom page with a rectangle), a parity
// filter and a reversal flag. Pages are 0-based here and 1-based in texts.
#pragma once

#include <cstdint>

#include "qkcrt/QKArray.h"
#include "qkcrt/QKBitSet.h"
#include "qkcrt/QKString.h"

namespace qk::auxsvc {

struct PageRangeEntry {
  int32_t first;   // 0-based
  int32_t last;    // 0-based; -1: to the last page
  uint32_t flags;  // kOpenStart
  uint32_t reserved;
};

struct PageRect {
  double left, top, right, bottom;
  bool Valid() const { return right - left > 0 && top - bottom > 0; }
};

class PageRangeSet {
 public:
  enum Kind : int32_t {
    kNothing = 0,
    kAll = 1,
    kFirst = 2,
    kLast = 3,
    kOdd = 4,
    kEven = 5,
    kRanges = 6,
    kList = 7,
    kCurrent = 8,
    kCurrentRect = 9,
    kCustomRect = 10,
  };
  enum Filter : int32_t { kAllPages = 1, kOddNumbers = 4, kEvenNumbers = 5 };
  static constexpr uint32_t kOpenStart = 1;

  PageRangeSet() = default;
  PageRangeSet(const PageRangeSet&) = delete;
  PageRangeSet& operator=(const PageRangeSet&) = delete;

  void Clear();
  void CopyFrom(const PageRangeSet& other);

  // False for an empty text, a text without a usable range, or one with an open start directly after the
  // previous range ("1-3-5"); other bad tokens are dropped.
  bool ParseText(const char16_t* text);
  bool FormatText(QKString* out) const;
  void SetRange(int32_t first, int32_t last);
  bool SetPageList(const int32_t* values, int32_t count);
  void SetKind(int32_t kind);
  void SetFilter(int32_t filter);
  void SetReversed(bool reversed) { m_reversed = reversed; }
  void SetPageCount(int32_t n);
  void SetCurrentPage(int32_t page, const PageRect& rect);
  void SetCustomPage(int32_t page, const PageRect& rect);
  void Validate(int32_t fallback);

  int32_t Kind() const { return m_kind; }
  int32_t Filter() const { return m_filter; }
  bool Reversed() const { return m_reversed; }
  int32_t PageCount() const { return m_pages; }
  int32_t CurrentPage() const { return m_current; }
  const PageRect& CurrentRect() const { return m_currentRect; }
  int32_t CustomPage() const { return m_custom; }
  const PageRect& CustomRect() const { return m_customRect; }
  const QKString& Text() const { return m_text; }
  const QKArray<PageRangeEntry>& Ranges() const { return m_ranges; }
  const QKArray<int32_t>& PageList() const { return m_list; }
  // Whether page is one of the N pages (compared unsigned, so negative pages are not).
  bool Below(int32_t page) const { return static_cast<uint32_t>(page) < static_cast<uint32_t>(m_pages); }

  int32_t GetCount();
  bool IsEmpty() { return GetCount() == 0; }
  // The next selected page, or -1 at the end. newRun (may be null) tells whether the page starts a run.
  int32_t NextPage(int32_t* newRun, bool restart);
  int32_t FirstPage() { return NextPage(nullptr, true); }
  // Resizes bits to N and sets the bit of each selected page; count (may be null) gets their number.
  bool ToBitSet(QKBitSet* bits, int32_t* count);
  // The selected pages in enumeration order, or sorted without duplicates (descending when reversed).
  bool ToList(QKArray<int32_t>* list, bool sorted);
  bool IsDiscontinuous() const;

 private:
  bool Passes(int32_t page) const;
  void ResetEnumeration() {
    m_cursor = m_position = -2;
    m_previous = -999;
  }
  int32_t Next(int32_t* newRun);
  int32_t NextInRanges(int32_t* newRun);
  int32_t NextInList(int32_t* newRun);

  QKArray<PageRangeEntry> m_ranges;
  QKString m_text;
  QKArray<int32_t> m_list;
  int32_t m_pages = 0;
  int32_t m_count = -1;
  int32_t m_current = -1;
  int32_t m_custom = -1;
  int32_t m_cursor = -2;
  int32_t m_position = -2;
  int32_t m_previous = -999;
  int32_t m_kind = kNothing;
  int32_t m_filter = kAllPages;
  bool m_reversed = false;
  PageRect m_currentRect{};
  PageRect m_customRect{};
};

}  // namespace qk::auxsvc
