// A 10,000-record database: loading its .db file (MB/s), and processing it by
// periodic scanning at 10 Hz for 10 s (CPU per processing, and how late any
// record was against the scan period's deadlines).
//
// Lateness is measured from the records' TIME stamps: processing n of a
// record (n = 1, 2, ...) is due at t0 + n * period, where t0 is the start of
// the scanner's grid. The grid start is not visible through the host's API,
// so it is estimated as the earliest (TIME - n * period) of all processings:
// the lateness shown is therefore short by the scanner's smallest wake-up
// delay, a few microseconds. A cycle that an overrun made the scanner skip
// shows as a lateness of a period or more from then on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "host.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10000;
constexpr double kPeriodSeconds = 0.1;  // SCAN ".1 second"
constexpr double kScanSeconds = 10.0;

// Record i: its index as the constant of input channel A (the probe reads
// it back from the channel buffer), a subroutine, an output array.
std::string scanFields(int i) {
  using kvbench::field;
  const std::string n = std::to_string(i);
  return field("DESC", "generated record " + n) + field("SCAN", ".1 second") +
         field("SNAM", "kvScanProbe") + field("INPA", n) + field("FTVA", "LONG") +
         field("NOVA", "4");
}

// The generated database, written once to a file of its own.
class DbFile {
 public:
  DbFile() {
    text_ = kvbench::kelVoxDatabase(kRecords, scanFields);
    char name[] = "/tmp/kvbench-XXXXXX.db";
    const int fd = mkstemps(name, 3);
    if (fd < 0) return;
    close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << text_;
  }
  ~DbFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::size_t bytes() const { return text_.size(); }

 private:
  std::string text_;
  std::string path_;
};

DbFile& dbFile() {
  static DbFile file;
  return file;
}

// --- loading ----------------------------------------------------------------

void BM_LoadDatabase(benchmark::State& state) {
  DbFile& db = dbFile();
  if (db.path().empty()) return state.SkipWithError("cannot write the database file");
  double seconds = 0;
  for (auto _ : state) {
    std::string error;
    if (!kvbench::resetHost(&error)) return state.SkipWithError(error.c_str());
    const Clock::time_point t0 = Clock::now();
    const kv::Status s = kv::loadRecords(db.path());
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!s.ok()) return state.SkipWithError(s.message().c_str());
    if (kv::records("kelVox").size() != kRecords) return state.SkipWithError("records missing");
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  const double bytes = static_cast<double>(db.bytes()) * static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["us_per_record"] =
      seconds / (static_cast<double>(state.iterations()) * kRecords) * 1e6;
  state.counters["file_MB"] = static_cast<double>(db.bytes()) / 1e6;
  kv::iocShutdown();
}
BENCHMARK(BM_LoadDatabase)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- periodic scanning --------------------------------------------------------

// What the probe subroutine logs of one record: the TIME stamp of each of its
// processings, in ns. A subroutine runs before the cycle's own time stamp,
// so processing n logs the stamp of processing n - 1.
struct ProbeLog {
  std::vector<std::int64_t> stamps;  // stamps[n - 1]: processing n
  std::size_t count = 0;             // processings counted
  bool closed = false;               // the stamp of the last one is logged
};

constexpr std::size_t kMaxProcessings =
    static_cast<std::size_t>(kScanSeconds / kPeriodSeconds) + 50;

std::vector<ProbeLog> gLogs;
std::atomic<bool> gStopCounting{false};

std::int64_t nanoseconds(const epicsTimeStamp& t) {
  return static_cast<std::int64_t>(t.secPastEpoch) * 1000000000 + t.nsec;
}

