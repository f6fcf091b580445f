// Faults around kelVox records in a running database: a size routine that
// asks for too much, a missing init routine, a subroutine that returns
// errors, an input link that never connects, a subroutine that lowers a
// channel's count to 1 and raises it again, and client puts from several
// threads while the records scan. Each test checks that the fault is
// reported (record errors, standard output, alarms), every time it happens,
// and that nothing else in the database is lost or corrupted.
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alarm.h"
#include "caeventmask.h"
#include "dbAccess.h"
#include "host.h"
#include "kelVoxRecord.h"
#include "record_routines.h"
#include "registryFunction.h"
#include "test_host.h"

namespace {

using kv::test::addRoutine;
using kv::test::caseName;
using kv::test::Monitor;
using kv::test::Routine;
using kv::test::TestHost;
using Strings = std::vector<std::string>;
using Doubles = std::vector<double>;

const std::string kBadSub = "Subroutine not found";
const std::string kErrArg = "Error in argument";

std::string passFailed(const std::string& record, int pass, const std::string& status) {
  return "iocInit: record " + record + ": init_record pass " + std::to_string(pass) +
         " failed: " + status;
}

double* doubles(void* buffer) { return static_cast<double*>(buffer); }

// VALA = 2 * A; a careful routine leaves channels without buffers alone.
long twice(kelVoxRecord* r) {
  if (r->a && r->vala) doubles(r->vala)[0] = 2 * doubles(r->a)[0];
  return 0;
}

// The status the failing subroutine returns; it also sends the cycle's
// number through VALA, to show that every cycle's output arrives.
std::atomic<long> gStatus{0};
std::atomic<int> gCycle{0};
long failing(kelVoxRecord* r) {
  doubles(r->vala)[0] = ++gCycle;
  return gStatus;
}

// Writes VALA[i] = A[i] + cycle for the elements that NOVA holds now, then
// toggles NOA and NOVA between 1 and the full count of NOVA's first value.
constexpr epicsUInt32 kFull = 1000;
long shrinkAndRegrow(kelVoxRecord* r) {
  const int cycle = ++gCycle;
  for (epicsUInt32 i = 0; i < r->nova; ++i) doubles(r->vala)[i] = doubles(r->a)[i] + cycle;
  const epicsUInt32 next = r->nova == kFull ? 1 : kFull;
  r->noa = next;
  r->nova = next;
  return 0;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    gStatus = 0;
    gCycle = 0;
    addRoutine("twice", twice);
    addRoutine("failing", failing);
    addRoutine("shrinkAndRegrow", shrinkAndRegrow);
    addRoutine("tooLarge", [](kelVoxRecord*) -> long { return 10000001; });
    addRoutine("overflows", [](kelVoxRecord*) -> long { return LONG_MAX; });
    addRoutine("negative", [](kelVoxRecord*) -> long { return -8; });
  }
  void TearDown() override { kv::setVariable("CHECKkelvoxLINKS", "0"); }

  // The healthy part of every database: "good" doubles src.VAL into sink.VAL.
  static std::string neighbours() {
    return R"(
      record(kvTest, "src") { field(VAL, "2.5") }
      record(kvTest, "sink") {}
      record(kvTest, "sink2") { field(VAL, "7") }
      record(kelVox, "good") {
        field(SNAM, "twice") field(INPA, "src.VAL") field(OUTA, "sink.VAL")
        field(EFLG, "ALWAYS")
      }
    )";
  }

  // Loads the neighbours and db and starts the IOC; returns what start-up
  // printed on standard output.
  std::string start(const std::string& db) {
    host_.loadRecords(neighbours() + db);
    testing::internal::CaptureStdout();
    host_.init();
    return testing::internal::GetCapturedStdout();
  }

  // Processes a record; returns what it printed on standard output.
  std::string process(const std::string& name) {
    testing::internal::CaptureStdout();
    host_.process(name);
    return testing::internal::GetCapturedStdout();
  }

  // The neighbours still work: a new source value goes through "good".
  void expectNeighboursWork() {
    const double v = 10.5 + ++round_;
    host_.putOk("src.VAL", v);
    EXPECT_EQ(process("good"), "");
    EXPECT_DOUBLE_EQ(host_.get<double>("sink.VAL"), 2 * v);
    host_.arrayEq("good.VALA", Doubles{2 * v});
  }

  kelVoxRecord& rec(const std::string& name) { return *host_.recordAs<kelVoxRecord>(name); }

  TestHost host_;
  int round_ = 0;
};

// --- a size routine that asks for too much ----------------------------------

struct TooMuchCase {
  const char* what;
  std::string fields;   // of record "bad"
  std::string printed;  // by start-up, exactly
  std::string failed;   // the channel without buffers
  bool outputsAllocated;
};
void PrintTo(const TooMuchCase& c, std::ostream* os) { *os << c.what; }

