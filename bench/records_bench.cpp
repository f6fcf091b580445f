// The common record types in the host: processing 10,000 ai records as a
// 10 Hz scan period does, against as many kelVox records with CONSTANT
// links; a calc record with twelve DB-linked inputs; and loading databases
// of mixed types, 1,000 against 100,000 records (time per record).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "bench_host.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "host.h"
#include "summary.h"

namespace {

using kvbench::field;
using Clock = std::chrono::steady_clock;

constexpr int kScanRecords = 10000;

bool startDatabase(const std::string& db, benchmark::State& state) {
  std::string error;
  if (!kvbench::resetHost(&error) || !kvbench::addRoutine("kvNop", kvbench::nopSubroutine)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  kv::Status s = kv::loadRecordsText(db, "bench.db");
  if (s.ok()) s = kv::iocInit();
  if (!s.ok()) state.SkipWithError(s.message().c_str());
  return s.ok();
}

// One scan period over every record of the type: each processed under its
// lock set, as a scan thread does. The time is per processing.
void scanPeriods(benchmark::State& state, const char* type) {
  const std::vector<dbCommon*> recs = kv::records(type);
  if (recs.size() != kScanRecords) return state.SkipWithError("records missing");
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (dbCommon* prec : recs) {
      dbScanLock(prec);
      dbProcess(prec);
      dbScanUnlock(prec);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count() / kScanRecords);
  }
  kv::iocShutdown();
}

// Soft Channel ai records reading a DB-linked source, with limit alarms and
// a deadband: the work of a typical analog input.
void BM_AiScan10k(benchmark::State& state) {
  std::string db = "record(ao, \"src\") { field(VAL, \"1.5\") }\n";
  for (int i = 0; i < kScanRecords; ++i) {
    db += "record(ai, \"ai" + std::to_string(i) + "\") {\n" + field("INP", "src") +
          field("HIGH", "2") + field("HSV", "MINOR") + field("HIHI", "3") + field("HHSV", "MAJOR") +
          field("MDEL", "0.1") + "}\n";
  }
  if (startDatabase(db, state)) scanPeriods(state, "ai");
}
BENCHMARK(BM_AiScan10k)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(20);

// The same count of kelVox records, all 42 links CONSTANT.
void BM_KelVoxConstantScan10k(benchmark::State& state) {
  const std::string db = kvbench::kelVoxDatabase(
      kScanRecords, [](int) { return field("SNAM", "kvNop") + field("EFLG", "NEVER"); });
  if (startDatabase(db, state)) scanPeriods(state, "kelVox");
}
BENCHMARK(BM_KelVoxConstantScan10k)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(20);

// A calc record fetching twelve inputs through DB links and summing them.
void BM_Calc12Inputs(benchmark::State& state) {
  std::string db, calc = "record(calc, \"sum\") {\n" + field("CALC", "A+B+C+D+E+F+G+H+I+J+K+L");
  for (int k = 0; k < 12; ++k) {
    const std::string n = std::to_string(k);
    db += "record(ai, \"in" + n + "\") { field(VAL, \"" + n + "\") }\n";
    calc += field(std::string("INP") + char('A' + k), "in" + n);
  }
  if (!startDatabase(db + calc + "}\n", state)) return;
  dbCommon* prec = kv::findRecord("sum");
  dbScanLock(prec);
  for (auto _ : state) dbProcess(prec);
  dbScanUnlock(prec);
  double sum = 0;
  long n = 1;
  dbAddr addr;
  if (dbNameToAddr("sum", &addr) != 0 ||
      dbGet(&addr, DBR_DOUBLE, &sum, nullptr, &n, nullptr) != 0 || sum != 66) {
    state.SkipWithError("the sum is wrong");
  }
  kv::iocShutdown();
}
BENCHMARK(BM_Calc12Inputs);

// Loading a .db of mixed types; the time is per record.
void BM_LoadMixed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static const char* const kBodies[] = {
      "field(INP, \"m0.VAL\") field(HIGH, \"2\") field(HSV, \"MINOR\") field(EGU, \"mm\")",
      "field(OUT, \"m1.VAL PP\") field(DRVH, \"10\") field(DRVL, \"-10\")",
      "field(ZNAM, \"off\") field(ONAM, \"on\") field(OSV, \"MAJOR\")",
      "field(ZRST, \"a\") field(ONST, \"b\") field(TWST, \"c\") field(ONVL, \"1\")",
      "field(INP, \"m0\") field(MDEL, \"1\")",
      "field(VAL, \"text\")",
      "field(FTVL, \"DOUBLE\") field(NELM, \"16\")",
      "field(SNAM, \"kvNop\") field(NOA, \"4\") field(INPA, \"m6\")",
      "field(CALC, \"A+B*2\") field(INPA, \"m0\") field(INPB, \"m4\")",
  };
  static const char* const kTypes[] = {"ai",       "ao",       "bo",     "mbbo", "longin",
                                       "stringin", "waveform", "kelVox", "calc"};
  static_assert(std::size(kTypes) == std::size(kBodies), "one body per type");
  std::string db;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % std::size(kTypes);
    db += std::string("record(") + kTypes[k] + ", \"m" + std::to_string(i) + "\") { " + kBodies[k] +
          " field(DESC, \"record " + std::to_string(i) + "\") }\n";
  }
  // Freed memory stays with the process and one untimed load touches it
  // first, so that both sizes load into memory already mapped: the figure
  // is the loader's own growth, not the first touch of fresh pages.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string error;
  if (!kvbench::resetHost(&error) || !kv::loadRecordsText(db, "mixed.db").ok()) {
    return state.SkipWithError("warm-up load failed");
  }
  for (auto _ : state) {
    if (!kvbench::resetHost(&error)) return state.SkipWithError(error.c_str());
    const Clock::time_point t0 = Clock::now();
    const kv::Status s = kv::loadRecordsText(db, "mixed.db");
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!s.ok()) return state.SkipWithError(s.message().c_str());
    state.SetIterationTime(elapsed / n);
  }
  kv::iocShutdown();
}
BENCHMARK(BM_LoadMixed)->Arg(1000)->Iterations(100)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LoadMixed)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kNanosecond);

const bool kTargets =
    kvbench::addTarget({"10,000 ai at 10 Hz vs kelVox with CONSTANT links, CPU per processing",
                        kvbench::Figure::kRatio, "BM_AiScan10k/iterations:20/manual_time",
                        "BM_KelVoxConstantScan10k/iterations:20/manual_time", nullptr, nullptr,
                        2.0}) &&
    kvbench::addTarget({"calc record with 12 DB-linked inputs, one processing",
                        kvbench::Figure::kNanoseconds, "BM_Calc12Inputs", nullptr, nullptr, nullptr,
                        1000.0}) &&
    kvbench::addTarget({"load of 100,000 mixed records vs 1,000, time per record",
                        kvbench::Figure::kRatio, "BM_LoadMixed/100000/iterations:3/manual_time",
                        "BM_LoadMixed/1000/iterations:100/manual_time", nullptr, nullptr, 1.3});

}  // namespace
