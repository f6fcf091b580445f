// The test kit on itself: kv::TestIoc's steps on a user's database, the
// messages and places of its failures, and the C kit's TAP output for
// passing checks, failing checks and a crashing routine.
#include <gtest/gtest-spi.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "alarm.h"
#include "dbAccessDefs.h"
#include "dbCommon.h"
#include "host.h"
#include "kvTestIoc.h"
#include "test_host.h"

namespace {

// The C++ kit runs in this process: a KitIoc loads the kit's database, each step acts on it, and
// the steps meant to fail have their failures captured and compared instead of reported. The C kit
// runs as a child program through runChecks, which turns its output and exit state into a TapRun,
// so a crash there cannot end these tests.
const std::string kKitDir = kv::test::sourcePath("tests/testkit");

// A TestIoc with the kit's own routines and database: kit:sum sums A
// (3 doubles) into VALA and fails (BRSV MAJOR) on a negative sum.
class KitIoc : public kv::TestIoc {
 public:
  // The library goes in first, so that kitSum is there when init runs. With start false the host
  // stays before init, where a step can still load files.
  explicit KitIoc(bool start = true) {
    const kv::Status s = kv::dlload(kv::test::libPath("libkvKitRoutines.so"));
    EXPECT_TRUE(s.ok()) << s.message();
    loadDatabase("kit.dbd", kKitDir);
    loadRecordsText(
        "record(kelVox, \"kit:sum\") { field(SNAM, \"kitSum\") field(NOA, \"3\")"
        " field(BRSV, \"MAJOR\") field(PREC, \"2\") }");
    if (start) init();
  }
};

TEST(TestIoc, WritesProcessesAndReadsAUserDatabase) {
  KitIoc ioc;
  // Subscribed before the first processing, because events()[0] and events()[1] are taken below as
  // the 6.5 and the -1 event.
  kv::TestMonitor values = ioc.monitor("kit:sum.VALA", DBE_VALUE);
  ioc.put("kit:sum.A", std::vector<double>{1, 2, 3.5});
  ioc.process("kit:sum");
  EXPECT_EQ(ioc.get<double>("kit:sum.VALA"), 6.5);
  // As text the value follows PREC 2, hence two decimals.
  EXPECT_EQ(ioc.get<std::string>("kit:sum.VALA"), "6.50");
  EXPECT_EQ(ioc.getArray<double>("kit:sum.A"), (std::vector<double>{1, 2, 3.5}));
  // Conversion to integer drops the fraction: 3.5 reads as 3.
  EXPECT_EQ(ioc.getArray<epicsInt32>("kit:sum.A"), (std::vector<epicsInt32>{1, 2, 3}));
  ioc.expectAlarm("kit:sum", epicsSevNone, epicsAlarmNone);
  ASSERT_TRUE(values.wait(1));
  EXPECT_EQ(values.last<double>(), 6.5);
  EXPECT_EQ(values.events()[0].mask & DBE_VALUE, unsigned{DBE_VALUE});

  // A negative sum: the routine's status raises BRSV.
  ioc.put("kit:sum.A", std::vector<double>{-1, 0, 0});
  // The sum is -1, so kitSum returns -1 and the alarm takes the BRSV severity, MAJOR. VALA is
  // still written and posted.
  ioc.put("kit:sum.PROC", epicsInt32{1});
  ioc.expectAlarm("kit:sum", epicsSevMajor, epicsAlarmSoft);
  // The 2 counts from the start of the monitor, with the 6.5 event still included. ASSERT stops
  // here on a timeout, before events()[1] is indexed.
  ASSERT_TRUE(values.wait(2));
  EXPECT_EQ(values.events()[1].sevr, epicsSevMajor);
  EXPECT_EQ(values.events()[1].as<std::vector<double>>(), std::vector<double>{-1});
  values.clear();
  EXPECT_EQ(values.count(), 0u);

  ioc.putFails("kit:sum.NOA", epicsInt32{5}, S_db_noMod);
  // kitCrash writes through a null pointer, so kit:sum must not be processed after this line; only
  // the stored name is checked.
  ioc.put("kit:sum.SNAM", "kitCrash");
  EXPECT_EQ(ioc.get<std::string>("kit:sum.SNAM"), "kitCrash");
  EXPECT_STREQ(ioc.record("kit:sum")->name, "kit:sum");
}

TEST(TestIoc, ClockFixesTheTimeStamps) {
  KitIoc ioc;
  const epicsTimeStamp fixed = ioc.setClock(epicsTimeStamp{2000000000u, 5});
  ioc.process("kit:sum");
  EXPECT_EQ(ioc.record("kit:sum")->time.secPastEpoch, fixed.secPastEpoch);
  EXPECT_EQ(ioc.record("kit:sum")->time.nsec, fixed.nsec);
}

// Each wrong step fails the test where it is written, with a message that
// names the file or field and why; the test goes on after it.
struct BadStep {
  const char* what;
  bool started;  // the step runs after init
  std::function<void(kv::TestIoc&)> step;
  // Matched as a substring of the failure's text, so an entry may give just the part that matters.
  const char* message;
};

TEST(TestIoc, AFailedStepSaysWhatAndWhereAndTheTestGoesOn) {
  // The loading steps run before init. The wrong alarm case needs a record that was never
  // processed: it is still INVALID/UDF.
  const BadStep cases[] = {
      {"missing .db", false, [](kv::TestIoc& t) { t.loadRecords("missing.db"); },
       "loadRecords: missing.db: no such file"},
      {"missing .dbd", false, [](kv::TestIoc& t) { t.loadDatabase("missing.dbd"); },
       "loadDatabase: missing.dbd"},
      {"missing include", false,
       [](kv::TestIoc& t) { t.loadDatabaseText("include \"nothere.dbd\"\n"); }, "nothere.dbd"},
      {"unknown field", true, [](kv::TestIoc& t) { t.put("kit:sum.NOSUCH", 1.0); },
       "put kit:sum.NOSUCH: S_db_notFound"},
      {"refused value", true, [](kv::TestIoc& t) { t.put("kit:sum.EFLG", "SOMETIMES"); },
       "put kit:sum.EFLG DBR_STRING \"SOMETIMES\": S_db_badChoice"},
      {"string too long", true, [](kv::TestIoc& t) { t.put("kit:sum.SNAM", std::string(45, 'x')); },
       "does not fit a DBR_STRING"},
      {"unknown record", true, [](kv::TestIoc& t) { t.get<double>("nope.VAL"); },
       "get nope.VAL: S_db_notFound"},
      {"process unknown", true, [](kv::TestIoc& t) { t.process("nope"); }, "process nope"},
      {"write that succeeds", true, [](kv::TestIoc& t) { t.putFails("kit:sum.EFLG", "ALWAYS"); },
       "expected a failure, got 0 (success)"},
      {"wrong failure", true, [](kv::TestIoc& t) { t.putFails("kit:sum.NOSUCH", 1.0, S_db_noMod); },
       "expected S_db_noMod (Attempt to modify noMod field), got S_db_notFound"},
      {"wrong alarm", true,
       [](kv::TestIoc& t) { t.expectAlarm("kit:sum", epicsSevMajor, epicsAlarmSoft); },
       "kit:sum: alarm INVALID/UDF (3/17), expected MAJOR/SOFT (2/15)"},
      {"monitor of unknown field", true, [](kv::TestIoc& t) { t.monitor("kit:sum.NOSUCH"); },
       "monitor kit:sum.NOSUCH"},
      {"no record", true, [](kv::TestIoc& t) { t.record("nope"); }, "no record nope"},
  };
  for (const BadStep& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case, outside the reporter's scope, so no case sees another's changes
    // and a failed setup is reported as a real failure.
    KitIoc ioc(c.started);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // Failures land in results only inside this block. It must close before the checks below, or
      // their own failures would be captured too.
      c.step(ioc);
    }
    // Must be an ASSERT: asking an empty array for result 0 aborts the program.
    ASSERT_GE(results.size(), 1) << "no failure";
    const ::testing::TestPartResult& r = results.GetTestPartResult(0);
    EXPECT_TRUE(r.nonfatally_failed());
    EXPECT_NE(std::string(r.message()).find(c.message), std::string::npos) << r.message();
    // The failure points at the call in this file, not into the kit.
    EXPECT_EQ(std::string(r.file_name() ? r.file_name() : ""), __FILE__);
    // Still usable after the failure.
    EXPECT_EQ(ioc.get<std::string>("kit:sum.SNAM"), "kitSum");
  }
}