class SizeRoutine : public Faults, public ::testing::WithParamInterface<TooMuchCase> {};

TEST_P(SizeRoutine, AskingForTooMuchFailsOnlyItsChannel) {
  const TooMuchCase& c = GetParam();
  EXPECT_EQ(start(R"(record(kelVox, "bad") {
      field(SNAM, "twice") field(INPA, "src.VAL") field(OUTA, "sink2.VAL") )" +
                  c.fields + "}\n"),
            c.printed);
  EXPECT_EQ(host_.errors(), Strings{passFailed("bad", 0, kErrArg)}) << "reported once, at start";
  host_.clearErrors();

  // The failed channel shows no elements and takes none; the others work.
  EXPECT_EQ(host_.get<Doubles>("bad." + c.failed), Doubles{});
  host_.putOk("bad." + c.failed, Doubles{1, 2, 3});
  EXPECT_EQ(host_.get<Doubles>("bad." + c.failed), Doubles{});
  for (int cycle = 0; cycle < 2; ++cycle) EXPECT_EQ(process("bad"), "");
  host_.arrayEq("bad.A", Doubles{2.5});
  EXPECT_DOUBLE_EQ(host_.get<double>("sink2.VAL"), c.outputsAllocated ? 5.0 : 7.0)
      << "outputs without buffers are not written";
  EXPECT_EQ(host_.errors(), Strings{}) << "processing reports nothing more";
  expectNeighboursWork();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeRoutine,
    ::testing::Values(TooMuchCase{"input over the limit", R"(field(UFC, "tooLarge"))",
                                  "Link C - Array too large! 10000001 Bytes\n", "C", false},
                      TooMuchCase{"output whose total overflows",
                                  R"(field(UFVB, "overflows") field(NOVB, "2"))",
                                  "Link VALB - Array too large! 9223372036854775807 Bytes\n",
                                  "VALB", true},
                      TooMuchCase{"negative output element size", R"(field(UFVU, "negative"))",
                                  "Link VALU - Array too large! -8 Bytes\n", "VALU", true}),
    [](const ::testing::TestParamInfo<TooMuchCase>& info) { return caseName(info.param.what); });

// --- a missing init routine ---------------------------------------------------

TEST_F(Faults, MissingInitRoutineLeavesTheRecordUnboundUntilSnamIsWritten) {
  EXPECT_EQ(start(R"(record(kelVox, "bad") {
      field(INAM, "noSuchInit") field(SNAM, "twice") field(INPA, "src.VAL")
      field(OUTA, "sink2.VAL") })"),
            "");
  EXPECT_EQ(host_.errors(), (Strings{kBadSub + " PV: bad kelVoxRecord(init_record)",
                                     passFailed("bad", 1, kBadSub)}));
  host_.clearErrors();
  EXPECT_EQ(rec("bad").sadr, 0) << "no subroutine is bound";

  const std::string noSub = kBadSub + " PV: bad kelVoxRecord(process) NO SUBROUTINE";
  process("bad");
  process("bad");
  EXPECT_EQ(host_.errors(), (Strings{noSub, noSub})) << "every processing reports it";
  EXPECT_EQ(rec("bad").val, 0x01F50023);
  EXPECT_DOUBLE_EQ(host_.get<double>("sink2.VAL"), 0.0) << "the outputs are still written";
  host_.arrayEq("bad.A", Doubles{2.5});

  // A client binds the routine; from then on the record works.
  host_.clearErrors();
  host_.putOk("bad.SNAM", std::string("twice"));
  process("bad");
  EXPECT_EQ(host_.errors(), Strings{});
  EXPECT_EQ(rec("bad").val, 0);
  EXPECT_DOUBLE_EQ(host_.get<double>("sink2.VAL"), 5.0);
  expectNeighboursWork();
}

// --- a subroutine that returns errors -------------------------------------------

