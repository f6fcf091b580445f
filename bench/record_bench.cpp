// The kelVox record in the host: start-up of many records (time and resident
// memory per record), complete processing cycles with CONSTANT, DB-linked
// scalar and DB-linked array channels, and the ON_CHANGE comparison of 21
// channels of 10,000,000 bytes against memcmp/memcpy of the same buffers.
// Cycles run as a scan thread runs them: dbProcess with the lock set held
// (taken once, outside the loop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_host.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbEvent.h"
#include "host.h"
#include "summary.h"

namespace {

using kvbench::field;
using kvbench::Figure;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 21;

// Field name of channel k of a family: prefix + letter ("INP" + 'C').
std::string member(const char* prefix, int k) { return prefix + std::string(1, char('A' + k)); }

// The buffer behind a channel field ("r.VALC"), as clients reach it.
char* channelBuffer(const std::string& pv, long* bytes = nullptr) {
  dbAddr addr;
  if (dbNameToAddr(pv.c_str(), &addr) != 0) return nullptr;
  if (bytes) *bytes = addr.no_elements * addr.field_size;
  return static_cast<char*>(addr.pfield);
}

// One element of a field as a double (-1 when it cannot be read).
double getDouble(const std::string& pv) {
  dbAddr addr;
  double value = -1;
  long n = 1;
  if (dbNameToAddr(pv.c_str(), &addr) != 0 ||
      dbGetField(&addr, DBR_DOUBLE, &value, nullptr, &n, nullptr) != 0) {
    return -1;
  }
  return value;
}

// The database the running benchmark needs. Google Benchmark calls a
// benchmark function several times; the host is rebuilt only when the
// database changes or another benchmark has reset the host.
class Scene {
 public:
  using Build = std::function<bool(std::string*)>;

