// The DB-link path of the host: a get of a scalar double and of a
// 1,000,000-element double array through a resolved link, against a plain
// memcpy of the same bytes. The holder's lock set is taken outside the loop,
// as it is while a record processes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dbAccess.h"
#include "dbCommon.h"
#include "host.h"
#include "kvTestRecord.h"
#include "summary.h"
#include "test_host.h"

namespace {

// Comes to 8 MB of doubles. The NELM text of the record "src" repeats this number and must change
// together with it.
constexpr long kArrayElements = 1000000;

// One host for all the benchmarks of this file: a source record with a
// scalar and an array, and two records linking to them.
class LinkHost {
 public:
  // The steps depend on their order: the record type is registered and both definition files are
  // loaded before the records that use them, and the array is filled only once iocInit has run. A
  // failed step does not stop the rest; it is printed and remembered in ok_, which the benchmarks
  // test before they use a link.
  LinkHost() {
    kv::iocShutdown();
    kv::test::registerKvTestRecord();
    const std::string dbd = KV_DBD_DIR;
    check(kv::loadDatabase(dbd + "/base.dbd", dbd));
    check(kv::loadDatabase(kv::test::sourcePath("tests/support/kvTestRecord.dbd"), dbd));
    check(kv::loadRecordsText(R"(
      record(kvTest, "src") { field(VAL, "1.5") field(NELM, "1000000") }
      record(kvTest, "scalar") { field(INP, "src.VAL") }
      record(kvTest, "array") { field(INP, "src.ARR") }
    )",
                              "bench.db"));
    check(kv::iocInit());
    std::vector<double> values(kArrayElements);
    // The ramp gives each element its own value, ending at 0.5 * 999999 = 499999.5, the number the
    // array benchmark looks for after its loop.
    for (long i = 0; i < kArrayElements; ++i) values[i] = 0.5 * static_cast<double>(i);
    dbAddr a;
    dbNameToAddr("src.ARR", &a);
    dbPutField(&a, DBR_DOUBLE, values.data(), kArrayElements);
  }
  // The host is shut down first, so the buffers are released only after the records have stopped
  // running.
  ~LinkHost() {
    kv::iocShutdown();
    kv::test::releaseKvTestBuffers();
  }
  // The cast is right only for records of type kvTest. A null result of findRecord passes through,
  // and the callers test for it.
  kvTestRecord* record(const char* name) {
    return reinterpret_cast<kvTestRecord*>(kv::findRecord(name));
  }
  bool ok() const { return ok_; }

 private:
  void check(const kv::Status& s) {
    if (!s.ok()) {
      std::fprintf(stderr, "host_bench: %s\n", s.message().c_str());
      ok_ = false;
    }
  }
  bool ok_ = true;
};

// The host is built on the first call, not at program start, so a run whose filter leaves out the
// link benchmarks never pays for it. That first call comes before the timed loop, and later
// benchmarks share the same host.
LinkHost& linkHost() {
  static LinkHost host;
  return host;
}

void BM_DbLinkGetScalarDouble(benchmark::State& state) {
  kvTestRecord* holder = linkHost().record("scalar");
  if (!linkHost().ok() || !holder) return state.SkipWithError("host setup failed");
  dbScanLock(reinterpret_cast<dbCommon*>(holder));
  double value = 0;
  for (auto _ : state) {
    // The count is passed by pointer and the call may change it, so it is set again for each get.
    long n = 1;
    long st = dbGetLinkValue(&holder->inp, DBR_DOUBLE, &value, nullptr, &n);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(value);
  }
  dbScanUnlock(reinterpret_cast<dbCommon*>(holder));
  // 1.5 is the VAL that "src" was loaded with. value starts at 0, so a get that delivered nothing
  // is reported as an error instead of a very fast result.
  if (value != 1.5) state.SkipWithError("wrong value through the link");
}
BENCHMARK(BM_DbLinkGetScalarDouble);

void BM_DbLinkGetArrayDouble(benchmark::State& state) {
  kvTestRecord* holder = linkHost().record("array");
  if (!linkHost().ok() || !holder) return state.SkipWithError("host setup failed");
  std::vector<double> dst(kArrayElements, 0.0);
  dbScanLock(reinterpret_cast<dbCommon*>(holder));
  long n = 0;
  for (auto _ : state) {
    n = kArrayElements;
    long st = dbGetLinkValue(&holder->inp, DBR_DOUBLE, dst.data(), nullptr, &n);
    benchmark::DoNotOptimize(st);
    benchmark::ClobberMemory();
  }
  dbScanUnlock(reinterpret_cast<dbCommon*>(holder));
  // Exact comparison works because multiples of 0.5 of this size have no rounding error in a
  // double. Checking the count and the last element catches a get that stopped short.
  if (n != kArrayElements || dst[kArrayElements - 1] != 0.5 * (kArrayElements - 1)) {
    state.SkipWithError("wrong array through the link");
  }
  state.SetBytesProcessed(state.iterations() * kArrayElements * sizeof(double));
}
BENCHMARK(BM_DbLinkGetArrayDouble);

void BM_MemcpyArrayDouble(benchmark::State& state) {
  // Filling both vectors writes to their memory before the loop, so first-touch page faults are
  // not charged to the copy.
  std::vector<double> src(kArrayElements, 1.0), dst(kArrayElements, 0.0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kArrayElements * sizeof(double));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kArrayElements * sizeof(double));
}
BENCHMARK(BM_MemcpyArrayDouble);

void BM_DbLinkPutScalarDouble(benchmark::State& state) {
  kvTestRecord* holder = linkHost().record("scalar");
  if (!linkHost().ok() || !holder) return state.SkipWithError("host setup failed");
  dbScanLock(reinterpret_cast<dbCommon*>(holder));
  // Writes back the value that "src" already holds, so the check in the scalar get benchmark
  // passes whichever of the two runs first.
  double value = 1.5;
  for (auto _ : state) {
    long st = dbPutLinkValue(&holder->inp, DBR_DOUBLE, &value, 1);
    benchmark::DoNotOptimize(st);
  }
  dbScanUnlock(reinterpret_cast<dbCommon*>(holder));
}
BENCHMARK(BM_DbLinkPutScalarDouble);

// The initialiser runs before main, which is how the targets are in the list when the summary is
// printed. Since addTarget returns true, the && chain reaches its second call.
const bool kTargets =
    kvbench::addTarget({"DB-link get of a scalar double", kvbench::Figure::kNanoseconds,
                        "BM_DbLinkGetScalarDouble", nullptr, nullptr, nullptr, 25.0}) &&
    kvbench::addTarget({"DB-link get of 1,000,000 doubles vs memcpy", kvbench::Figure::kRatio,
                        "BM_DbLinkGetArrayDouble", "BM_MemcpyArrayDouble", nullptr, nullptr, 1.2});

}  // namespace
