// Macro definitions of dbLoadRecords: parsing 100,000 of them, against
// inserting the same names and values into a hash map. Memory traffic grows
// alike for both, so the ratio shows the parser's own cost, which a lookup
// scanning the list made grow with the number of definitions.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "dbd_model.h"
#include "summary.h"

namespace {

constexpr int kDefinitions = 100000;

std::string name(int i) { return "M" + std::to_string(i); }

void BM_MacroDefinitions(benchmark::State& state) {
  std::string defs;
  for (int i = 0; i < kDefinitions; ++i) defs += name(i) + "=" + std::to_string(i) + ",";
  const std::string reference = "$(" + name(kDefinitions - 1) + ")";
  for (auto _ : state) {
    kv::dbd::MacroTable table;
    std::string error, out;
    if (!table.parse(defs, &error) || !table.expand(reference, &out, &error))
      return state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MacroDefinitions)->Unit(benchmark::kMillisecond);

void BM_MacroDefinitionsHashMapBaseline(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> defs;
  for (int i = 0; i < kDefinitions; ++i) defs.emplace_back(name(i), std::to_string(i));
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> map;
    for (const auto& def : defs) map[def.first] = def.second;
    benchmark::DoNotOptimize(map.find(name(kDefinitions - 1)));
  }
}
BENCHMARK(BM_MacroDefinitionsHashMapBaseline)->Unit(benchmark::kMillisecond);

const bool kTarget = kvbench::addTarget(
    {"100,000 macro definitions vs a hash map of them", kvbench::Figure::kRatio,
     "BM_MacroDefinitions", "BM_MacroDefinitionsHashMapBaseline", nullptr, nullptr, 4.0});

}  // namespace
