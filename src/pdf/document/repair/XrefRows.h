// What the repair's scan keeps of a cross-reference section it reads: its rows, 16 bytes each, in one
// array, and the few facts of the section it asks for. The scan reads every section of a damaged file
// only to compare its rows with the objects it found; a record per row, as the document's chain needs
// them, would cost it a file's worth of small blocks made and freed.
#pragma once

#include <cstdint>

#include "qkcrt/QKArray.h"

namespace qk::pdf {

struct XrefRow {
  int64_t offset;       // as XrefRecord::offset: a position for type 1, the object stream's number for type 2
  uint32_t number;      // the object number
  uint16_t generation;  // 0-65535
  uint8_t type;         // kXrefFree, kXrefInUse or kXrefCompressed
};

class XrefRows {
 public:
  // Once read: by number, one row per number (the row read last wins, as in a section's runs).
  QKArray<XrefRow> rows;
  // The table's trailer was read (a stream's dictionary always is). The scan keeps its trailers apart;
  // a second parse of each here would double what a file of many updates costs.
  bool trailerRead = false;
  uint32_t streamObjectNumber = 0;  // a cross-reference stream's own number, else 0
  // As XrefSection::rowsUnread: a classic table's row could not be read as a row.
  bool rowsUnread = false;

  // Null when memory runs out.
  static XrefRows* Create();
  static void Destroy(XrefRows* rows);

  // The row of n, or null.
  const XrefRow* Find(uint32_t n) const;
  // Puts the rows read into number order, the last read of a number in place of the others.
  void Normalize();

 private:
  XrefRows() = default;
};

}  // namespace qk::pdf
