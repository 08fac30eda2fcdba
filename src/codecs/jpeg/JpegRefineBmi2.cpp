// The AC refinement with the bit-deposit and bit-count instructions: the correction bits between two
// symbols are placed in one step and the zero a new coefficient lands on is selected without a loop.
// Called only on processors that have them (JpegHasBitDeposit).
#include "codecs/jpeg/JpegRefine.h"

#if defined(__BMI2__) && defined(__POPCNT__) && defined(__LZCNT__)  // this file alone is built for them
#include <immintrin.h>
#define QK_JPEG_BIT_DEPOSIT 1
#endif

namespace qk::codecs {

#if defined(QK_JPEG_BIT_DEPOSIT)
namespace {

struct DepositBits {
  static int Count(uint64_t x) { return static_cast<int>(_mm_popcnt_u64(x)); }
  static int Lowest(uint64_t x) { return static_cast<int>(_tzcnt_u64(x)); }
  static int Highest(uint64_t x) { return 63 - static_cast<int>(_lzcnt_u64(x)); }
  static uint64_t Deposit(uint64_t v, uint64_t m) { return _pdep_u64(v, m); }
};

}  // namespace

HRESULT DecodeAcRefineBmi2(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                           uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount) {
  return RefineBlock<DepositBits>(in, ac, ss, se, al, eobRun, block, touched, touchedCount);
}
#else
HRESULT DecodeAcRefineBmi2(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                           uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount) {
  return DecodeAcRefinePortable(in, ac, ss, se, al, eobRun, block, touched, touchedCount);
}
#endif

}  // namespace qk::codecs
