// Processing of kelVox records through the host, with real links to other
// records: the cycle and its cut-short paths, the subroutine status and its
// alarm, READ-mode binding, change events by EFLG and the disconnected-input
// line.
#include <dlfcn.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "kelVoxRecord.h"
#include "record_routines.h"
#include "registryFunction.h"
#include "test_host.h"

namespace {

using kv::test::addRoutine;
using kv::test::caseName;
using kv::test::low32;
using kv::test::Monitor;
using kv::test::Routine;
using kv::test::TestHost;
using Strings = std::vector<std::string>;

// Both helpers below depend on this text being the start of the record's own error line, so the
// tests that compare whole messages break if that prefix changes.
const std::string kBadSub = "Subroutine not found";

// Builds the full line that host_.errors() should hold. With message "X" and the default record it
// gives "Subroutine not found PV: r X".
std::string recordError(const std::string& message, const std::string& record = "r") {
  return kBadSub + " PV: " + record + " " + message;
}

// What the subroutines do and see.
long gStatus = 0;
// Zero means countingSub leaves the record's pending alarm alone.
epicsEnum16 gPendingSevr = 0;
std::function<void(kelVoxRecord&)> gAction;
int gCalls = 0;
int gOtherCalls = 0;
// Gets one entry per call, so comparing it with a one-element vector also proves that the
// subroutine ran once.
std::vector<int> gPactInside;
kelVoxRecord* gWatched = nullptr;                        // whose PACT observe() reads
std::vector<std::pair<std::string, int>> gObservations;  // (observer, PACT of gWatched)

// Notes the call and PACT and raises the pending alarm before gAction runs, so an action sees the
// record with that alarm already in place. The returned gStatus is what the record turns into VAL,
// UDF and the alarm.
long countingSub(kelVoxRecord* r) {
  ++gCalls;
  gPactInside.push_back(r->pact);
  if (gPendingSevr != 0) {
    r->nsta = 7;  // a pending alarm from elsewhere in this cycle
    r->nsev = gPendingSevr;
  }
  // Calling an empty std::function throws, so a test that sets no action must skip this.
  if (gAction) gAction(*r);
  return gStatus;
}
long otherSub(kelVoxRecord*) {
  ++gOtherCalls;
  return 0;
}
// The record being processed is the observer; the PACT noted belongs to gWatched, a different
// record further up the chain. The value -1 stands for "nothing watched" and can't be confused
// with a PACT of 0 or 1.
long observe(kelVoxRecord* r) {
  gObservations.emplace_back(r->name, gWatched ? gWatched->pact : -1);
  return 0;
}

// The disconnected-input diagnostic's switch, set through its symbol.
class CheckLinks {
 public:
  // dlsym searches the symbols loaded in the process and gives null when the name is not there. In
  // that case the constructor and destructor write nothing, and found() lets the test stop.
  explicit CheckLinks(int value)
      : flag_(static_cast<int*>(dlsym(RTLD_DEFAULT, "CHECKkelvoxLINKS"))) {
    if (flag_) *flag_ = value;
  }
  // Puts back 0 and not the value found earlier, so the tests that follow run with the diagnostic
  // off.
  ~CheckLinks() {
    if (flag_) *flag_ = 0;
  }
  bool found() const { return flag_ != nullptr; }

 private:
  int* flag_;
};

// Fixture for all the suites here. Each test gets a new object and with it a new host, while the
// globals above live for the whole program and are reset in SetUp().
class RecordProcess : public ::testing::Test {
 protected:
  // The routines are registered here, before any start(), because start-up looks up the names in
  // INAM, SNAM and the UFV fields.
  void SetUp() override {
    gStatus = 0;
    gPendingSevr = 0;
    gAction = nullptr;
    gCalls = 0;
    gOtherCalls = 0;
    gPactInside.clear();
    gWatched = nullptr;
    gObservations.clear();
    addRoutine("sub", countingSub);
    addRoutine("other", otherSub);
    addRoutine("observe", observe);
    // A size routine that answers 0. The event cases name it in UFVD to get an output channel with
    // no elements.
    addRoutine("size0", [](kelVoxRecord*) -> long { return 0; });
  }

