// Summary lines of `make bench`: each target names the benchmarks it is
// measured from, so the figures come from the same run as the table above.
#pragma once

#include <string>

namespace kvbench {

// How a target's figure is formed from the run's results.
enum class Figure {
  kRatio,        // time(measured) / time(baseline), shown as "1.05x"
  kNanoseconds,  // time(measured) per iteration, shown in ns
  kCounter,      // counter `counter` of benchmark `measured`, shown with `unit`
};

struct Target {
  const char* label;     // e.g. "DB-link array get vs memcpy"
  Figure figure;
  const char* measured;  // benchmark name (as in the table, arguments included)
  const char* baseline;  // kRatio: the benchmark to divide by
  const char* counter;   // kCounter: counter name
  const char* unit;      // kCounter: unit text
  double limit;          // the target: figure must be <= limit (>= when atLeast)
  bool atLeast = false;
};

// Registers a target; call from a static initializer in the bench file that
// defines the benchmarks.
bool addTarget(const Target& target);

}  // namespace kvbench