  static bool use(const std::string& name, const Build& build, benchmark::State& state) {
    static std::string current;
    static unsigned generation = 0;
    static std::string failure;
    if (current != name || generation != kvbench::hostGeneration()) {
      failure.clear();
      std::string error;
      if (!kvbench::resetHost(&error) || !kvbench::addRoutine("kvNop", kvbench::nopSubroutine) ||
          !build(&error)) {
        failure = name + ": " + (error.empty() ? "setup failed" : error);
      }
      current = name;
      generation = kvbench::hostGeneration();
    }
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    return failure.empty();
  }
};

bool loadAndStart(const std::string& db, std::string* error) {
  kv::Status s = kv::loadRecordsText(db, "bench.db");
  if (s.ok()) s = kv::iocInit();
  if (!s.ok()) *error = s.message();
  return s.ok();
}

// Runs r's cycles under its lock set, as a scan thread does.
template <class Body>
void cycles(benchmark::State& state, const char* recordName, Body body) {
  dbCommon* prec = kv::findRecord(recordName);
  if (!prec) return state.SkipWithError("record missing");
  dbScanLock(prec);
  for (auto _ : state) body(prec);
  dbScanUnlock(prec);
}

template <class Work>
double secondsOf(Work work) {
  const Clock::time_point t0 = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs r's cycles under its lock set, each followed by `plain`: the same work
// done by the C library on the same number of bytes. `before` runs ahead of
// each of the two. The time shown is the cycle's; the counters give the plain
// work's time and the ratio of the two sums. Taking turns keeps that ratio
// free of the drift of a shared machine, which two benchmarks run one after
// the other would both see differently.
template <class Before, class Plain>
void cyclesAgainst(benchmark::State& state, const char* recordName, Before before, Plain plain) {
  double cycleSeconds = 0, plainSeconds = 0;
  cycles(state, recordName, [&](dbCommon* prec) {
    before();
    const double t = secondsOf([prec] { dbProcess(prec); });
    before();
    plainSeconds += secondsOf(plain);
    cycleSeconds += t;
    state.SetIterationTime(t);
  });
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["plain_us"] = plainSeconds / n * 1e6;
  state.counters["vs_plain"] = plainSeconds > 0 ? cycleSeconds / plainSeconds : 0;
}

// --- start-up -------------------------------------------------------------

// Record size plus every channel buffer (and previous-value buffer) of rec.
long modelBytes(const std::string& rec) {
  dbRecordType* type = kv::findRecordType("kelVox");
  long bytes = type ? static_cast<long>(type->rec_size) : 0;
  for (int k = 0; k < kChannels; ++k) {
    long in = 0, out = 0;
    channelBuffer(rec + "." + member("", k), &in);
    channelBuffer(rec + "." + member("VAL", k), &out);
    bytes += in + 2 * out;
  }
  return bytes;
}

// iocInit of n records of default channels (each names a subroutine, so
// pass 1 binds one): pass 0, link resolution, pass 1, lock sets, scan
// start. Resident memory is counted from before the load to after iocInit.
void BM_KelVoxStartup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string db = kvbench::kelVoxDatabase(n, [](int) { return field("SNAM", "kvNop"); });
  double seconds = 0, rss = 0, heap = 0, model = 0;
  for (auto _ : state) {
    std::string error;
    if (!kvbench::resetHost(&error) || !kvbench::addRoutine("kvNop", kvbench::nopSubroutine)) {
      return state.SkipWithError(error.c_str());
    }
    const long rssBefore = kvbench::residentBytes();
    const long heapBefore = kvbench::heapBytes();
    kv::Status s = kv::loadRecordsText(db, "startup.db");
    const Clock::time_point t0 = Clock::now();
    if (s.ok()) s = kv::iocInit();
    const Clock::time_point t1 = Clock::now();
    if (!s.ok()) return state.SkipWithError(s.message().c_str());
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    heap += static_cast<double>(kvbench::heapBytes() - heapBefore);
    rss += static_cast<double>(kvbench::residentBytes() - rssBefore);
    model = static_cast<double>(modelBytes(kvbench::recordName(n - 1)));
  }
  const double perRecord = static_cast<double>(state.iterations()) * n;
  state.counters["us_per_record"] = seconds / perRecord * 1e6;
  state.counters["rss_per_record"] = rss / perRecord;
  state.counters["heap_per_record"] = heap / perRecord;
  state.counters["model_per_record"] = model;
  state.counters["rss_ratio"] = rss / perRecord / model;
  state.counters["heap_ratio"] = heap / perRecord / model;
  kv::iocShutdown();
}
BENCHMARK(BM_KelVoxStartup)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// --- cycles with scalar channels --------------------------------------------

// 42 CONSTANT links, no events for the output channels.
void BM_KelVoxCycleConstant(benchmark::State& state) {
  const bool ok = Scene::use(
      "constant",
      [](std::string* error) {
        return loadAndStart(
            "record(kelVox, \"r\") {\n" + field("SNAM", "kvNop") + field("EFLG", "NEVER") + "}\n",
            error);
      },
      state);
  if (ok) cycles(state, "r", [](dbCommon* prec) { dbProcess(prec); });
}
BENCHMARK(BM_KelVoxCycleConstant);

// 21 inputs from kvTest records sK.VAL and 21 outputs to dK.VAL, all DB
// links; EFLG keeps its default, ON_CHANGE (21 compares of 8 bytes).
bool buildScalarLinks(std::string* error) {
  std::string db, r = "record(kelVox, \"r\") {\n" + field("SNAM", "kvNop");
  for (int k = 0; k < kChannels; ++k) {
    const std::string n = std::to_string(k);
    db += "record(kvTest, \"s" + n + "\") {" + field("VAL", n + ".5") + "}\n";
    db += "record(kvTest, \"d" + n + "\") {}\n";
    r += field(member("INP", k), "s" + n + ".VAL") + field(member("OUT", k), "d" + n + ".VAL");
  }
  if (!loadAndStart(db + r + "}\n", error)) return false;
  for (int k = 0; k < kChannels; ++k) {
    const double v = k + 0.25;
    std::memcpy(channelBuffer("r." + member("VAL", k)), &v, sizeof v);
  }
  return true;
}

bool scalarsArrived() {
  for (int k = 0; k < kChannels; ++k) {
    if (getDouble("r." + member("", k)) != k + 0.5) return false;
    if (getDouble("d" + std::to_string(k) + ".VAL") != k + 0.25) return false;
  }
  return true;
}

void BM_KelVoxCycleDbScalars(benchmark::State& state) {
  if (!Scene::use("scalars", buildScalarLinks, state)) return;
  cycles(state, "r", [](dbCommon* prec) { dbProcess(prec); });
  if (!scalarsArrived()) state.SkipWithError("values did not go through the links");
}
BENCHMARK(BM_KelVoxCycleDbScalars);

// --- cycles with 1,000-element double arrays --------------------------------

constexpr long kArray = 1000;

double sourceValue(int channel, long i) { return channel * 10000.0 + static_cast<double>(i); }

bool buildArrayLinks(std::string* error) {
  const std::string count = std::to_string(kArray);
  // No events for the outputs: the ON_CHANGE compare has its own benchmarks.
  std::string db, r = "record(kelVox, \"r\") {\n" + field("SNAM", "kvNop") + field("EFLG", "NEVER");
  for (int k = 0; k < kChannels; ++k) {
    const std::string n = std::to_string(k);
    db += "record(kvTest, \"s" + n + "\") {" + field("NELM", count) + "}\n";
    db += "record(kvTest, \"d" + n + "\") {" + field("NELM", count) + "}\n";
    r += field(member("INP", k), "s" + n + ".ARR") + field(member("NO", k), count) +
         field(member("OUT", k), "d" + n + ".ARR") + field(member("NOV", k), count);
  }
  if (!loadAndStart(db + r + "}\n", error)) return false;
  std::vector<double> values(kArray);
  for (int k = 0; k < kChannels; ++k) {
    for (long i = 0; i < kArray; ++i) values[i] = sourceValue(k, i);
    dbAddr addr;
    if (dbNameToAddr(("s" + std::to_string(k) + ".ARR").c_str(), &addr) != 0 ||
        dbPutField(&addr, DBR_DOUBLE, values.data(), kArray) != 0) {
      *error = "cannot fill the source arrays";
      return false;
    }
    for (long i = 0; i < kArray; ++i) values[i] = -sourceValue(k, i);
    std::memcpy(channelBuffer("r." + member("VAL", k)), values.data(), kArray * sizeof(double));
  }
  return true;
}

// The last channels' last elements, at both ends of the record.
bool arraysArrived() {
  std::vector<double> out(kArray);
  dbAddr addr;
  long n = kArray;
  if (dbNameToAddr("d20.ARR", &addr) != 0 ||
      dbGetField(&addr, DBR_DOUBLE, out.data(), nullptr, &n, nullptr) != 0 || n != kArray) {
    return false;
  }
  double in = 0;
  std::memcpy(&in, channelBuffer("r.U") + (kArray - 1) * sizeof(double), sizeof in);
  return in == sourceValue(20, kArray - 1) && out[kArray - 1] == -sourceValue(20, kArray - 1);
}

// The plain work: 21 sources into 21 input buffers and 21 output buffers
// into 21 destinations, all separate arrays, by memcpy.
struct PlainArrays {
  std::vector<std::vector<double>> from{2 * kChannels, std::vector<double>(kArray, 1.0)};
  std::vector<std::vector<double>> to{2 * kChannels, std::vector<double>(kArray, 0.0)};
  // Not a constant: the compiler would inline its own copy instead of memcpy.
  std::size_t bytes = kArray * sizeof(double);