// Runs under the record's lock set, in the scan thread.
long scanProbe(kelVoxRecord* rec) {
  double index = -1;
  std::memcpy(&index, rec->a, sizeof index);
  if (index < 0 || index >= static_cast<double>(gLogs.size())) return -1;
  ProbeLog& log = gLogs[static_cast<std::size_t>(index)];
  if (log.closed) return 0;
  if (log.count > 0) log.stamps[log.count - 1] = nanoseconds(rec->time);
  if (gStopCounting.load(std::memory_order_relaxed) || log.count == log.stamps.size()) {
    log.closed = true;
    return 0;
  }
  ++log.count;
  return 0;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Lateness {
  double maxSeconds = 0;
  std::size_t lateProcessings = 0;  // later than one period
  std::size_t logged = 0;
};

Lateness lateness() {
  const auto period = static_cast<std::int64_t>(kPeriodSeconds * 1e9);
  std::int64_t origin = INT64_MAX;
  for (const ProbeLog& log : gLogs) {
    const std::size_t n = log.closed ? log.count : 0;
    for (std::size_t i = 0; i < n; ++i) {
      origin = std::min(origin, log.stamps[i] - static_cast<std::int64_t>(i + 1) * period);
    }
  }
  Lateness result;
  for (const ProbeLog& log : gLogs) {
    const std::size_t n = log.closed ? log.count : 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t due = origin + static_cast<std::int64_t>(i + 1) * period;
      const double late = static_cast<double>(log.stamps[i] - due) * 1e-9;
      result.maxSeconds = std::max(result.maxSeconds, late);
      if (late > kPeriodSeconds) ++result.lateProcessings;
      ++result.logged;
    }
  }
  return result;
}

void BM_PeriodicScan10Hz(benchmark::State& state) {
  DbFile& db = dbFile();
  if (db.path().empty()) return state.SkipWithError("cannot write the database file");
  for (auto _ : state) {
    std::string error;
    if (!kvbench::resetHost(&error) || !kvbench::addRoutine("kvScanProbe", scanProbe)) {
      return state.SkipWithError(error.c_str());
    }
    kv::Status s = kv::loadRecords(db.path());
    if (!s.ok()) return state.SkipWithError(s.message().c_str());
    gLogs.assign(kRecords, ProbeLog{});
    for (ProbeLog& log : gLogs) log.stamps.assign(kMaxProcessings, 0);
    gStopCounting = false;

    s = kv::iocInit();  // scanning starts here
    if (!s.ok()) return state.SkipWithError(s.message().c_str());
    const double cpu0 = processCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kScanSeconds));
    gStopCounting = true;
    const double cpu = processCpuSeconds() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // One more cycle logs the stamp of each record's last counted processing.
    std::this_thread::sleep_for(std::chrono::duration<double>(3 * kPeriodSeconds));
    kv::iocShutdown();  // joins the scan threads: the logs are ours now

    std::size_t processings = 0;
    for (const ProbeLog& log : gLogs) processings += log.count;
    const Lateness late = lateness();
    if (late.logged != processings) state.SkipWithError("a record's last processing is missing");
    state.counters["processings"] = static_cast<double>(processings);
    state.counters["cpu_us_per_processing"] =
        processings ? cpu / static_cast<double>(processings) * 1e6 : 0;
    state.counters["max_late_ms"] = late.maxSeconds * 1e3;
    state.counters["late_over_period"] = static_cast<double>(late.lateProcessings);
  }
}
BENCHMARK(BM_PeriodicScan10Hz)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

const bool kTargets =
    kvbench::addTarget({"load of a 10,000-record .db", kvbench::Figure::kCounter,
                        "BM_LoadDatabase/manual_time", nullptr, "MB_per_s", "MB/s", 10.0, true}) &&
    kvbench::addTarget({"10,000 records scanned at 10 Hz, CPU per processing",
                        kvbench::Figure::kCounter, "BM_PeriodicScan10Hz/iterations:1/manual_time",
                        nullptr, "cpu_us_per_processing", "us", 2.5}) &&
    kvbench::addTarget({"10,000 records scanned at 10 Hz, latest record vs one period",
                        kvbench::Figure::kCounter, "BM_PeriodicScan10Hz/iterations:1/manual_time",
                        nullptr, "max_late_ms", "ms", kPeriodSeconds * 1e3});

}  // namespace
