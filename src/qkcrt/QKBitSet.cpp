/*
 * Stores bits in 64-bit words and works on whole words wherever it can. The methods keep the bits
 * at and above the size at 0, which lets comparing, scanning and combining read complete words
 * without masking the end. Set, Assign and Or grow through Resize, so running out of memory
 * reaches their callers as false. Long counts go to a routine picked once from the processor's
 * feature word.
 */
#include "qkcrt/QKBitSet.h"

#include <cstring>

#include "qkcrt/QKMemory.h"
#include "qkcrt/QKSystem.h"

namespace qk {

namespace bitset {

// Adds neighbouring fields in place, doubling their width at each step from 1 bit up to 32. The
// low bits 1011 become the pair sums 01 and 10, then 0011, which is 3. No field overflows, since
// one of w bits holds a count of at most w.
uint32_t PopCountWord(uint64_t x) {
  x = (x & 0x5555555555555555ull) + ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x & 0x0F0F0F0F0F0F0F0Full) + ((x >> 4) & 0x0F0F0F0F0F0F0F0Full);
  x = (x & 0x00FF00FF00FF00FFull) + ((x >> 8) & 0x00FF00FF00FF00FFull);
  x = (x & 0x0000FFFF0000FFFFull) + ((x >> 16) & 0x0000FFFF0000FFFFull);
  return static_cast<uint32_t>((x & 0xFFFFFFFFull) + (x >> 32));
}

uint64_t PopCountPortable(const uint64_t* words, uint32_t n) {
  uint64_t total = 0;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4)
    total += PopCountWord(words[i]) + PopCountWord(words[i + 1]) + PopCountWord(words[i + 2]) +
             PopCountWord(words[i + 3]);
  for (; i < n; ++i) total += PopCountWord(words[i]);
  return total;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
#endif
uint64_t PopCountHardware(const uint64_t* words, uint32_t n) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += static_cast<uint64_t>(__builtin_popcountll(words[i]));
  return total;
}

PopCountFn SelectPopCount(uint32_t features) {
  return (features & kCpuPopcnt) ? PopCountHardware : PopCountPortable;
}

PopCountFn ActivePopCount() {
  static const PopCountFn chosen = SelectPopCount(CpuFeatureWord());
  return chosen;
}

}  // namespace bitset

namespace {

uint64_t LastWordMask(uint32_t bits) {
  const uint32_t rest = bits % 64;
  // A size of 70 leaves 6 bits and gives 0x3F. A multiple of 64 fills its last word and needs all
  // ones; the general formula would give 0 and wipe that word.
  return rest == 0 ? ~0ull : (1ull << rest) - 1;
}

// Each word of the first n words combined with the other's.
template <typename Op>
void CombineWords(uint64_t* words, const uint64_t* other, uint32_t n, Op op) {
  for (uint32_t i = 0; i < n; ++i) words[i] = op(words[i], other[i]);
}

}  // namespace

QKBitSet::~QKBitSet() {
  qk_free(words);
  words = nullptr;
  bitCount = 0;
}

bool QKBitSet::Create(uint32_t n) {
  qk_free(words);
  words = nullptr;
  bitCount = 0;
  if (n == 0) return true;
  if (n > kMaxBits) return false;
  words = static_cast<uint64_t*>(qk_calloc(int64_t(WordsFor(n)) * 8));
  if (words == nullptr) return false;
  bitCount = n;
  return true;
}

bool QKBitSet::Resize(uint32_t n) {
  if (n == 0) {
    qk_free(words);
    words = nullptr;
    bitCount = 0;
    return true;
  }
  if (n > kMaxBits) return false;
  const uint32_t oldWords = WordsFor(bitCount), newWords = WordsFor(n);
  // Sizes with the same word count, such as 70 and 100, reuse the block.
  if (newWords != oldWords || words == nullptr) {
    const int64_t bytes = int64_t(newWords) * 8;
    void* block = qk_realloc_keep(words, bytes);
    if (block == nullptr) {
      block = qk_malloc(bytes);
      if (block == nullptr) return false;
      if (words != nullptr) {
        std::memcpy(block, words, size_t(oldWords < newWords ? oldWords : newWords) * 8);
        qk_free(words);
      }
    }
    words = static_cast<uint64_t*>(block);
    // Only whole new words need clearing, because the unused bits of the old last word are already
    // 0.
    if (newWords > oldWords) std::memset(words + oldWords, 0, size_t(newWords - oldWords) * 8);
  }
  // Going from 100 bits to 70 must clear bits 70 to 99, or a later growth would bring them back as
  // set.
  if (n < bitCount) words[newWords - 1] &= LastWordMask(n);
  bitCount = n;
  return true;
}

bool QKBitSet::Assign(const QKBitSet& other) {
  if (&other == this) return true;
  if (!Resize(other.bitCount)) return false;
  if (bitCount) std::memcpy(words, other.words, size_t(WordCount()) * 8);
  return true;
}

bool QKBitSet::Set(uint32_t i, bool value) {
  if (i >= bitCount) {
    // Clearing a bit past the end grows the set too.
    if (i >= kMaxBits || !Resize(i + 1)) return false;
  }
  if (value)
    words[i / 64] |= 1ull << (i % 64);
  else
    words[i / 64] &= ~(1ull << (i % 64));
  return true;
}

