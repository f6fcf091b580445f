// A CA input link of a 100,000-element double array updated at 10 Hz: a
// kvioc process serves the array (scanned at .1 second); this process reads
// it over a CP link into a kelVox record. Reports the receiver's CPU time
// (user + system, all threads: libca's and the record's) per update.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "free_port.h"
#include "links.h"
#include "summary.h"
#include "test_host.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Updates received by the record's link, from its dbcar line.
unsigned long updates() {
  const std::string report = kv::caLinkReport("r:in", 1);
  const size_t at = report.find("updates ");
  return at == std::string::npos ? 0 : std::strtoul(report.c_str() + at + 8, nullptr, 10);
}

bool waitUpdates(unsigned long n, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (updates() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BM_CaLinkArray100kAt10Hz(benchmark::State& state) {
  const int senderPort = kv::test::freeLoopbackPort();
  const std::string base = "/tmp/ca_link_bench_" + std::to_string(getpid());
  std::ofstream(base + ".db") << "record(kelVox, \"t:wave\") {\n  field(SCAN, \".1 second\")\n"
                                 "  field(SNAM, \"waveGen\")\n  field(FTVA, \"DOUBLE\")\n"
                                 "  field(NOVA, \"100000\")\n}\n";
  const std::string command =
      "EPICS_CAS_SERVER_PORT=" + std::to_string(senderPort) +
      " EPICS_CAS_BEACON_PORT=" + std::to_string(senderPort + 1) +
      " timeout 60 " KV_BIN_DIR "/kvioc -x 'dlload " KV_LIB_DIR "/libkelVox.so; dlload " KV_LIB_DIR
      "/libdemo.so; dbLoadDatabase(\"demo.dbd\", \"" KV_DBD_DIR ":" KV_SOURCE_DIR
      "/src/rec:" KV_SOURCE_DIR "/examples/demo\"); dbLoadRecords(\"" +
      base + ".db\"); iocInit; epicsThreadSleep 12' </dev/null >/dev/null 2>&1";
  FILE* sender = popen(command.c_str(), "r");
  setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
  setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
  setenv("EPICS_CA_SERVER_PORT", std::to_string(senderPort).c_str(), 1);
  setenv("EPICS_CA_REPEATER_PORT", std::to_string(senderPort + 1).c_str(), 1);
  {
    kv::test::TestHost host;
    host.loadRecords(
        "record(kelVox, \"r:in\") {\n  field(INPA, \"t:wave.VALA CP\")\n"
        "  field(NOA, \"100000\")\n}\n");
    host.init();
    if (!waitUpdates(3, 6.0)) {
      state.SkipWithError("no updates from the sending host");
    } else {
      for (auto _ : state) {
        const unsigned long first = updates();
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        waitUpdates(first + 20, 4.0);
        const double cpu = cpuSeconds() - cpu0;
        const unsigned long n = updates() - first;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        state.counters["updates"] = static_cast<double>(n);
        state.counters["cpu_us_per_update"] = n ? cpu * 1e6 / n : 0;
      }
    }
  }
  if (sender) pclose(sender);
  std::remove((base + ".db").c_str());
}
BENCHMARK(BM_CaLinkArray100kAt10Hz)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 5 ms of CPU per update is 5% of one core at 10 Hz for 800 kB a tenth of a
// second: the receiving host must stay far from busy.
const bool kTargets = kvbench::addTarget(
    {"CA input link of 100,000 doubles at 10 Hz: CPU per update", kvbench::Figure::kCounter,
     "BM_CaLinkArray100kAt10Hz/iterations:1/manual_time", nullptr, "cpu_us_per_update", "us",
     5000.0});

}  // namespace