// --- the C kit's TAP output ---------------------------------------------------

struct TapRun {
  int exitCode = -1;  // -1 when killed by a signal
  bool signalled = false;
  std::string out;
  std::vector<std::string> results;  // "ok ..." and "not ok ..." lines
};

TapRun runChecks(const std::string& mode) {
  TapRun run;
  // An empty mode leaves no argument after the shell splits the line, which selects the passing
  // checks. Stderr is merged in to keep diagnostics in the output.
  const std::string cmd = "KELVOX_TEST_PATH='" + kKitDir + "' '" + std::string(KV_BIN_DIR) +
                          "/testkit_c_test' " + mode + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  // The defaults stay, exit code -1 and no output, so the callers' checks fail.
  if (!pipe) return run;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  const int status = pclose(pipe);
  // popen goes through a shell. If that shell stays as parent, it reports a signal as 128 plus its
  // number: 139 for signal 11.
  run.signalled = WIFSIGNALED(status) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) > 128);  // the shell's report
  run.exitCode = WIFEXITED(status) && !run.signalled ? WEXITSTATUS(status) : -1;
  std::size_t start = 0;
  while (start < run.out.size()) {
    std::size_t end = run.out.find('\n', start);
    // A last line cut off without a newline, as a crash may leave it, still counts.
    if (end == std::string::npos) end = run.out.size();
    const std::string line = run.out.substr(start, end - start);
    if (line.rfind("ok ", 0) == 0 || line.rfind("not ok ", 0) == 0) run.results.push_back(line);
    start = end + 1;
  }
  return run;
}

