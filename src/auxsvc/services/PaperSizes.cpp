/*
 * Answers paper-size lookups from a constant table and works out the user's default paper. A
 * lookup scans the rows for a matching id and fills whichever outputs the caller passed. The
 * default is derived from the platform's paper code on the first call, then kept in one atomic
 * that all threads share. No lock is taken, so threads that find it unset at the same moment may
 * each ask the platform and store their own answer.
 */
#include "auxsvc/services/PaperSizes.h"

#include <atomic>

#include "platform/Desktop.h"

namespace qk::auxsvc {

namespace {

// Millimetres to points: both operands exact, so the one division gives the double nearest to mm * 72 / 25.4
// (computing with 25.4 misses it by one unit for several sizes).
constexpr double Mm(double mm) { return mm * 360.0 / 127.0; }

constexpr PaperSize kPapers[kPaperCount] = {
    {0, 0, u"A0", Mm(841), Mm(1189)},
    {1, 0, u"A1", Mm(594), Mm(841)},
    {2, 0, u"A2", Mm(420), Mm(594)},
    {3, 0, u"A3", Mm(297), Mm(420)},
    {4, 0, u"A4", Mm(210), Mm(297)},
    {5, 0, u"A5", Mm(148), Mm(210)},
    {6, 0, u"B0", Mm(1000), Mm(1414)},
    {7, 0, u"B1", Mm(707), Mm(1000)},
    {8, 0, u"B2", Mm(500), Mm(707)},
    {50, 0, u"B3", Mm(353), Mm(500)},
    {9, 0, u"B4", Mm(250), Mm(353)},
    {10, 0, u"B5", Mm(176), Mm(250)},
    {11, 1, u"Letter/ANSI A", 612, 792},
    {12, 1, u"Tabloid/ANSI B", 792, 1224},
    {13, 1, u"ANSI Super B", 936, 1368},
    {14, 1, u"ANSI C", 1224, 1584},
    {15, 1, u"ANSI D", 1584, 2448},
    {16, 1, u"ANSI E", 2448, 3168},
    {17, 1, u"ANSI F", 2016, 2880},
    {18, 1, u"US Legal", 612, 1008},
    {19, 1, u"Statement", 396, 612},
    {20, 1, u"Executive", 522, 756},
    {21, 1, u"Folio", 612, 936},
    {22, 1, u"Quarto", Mm(215), Mm(275)},
    {23, 1, u"Note", 612, 792},
    {24, 2, u"Envelope #9", 279, 639},
    {25, 2, u"Envelope #10", 297, 684},
    {26, 2, u"Envelope #11", 324, 747},
    {27, 2, u"Envelope #14", 360, 828},
    {28, 2, u"Envelope DL", Mm(110), Mm(220)},
    {29, 2, u"Envelope C5", Mm(162), Mm(229)},
    {30, 2, u"Envelope C3", Mm(324), Mm(458)},
    {31, 2, u"Envelope C4", Mm(229), Mm(324)},
    {32, 2, u"Envelope C6", Mm(114), Mm(162)},
    {33, 2, u"Envelope C65", Mm(114), Mm(229)},
    {34, 2, u"Envelope B4", Mm(250), Mm(353)},
    {35, 2, u"Envelope B5", Mm(176), Mm(250)},
    {36, 2, u"Envelope B6", Mm(176), Mm(125)},
    {37, 2, u"Env. Monarch", 279, 540},
    {38, 2, u"Env. Personal", 261, 432},
    {39, 3, u"JIS B0", Mm(1030), Mm(1456)},
    {40, 3, u"JIS B1", Mm(728), Mm(1030)},
    {41, 3, u"JIS B2", Mm(515), Mm(728)},
    {42, 3, u"JIS B3", Mm(364), Mm(515)},
    {43, 3, u"JIS B4", Mm(257), Mm(364)},
    {44, 3, u"JIS B5", Mm(182), Mm(257)},
    {45, 3, u"JIS B6", Mm(128), Mm(182)},
    {46, 3, u"JIS B7", Mm(91), Mm(128)},
    {47, 4, u"18x24", 1296, 1728},
    {48, 4, u"24x36", 1728, 2592},
    {49, 4, u"30x42", 2160, 3024},
};

// The ids run from 0 to 50, so the count 51 can never name a paper and marks a default not yet
// worked out.
constexpr uint32_t kUnknown = kPaperCount;
std::atomic<uint32_t> g_defaultPaper{kUnknown};

}  // namespace

const PaperSize* PaperTable() { return kPapers; }

HRESULT GetPaperSize(uint32_t id, LONG* group, double* width, double* height) {
  if (group) *group = 0;
  if (width) *width = 0;
  if (height) *height = 0;
  // Rows are matched by id, never indexed by it, because of the table's order. Null outputs are
  // skipped, so a call with three nulls just tests whether the id exists.
  for (const PaperSize& row : kPapers) {
    if (row.id != id) continue;
    if (group) *group = static_cast<LONG>(row.group);
    if (width) *width = row.width;
    if (height) *height = row.height;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT GetDefaultPaperSize(LONG* id) {
  if (!id) return E_POINTER;
  uint32_t paper = g_defaultPaper.load(std::memory_order_acquire);
  if (paper == kUnknown) {
    // Worked out in a local and published once, so no thread ever sees a provisional A4.
    switch (platform::UserPaperCode()) {
      case 1: paper = 11; break;
      case 5: paper = 18; break;
      case 8: paper = 3; break;
      default: paper = kPaperA4; break;
    }
    g_defaultPaper.store(paper, std::memory_order_release);
  }
  *id = static_cast<LONG>(paper);
  return S_OK;
}

// Puts the marker back, so the next GetDefaultPaperSize asks the platform again.
void ForgetDefaultPaperForTesting() { g_defaultPaper.store(kUnknown); }

}  // namespace qk::auxsvc
