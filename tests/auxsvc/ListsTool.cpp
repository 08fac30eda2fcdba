// Runs list, bit-array and sorted-text operations read from stdin, one per line, and prints
// "status result state" after each, for the differential test of lists_model.py:
//   n|i <A|B> insert v pos | array pos v,v,.. | remove index count | put index v | get index | clear |
//                from <A|B> first count pos | assign <A|B>
//   b <A|B> put index v | get index | range first count v | grow index v | reset n | count first end |
//           or|and|andnot|assign|inter|equal <A|B>
//   s add hex | find hex | remove index count        (texts as hex of their UTF-16LE bytes)
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auxsvc/lists/BitArray.h"
#include "auxsvc/lists/Lists.h"

using namespace qk::auxsvc;

namespace {

// Input that is not a number reads as 0 and stays in the stream for the next read.
long ReadLong() {
  long v = 0;
  if (std::scanf("%ld", &v) != 1) return 0;
  return v;
}

std::string ReadWord() {
  // Room for 4095 characters and the terminator; the rest of a longer word is left for the next
  // read, which limits the length of one value list or hex text.
  char text[4096];
  if (std::scanf("%4095s", text) != 1) return {};
  return text;
}

// Every word other than B selects the first object.
int Which() { return ReadWord() == "B" ? 1 : 0; }

// Builds each UTF-16 unit from four hex digits, low byte first: 0001 becomes U+0100 and 4100
// becomes A. A lone dash means the empty text, since scanf cannot read an empty word. Leftover
// digits short of a full group are ignored.
std::u16string FromHex(const std::string& hex) {
  std::u16string s;
  if (hex == "-") return s;
  for (size_t i = 0; i + 3 < hex.size(); i += 4) {
    unsigned lo = 0, hi = 0;
    std::sscanf(hex.substr(i, 2).c_str(), "%x", &lo);
    std::sscanf(hex.substr(i + 2, 2).c_str(), "%x", &hi);
    s.push_back(static_cast<char16_t>(lo | hi << 8));
  }
  return s;
}

// Inverse of FromHex, again low byte first and with a dash for the empty text, so the output
// column is never blank. A null BSTR has length 0 and also gives the dash.
std::string ToHex(BSTR b) {
  std::string out;
  const uint32_t n = SysStringLen(b);
  for (uint32_t i = 0; i < n; ++i) {
    char part[8];
    std::snprintf(part, sizeof part, "%02x%02x", b[i] & 0xFF, (b[i] >> 8) & 0xFF);
    out += part;
  }
  return out.empty() ? "-" : out;
}

// Prints the items separated by commas, or a dash for an empty list. The item size picks the
// format: doubles get 17 significant digits, enough to tell any two values apart, and the 4-byte
// LONG is printed as an integer.
template <class List, class T>
std::string ListState(List* list) {
  LONG n = 0;
  list->get_Count(&n);
  std::string out;
  for (LONG i = 0; i < n; ++i) {
    T v{};
    list->get_Item(i, &v);
    char part[40];
    if constexpr (sizeof(T) == 8)
      std::snprintf(part, sizeof part, "%.17g", static_cast<double>(v));
    else
      std::snprintf(part, sizeof part, "%ld", static_cast<long>(v));
    if (i) out += ",";
    out += part;
  }
  return out.empty() ? "-" : out;
}

// Prints the size and the bits as one hexadecimal number with bit 0 lowest. With only bit 5 set in
// 70 bits the result is 70:20.
std::string BitState(IBitArray* bits) {
  LONG size = 0;
  bits->get_Size(&size);
  std::string hex;
  // Starts at the highest group of four that contains a valid bit: size 70 gives 68. Bits 70 and
  // 71 of that group lie past the end and read as clear. Size 0 starts at -4, so the loop is
  // skipped and 0:0 results.
  for (LONG top = ((size + 3) / 4) * 4 - 4; top >= 0; top -= 4) {
    int nibble = 0;
    for (int k = 3; k >= 0; --k) {
      VARIANT_BOOL v = 0;
      bits->get_Bit(top + k, &v);
      nibble = nibble << 1 | (v ? 1 : 0);
    }
    // Drops leading zeros only; once a digit has been written, later zeros are kept.
    if (hex.empty() && nibble == 0) continue;
    hex += "0123456789abcdef"[nibble];
  }
  return std::to_string(size) + ":" + (hex.empty() ? "0" : hex);
}

// Runs one operation on list A or B and prints its line. The operands must be read in the order in
// which they stand in the input, since nothing else marks them.
template <class List, class T>
void ValueOp(List* lists[2]) {
  List* a = lists[Which()];
  std::string op = ReadWord();
  // Stays in place for an unknown operation, which therefore prints a failure along with the
  // unchanged state.
  HRESULT hr = E_FAIL;
  std::string result = "-";
  if (op == "insert") {
    double v = 0;
    std::scanf("%lf", &v);
    hr = a->Insert(static_cast<T>(v), static_cast<LONG>(ReadLong()));
  } else if (op == "array") {
    LONG pos = static_cast<LONG>(ReadLong());
    std::string text = ReadWord();
    std::vector<T> values;
    // Cuts the word at its commas. In 1,2,3 the cuts fall at 1 and 3, and the last piece runs to
    // the end of the text. Each piece must be a number, as std::stod throws otherwise.
    for (size_t at = 0; at < text.size();) {
      size_t comma = text.find(',', at);
      if (comma == std::string::npos) comma = text.size();
      values.push_back(static_cast<T>(std::stod(text.substr(at, comma - at))));
      at = comma + 1;
    }
    hr = a->InsertArray(values.data(), static_cast<LONG>(values.size()), pos);
  } else if (op == "remove") {
    // Read in a statement of its own because C++ leaves the evaluation order of call arguments
    // open; two reads within one call could swap index and count.
    LONG index = static_cast<LONG>(ReadLong());
    hr = a->RemoveRange(index, static_cast<LONG>(ReadLong()));
  } else if (op == "put") {
    LONG index = static_cast<LONG>(ReadLong());
    double v = 0;
    std::scanf("%lf", &v);
    hr = a->put_Item(index, static_cast<T>(v));
  } else if (op == "get") {
    T v{};
    hr = a->get_Item(static_cast<LONG>(ReadLong()), &v);
    char part[40];
    if constexpr (sizeof(T) == 8)
      std::snprintf(part, sizeof part, "%.17g", static_cast<double>(v));
    else
      std::snprintf(part, sizeof part, "%ld", static_cast<long>(v));
    // A failed read keeps the dash, so the value left in v is not mistaken for a result.
    if (hr == S_OK) result = part;
  } else if (op == "clear") {
    hr = a->Clear();
  } else if (op == "from") {
    // May be the same list as the target, which lets the input cover copying a list into itself.
    List* source = lists[Which()];
    LONG first = static_cast<LONG>(ReadLong());
    LONG count = static_cast<LONG>(ReadLong());
    hr = a->InsertFrom(source, first, count, static_cast<LONG>(ReadLong()));
  } else if (op == "assign") {
    hr = a->Assign(lists[Which()]);
  }
  // The state is printed after failures too, so a refused call that still changed the list shows
  // up in the comparison.
  std::printf("%08x %s %s\n", static_cast<unsigned>(hr), result.c_str(), ListState<List, T>(a).c_str());
}

void BitOp(IBitArray* bits[2]) {
  IBitArray* a = bits[Which()];
  std::string op = ReadWord();
  HRESULT hr = E_FAIL;
  long result = 0;
  if (op == "put") {
    LONG index = static_cast<LONG>(ReadLong());
    // Any nonzero number counts as true. VARIANT_TRUE is -1, so a set bit prints as -1 in the
    // result column of the get operation.
    hr = a->put_Bit(index, ReadLong() ? VARIANT_TRUE : VARIANT_FALSE);
  } else if (op == "get") {
    VARIANT_BOOL v = 0;
    hr = a->get_Bit(static_cast<LONG>(ReadLong()), &v);
    result = v;
  } else if (op == "range") {
    LONG first = static_cast<LONG>(ReadLong());
    LONG count = static_cast<LONG>(ReadLong());
    hr = a->SetRange(first, count, ReadLong() ? VARIANT_TRUE : VARIANT_FALSE);
  } else if (op == "grow") {
    LONG index = static_cast<LONG>(ReadLong());
    hr = a->SetBitGrow(index, ReadLong() ? VARIANT_TRUE : VARIANT_FALSE);
  } else if (op == "reset") {
    hr = a->Reset(static_cast<LONG>(ReadLong()));
  } else if (op == "count") {
    LONG first = static_cast<LONG>(ReadLong());
    LONG count = 0;
    hr = a->CountSetBits(first, static_cast<LONG>(ReadLong()), &count);
    result = count;
  } else {
    // The remaining operations all take a second array, which may be the same one. Those that only
    // modify the target leave v at 0 and report 0.
    IBitArray* other = bits[Which()];
    VARIANT_BOOL v = 0;
    if (op == "or") hr = a->Or(other);
    if (op == "and") hr = a->And(other);
    if (op == "andnot") hr = a->AndNot(other);
    if (op == "assign") hr = a->Assign(other);
    if (op == "inter") hr = a->Intersects(other, &v);
    if (op == "equal") hr = a->IsEqual(other, &v);
    result = v;
  }
  std::printf("%08x %ld %s\n", static_cast<unsigned>(hr), result, BitState(a).c_str());
}

void TextOp(ISortableStringList* list) {
  std::string op = ReadWord();
  HRESULT hr = E_FAIL;
  long result = 0;
  if (op == "add" || op == "find") {
    std::u16string text = FromHex(ReadWord());
    // The length is passed along because the hex input can contain zero units, at which a
    // terminated string would end.
    BSTR b = qk::AllocBstr(text.data(), static_cast<uint32_t>(text.size()));
    if (op == "add") {
      hr = list->Add(b);
    } else {
      LONG at = 0;
      hr = list->Find(b, &at);
      // For a missing text this is the negative code of its insertion place, not an index.
      result = at;
    }
    SysFreeString(b);
  } else if (op == "remove") {
    LONG index = static_cast<LONG>(ReadLong());
    hr = list->RemoveRange(index, static_cast<LONG>(ReadLong()));
  }
  LONG n = 0;
  list->get_Count(&n);
  std::string state;
  for (LONG i = 0; i < n; ++i) {
    BSTR b = nullptr;
    list->get_Item(i, &b);
    state += (i ? "," : "") + ToHex(b);
    SysFreeString(b);
  }
  std::printf("%08x %ld %s\n", static_cast<unsigned>(hr), result, state.empty() ? "-" : state.c_str());
}

}  // namespace