  void operator()() {
    benchmark::DoNotOptimize(bytes);
    for (int k = 0; k < 2 * kChannels; ++k) std::memcpy(to[k].data(), from[k].data(), bytes);
    benchmark::ClobberMemory();
  }
};

void BM_KelVoxCycleDbArrays(benchmark::State& state) {
  if (!Scene::use("arrays", buildArrayLinks, state)) return;
  PlainArrays plain;
  cyclesAgainst(
      state, "r", [] {}, std::ref(plain));
  if (!arraysArrived()) state.SkipWithError("arrays did not go through the links");
  state.SetBytesProcessed(state.iterations() * 2 * kChannels * kArray * sizeof(double));
}
BENCHMARK(BM_KelVoxCycleDbArrays)->UseManualTime();

// --- ON_CHANGE over 21 x 10,000,000 bytes -----------------------------------

constexpr long kBigBytes = 10000000;

struct BigChannel {
  char* value;
  char* previous;
  long bytes;
};

// The output channels of "big" with their previous-value buffers.
std::vector<BigChannel>& bigChannels() {
  static std::vector<BigChannel> channels;
  return channels;
}

bool buildBig(std::string* error) {
  std::string r =
      "record(kelVox, \"big\") {\n" + field("SNAM", "kvNop") + field("EFLG", "ON CHANGE");
  for (int k = 0; k < kChannels; ++k) {
    r += field(member("FTV", k), "UCHAR") + field(member("NOV", k), std::to_string(kBigBytes));
  }
  if (!loadAndStart(r + "}\n", error)) return false;
  std::vector<BigChannel>& channels = bigChannels();
  channels.clear();
  for (int k = 0; k < kChannels; ++k) {
    BigChannel c{nullptr, nullptr, 0};
    c.value = channelBuffer("big." + member("VAL", k), &c.bytes);
    // OVLx is not an array field: its address is that of the member itself.
    dbAddr previous;
    if (dbNameToAddr(("big." + member("OVL", k)).c_str(), &previous) == 0) {
      c.previous = *static_cast<char**>(previous.pfield);
    }
    if (!c.value || !c.previous || c.bytes != kBigBytes) {
      *error = "channel " + member("VAL", k) + " was not allocated";
      return false;
    }
    // Real pages in both buffers (fresh zero pages would all map to one).
    std::memset(c.value, 0x5a, static_cast<std::size_t>(c.bytes));
    channels.push_back(c);
  }
  return kv::processRecord("big").ok();  // copies every buffer into its previous one
}

void toggleLastBytes() {
  for (BigChannel& c : bigChannels()) c.value[c.bytes - 1] ^= 1;
}

bool previousEqualsValue() {
  for (const BigChannel& c : bigChannels()) {
    if (std::memcmp(c.value, c.previous, static_cast<std::size_t>(c.bytes)) != 0) return false;
  }
  return true;
}

// The plain-library work on the same buffers: memcmp of every channel with
// its previous value, and memcpy where they differ.
void compareAndCopy() {
  for (const BigChannel& c : bigChannels()) {
    const std::size_t n = static_cast<std::size_t>(c.bytes);
    if (std::memcmp(c.value, c.previous, n) != 0) std::memcpy(c.previous, c.value, n);
  }
  benchmark::ClobberMemory();
}

void noChange() {}

void onChange(benchmark::State& state, void (*change)()) {
  if (!Scene::use("big", buildBig, state)) return;
  cyclesAgainst(state, "big", change, compareAndCopy);
  if (!previousEqualsValue()) state.SkipWithError("value and previous buffers differ");
  state.SetBytesProcessed(state.iterations() * kChannels * kBigBytes);
}

// Nothing changed: a full compare of 21 x 10,000,000 bytes, against memcmp.
void BM_KelVoxOnChangeUnchanged(benchmark::State& state) { onChange(state, noChange); }
BENCHMARK(BM_KelVoxOnChangeUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond);

// The last byte of every channel changed: a full compare and a full copy,
// against memcmp + memcpy.
void BM_KelVoxOnChangeChanged(benchmark::State& state) { onChange(state, toggleLastBytes); }
BENCHMARK(BM_KelVoxOnChangeChanged)->UseManualTime()->Unit(benchmark::kMillisecond);

// Changed, with one subscriber per output channel (a queue of one, as a
// client that keeps up): every channel is also posted, one snapshot copy of
// its 10,000,000 bytes per post into a reused buffer. Against memcmp +
// memcpy, the work without subscribers.
void BM_KelVoxOnChangeChangedSubscribed(benchmark::State& state) {
  if (!Scene::use("big", buildBig, state)) return;
  std::vector<std::shared_ptr<kv::Subscription>> subs;
  for (int k = 0; k < kChannels; ++k) {
    kv::Status st;
    subs.push_back(kv::subscribe("big." + member("VAL", k), DBE_VALUE, &st, 1));
    if (!subs.back()) return state.SkipWithError(st.message().c_str());
  }
  // The field's copy buffers come into use (and their pages with them)
  // over the first posts: not measured.
  for (int i = 0; i < 3; ++i) {
    toggleLastBytes();
    if (!kv::processRecord("big").ok()) return state.SkipWithError("processing failed");
  }
  std::vector<std::uint64_t> before;
  for (const auto& sub : subs) before.push_back(sub->received());
  onChange(state, toggleLastBytes);
  for (std::size_t k = 0; k < subs.size(); ++k) {
    if (subs[k]->received() - before[k] != static_cast<std::uint64_t>(state.iterations())) {
      return state.SkipWithError("a post did not reach its subscriber");
    }
  }
}
BENCHMARK(BM_KelVoxOnChangeChangedSubscribed)->UseManualTime()->Unit(benchmark::kMillisecond);

const bool kTargets =
    kvbench::addTarget({"start-up of 10,000 records, time per record", Figure::kCounter,
                        "BM_KelVoxStartup/10000/iterations:5/manual_time", nullptr, "us_per_record",
                        "us", 10.0}) &&
    kvbench::addTarget({"start-up of 10,000 records, resident memory vs record + buffers",
                        Figure::kCounter, "BM_KelVoxStartup/10000/iterations:5/manual_time",
                        nullptr, "rss_ratio", "x", 1.5}) &&
    kvbench::addTarget({"cycle, 42 CONSTANT links, EFLG NEVER", Figure::kNanoseconds,
                        "BM_KelVoxCycleConstant", nullptr, nullptr, nullptr, 1000.0}) &&
    kvbench::addTarget({"cycle, 21+21 DB-linked scalars", Figure::kNanoseconds,
                        "BM_KelVoxCycleDbScalars", nullptr, nullptr, nullptr, 3000.0}) &&
    kvbench::addTarget({"ON_CHANGE, 21 x 10,000,000 bytes unchanged, vs memcmp", Figure::kCounter,
                        "BM_KelVoxOnChangeUnchanged/manual_time", nullptr, "vs_plain", "x", 1.1}) &&
    kvbench::addTarget({"ON_CHANGE, 21 x 10,000,000 bytes changed, vs memcmp+memcpy",
                        Figure::kCounter, "BM_KelVoxOnChangeChanged/manual_time", nullptr,
                        "vs_plain", "x", 1.1}) &&
    kvbench::addTarget({"ON_CHANGE, 21 x 10,000,000 bytes changed, a subscriber each, vs "
                        "memcmp+memcpy",
                        Figure::kCounter, "BM_KelVoxOnChangeChangedSubscribed/manual_time", nullptr,
                        "vs_plain", "x", 1.5}) &&
    kvbench::addTarget({"cycle, 21+21 DB-linked 1,000-double arrays, vs memcpy", Figure::kCounter,
                        "BM_KelVoxCycleDbArrays/manual_time", nullptr, "vs_plain", "x", 1.5});

}  // namespace
