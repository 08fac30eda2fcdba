/*
 * Feeds stored fuzzer inputs to the same bodies the fuzzers run, picking the body by the entry's
 * target name. Those bodies abort on a broken check, so a regression ends the whole test process
 * instead of being recorded as a failed expectation.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "FilterFuzzTargets.h"
#include "pdf/objects/PdfNames.h"

namespace {

struct CorpusEntry {
  const char* target;
  const char* name;
  const uint8_t* data;
  size_t size;
};
#include "filter_corpus.inc"

// Every committed input of every filter fuzzer runs as it did when it was found.
TEST(FilterFuzzCorpus, Replays) {
  using namespace qk::pdf;
  struct Target {
    const char* name;
    PdfAtom atom;  // 0: the predictor fuzzer
  };
  const Target targets[] = {{"flate", PdfAtoms::FlateDecode},         {"lzw", PdfAtoms::LZWDecode},
                            {"brotli", PdfAtoms::BrotliDecode},       {"ascii_hex", PdfAtoms::ASCIIHexDecode},
                            {"ascii85", PdfAtoms::ASCII85Decode},     {"run_length", PdfAtoms::RunLengthDecode},
                            {"predictor", 0}};
  size_t replayed = 0;
  for (const CorpusEntry& e : kCorpus) {
    for (const Target& t : targets) {
      if (std::strcmp(t.name, e.target) != 0) continue;
      SCOPED_TRACE(std::string(e.target) + "/" + e.name);
      if (t.atom)
        fuzz::FuzzDecoder(t.atom, e.data, e.size);
      else
        fuzz::FuzzPredictor(e.data, e.size);
      ++replayed;
    }
  }
  // An entry whose target matches no row above is passed over silently by the loop; this count is
  // what exposes it.
  EXPECT_EQ(replayed, sizeof kCorpus / sizeof kCorpus[0]);
}

}  // namespace
