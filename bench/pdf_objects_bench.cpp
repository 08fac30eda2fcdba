// Name look-up by text and dictionary look-up by atom.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pdf/objects/PdfNames.h"
#include "pdf/objects/PdfObject.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Every predefined name in turn, by its bytes.
void BM_PredefinedNameLookup(benchmark::State& state) {
  std::vector<std::string_view> names;
  for (PdfAtom a = 1; a < static_cast<PdfAtom>(kPredefinedNameCount); ++a) names.push_back(PredefinedNameBytes(a));
  size_t i = 0;
  for (auto _ : state) {
    const std::string_view n = names[i];
    benchmark::DoNotOptimize(FindPredefinedAtom(n.data(), static_cast<int32_t>(n.size())));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredefinedNameLookup);

// Names that are not in the table (the miss path of the parser).
void BM_UnknownNameLookup(benchmark::State& state) {
  std::vector<std::string> names;
  for (int k = 0; k < 1024; ++k) names.push_back("Custom" + std::to_string(k * 7919));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& n = names[i];
    benchmark::DoNotOptimize(FindPredefinedAtom(n.data(), static_cast<int32_t>(n.size())));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnknownNameLookup);

// Registered names, found under the registry's lock.
void BM_RegistryLookup(benchmark::State& state) {
  PdfNameRegistry registry;
  std::vector<std::string> names;
  for (int k = 0; k < 1024; ++k) {
    names.push_back("Registered" + std::to_string(k));
    registry.FindOrAdd(names.back().data(), static_cast<int32_t>(names.back().size()));
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& n = names[i];
    benchmark::DoNotOptimize(registry.Find(n.data(), static_cast<int32_t>(n.size())));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryLookup);

// A dictionary of n atom-keyed entries, probed by atoms that are present.
void BM_DictionaryFindByAtom(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  PdfObjectPtr dict(PdfObject::NewDictionary());
  std::vector<PdfAtom> keys;
  for (int k = 0; k < n; ++k) {
    const auto atom = static_cast<PdfAtom>(1 + (k * 7177 / n));
    if (dict->SetIntegerEntry(atom, k)) keys.push_back(atom);
  }
  PdfDictData* body = dict->DictData();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(body->Find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictionaryFindByAtom)->Arg(4)->Arg(16)->Arg(256);

// The same through the object (loaded check and type test included).
void BM_DictionaryFindEntry(benchmark::State& state) {
  PdfObjectPtr dict(PdfObject::NewDictionary());
  const PdfAtom keys[] = {PdfAtoms::Type, PdfAtoms::Length, PdfAtoms::Filter, PdfAtoms::DecodeParms,
                          PdfAtoms::Root, PdfAtoms::Size, PdfAtoms::Info, PdfAtoms::ID};
  for (PdfAtom k : keys) dict->SetIntegerEntry(k, 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dict->FindEntry(keys[i]));
    i = (i + 1) & 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictionaryFindEntry);

}  // namespace

BENCHMARK_MAIN();