TEST(CTestKit, PassingChecksAreAllOk) {
  const TapRun run = runChecks("");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("1..12\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.results.size(), 12u) << run.out;
  EXPECT_EQ(run.out.find("not ok"), std::string::npos) << run.out;
}

TEST(CTestKit, WrongChecksFailWithTheirNamesAndTheProgramGoesOn) {
  const TapRun run = runChecks("wrong");
  // The exit code is 1 although four checks fail, so it is not the number of failures.
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("Failed:   4"), std::string::npos) << run.out;
  ASSERT_EQ(run.results.size(), 7u) << run.out;
  // Prefixes in output order. A is never written here, so processing leaves VALA at 0: check 5
  // wants 42 and fails, check 6 wants 0 and passes.
  const char* const expected[] = {
      "not ok  1 - testdbReadDatabase(\"missing.db\"): loadRecords: missing.db: no such file",
      "ok  2 - kit:sum.SNAM DBR_STRING \"kitSum\"",
      "not ok  3 - put kit:sum.NOSUCH: S_db_notFound (Process Variable Not Found)",
      "ok  4 - put kit:sum.PROC",
      "not ok  5 - kit:sum.VALA is DBR_DOUBLE 0, expected DBR_DOUBLE 42",
      "ok  6 - kit:sum.VALA DBR_DOUBLE 0",
      "not ok  7 - get kit:sum.VALA: unknown request type 99",
  };
  for (std::size_t i = 0; i < run.results.size(); ++i) {
    EXPECT_EQ(run.results[i].rfind(expected[i], 0), 0u) << run.results[i];
  }
}

TEST(CTestKit, ACrashingRoutineLeavesTestsMissingFromThePlan) {
  const TapRun run = runChecks("crash");
  // Killed by the signal, or (under a sanitizer) ended by its report.
  EXPECT_TRUE(run.signalled || run.exitCode != 0) << run.out;
  EXPECT_NE(run.out.find("1..4\n"), std::string::npos) << run.out;
  // The write to PROC runs kitCrash before its own result is printed, so one result stands against
  // a plan of four.
  ASSERT_EQ(run.results.size(), 1u) << run.out;
  EXPECT_EQ(run.results[0].rfind("ok  1 - kit:crash.SNAM", 0), 0u);
}

}  // namespace