TEST_F(Faults, SubroutineErrorsRaiseTheAlarmEachTimeAndLoseNoOutput) {
  start(R"(record(kelVox, "bad") {
      field(SNAM, "failing") field(BRSV, "MAJOR") field(OUTA, "sink2.VAL") })");
  Monitor val = host_.monitor("bad.VAL");
  struct Step {
    long status;
    epicsInt32 val;
    const char* sevr;
    const char* stat;
  };
  const Step steps[] = {
      {-1, -1, "MAJOR", "SOFT"},
      {-1, -1, "MAJOR", "SOFT"},
      {0x01F5000F, 0x01F5000F, "NO_ALARM", "NO_ALARM"},  // a positive status is no failure
      {-0x01F50023, -0x01F50023, "MAJOR", "SOFT"},
      {0, 0, "NO_ALARM", "NO_ALARM"},
  };
  int cycle = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("status " + std::to_string(s.status));
    gStatus = s.status;
    EXPECT_EQ(process("bad"), "");
    ++cycle;
    EXPECT_EQ(rec("bad").val, s.val);
    host_.getEq<std::string>("bad.SEVR", s.sevr);
    host_.getEq<std::string>("bad.STAT", s.stat);
    EXPECT_DOUBLE_EQ(host_.get<double>("sink2.VAL"), cycle) << "every cycle's output arrives";
  }
  // One event per change of VAL: the second -1 posts nothing.
  std::vector<epicsInt32> posted;
  for (const auto& ev : val.history()) {
    epicsInt32 v = 0;
    std::memcpy(&v, ev->data.data(), sizeof v);
    posted.push_back(v);
  }
  EXPECT_EQ(posted, (std::vector<epicsInt32>{-1, 0x01F5000F, -0x01F50023, 0}));
  EXPECT_EQ(host_.errors(), Strings{}) << "a subroutine's status is not a record error";
  expectNeighboursWork();
}

// --- a link that never connects ---------------------------------------------------

TEST_F(Faults, InputThatNeverConnectsCutsEveryCycleShortAndSaysSo) {
  start(R"(
    record(kvTest, "fl") {}
    record(kelVox, "bad") {
      field(SNAM, "twice") field(VAL, "42") field(FLNK, "fl") field(EFLG, "ALWAYS")
      field(INPA, "src.VAL") field(INPB, "otherIoc:pv CA") field(INPC, "src.NOSUCH")
      field(OUTA, "sink2.VAL")
    })");
  EXPECT_EQ(host_.errors(),
            Strings{"iocInit: record bad link INPC: target src.NOSUCH: record src has no such "
                    "field; left as a disconnected CA link"});
  host_.clearErrors();
  kv::test::clearProcessLog();
  Monitor vala = host_.monitor("bad.VALA");

  ASSERT_TRUE(kv::setVariable("CHECKkelvoxLINKS", "1").ok());
  const std::string line =
      "kelVox=\"bad\"" + std::string(58, ' ') + ", Disconnected Link (B) to \"otherIoc:pv\"\n";
  for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(process("bad"), line) << "cycle " << cycle;
  ASSERT_TRUE(kv::setVariable("CHECKkelvoxLINKS", "0").ok());
  EXPECT_EQ(process("bad"), "");

  EXPECT_EQ(rec("bad").val, 42) << "the subroutine never ran";
  EXPECT_DOUBLE_EQ(host_.get<double>("sink2.VAL"), 7.0) << "nothing was written";
  EXPECT_EQ(host_.get<Doubles>("bad.A"), Doubles{2.5}) << "channels before the failing one";
  host_.getEq<std::string>("bad.SEVR", "INVALID");
  host_.getEq<std::string>("bad.STAT", "LINK");
  EXPECT_EQ(kv::test::processLog(), (Strings{"fl", "fl", "fl", "fl"}))
      << "the forward link runs on every cycle";
  EXPECT_TRUE(vala.wait(4)) << "events are still posted";
  EXPECT_EQ(host_.errors(), Strings{});
  expectNeighboursWork();
}

// --- a subroutine that lowers NOVA to 1 and raises it again -----------------------

TEST_F(Faults, CountsLoweredToOneAndRaisedAgainLoseNothing) {
  start(R"(
    record(kvTest, "arrsrc") { field(NELM, "1000") }
    record(kvTest, "arrdst") { field(NELM, "1000") }
    record(kelVox, "bad") {
      field(SNAM, "shrinkAndRegrow") field(EFLG, "ON CHANGE")
      field(INPA, "arrsrc.ARR") field(NOA, "1000") field(OUTA, "arrdst.ARR") field(NOVA, "1000")
    })");
  Monitor vala = host_.monitor("bad.VALA");
  Doubles source(kFull);
  for (epicsUInt32 i = 0; i < kFull; ++i) source[i] = i + 0.5;
  host_.putOk("arrsrc.ARR", source);

  // Cycle 1 fetches 1000 and writes 1 element.
  process("bad");
  Doubles out = source;
  for (double& v : out) v += 1;
  host_.arrayEq("bad.VALA", Doubles{out[0]});
  host_.arrayEq("arrdst.ARR", Doubles{out[0]});

  // Cycle 2 fetches 1 element of a changed source: the rest of A stays as
  // it was. It computes only VALA[0] and then writes all 1000 elements.
  Doubles changed = source;
  for (double& v : changed) v += 10000;
  host_.putOk("arrsrc.ARR", changed);
  process("bad");
  Doubles a = source;
  a[0] = changed[0];
  host_.arrayEq("bad.A", a);
  out[0] = a[0] + 2;
  host_.arrayEq("bad.VALA", out);
  host_.arrayEq("arrdst.ARR", out);

  // Cycle 3 fetches all 1000 again and writes 1.
  process("bad");
  host_.arrayEq("bad.A", Doubles{changed[0]});
  host_.arrayEq("arrdst.ARR", Doubles{changed[0] + 3});

  // ON_CHANGE compared the whole buffer each time; each post carried the
  // element count of its moment.
  std::vector<long> counts;
  for (const auto& ev : vala.history()) counts.push_back(ev->count);
  EXPECT_EQ(counts, (std::vector<long>{1, 1000, 1}));
  EXPECT_EQ(host_.errors(), Strings{});
  expectNeighboursWork();
}

