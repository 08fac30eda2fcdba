// Parsing one large dictionary whose keys come in ascending, descending and scattered order. The keys
// are collected and sorted once when the dictionary closes, so the order of the keys must not change the
// time by more than a factor of 2; the program fails when it does.
//
// Usage: pdf_dict_bench [keys...]   (default: 50000 200000); QK_BENCH_RUNS=n takes the best of n runs (3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pdf/parser/Tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Order { kAscending, kDescending, kScattered };
const char* OrderName(Order o) {
  return o == Order::kAscending ? "ascending" : o == Order::kDescending ? "descending" : "scattered";
}

std::string DictionaryText(uint32_t n, Order order) {
  std::string s = "<<";
  s.reserve(size_t(n) * 14 + 4);
  char buf[32];
  for (uint32_t i = 0; i < n; ++i) {
    // A multiplicative hash visits every key once when n is not a multiple of the constant's factors.
    const uint32_t k = order == Order::kAscending    ? i
                       : order == Order::kDescending ? n - 1 - i
                                                     : static_cast<uint32_t>((uint64_t(i) * 2654435761u) % n);
    std::snprintf(buf, sizeof buf, "/k%09u %u ", k, i);
    s += buf;
  }
  return s + ">>";
}

// Seconds to parse the text into a dictionary, best of runs; the entry count goes to count.
double ParseSeconds(const std::string& text, int runs, uint32_t& count) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    qk::pdf::MemoryByteSource source(text.data(), text.size());
    qk::pdf::Tokenizer t;
    t.SetSource(&source);
    const auto a = Clock::now();
    t.NextToken();
    qk::pdf::PdfObjectPtr value;
    t.MakeObject(value);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - a).count());
    count = value ? value->DictCount() : 0;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {50000, 200000};
  const char* runsText = std::getenv("QK_BENCH_RUNS");
  const int runs = runsText ? std::max(1, std::atoi(runsText)) : 3;
  bool ok = true;
  for (uint32_t n : sizes) {
    double fastest = 1e30, slowest = 0;
    for (Order order : {Order::kAscending, Order::kDescending, Order::kScattered}) {
      uint32_t count = 0;
      const double s = ParseSeconds(DictionaryText(n, order), runs, count);
      std::printf("%8u keys %-10s %9.3f s  (%u entries)\n", n, OrderName(order), s, count);
      if (count != n) ok = false;
      fastest = std::min(fastest, s);
      slowest = std::max(slowest, s);
    }
    const double ratio = slowest / fastest;
    std::printf("%8u keys slowest/fastest %.2f%s\n", n, ratio, ratio > 2.0 ? "  (over 2)" : "");
    if (ratio > 2.0) ok = false;
  }
  return ok ? 0 : 1;
}
