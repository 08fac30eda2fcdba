// The code tables, written as the standards print them (bit strings) and turned into lookups once.
#include "codecs/ccitt/FaxTables.h"

#include <bitset>

namespace qk::codecs {
namespace {

// Terminating codes 0..63.
constexpr const char* kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
// Indexed by run length like the white table. The shortest codes belong to runs 2 and 3, and the
// longest codes here have 12 bits.
constexpr const char* kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};
// Make-up codes 64..1728 by run / 64 - 1.
constexpr const char* kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};
// The 13-bit codes in this table are the longest of all and set the width of the lookups. Entry 0
// is run 64 and entry 26 is run 1728.
constexpr const char* kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};
// Make-up codes 1792..2560, the same for both colours.
constexpr const char* kExtendedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

// One entry for each value of 13 bits, 8192 in all, so a single index finds any code.
constexpr uint32_t kLookupSize = 1u << kFaxLookupBits;

// Shifts in one bit per character. The length must be kept beside the bits because leading zeros
// count: "0111" and "00111" both give bits 7, but with lengths 4 and 5 they are white runs 2 and
// 10.
FaxCode Parse(const char* text) {
  FaxCode code{0, 0};
  for (; *text; ++text) {
    code.bits = static_cast<uint16_t>((code.bits << 1) | (*text == '1'));
    ++code.length;
  }
  return code;
}

// A direct lookup for one set of prefix-free codes. Every Add must come before Finish, which takes
// the entries still marked kInvalid as the unused ones and reads the collected prefixes.
struct Lookup {
  FaxCodeEntry entries[kLookupSize];
  // prefixes[l] marks the l-bit prefixes of the table's codes, to size the drop of bits that start none.
  std::bitset<kLookupSize> prefixes[kFaxLookupBits + 1];

  // kInvalid marks an entry as not yet claimed by a code.
  Lookup() {
    for (auto& e : entries) e = {0, 0, FaxCodeKind::kInvalid};
  }

  // Puts the code at the top of the 13-bit index and fills every entry that begins with it,
  // whatever bits follow. Black run 2, "11", has shift 11 and first 6144, so it fills entries 6144
  // to 8191. The length must be 1 to 13, or the shift goes wrong.
  void Add(const FaxCode& code, FaxCodeKind kind, int value) {
    uint32_t shift = kFaxLookupBits - code.length;
    uint32_t first = static_cast<uint32_t>(code.bits) << shift;
    for (uint32_t i = 0; i < (1u << shift); ++i)
      entries[first + i] = {static_cast<int16_t>(value), code.length, kind};
    // The code "0111" marks 0, 01, 011 and 0111, each in the set for its own length.
    for (uint32_t l = 1; l <= code.length; ++l) prefixes[l].set(code.bits >> (code.length - l));
  }

  // Eight leading zeros start no code but the end-of-line code (with or without fill); the rest of
  // the unused entries drop the shortest prefix that no code starts with.
  void Finish() {
    for (uint32_t i = 0; i < kLookupSize; ++i) {
      if (entries[i].kind != FaxCodeKind::kInvalid) continue;
      // True for indexes 0 to 31, whose top eight bits are zero.
      if ((i >> (kFaxLookupBits - 8)) == 0) {
        entries[i] = {0, 8, FaxCodeKind::kZeros};
        continue;
      }
      // Lengthens the prefix while some code still starts with it. In the mode table index 64 is
      // 0000001000000: five zeros begin a code, six do not, so the entry drops 6 bits. The length
      // is at least 1 and at most 13.
      uint32_t l = 1;
      while (l < kFaxLookupBits && prefixes[l][i >> (kFaxLookupBits - l)]) ++l;
      entries[i] = {0, static_cast<uint8_t>(l), FaxCodeKind::kInvalid};
    }
  }
};

// Holds the encoder's codes and the decoder's lookups, both built from the same strings so that
// the two directions agree.
struct RunTables {
  FaxCode terminating[2][64];  // [white][run]
  FaxCode makeUp[2][41];       // [white][run / 64], entry 0 unused
  Lookup white;
  Lookup black;
  Lookup mode;

  RunTables() {
    for (int w = 0; w < 2; ++w) {
      // Runs below 64 have no make-up code, so entry 0 is an empty code.
      makeUp[w][0] = {0, 0};
      for (int i = 0; i < 64; ++i) terminating[w][i] = Parse(w ? kWhiteTerminating[i] : kBlackTerminating[i]);
      for (int i = 0; i < 27; ++i) makeUp[w][i + 1] = Parse(w ? kWhiteMakeUp[i] : kBlackMakeUp[i]);
      // The shared codes follow the 27 coloured ones: entry 28 is 28 * 64 = 1792 and entry 40 is
      // 2560.
      for (int i = 0; i < 13; ++i) makeUp[w][i + 28] = Parse(kExtendedMakeUp[i]);
      Lookup& table = w ? white : black;
      for (int i = 0; i < 64; ++i) table.Add(terminating[w][i], FaxCodeKind::kTerminating, i);
      // Starts at 1 because the empty code in entry 0 would have shift 13 and claim the whole
      // table.
      for (int i = 1; i <= 40; ++i) table.Add(makeUp[w][i], FaxCodeKind::kMakeUp, i * 64);
      table.Finish();
    }
    // The end-of-line code is not added; it begins with eleven zeros, so Finish gives it a kZeros
    // entry.
    mode.Add(kPassCode, FaxCodeKind::kPass, 0);
    mode.Add(kHorizontalCode, FaxCodeKind::kHorizontal, 0);
    // The middle code, "1", has index 3 and so offset 0.
    for (int i = 0; i < 7; ++i) mode.Add(kVerticalCodes[i], FaxCodeKind::kVertical, i - 3);
    mode.Finish();
  }
};

// Built on the first call; C++ makes that initialization happen once even with several threads.
// The tables are const afterwards, and pointers into them hold until the program exits.
const RunTables& Tables() {
  static const RunTables tables;
  return tables;
}

}  // namespace

const FaxCodeEntry* WhiteRunLookup() { return Tables().white.entries; }
const FaxCodeEntry* BlackRunLookup() { return Tables().black.entries; }
const FaxCodeEntry* ModeLookup() { return Tables().mode.entries; }

// The run is not checked here and must be below 64.
const FaxCode& TerminatingCode(bool white, uint32_t run) { return Tables().terminating[white][run]; }
// A run of 2000 is coded as make-up entry 2000 / 64 = 31, which stands for 1984, followed by
// terminating code 16.
const FaxCode& MakeUpCode(bool white, uint32_t runOver64) { return Tables().makeUp[white][runOver64]; }

}  // namespace qk::codecs
