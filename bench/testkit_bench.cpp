// The test kit at the size it is made for: a test program that loads a
// 10-record database, runs 100 rounds of put, process and get on each record
// and shuts down. Measured as a whole program run (its start-up and library
// loading included), and in this process through kv::TestIoc against the
// same steps made with the host's own calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "bench_host.h"
#include "dbAccess.h"
#include "host.h"
#include "kelVoxRecord.h"
#include "kvTestIoc.h"
#include "registryFunction.h"
#include "summary.h"
#include "test_host.h"

extern char** environ;

namespace {

constexpr int kRecords = 10;
constexpr int kRounds = 100;

// The subroutine of the records: VALA = the sum of A's four elements.
long benchSum(kelVoxRecord* prec) {
  const double* a = static_cast<const double*>(prec->a);
  *static_cast<double*>(prec->vala) = a[0] + a[1] + a[2] + a[3];
  return 0;
}

void addBenchSum() {
  registryFunctionAdd("benchSum", reinterpret_cast<REGISTRYFUNCTION>(&benchSum));
}

// The names each round uses, made once.
struct Names {
  std::vector<std::string> macros, records, inputs, outputs;
  Names() {
    for (int r = 0; r < kRecords; ++r) {
      const std::string p = "r" + std::to_string(r) + ":";
      macros.push_back("P=" + p);
      records.push_back(p + "sum");
      inputs.push_back(p + "sum.A");
      outputs.push_back(p + "sum.VALA");
    }
  }
};

const Names& names() {
  static const Names n;
  return n;
}

const std::string& dbFile() {
  static const std::string file = kv::test::sourcePath("bench/testkit_bench.db");
  return file;
}

double expected(int round, int r) { return round + r + 1.5; }

void BM_TestProgram(benchmark::State& state) {
  const std::string program = std::string(KV_BIN_DIR) + "/kvTestKitProgram";
  const std::string dir = kv::test::sourcePath("bench");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the test program did not pass");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_TestProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TestIocProgram(benchmark::State& state) {
  const Names& n = names();
  int wrong = 0;
  ++kvbench::hostGeneration();  // the database of another benchmark goes
  for (auto _ : state) {
    kv::TestIoc ioc;
    addBenchSum();
    ioc.loadDatabase("base.dbd");
    ioc.loadDatabase("kelVoxRecord.dbd");
    for (const std::string& m : n.macros) ioc.loadRecords(dbFile(), m);
    ioc.init();
    for (int round = 0; round < kRounds; ++round) {
      for (int r = 0; r < kRecords; ++r) {
        ioc.put(n.inputs[r], std::vector<double>{double(round), double(r), 1, 0.5});
        ioc.process(n.records[r]);
        wrong += ioc.get<double>(n.outputs[r]) != expected(round, r);
      }
    }
  }
  if (wrong) state.SkipWithError("wrong sums");
}
BENCHMARK(BM_TestIocProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same steps with the host's calls and no kit.
void BM_HostProgram(benchmark::State& state) {
  const Names& n = names();
  const std::string dbd = kv::test::sourcePath("dbd");
  int wrong = 0;
  ++kvbench::hostGeneration();
  for (auto _ : state) {
    kv::iocShutdown();
    kv::dlload(kv::test::libPath("libkelVox.so"));
    addBenchSum();
    kv::loadDatabase(dbd + "/base.dbd", dbd);
    kv::loadDatabase(kv::test::sourcePath("src/rec/kelVoxRecord.dbd"), dbd);
    for (const std::string& m : n.macros) kv::loadRecords(dbFile(), m);
    kv::iocInit();
    for (int round = 0; round < kRounds; ++round) {
      for (int r = 0; r < kRecords; ++r) {
        const double a[4] = {double(round), double(r), 1, 0.5};
        dbAddr addr;
        dbNameToAddr(n.inputs[r].c_str(), &addr);
        dbPutField(&addr, DBR_DOUBLE, a, 4);
        kv::processRecord(n.records[r]);
        double sum = 0;
        long one = 1;
        dbNameToAddr(n.outputs[r].c_str(), &addr);
        dbGetField(&addr, DBR_DOUBLE, &sum, nullptr, &one, nullptr);
        wrong += sum != expected(round, r);
      }
    }
    kv::iocShutdown();
  }
  if (wrong) state.SkipWithError("wrong sums");
}
BENCHMARK(BM_HostProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool kTargets =
    kvbench::addTarget({"test program: 10 records, 100 put/process/get rounds, shutdown",
                        kvbench::Figure::kNanoseconds, "BM_TestProgram/real_time", nullptr, nullptr,
                        nullptr, 50e6}) &&
    kvbench::addTarget({"the same through kv::TestIoc vs the host's own calls",
                        kvbench::Figure::kRatio, "BM_TestIocProgram/real_time",
                        "BM_HostProgram/real_time", nullptr, nullptr, 2.0});

}  // namespace