  // Loads, initialises, then empties the process log and the error list, so a test sees only what
  // its own processings cause. A failed lookup during start-up, as with SNAM "nowhere", is
  // therefore not among the errors a test compares. Test settings read by the subroutine may be
  // made before this call.
  void start(const std::string& db) {
    host_.loadRecords(db);
    testing::internal::CaptureStdout();  // start-up's own lines are not the subject here
    host_.init();
    testing::internal::GetCapturedStdout();
    kv::test::clearProcessLog();
    host_.clearErrors();
  }

  // Processes r and returns what it printed on standard output.
  std::string process(const std::string& name = "r") {
    // gtest allows one stdout capture at a time, so start() has to end its own before this one
    // begins, and process() must not be called inside another capture.
    testing::internal::CaptureStdout();
    host_.process(name);
    return testing::internal::GetCapturedStdout();
  }

  // Gives the live record, so each use reads its present state. The name must belong to a loaded
  // kelVox record, since the pointer is dereferenced without a check.
  kelVoxRecord& rec(const std::string& name = "r") { return *host_.recordAs<kelVoxRecord>(name); }
  epicsUInt32 processed(const std::string& name) { return host_.get<epicsUInt32>(name + ".NPRC"); }

  TestHost host_;
};

// Passive kvTest records: sources sa..sd, a destination and a forward-link
// target; every one of them shows up in processLog() when processed.
const std::string kNeighbours = R"(
record(kvTest, "sa") { field(VAL, "1.5") }
record(kvTest, "sb") { field(VAL, "2.5") }
record(kvTest, "sc") { field(VAL, "3.5") }
record(kvTest, "sd") { field(VAL, "4.5") }
record(kvTest, "dst") {}
record(kvTest, "fl") {}
record(kvTest, "names") { field(SVAL, "sub") }
)";

// The fields text goes in unchanged, quotes included. The closing newline lets several records be
// joined with +.
std::string kelVox(const std::string& fields, const std::string& name = "r") {
  return "record(kelVox, \"" + name + "\") {" + fields + "}\n";
}

