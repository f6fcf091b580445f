// kvbench main: runs every registered benchmark with the console reporter and
// then prints the summary lines of the targets.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "summary.h"

namespace kvbench {
namespace {

// The list is created on first use because addTarget is called while other source files initialise
// their globals, in an order that is not fixed between files. A plain global might not exist yet
// at that point.
std::vector<Target>& targets() {
  static std::vector<Target> list;
  return list;
}

struct Result {
  double nsPerIteration = 0;
  std::map<std::string, double> counters;
};

// Keeps each run's figures while the console reporter prints the table.
class Collector : public benchmark::ConsoleReporter {
 public:
  // The base class prints the table first. Failed runs and aggregates such as means are then
  // skipped, so a failed benchmark has no entry in results and the summary shows it as not run. If
  // a name is repeated, its last run wins.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Result r;
      // The adjusted time is in the unit the benchmark chose, so it is scaled to nanoseconds to
      // make runs comparable: 2.5 in a millisecond benchmark becomes 2.5e6.
      r.nsPerIteration =
          run.GetAdjustedRealTime() * (run.time_unit == benchmark::kNanosecond    ? 1.0
                                       : run.time_unit == benchmark::kMicrosecond ? 1e3
                                       : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                  : 1e9);
      for (const auto& c : run.counters) r.counters[c.first] = c.second.value;
      results[run.benchmark_name()] = r;
    }
  }
  std::map<std::string, Result> results;
};

// Prints one line per target; the number of targets missed. A target whose
// benchmark did not run (or failed) counts as missed unless a filter left
// it out on purpose.
int printSummary(const std::map<std::string, Result>& results, bool filtered) {
  std::printf("\nTargets (measured / target):\n");
  int missed = 0;
  for (const Target& t : targets()) {
    auto m = results.find(t.measured);
    if (m == results.end()) {
      std::printf("%s: not run / %s\n", t.label, t.measured);
      if (!filtered) ++missed;
      continue;
    }
    double value = 0;
    std::string shown, wanted;
    char buf[128];
    switch (t.figure) {
      case Figure::kRatio: {
        auto b = results.find(t.baseline);
        // Testing for a time of zero or less also protects the division below.
        if (b == results.end() || b->second.nsPerIteration <= 0) {
          std::printf("%s: baseline %s not run\n", t.label, t.baseline);
          ++missed;
          // Inside the switch, continue moves on to the next target, which skips the comparison
          // after it.
          continue;
        }
        // A measured 1100 ns against a baseline of 1000 ns gives 1.10x.
        value = m->second.nsPerIteration / b->second.nsPerIteration;
        std::snprintf(buf, sizeof buf, "%.2fx", value);
        shown = buf;
        std::snprintf(buf, sizeof buf, "%.2fx", t.limit);
        wanted = buf;
        break;
      }
      case Figure::kNanoseconds:
        value = m->second.nsPerIteration;
        std::snprintf(buf, sizeof buf, "%.1f ns", value);
        shown = buf;
        std::snprintf(buf, sizeof buf, "%.0f ns", t.limit);
        wanted = buf;
        break;
      case Figure::kCounter: {
        auto c = m->second.counters.find(t.counter);
        if (c == m->second.counters.end()) {
          std::printf("%s: counter %s missing\n", t.label, t.counter);
          ++missed;
          continue;
        }
        value = c->second;
        // The unit is only a label; the counter must already be in the same unit as the limit.
        std::snprintf(buf, sizeof buf, "%.3g %s", value, t.unit);
        shown = buf;
        std::snprintf(buf, sizeof buf, "%.3g %s", t.limit, t.unit);
        wanted = buf;
        break;
      }
    }
    // A value equal to the limit is met. The comparison uses the unrounded value, so 1.104 against
    // a limit of 1.10 prints as 1.10x and is still not met.
    const bool met = t.atLeast ? value >= t.limit : value <= t.limit;
    if (!met) ++missed;
    std::printf("%s: %s / %s%s %s\n", t.label, shown.c_str(),
                t.atLeast ? ">= " : "<= ", wanted.c_str(), met ? "(met)" : "(NOT MET)");
  }
  return missed;
}

}  // namespace

// The constant true result lets a file register its targets through the initialiser of a
// namespace-scope constant and chain several calls with &&.
bool addTarget(const Target& target) {
  targets().push_back(target);
  return true;
}

}  // namespace kvbench

// Exit status 1 when a target was missed, so that `make bench` fails.
int main(int argc, char** argv) {
  // Must be worked out before Initialize, which removes the flags it recognises from argv.
  bool filtered = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_filter=", 0) == 0) filtered = true;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kvbench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const int missed = kvbench::printSummary(collector.results, filtered);
  benchmark::Shutdown();
  if (missed) std::printf("%d target%s NOT MET\n", missed, missed == 1 ? "" : "s");
  return missed ? 1 : 0;
}