int main() {
  INumberList* numbers[2] = {};
  IIntegerList* integers[2] = {};
  IBitArray* bits[2] = {};
  ISortableStringList* texts = nullptr;
  for (int i = 0; i < 2; ++i) {
    // The two bit arrays differ in size, 70 and 130 bits, so operations between A and B also meet
    // operands of unequal length.
    if (CreateNumberList(&numbers[i]) != S_OK || CreateIntegerList(&integers[i]) != S_OK ||
        CreateBitArray(70 + 60 * i, &bits[i]) != S_OK)
      return 2;
  }
  if (CreateSortableStringList(&texts) != S_OK) return 2;
  char kind[8];
  // Runs until the input ends, with the objects keeping their contents from one operation to the
  // next. Line breaks are mere white space to scanf, so a line with too few operands would take
  // its missing ones from the following line.
  while (std::scanf("%7s", kind) == 1) {
    if (kind[0] == 'n') ValueOp<INumberList, double>(numbers);
    if (kind[0] == 'i') ValueOp<IIntegerList, LONG>(integers);
    if (kind[0] == 'b') BitOp(bits);
    if (kind[0] == 's') TextOp(texts);
  }
  for (int i = 0; i < 2; ++i) numbers[i]->Release(), integers[i]->Release(), bits[i]->Release();
  texts->Release();
  return 0;
}