TEST_F(RecordProcess, CompleteCycle) {
  // Runs only when the record processes, after the inputs are in: 1.5 from sa plus 4.5 from sd
  // puts 6.0 into VALC, which OUTC carries to dst.
  gAction = [](kelVoxRecord& r) {
    static_cast<double*>(r.valc)[0] = static_cast<double*>(r.a)[0] + static_cast<double*>(r.d)[0];
  };
  // PP on the links makes each neighbour process and so leave its name in the log, which is how
  // the order of the steps becomes visible. OUTA aims at a record that does not exist and comes
  // before OUTC, so dst is reached only if the failed write is passed over.
  start(kNeighbours + kelVox(R"(
      field(SNAM, "sub") field(FLNK, "fl")
      field(INPA, "sa.VAL PP") field(INPB, "sb.VAL PP") field(NOB, "3")
      field(INPC, "sc.VAL PP") field(INPD, "sd.VAL PP")
      field(OUTA, "nowhere.VAL") field(OUTC, "dst.VAL PP"))"));
  const epicsTimeStamp now = host_.setClock({1000, 5});
  EXPECT_EQ(process(), "");
  EXPECT_EQ(kv::test::processLog(), (Strings{"sa", "sb", "sc", "sd", "dst", "fl"}))
      << "inputs in order, then the outputs (a failed write stops nothing), then FLNK";
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(gPactInside, std::vector<int>{1});
  EXPECT_DOUBLE_EQ(host_.get<double>("dst.VAL"), 6.0);
  EXPECT_DOUBLE_EQ(static_cast<double*>(rec().b)[0], 2.5);
  EXPECT_EQ(rec().nob, 3u) << "a source with fewer elements leaves the count";
  EXPECT_EQ(rec().val, 0);
  EXPECT_EQ(rec().udf, 0);
  EXPECT_EQ(rec().pact, 0);
  EXPECT_EQ(rec().time.secPastEpoch, now.secPastEpoch);
  EXPECT_EQ(rec().time.nsec, now.nsec);
  // The failed OUTA write leaves no message either.
  EXPECT_EQ(host_.errors(), Strings{});
}

// DPVT is the routines': an init routine may keep its state there, every
// processing finds it, and rebinding the subroutine leaves it alone.
TEST_F(RecordProcess, DpvtIsTheRoutinesOwn) {
  // Static storage lets the two lambdas use it without a capture; a lambda with captures would not
  // convert to a plain function pointer. It is set to 0 separately so that a repeated run starts
  // afresh.
  static int state;
  state = 0;
  addRoutine("keepState", [](kelVoxRecord* r) -> long {
    r->dpvt = &state;
    return 0;
  });
  // Returns the new count as its status, so VAL shows how often the same state was found: 1, 2,
  // and 3 after the rebinding. If rebinding cleared DPVT, this would dereference null.
  addRoutine("useState", [](kelVoxRecord* r) -> long { return ++*static_cast<int*>(r->dpvt); });
  start(kelVox(R"(field(INAM, "keepState") field(SNAM, "useState"))"));
  EXPECT_EQ(rec().dpvt, &state);
  EXPECT_EQ(process(), "");
  EXPECT_EQ(process(), "");
  EXPECT_EQ(rec().val, 2);
  host_.putOk("r.SNAM", std::string("useState"));  // rebinds
  EXPECT_EQ(process(), "");
  EXPECT_EQ(rec().val, 3);
  EXPECT_EQ(rec().dpvt, &state);
  EXPECT_EQ(host_.errors(), Strings{});
}

// Each way a cycle is cut short: the steps after the failure are skipped,
// the finishing steps (time stamp, events, forward link, PACT) still run.
struct CutShortCase {
  // Serves both as the printed form of the case and, through caseName, as the test's name, so it
  // must be unique within the suite.
  const char* what;
  std::string fields;
  Strings errors;
  Strings processLog;  // kvTest records processed, in order
  const char* onam;
};
// gtest finds this by argument-dependent lookup; without it a failing case would be shown as raw
// bytes.
void PrintTo(const CutShortCase& c, std::ostream* os) { *os << c.what; }

class CutShort : public RecordProcess, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(CutShort, SkipsTheRestButFinishes) {
  const CutShortCase& c = GetParam();
  // The case's own fields pick the failure and the rest is common. INPD follows the failing INPC,
  // so sd missing from the log shows that the fetching stopped there. VAL starts at 123 to show
  // that a cycle cut short leaves it alone.
  start(kNeighbours + R"(record(kvTest, "badname") { field(SVAL, "unregistered") })" +
        kelVox(c.fields + R"( field(SNAM, "sub") field(VAL, "123") field(EFLG, "ALWAYS")
          field(FLNK, "fl") field(INPA, "sa.VAL PP") field(INPB, "sb.VAL PP")
          field(INPD, "sd.VAL PP") field(OUTA, "dst.VAL PP"))"));
  Monitor vala = host_.monitor("r.VALA");
  const epicsTimeStamp now = host_.setClock({77, 0});
  EXPECT_EQ(process(), "");
  EXPECT_EQ(host_.errors(), c.errors);
  EXPECT_EQ(kv::test::processLog(), c.processLog);
  EXPECT_EQ(gCalls, 0);
  EXPECT_EQ(rec().val, 123);
  EXPECT_EQ(rec().pact, 0);
  EXPECT_EQ(rec().time.secPastEpoch, now.secPastEpoch);
  EXPECT_EQ(rec().time.nsec, now.nsec);
  EXPECT_EQ(vala.count(), 1u) << "events are still posted";
  // A failed lookup still stores the name in ONAM, while a failed name read leaves it empty. The
  // input failure case is not in READ mode and so has no ONAM either.
  EXPECT_STREQ(rec().onam, c.onam);
}

// The two name failures come before any input is fetched, so only fl is logged. The input failure
// comes after sa and sb were processed through their links.
INSTANTIATE_TEST_SUITE_P(
    Paths, CutShort,
    ::testing::Values(
        CutShortCase{"name read fails",
                     R"(field(LFLG, "READ") field(SUBL, "nowhere.SVAL"))",
                     {},
                     {"fl"},
                     ""},
        CutShortCase{"lookup fails",
                     R"(field(LFLG, "READ") field(SUBL, "badname.SVAL"))",
                     {recordError("kelVoxRecord(process) registryFunctionFind failed")},
                     {"fl"},
                     "unregistered"},
        CutShortCase{
            "third input fails", R"(field(INPC, "nowhere.VAL"))", {}, {"sa", "sb", "fl"}, ""}),
    [](const ::testing::TestParamInfo<CutShortCase>& info) { return caseName(info.param.what); });

// The subroutine's status: VAL takes its low 32 bits; a negative status
// raises SOFT with severity BRSV only over a lower pending severity.
struct StatusCase {
  // Must be wider than VAL, because some cases set bits above the low 32. The shift 1L << 32 needs
  // a 64-bit long.
  long status;
  epicsEnum16 brsv;
  // Raised by countingSub itself with status 7, so a result of 7 in stat means the earlier alarm
  // won.
  epicsEnum16 pendingSevr;
  epicsInt32 val;
  epicsUInt8 udf;
  epicsEnum16 stat;  // the pending alarm, made current by the alarm reset
  epicsEnum16 sevr;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "status " << c.status << ", BRSV " << c.brsv << ", pending " << c.pendingSevr;
}

class Status : public RecordProcess, public ::testing::WithParamInterface<StatusCase> {};

// UDF follows the sign of the whole status and not the sign of VAL. A status of 4294967295 gives
// VAL -1 with UDF 0, and -(1L << 32) gives VAL 0 with UDF 1.
TEST_P(Status, SetsValAlarmAndUdf) {
  const StatusCase& c = GetParam();
  gStatus = c.status;
  gPendingSevr = c.pendingSevr;
  start(kelVox(R"(field(SNAM, "sub") field(BRSV, ")" + std::to_string(c.brsv) + "\")"));
  // UDF must start at 1, or a later 0 would not prove that the processing cleared it.
  ASSERT_EQ(rec().udf, 1);
  process();
  EXPECT_EQ(rec().val, c.val);
  EXPECT_EQ(rec().udf, c.udf);
  EXPECT_EQ(rec().stat, c.stat);
  EXPECT_EQ(rec().sevr, c.sevr);
}

// With status -1 and BRSV 2, a pending severity of 1 is replaced (15, 2), but an equal 2 is kept
// (7, 2), so the comparison is strict. For the same reason BRSV 0 over nothing pending raises
// nothing. 1L << 31 is positive as a long, so VAL is INT32_MIN and yet UDF is 0 and there is no
// alarm.
INSTANTIATE_TEST_SUITE_P(
    Cases, Status,
    ::testing::Values(StatusCase{0, 2, 0, 0, 0, 0, 0}, StatusCase{-1, 2, 0, -1, 1, 15, 2},
                      StatusCase{-1, 0, 0, -1, 1, 0, 0}, StatusCase{-1, 2, 1, -1, 1, 15, 2},
                      StatusCase{-1, 2, 2, -1, 1, 7, 2}, StatusCase{-1, 2, 3, -1, 1, 7, 3},
                      StatusCase{1L << 31, 2, 0, INT32_MIN, 0, 0, 0},
                      StatusCase{1L << 32, 2, 0, 0, 0, 0, 0},
                      StatusCase{-(1L << 32), 1, 0, 0, 1, 15, 1},
                      StatusCase{4294967295L, 2, 0, -1, 0, 0, 0},
                      StatusCase{0x01F50023, 3, 0, 32833571, 0, 0, 0}));

// VAL becomes 32833571 here, the number the last status case returns from a real subroutine. There
// it clears UDF; here UDF stays 1 and no alarm is raised, so VAL alone does not tell the two
// apart.
TEST_F(RecordProcess, NoSubroutineBoundIsReportedEveryTime) {
  start(kNeighbours + kelVox(R"(field(SNAM, "nowhere") field(OUTA, "dst.VAL PP"))"));
  host_.clearErrors();
  process();
  process();
  const std::string noSub = recordError("kelVoxRecord(process) NO SUBROUTINE");
  EXPECT_EQ(host_.errors(), (Strings{noSub, noSub}));
  EXPECT_EQ(rec().val, 32833571);
  EXPECT_EQ(rec().udf, 1);
  EXPECT_EQ(rec().sevr, 0);
  EXPECT_EQ(processed("dst"), 2u) << "the outputs are still written";
}

// An empty name differs from an unknown one: no message, and VAL goes from the loaded 9 to 0. UDF
// stays 1 in both cases, and the outputs are still written.
TEST_F(RecordProcess, EmptyNameCallsNothing) {
  start(kNeighbours + kelVox(R"(field(VAL, "9") field(OUTA, "dst.VAL PP"))"));
  process();
  EXPECT_EQ(host_.errors(), Strings{});
  EXPECT_EQ(rec().val, 0);
  EXPECT_EQ(rec().udf, 1);
  EXPECT_EQ(processed("dst"), 1u);
}

// PACT is 1 inside the subroutine, while the output write processes its
// target and while the forward link runs.
TEST_F(RecordProcess, PactIsSetForTheWholeCycle) {
  // Writing y.A with PP processes y inside r's output step, and z runs as r's forward link. Both
  // are kelVox records so that they can run observe().
  start(kelVox(R"(field(SNAM, "sub") field(OUTA, "y.A PP") field(FLNK, "z"))") +
        kelVox(R"(field(SNAM, "observe"))", "y") + kelVox(R"(field(SNAM, "observe"))", "z"));
  // Can be set only after start(), when the record exists. Left null, both observations would read
  // -1.
  gWatched = &rec();
  process();
  EXPECT_EQ(gPactInside, std::vector<int>{1});
  EXPECT_EQ(gObservations, (std::vector<std::pair<std::string, int>>{{"y", 1}, {"z", 1}}));
  EXPECT_EQ(rec().pact, 0);
}

// READ mode: the name comes through SUBL; ONAM remembers the last name looked
// up, so a lookup runs only for a new non-empty name.
class ReadMode : public RecordProcess {
 protected:
  // The name source starts out holding "sub". Extra fields are appended after the two that set up
  // READ mode.
  void startRead(const std::string& fields = "") {
    start(kNeighbours + kelVox(R"(field(LFLG, "READ") field(SUBL, "names.SVAL"))" + fields));
  }
  // Changes the source only; r notices the new name at its next processing.
  void nameIs(const std::string& name) { host_.putOk("names.SVAL", name); }
};

TEST_F(ReadMode, NewNameIsBoundAndAnUnchangedOneIsNotLookedUpAgain) {
  startRead();
  process();
  EXPECT_EQ(gCalls, 1);
  EXPECT_STREQ(rec().onam, "sub");
  // SADR holds just the low 32 bits of the routine's address, so the comparison has to cut the
  // pointer down in the same way.
  EXPECT_EQ(rec().sadr, low32(countingSub));
  nameIs("other");
  process();
  EXPECT_EQ(gOtherCalls, 1);
  EXPECT_EQ(rec().sadr, low32(otherSub));
  EXPECT_EQ(host_.errors(), Strings{});
}

// ONAM is loaded with the very name the link delivers. The names match, so no lookup runs and SADR
// stays 0, although "sub" is registered and a lookup would have found it.
TEST_F(ReadMode, UnchangedNameIsNotLookedUpEvenWhenNothingIsBound) {
  startRead(R"( field(ONAM, "sub"))");
  process();
  EXPECT_EQ(host_.errors(), Strings{recordError("kelVoxRecord(process) NO SUBROUTINE")});
  EXPECT_EQ(gCalls, 0);
  EXPECT_EQ(rec().sadr, 0);
}

TEST_F(ReadMode, UnregisteredNameIsReportedOnceAndTheOldRoutineStays) {
  startRead();
  process();  // binds sub
  nameIs("unregistered");
  // The first of these two processings finds a new name, fails the lookup and ends before the
  // call. The second finds the name equal to ONAM, skips the lookup and calls the routine still
  // bound, which brings gCalls from 1 to 2.
  process();
  process();
  EXPECT_EQ(host_.errors(),
            Strings{recordError("kelVoxRecord(process) registryFunctionFind failed")});
  EXPECT_STREQ(rec().onam, "unregistered");
  EXPECT_EQ(rec().sadr, low32(countingSub));
  EXPECT_EQ(gCalls, 2) << "cut short once, then the old routine again";
  // Only a different name in between makes it be looked up again.
  nameIs("other");
  // Puts "other" into ONAM, so "unregistered" counts as new once more and gives the second error.
  process();
  nameIs("unregistered");
  process();
  EXPECT_EQ(host_.errors().size(), 2u);
}

// VAL going from 9 to 0 shows that the cycle ran on to the subroutine step and was not cut short.
TEST_F(ReadMode, EmptyNameLooksNothingUpAndCallsNothing) {
  startRead(R"( field(VAL, "9"))");
  nameIs("");
  process();
  EXPECT_EQ(host_.errors(), Strings{});
  EXPECT_STREQ(rec().onam, "");
  EXPECT_EQ(gCalls, 0);
  EXPECT_EQ(rec().val, 0);
}

// Also after a routine was bound: the empty name is not a new name to look
// up, and the bound routine stays for when the name comes back.
TEST_F(ReadMode, EmptyNameAfterABindingKeepsTheRoutineForTheNamesReturn) {
  startRead();
  process();
  ASSERT_EQ(gCalls, 1);
  nameIs("");
  process();
  EXPECT_EQ(host_.errors(), Strings{});
  EXPECT_STREQ(rec().onam, "sub");
  EXPECT_EQ(gCalls, 1);
  // ONAM still holds "sub", so this is not a new name and no lookup runs. The call works only
  // because SADR was kept while the name was empty.
  nameIs("sub");
  process();
  EXPECT_EQ(gCalls, 2);
  EXPECT_EQ(rec().sadr, low32(countingSub));
  EXPECT_EQ(host_.errors(), Strings{});
}

// With no SUBL nothing overwrites SNAM, so the client's name is the one compared with the still
// empty ONAM at the next processing, and it is bound there.
TEST_F(ReadMode, ClientWrittenNameWithAConstantLinkIsBoundByProcessing) {
  start(kelVox(R"(field(LFLG, "READ"))"));
  host_.putOk("r.SNAM", std::string("sub"));
  EXPECT_EQ(rec().sadr, 0) << "in READ mode the write binds nothing";
  process();
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(rec().sadr, low32(countingSub));
  EXPECT_STREQ(rec().onam, "sub");
}

// LFLG is left out, so SUBL must not be read. The source holds "sub"; if it were fetched, SNAM
// would change and the other routine would not be the one called.
TEST_F(ReadMode, IgnoreModeNeverTouchesOnam) {
  start(kNeighbours + kelVox(R"(field(SUBL, "names.SVAL") field(SNAM, "other"))"));
  process();
  EXPECT_STREQ(rec().onam, "");
  EXPECT_STREQ(rec().snam, "other");
  EXPECT_EQ(gOtherCalls, 1);
}

// Change events for the output buffers, by EFLG. Counts are of events per
// subscription after the processings.
struct EventCase {
  const char* what;
  std::string fields;
  std::function<void(kelVoxRecord&)> action;  // what the subroutine does
  int processings;
  // The cases fill these by position, so their order must match the order of the numbers in the
  // list below.
  std::size_t vala, valb, vald, inputA, val;
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.what; }

class Events : public RecordProcess, public ::testing::WithParamInterface<EventCase> {};

TEST_P(Events, PostsOutputBuffersByEflg) {
  const EventCase& c = GetParam();
  gAction = c.action;
  // VAL goes from 0 to 5 at the first processing and then stays, which gives one VAL event however
  // often the record runs. It gives none when the cycle is cut short before the call.
  gStatus = 5;
  start(kNeighbours + kelVox(c.fields + R"( field(SNAM, "sub") field(INPA, "sa.VAL")
      field(FTVA, "DOUBLE") field(NOVA, "3") field(UFVD, "size0"))"));
  // The monitors are opened after start-up, so only changes made by the processings below are
  // counted.
  Monitor vala = host_.monitor("r.VALA");
  Monitor valb = host_.monitor("r.VALB");
  Monitor vald = host_.monitor("r.VALD");
  Monitor inputA = host_.monitor("r.A");
  Monitor val = host_.monitor("r.VAL");
  for (int i = 0; i < c.processings; ++i) process();
  EXPECT_EQ(vala.count(), c.vala);
  EXPECT_EQ(valb.count(), c.valb);
  EXPECT_EQ(vald.count(), c.vald);
  EXPECT_EQ(inputA.count(), c.inputA);
  EXPECT_EQ(val.count(), c.val);
}

// Writes the same 1 each time, so after the first processing the buffer no longer differs from
// what was last posted.
void setValb(kelVoxRecord& r) { static_cast<double*>(r.valb)[0] = 1; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Events,
    ::testing::Values(
        EventCase{"ON_CHANGE: zero buffers after start are not posted",
                  R"(field(EFLG, "ON CHANGE"))", nullptr, 1, 0, 0, 0, 0, 1},
        EventCase{"ON_CHANGE: a change is posted once", R"(field(EFLG, "ON CHANGE"))", setValb, 3,
                  0, 1, 0, 0, 1},
        EventCase{"ON_CHANGE: a change beyond NOVA is posted", R"(field(EFLG, "ON CHANGE"))",
                  [](kelVoxRecord& r) {
                    // Lowers the count to 1 and then changes element 2, which lies beyond it but
                    // inside the three elements allotted at start-up. One event in two processings
                    // shows that the comparison covers the whole buffer and not just NOVA
                    // elements.
                    r.nova = 1;
                    static_cast<double*>(r.vala)[2] = 7;
                  },
                  2, 1, 0, 0, 0, 1},
        EventCase{"NEVER", R"(field(EFLG, "NEVER"))", setValb, 2, 0, 0, 0, 0, 1},
        EventCase{"ALWAYS: every buffer, every time, TOV 0 included", R"(field(EFLG, "ALWAYS"))",
                  nullptr, 2, 2, 2, 2, 0, 1},
        EventCase{"ALWAYS on a cut-short cycle", R"(field(EFLG, "ALWAYS") field(INPB, "nowhere"))",
                  nullptr, 2, 2, 2, 2, 0, 0},
        EventCase{"EFLG outside the menu: no buffer, VAL still", R"(field(EFLG, "ALWAYS"))",
                  [](kelVoxRecord& r) {
                    // Set from inside the subroutine, so it is in force when the same cycle comes
                    // to post. VALB is changed as well, yet neither the "on change" nor the
                    // "always" rule applies.
                    r.eflg = 7;
                    setValb(r);
                  },
                  1, 0, 0, 0, 0, 1}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return caseName(info.param.what); });

// Within one call: SADR, VAL, then VALA..VALU, each with the mask of the
// alarm reset OR DBE_VALUE | DBE_LOG.
TEST_F(RecordProcess, EventOrderAndMask) {
  gStatus = -1;
  start(kelVox(R"(field(SNAM, "sub") field(BRSV, "MAJOR") field(EFLG, "ALWAYS"))"));
  std::vector<std::pair<std::string, unsigned>> log;
  std::vector<std::shared_ptr<kv::Subscription>> subs;
  // Subscribed in another order than the expected one, so the log can't match merely by following
  // the order of subscription.
  for (const char* field : {"VALU", "VALA", "VAL", "SADR"}) {
    kv::Status status;
    auto sub = kv::subscribe(std::string("r.") + field, 7, &status);
    ASSERT_TRUE(sub) << status.message();
    // The callback holds a raw pointer, since a shared one would make the subscription own itself
    // and never be freed. The subs vector keeps it alive, and log is declared before subs so that
    // it outlives the callbacks.
    sub->setNotify([&log, field, raw = sub.get()] {
      std::shared_ptr<const kv::EventCopy> ev;
      while (raw->pop(&ev, 0)) log.emplace_back(field, ev->mask);
    });
    subs.push_back(sub);
  }
  process();
  // The mask 7 is DBE_VALUE 1, DBE_LOG 2 and DBE_ALARM 4 together. The alarm bit is there because
  // this cycle raised the MAJOR alarm.
  EXPECT_EQ(log, (std::vector<std::pair<std::string, unsigned>>{
                     {"SADR", 7}, {"VAL", 7}, {"VALA", 7}, {"VALU", 7}}));
  log.clear();
  gStatus = 1;
  process();  // the alarm clears: DBE_ALARM again; SADR is unchanged
  EXPECT_EQ(log,
            (std::vector<std::pair<std::string, unsigned>>{{"VAL", 7}, {"VALA", 7}, {"VALU", 7}}));
  log.clear();
  // Status and alarm are now the same as before, so VAL is quiet. The buffers are posted because
  // of ALWAYS, with only value and log set: 1 + 2 = 3.
  process();
  EXPECT_EQ(log, (std::vector<std::pair<std::string, unsigned>>{{"VALA", 3}, {"VALU", 3}}));
}

// Each input arrives through its DB link converted to its channel's own type.
TEST_F(RecordProcess, InputsOfOtherTypesArriveAsTheirChannelType) {
  // Fractions are cut off and not rounded: sb's 2.5 arrives as 2, sd's 4.5 as 4 and sa's 1.5 as 1.
  // The last value also rules out rounding to even.
  start(kNeighbours + kelVox(R"(field(SNAM, "sub")
      field(FTA, "LONG") field(INPA, "sb.VAL") field(FTB, "STRING") field(INPB, "names.SVAL")
      field(FTC, "SHORT") field(INPC, "sd.VAL") field(FTD, "UCHAR") field(INPD, "sa.VAL")
      field(FTE, "FLOAT") field(INPE, "sc.VAL") field(FTF, "DOUBLE") field(INPF, "sd.LVAL"))"));
  host_.putOk("sd.LVAL", epicsInt32{-6});
  process();
  ASSERT_EQ(gCalls, 1);
  EXPECT_EQ(*static_cast<epicsInt32*>(rec().a), 2);
  EXPECT_STREQ(static_cast<char*>(rec().b), "sub");
  EXPECT_EQ(*static_cast<epicsInt16*>(rec().c), 4);
  EXPECT_EQ(*static_cast<epicsUInt8*>(rec().d), 1);
  EXPECT_EQ(*static_cast<float*>(rec().e), 3.5f);
  EXPECT_EQ(*static_cast<double*>(rec().f), -6.0);
}

// A channel that start-up left without a buffer is neither fetched into,
// written from, compared nor posted.
TEST_F(RecordProcess, ChannelsWithoutBuffersAreLeftAlone) {
  // NOA and TOVA are chosen so that start-up gives channel A neither an input nor an output
  // buffer. Channel B is ordinary and shows that the rest of the record goes on working.
  start(kNeighbours + kelVox(R"(field(SNAM, "sub") field(EFLG, "ON CHANGE")
      field(FTA, "CHAR") field(NOA, "10000001") field(INPA, "sa.VAL PP") field(INPB, "sb.VAL PP")
      field(OUTA, "dst.VAL PP") field(TOVA, "9"))"));
  ASSERT_EQ(rec().a, nullptr);
  ASSERT_EQ(rec().vala, nullptr);
  process();
  // The first processing takes the comparing path and this one the path that posts without
  // comparing, so both meet the null buffer.
  host_.putOk("r.EFLG", std::string("ALWAYS"));
  process();
  // sa is absent although its link has PP, so the link was not even followed.
  EXPECT_EQ(kv::test::processLog(), (Strings{"sb", "sb"}));
  EXPECT_EQ(gCalls, 2);
  EXPECT_EQ(processed("dst"), 0u);
}

// The disconnected-input line: kelVox="NAME", spaces to column 70, then the
// channel letter and the link's target.
struct DiagnosticCase {
  const char* what;
  std::string record;
  std::string fields;
  int check;
  std::string printed;
};
void PrintTo(const DiagnosticCase& c, std::ostream* os) { *os << c.what; }

class Diagnostic : public RecordProcess, public ::testing::WithParamInterface<DiagnosticCase> {};

TEST_P(Diagnostic, PrintsTheDisconnectedInputLine) {
  const DiagnosticCase& c = GetParam();
  start(kNeighbours + kelVox(c.fields + R"( field(SNAM, "sub"))", c.record));
  // Switched on after start-up, so only the processing below can print. The destructor turns it
  // off even when an assertion ends the test early.
  CheckLinks check(c.check);
  ASSERT_TRUE(check.found());
  EXPECT_EQ(process(c.record), c.printed);
  EXPECT_EQ(gCalls, 0) << "the cycle is cut short either way";
}

// The longest name in these cases: it leaves room for exactly one space before column 70.
const std::string kName60(60, 'n');

// The opening kelVox=" takes 8 characters and the closing quote 1. With "ab" that makes 11, so 59
// spaces follow; with sixty characters it makes 69, so one does. The CA modifier is not part of
// the printed target. In the last case the source exists but its text "sub" can't become a double,
// so the fetch fails with the link connected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Diagnostic,
    ::testing::Values(
        DiagnosticCase{"two-character name, channel B", "ab", R"(field(INPB, "nowhere.VAL"))", 1,
                       "kelVox=\"ab\"" + std::string(59, ' ') +
                           ", Disconnected Link (B) to \"nowhere.VAL\"\n"},
        DiagnosticCase{"sixty-character name, channel U", kName60, R"(field(INPU, "far.X CA"))", 1,
                       "kelVox=\"" + kName60 + "\" , Disconnected Link (U) to \"far.X\"\n"},
        DiagnosticCase{"switched off", "ab", R"(field(INPB, "nowhere.VAL"))", 0, ""},
        DiagnosticCase{"a connected link that fails prints nothing", "ab",
                       R"(field(INPA, "names.SVAL"))", 1, ""}),
    [](const ::testing::TestParamInfo<DiagnosticCase>& info) { return caseName(info.param.what); });

}  // namespace