bool QKBitSet::TestAndSet(uint32_t i, bool value) {
  const bool previous = Test(i);
  if (!Set(i, value)) return false;
  return previous;
}

void QKBitSet::SetAll(bool value) {
  if (words == nullptr) return;
  const uint32_t n = WordCount();
  std::memset(words, value ? 0xFF : 0, size_t(n) * 8);
  // The byte fill also sets bits beyond the size, which must return to 0.
  if (value) words[n - 1] &= LastWordMask(bitCount);
}

void QKBitSet::SetRange(bool value, uint32_t first, uint32_t count) {
  if (first >= bitCount) return;
  // Comparing with the remaining size avoids the wrap that first + count could cause.
  if (count > bitCount - first) count = bitCount - first;
  if (count == 0) return;
  const uint32_t last = first + count - 1;
  const uint32_t w0 = first / 64, w1 = last / 64;
  for (uint32_t w = w0; w <= w1; ++w) {
    uint64_t mask = ~0ull;
    // Bits 60 to 70 touch two words: this mask keeps bits 60 to 63 of the first, the next one bits
    // 0 to 6 of the second.
    if (w == w0) mask &= ~0ull << (first % 64);
    if (w == w1) mask &= ~0ull >> (63 - last % 64);
    if (value)
      words[w] |= mask;
    else
      words[w] &= ~mask;
  }
}

int32_t QKBitSet::NextSetBit(uint32_t i) const {
  const uint32_t start = i + 1;  // 0xFFFFFFFF wraps to 0
  if (start >= bitCount) return -1;
  const uint32_t n = WordCount();
  uint32_t w = start / 64;
  // For i = 69 the scan starts at bit 70, so word 1 loses its low 6 bits before the test.
  uint64_t word = words[w] & (~0ull << (start % 64));
  while (word == 0) {
    if (++w >= n) return -1;
    word = words[w];
  }
  return static_cast<int32_t>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(word)));
}

uint32_t QKBitSet::CountSetBits(uint32_t first, uint32_t end) const {
  const uint32_t bound = end < bitCount ? end : bitCount;
  if (words == nullptr || first >= bound) return 0;
  const uint32_t w0 = first / 64, w1 = (bound - 1) / 64;
  const uint64_t lowMask = ~0ull << (first % 64);
  const uint64_t highMask = ~0ull >> (63 - (bound - 1) % 64);
  // A range within one word needs both masks at once; the two-ended sum below would count that
  // word twice.
  if (w0 == w1) return qk::bitset::PopCountWord(words[w0] & lowMask & highMask);
  uint64_t total = qk::bitset::PopCountWord(words[w0] & lowMask) + qk::bitset::PopCountWord(words[w1] & highMask);
  // Counting from 10 to 200 masks words 0 and 3 and hands words 1 and 2 to the bulk routine.
  if (w1 > w0 + 1) total += qk::bitset::ActivePopCount()(words + w0 + 1, w1 - w0 - 1);
  return static_cast<uint32_t>(total);
}

bool QKBitSet::Any() const {
  const uint32_t n = WordCount();
  for (uint32_t i = 0; i < n; ++i)
    if (words[i]) return true;
  return false;
}

bool QKBitSet::Equals(const QKBitSet& other) const {
  if (&other == this) return true;
  if (bitCount != other.bitCount) return false;
  // Empty sets skip memcmp, as their words can be null.
  return bitCount == 0 || std::memcmp(words, other.words, size_t(WordCount()) * 8) == 0;
}

bool QKBitSet::Intersects(const QKBitSet& other) const {
  if (&other == this) return Any();
  const uint32_t n = WordsFor(bitCount < other.bitCount ? bitCount : other.bitCount);
  for (uint32_t i = 0; i < n; ++i)
    if (words[i] & other.words[i]) return true;
  return false;
}

void QKBitSet::And(const QKBitSet& other) {
  if (&other == this) return;
  const uint32_t n = WordsFor(bitCount < other.bitCount ? bitCount : other.bitCount);
  CombineWords(words, other.words, n, [](uint64_t a, uint64_t b) { return a & b; });
  // Bits beyond the other set's size are not in it, so they are not in the intersection either.
  const uint32_t total = WordCount();
  if (total > n) std::memset(words + n, 0, size_t(total - n) * 8);
}

void QKBitSet::AndNot(const QKBitSet& other) {
  if (&other == this) {
    SetAll(false);
    return;
  }
  const uint32_t n = WordsFor(bitCount < other.bitCount ? bitCount : other.bitCount);
  // Words beyond the shorter set stay as they are, since a bit the other set lacks removes
  // nothing.
  CombineWords(words, other.words, n, [](uint64_t a, uint64_t b) { return a & ~b; });
}

bool QKBitSet::Or(const QKBitSet& other) {
  if (&other == this) return true;
  if (other.bitCount > bitCount && !Resize(other.bitCount)) return false;
  CombineWords(words, other.words, other.WordCount(), [](uint64_t a, uint64_t b) { return a | b; });
  return true;
}

}  // namespace qk
