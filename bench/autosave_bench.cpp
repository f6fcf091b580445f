// Saving a set of 1,000 scalar PVs and 10 arrays of 100,000 doubles, through
// manual_save and the save thread, file written, synced and renamed: the
// time per save, and the longest a client waits for the arrays' lock set
// meanwhile, as a ratio to the wait while the same arrays are read one field
// per lock hold (the text made outside the lock) in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "autosave.h"
#include "dbAccess.h"
#include "save_format.h"
#include "summary.h"
#include "test_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScalarRecords = 250;  // 4 settings each
constexpr int kArrays = 10;
constexpr long kElements = 100000;
const char* const kChannels[kArrays] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AutosaveSet1000Scalars10Arrays100k(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/autosave_bench_" +
                          std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string db, req;
  for (int i = 0; i < kScalarRecords; ++i) {
    const std::string name = "s" + std::to_string(i);
    db += "record(kelVox, \"" + name + "\") { field(PREC, \"" + std::to_string(i % 10) +
          "\") field(DESC, \"setting " + std::to_string(i) + "\") }\n";
    for (const char* f : {".PREC", ".EFLG", ".BRSV", ".DESC"}) req += name + f + "\n";
  }
  db += "record(kelVox, \"big\") {\n";
  for (const char* c : kChannels) {
    db += std::string("  field(NO") + c + ", \"" + std::to_string(kElements) + "\")\n";
    req += std::string("big.") + c + "\n";
  }
  db += "}\n";
  std::ofstream(dir + "/bench.req") << req;
  {
    kv::test::TestHost host;
    host.loadRecords(db);
    kv::autosave::registerAutosave();
    if (!kv::autosave::setRequestfilePath(dir, "").ok() ||
        !kv::autosave::setSavefilePath(dir, "").ok() || !kv::autosave::setNumSeqFiles(0).ok() ||
        !kv::autosave::createManualSet("bench.req", "").ok()) {
      state.SkipWithError("save set not created");
    }
    host.init();
    std::vector<double> values(kElements);
    dbAddr big{};
    for (int c = 0; c < kArrays; ++c) {
      for (long i = 0; i < kElements; ++i)
        values[i] = static_cast<double>(i % 10000 + 100 * c) / 100;  // as typed
      dbAddr a;
      dbNameToAddr((std::string("big.") + kChannels[c]).c_str(), &a);
      dbPutField(&a, DBR_DOUBLE, values.data(), kElements);
      if (c == 0) big = a;
    }
    std::vector<dbAddr> arrays(kArrays);
    for (int c = 0; c < kArrays; ++c) {
      dbNameToAddr((std::string("big.") + kChannels[c]).c_str(), &arrays[c]);
    }
    // A client taking the arrays' lock set over and over: the longest it
    // waited while work ran.
    auto longestWaitDuring = [&](const std::function<void()>& work) {
      std::atomic<bool> stop{false};
      double longest = 0;
      std::thread client([&] {
        while (!stop) {
          const auto t0 = Clock::now();
          dbScanLock(big.precord);
          const double waited = seconds(Clock::now() - t0);
          dbScanUnlock(big.precord);
          longest = std::max(longest, waited);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
      work();
      stop = true;
      client.join();
      return longest;
    };
    // The baseline: the arrays read as a save should, one lock hold per
    // field, the text made outside it.
    std::vector<double> baseline;
    std::string text;
    for (int i = 0; i < 9; ++i) {
      baseline.push_back(longestWaitDuring([&] {
        text.clear();
        for (dbAddr& a : arrays) {
          long n = kElements;
          dbGetField(&a, DBR_DOUBLE, values.data(), nullptr, &n, nullptr);
          kv::autosave::appendNumberLine(&text, "big.A", true, DBR_DOUBLE, values.data(), n);
        }
      }));
    }
    std::vector<double> waits;
    for (auto _ : state) {
      double elapsed = 0;
      waits.push_back(longestWaitDuring([&] {
        const auto t0 = Clock::now();
        if (!kv::autosave::manualSave("bench.req").ok()) state.SkipWithError("save failed");
        elapsed = seconds(Clock::now() - t0);
      }));
      state.SetIterationTime(elapsed);
    }
    state.counters["lock_vs_baseline"] = median(waits) / median(baseline);
    state.counters["file_MB"] = std::filesystem::file_size(dir + "/bench.sav") / 1e6;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AutosaveSet1000Scalars10Arrays100k)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const bool kTargets =
    kvbench::addTarget({"save set of 1,000 scalars + 10 x 100,000 doubles, time per save",
                        kvbench::Figure::kNanoseconds,
                        "BM_AutosaveSet1000Scalars10Arrays100k/iterations:10/manual_time", nullptr,
                        nullptr, nullptr, 100e6}) &&
    kvbench::addTarget({"save set: longest wait of a client for the arrays' lock set, vs one "
                        "field read per hold",
                        kvbench::Figure::kCounter,
                        "BM_AutosaveSet1000Scalars10Arrays100k/iterations:10/manual_time", nullptr,
                        "lock_vs_baseline", "x", 2.0});

}  // namespace