// --- puts from several threads while the records scan ---------------------------

// Copies A to VALA and counts the cycles that found A not uniform, which a
// put landing in the middle of a cycle would leave.
std::atomic<int> gTorn{0};
std::atomic<int> gMirrored{0};
long mirror(kelVoxRecord* r) {
  const double* a = doubles(r->a);
  for (epicsUInt32 i = 0; i < r->noa; ++i) {
    if (a[i] != a[0]) ++gTorn;
    doubles(r->vala)[i] = a[i];
  }
  ++gMirrored;
  return 0;
}

constexpr int kWriters = 4;
constexpr long kElements = 64;

bool uniform(const Doubles& v) {
  for (double x : v) {
    if (x != v[0]) return false;
  }
  return true;
}

TEST_F(Faults, PutsFromSeveralThreadsWhileScanningLoseNothing) {
  addRoutine("mirror", mirror);
  addRoutine("mirrorToo", mirror);
  gTorn = 0;
  gMirrored = 0;
  std::string db;
  for (int k = 0; k < kWriters; ++k) {
    const std::string n = std::to_string(k);
    db += "record(kvTest, \"out" + n + "\") { field(NELM, \"64\") }\n";
    db += "record(kelVox, \"scan" + n + "\") { field(SCAN, \".1 second\") field(SNAM, \"mirror\")" +
          " field(EFLG, \"ON CHANGE\") field(NOA, \"64\") field(NOVA, \"64\")" +
          " field(OUTA, \"out" + n + ".ARR\") }\n";
  }
  start(db);

  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::vector<double> lastPut(kWriters, 0);
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int k = 0; k < kWriters; ++k) {
    threads.emplace_back([&, k] {
      const std::string rec = "scan" + std::to_string(k);
      kv::Status st;
      auto sub = kv::subscribe(rec + ".VALA", DBE_VALUE, &st, 8);
      dbAddr in, out;
      ASSERT_EQ(dbNameToAddr((rec + ".A").c_str(), &in), 0);
      ASSERT_EQ(dbNameToAddr((rec + ".VALA").c_str(), &out), 0);
      double v = 0;
      double seen = 0;  // what VALA showed last: never goes back
      Doubles buffer(kElements);
      bool other = false;
      while (!stop) {
        v += 1;
        Doubles values(kElements, v);
        EXPECT_EQ(dbPutField(&in, DBR_DOUBLE, values.data(), kElements), 0);
        long n = kElements;
        EXPECT_EQ(dbGetField(&out, DBR_DOUBLE, buffer.data(), nullptr, &n, nullptr), 0);
        if (n != kElements || !uniform(buffer) || buffer[0] < seen) ++badReads;
        seen = buffer[0];
        std::shared_ptr<const kv::EventCopy> ev;
        while (sub && sub->pop(&ev, 0)) {
          Doubles posted(ev->data.size() / sizeof(double));
          std::memcpy(posted.data(), ev->data.data(), ev->data.size());
          if (posted.size() != kElements || !uniform(posted)) ++badReads;
        }
        if (k == 0) kv::processRecord("scan1");  // a client processing amid the scans
        if (k == 1) {                            // rebinding amid the scans
          other = !other;
          EXPECT_TRUE(kv::putFieldText("scan2.SNAM", {other ? "mirrorToo" : "mirror"}).ok());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      lastPut[k] = v;
    });
  }
  // The writers keep going until the scans have run a few rounds amid
  // them, however slowly the machine schedules the scan threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(650));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gMirrored < 4 * kWriters && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(gTorn, 0);
  EXPECT_EQ(badReads, 0);
  EXPECT_GE(gMirrored, 4 * kWriters) << "the scan threads kept processing";
  for (int k = 0; k < kWriters; ++k) {
    const std::string n = std::to_string(k);
    process("scan" + n);
    EXPECT_EQ(host_.get<Doubles>("out" + n + ".ARR"), Doubles(kElements, lastPut[k]))
        << "the last put arrives";
  }
  EXPECT_EQ(host_.errors(), Strings{});
  expectNeighboursWork();
}

}  // namespace
