// Our reading of a generated table of PDF values against qpdf's (tests/pdf/parser/gen_qpdf_oracle.py
// runs qpdf at build time). Every disagreement is listed below with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pdf/parser/Tokenizer.h"

namespace qk::pdf {
namespace {

// One object of the table: its bytes are [start, end) in kOracleFile, and qpdf holds the canonical
// text to match. The text "!" matches when we get no value.
struct OracleRow {
  int start, end;
  const char* qpdf;
};
#include "qpdf_oracle.inc"

// Two lowercase digits a byte, so "A" gives 41 and zeros or control bytes stay visible. The loop
// variable is unsigned because a negative char would index before the digits.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The canonical form of the generator's docstring.
std::string Canonical(PdfObject* o) {
  char buf[64];
  switch (o->RawType()) {
    case kPdfNull: return "null";
    case kPdfBool: return o->BoolValue() ? "true" : "false";
    case kPdfInteger:
    // Both integer widths share one prefix, so 5 and 2147483648 print as i:5 and i:2147483648 and
    // the storage does not count as a difference.
    case kPdfInt64: return "i:" + std::to_string(o->Int64Value());
    // Ten significant digits hide rounding beyond them: 1.5 gives r:1.5 and 1e20 gives r:1e+20.
    // The prefix still keeps the real 3.0 (r:3) apart from the integer 3 (i:3).
    case kPdfReal: std::snprintf(buf, sizeof buf, "r:%.10g", o->RealValue()); return buf;
    case kPdfName: return "n:" + Hex(o->NameValue().Bytes());
    case kPdfString: {
      const PdfStringData* s = o->StringData();
      // The length is passed along because a string may hold zero bytes, which would otherwise end
      // it.
      return "s:" + Hex(std::string_view(reinterpret_cast<const char*>(s->bytes), static_cast<size_t>(s->length)));
    }
    case kPdfReference:
      // A reference is printed, not followed, so the text needs no document.
      return std::to_string(o->ObjectNumber()) + " " + std::to_string(o->Generation()) + " R";
    case kPdfArray: {
      std::string out = "[";
      // The recursion goes as deep as the value nests, which the tokenizer limits to 1024 levels.
      for (uint32_t i = 0; i < o->ArrayCount(); ++i) out += (i ? " " : "") + Canonical(o->ItemAt(i));
      return out + "]";
    }
    case kPdfDictionary: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (uint32_t i = 0; i < o->DictCount(); ++i)
        entries.emplace_back("n:" + Hex(o->KeyAt(i).Bytes()), Canonical(o->ValueAt(i)));
      // Sorted by hex key, the text does not depend on the order in which the dictionary keeps its
      // entries: << /B 1 /A 2 >> gives <<n:41 i:2 n:42 i:1>>.
      std::sort(entries.begin(), entries.end());
      std::string out = "<<";
      for (size_t i = 0; i < entries.size(); ++i) out += (i ? " " : "") + entries[i].first + " " + entries[i].second;
      return out + ">>";
    }
    default: return "?";
  }
}

// Where we read differently from qpdf, and why.
const std::map<std::string, const char*> kKnownDifferences = {
    {"/A#4#41", "'#' with one hex digit stays as written and the next '#' starts an escape; qpdf reads '#4#4' as J"},
    {"[0 0 R]", "without a document a reference stays a placeholder; qpdf reads the never-valid object 0 as null"},
    {"<<" "<<" "<<", "a dictionary in key position is dropped; qpdf invents keys (the deep-dictionary row)"},
    {"/A#00B", "a name never holds a NUL: '#00' stays as written; qpdf refuses the object"},
    {"9223372036854775808", "past the 64-bit range an integer is read as a real, with a warning; qpdf refuses the object"},
    {"-9223372036854775809", "past the 64-bit range an integer is read as a real, with a warning; qpdf refuses the object"},
    {"99999999999999999999", "past the 64-bit range an integer is read as a real, with a warning; qpdf refuses the object"},
    {"--5", "several signs are accepted and the last counts; qpdf takes the token as a keyword"},
    {"-+5", "several signs are accepted and the last counts; qpdf takes the token as a keyword"},
    {"[-1 -2 R]", "a reference takes any two integers in a container; qpdf keeps the keyword R"},
    {"[1.5 0 R]", "a reference needs two integers: the 'R' is dropped; qpdf keeps the keyword R"},
    {"<< /A true /B false /C null >>", "a null entry is kept; qpdf drops keys whose value is null"},
    {"<< /A 1 0 R /B 2 0 R /C 999 0 R >>",
     "without a document a reference stays a placeholder; qpdf resolves the missing object to null and drops the key"},
    {"<< /A 1 2 /B 3 >>", "a stray integer may be a reference's generation: /B, 3 and '>>' are dropped; qpdf invents keys"},
    {"<< 1 2 >>", "values without a key are dropped; qpdf invents keys"},
    {"[ 1 obj 2 ]", "a keyword inside an array is dropped; qpdf keeps it as a string"},
    {"<< /A [1 2", "the end of the object's bytes closes every container; qpdf refuses the object"},
    {"[1 2", "the end of the object's bytes closes every container; qpdf refuses the object"},
    {"<< /A 1 /B", "the end of the object's bytes closes every container; qpdf refuses the object"},
    {"(abc", "the end of the data ends the string; qpdf refuses the object"},
    {"<41", "the end of the data ends the string; qpdf refuses the object"},
    {"[1 2x 3]", "a number glued to bytes that cannot continue it becomes null; qpdf keeps the bytes as a string"},
    {"[1e-05 0 0 1 0 0]", "a number glued to bytes that cannot continue it becomes null; qpdf keeps the bytes as a string"},
    {"[1.5e3 2]", "a number glued to bytes that cannot continue it becomes null; qpdf keeps the bytes as a string"},
    {"<< /A 1.5e3 /B 2 >>", "a number glued to bytes that cannot continue it becomes null; qpdf keeps the bytes as a string"},
    {"<< /M [1e-05 0] /B [0 0 1 1] >>",
     "a number glued to bytes that cannot continue it becomes null; qpdf keeps the bytes as a string"},
    {"[<4G> 1]", "a bad hex digit makes the string null up to the next delimiter; qpdf also reads the lone '>' as null"},
    {"<4G>", "a bad hex digit ends the string with a warning; qpdf refuses the object"},
    {"[ /A R ]", "a failed reference drops the 'R'; qpdf keeps the keyword"},
    {"<< /A 1 R >>", "a failed reference drops the 'R' and the value stays; qpdf keeps the keyword"},
    {"<< [1] /A 1 >>", "a composite in key position is dropped; qpdf invents a key for it"},
    {"[ << /A ] >>", "a ']' that closes nothing open is dropped; qpdf refuses the object"},
};

// Each row is parsed alone, put into canonical form and compared with qpdf's text. A mismatch
// fails the test unless kKnownDifferences lists the object.
TEST(QpdfDifferential, ValuesAgreeWithQpdf) {
  const std::string file(reinterpret_cast<const char*>(kOracleFile), sizeof kOracleFile);
  int compared = 0, agreed = 0;
  std::vector<std::string> listedAndAgreeing;
  for (const OracleRow& row : kOracleRows) {
    const std::string body = file.substr(static_cast<size_t>(row.start), static_cast<size_t>(row.end - row.start));
    // Each object's value is read from its own bytes, up to "endobj".
    MemoryByteSource source(body.data(), body.size());
    // A new tokenizer for each row keeps state from one object out of the next. It gets no
    // document, so references stay placeholders.
    Tokenizer tokenizer;
    tokenizer.SetSource(&source);
    // One call is enough, as a container comes back as a single token with its items inside.
    const int32_t status = tokenizer.NextToken();
    PdfObjectPtr value;
    std::string ours = "!";
    // A warning is no refusal: 99999999999999999999 comes with a nonzero status but still has a
    // value, r:1e+20. The "!" stays for a stopping status, a token without a value or a failed
    // MakeObject.
    if (!IsStoppingStatus(status) && tokenizer.HasValue() && tokenizer.MakeObject(value) == 0) ours = Canonical(value.Get());
    ++compared;
    auto known = kKnownDifferences.find(body);
    // Rows of deeply nested dictionaries share one entry, found by prefix; rfind from position 0
    // can match only at the start of the body. Other rows need an exact match, spaces included.
    if (known == kKnownDifferences.end() && body.rfind("<<<<<<", 0) == 0) known = kKnownDifferences.find("<<<<<<");
    if (ours == row.qpdf) {
      ++agreed;
      if (known != kKnownDifferences.end()) listedAndAgreeing.push_back(body);
      continue;
    }
    // ADD_FAILURE does not end the test, so one run reports every unlisted disagreement.
    if (known == kKnownDifferences.end())
      ADD_FAILURE() << "object " << body << "\n  ours: " << ours << "\n  qpdf: " << row.qpdf;
  }
  // Without this floor an empty or cut table would pass, since the loop would have nothing to
  // compare.
  EXPECT_GE(compared, 200);
  std::printf("%d objects compared, %d agree with qpdf, %d listed differences\n", compared, agreed,
              compared - agreed);
  // An entry whose object now agrees shows up here without failing the test.
  for (const std::string& b : listedAndAgreeing) std::printf("listed but agreeing: %s\n", b.c_str());
}

}  // namespace
}  // namespace qk::pdf
