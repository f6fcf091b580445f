// Conversion speed: a same-type array conversion (the DB link case) against
// a plain memcpy of the same bytes, and single-element conversions, which
// must stay at a few nanoseconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "convert.h"
#include "dbFldTypes.h"
#include "epicsTypes.h"
#include "summary.h"

namespace {

// Element i is 0.5 * i - 7, so the data starts -7, -6.5, -6 and mixes negative, fractional and
// whole values. The largest size used here, 65536, ends at 32760.5, so each value also fits an
// epicsInt32 when the double-to-long benchmark converts it.
std::vector<epicsFloat64> ramp(long n) {
  std::vector<epicsFloat64> v(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = 0.5 * static_cast<double>(i) - 7;
  return v;
}

void BM_MemcpyDoubleArray(benchmark::State& state) {
  const long n = state.range(0);
  const std::vector<epicsFloat64> src = ramp(n);
  std::vector<epicsFloat64> dst(src.size());
  for (auto _ : state) {
    // The baseline copies exactly the bytes that the same-type conversion has to move, from an
    // identical ramp, so the ratio of the two shows only what convertArray adds.
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(epicsFloat64));
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume that the copied bytes are read, otherwise it could drop a copy
    // whose result is never used.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<long>(sizeof(epicsFloat64)));
}
// Sizes of 128 bytes, 32 KiB and 512 KiB. They must match those of the conversion benchmark, and
// the 4096 run has to stay because the target below looks it up by name as its baseline.
BENCHMARK(BM_MemcpyDoubleArray)->Arg(16)->Arg(4096)->Arg(65536);

void BM_ConvertSameTypeDoubleArray(benchmark::State& state) {
  const long n = state.range(0);
  const std::vector<epicsFloat64> src = ramp(n);
  std::vector<epicsFloat64> dst(src.size());
  for (auto _ : state) {
    long status = kv::convertArray(DBR_DOUBLE, src.data(), DBR_DOUBLE, dst.data(), n);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<long>(sizeof(epicsFloat64)));
}
BENCHMARK(BM_ConvertSameTypeDoubleArray)->Arg(16)->Arg(4096)->Arg(65536);

void BM_ConvertDoubleToLongArray(benchmark::State& state) {
  const long n = state.range(0);
  const std::vector<epicsFloat64> src = ramp(n);
  // The destination elements are half as wide as the source ones, so a byte rate would be
  // ambiguous; this benchmark reports items per second instead.
  std::vector<epicsInt32> dst(src.size());
  for (auto _ : state) {
    long status = kv::convertArray(DBR_DOUBLE, src.data(), DBR_LONG, dst.data(), n);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConvertDoubleToLongArray)->Arg(4096);

// Each type code must be paired with its C type by hand: convertArray receives only the code and a
// pointer, so the compiler cannot catch a mismatch.
template <int SrcType, class Src, int DstType, class Dst>
void BM_ConvertScalar(benchmark::State& state) {
  // The value becomes 1234 when Src is epicsInt32 and stays 1234.75 for the floating-point types,
  // so the double-to-long case has a fraction to deal with.
  Src src = static_cast<Src>(1234.75);
  Dst dst{};
  for (auto _ : state) {
    // Stops the compiler from treating the source as a known constant and working out part of the
    // conversion ahead of the loop.
    benchmark::DoNotOptimize(src);
    long status = kv::convertArray(SrcType, &src, DstType, &dst, 1);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(dst);
  }
}
// The target at the end of the file names this instantiation, and the lookup compares the full
// text, so the arguments there must be spelled as they are here.
BENCHMARK_TEMPLATE(BM_ConvertScalar, DBR_DOUBLE, epicsFloat64, DBR_LONG, epicsInt32);
BENCHMARK_TEMPLATE(BM_ConvertScalar, DBR_LONG, epicsInt32, DBR_DOUBLE, epicsFloat64);
BENCHMARK_TEMPLATE(BM_ConvertScalar, DBR_DOUBLE, epicsFloat64, DBR_FLOAT, epicsFloat32);
BENCHMARK_TEMPLATE(BM_ConvertScalar, DBR_DOUBLE, epicsFloat64, DBR_DOUBLE, epicsFloat64);

void BM_ConvertDoubleToString(benchmark::State& state) {
  const epicsFloat64 src = 3.141592653589793;
  char dst[MAX_STRING_SIZE];
  // The benchmark argument goes to convertArray unchanged, which gives one run with -1 and one
  // with 3.
  const int precision = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(src);
    long status = kv::convertArray(DBR_DOUBLE, &src, DBR_STRING, dst, 1, precision);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_ConvertDoubleToString)->Arg(-1)->Arg(3);

void BM_ConvertStringToDouble(benchmark::State& state) {
  // The blanks on both sides of the number make the parser deal with surrounding space as well as
  // with the digits.
  char src[MAX_STRING_SIZE] = " 3.141592653589793 ";
  epicsFloat64 dst = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(src);
    long status = kv::convertArray(DBR_STRING, src, DBR_DOUBLE, &dst, 1);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_ConvertStringToDouble);

// The scalar figure is one part of a DB-link scalar get, whose target is
// 100 ns; 20 ns leaves that budget to the rest of the link path.
const bool kTargets =
    kvbench::addTarget({"same-type array conversion (4096 doubles) vs memcpy",
                        kvbench::Figure::kRatio, "BM_ConvertSameTypeDoubleArray/4096",
                        "BM_MemcpyDoubleArray/4096", nullptr, nullptr, 1.10}) &&
    kvbench::addTarget({"scalar conversion double -> long", kvbench::Figure::kNanoseconds,
                        "BM_ConvertScalar<DBR_DOUBLE, epicsFloat64, DBR_LONG, epicsInt32>", nullptr,
                        nullptr, nullptr, 20});

}  // namespace
