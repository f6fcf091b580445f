/* The C kit on itself. Without an argument every check passes; "wrong"
 * adds checks that must fail (a wrong expected value, an unknown field, a
 * missing file) among passing ones; "crash" processes a record whose
 * routine crashes half way through the plan. */
#include <string.h>

#include "dbCommon.h"
#include "dbUnitTest.h"
#include "testMain.h"

static void startIoc(void) {
  testdbPrepare();
  testdbReadDatabase("kit.dbd", KIT_DIR, NULL);
  testdbReadDatabase("kit.db", KIT_DIR, "P=kit:");
  testIocInitOk();
}

static void stopIoc(void) {
  testIocShutdownOk();
  testdbCleanup();
}

static int passing(void) {
  static const double in[3] = {1, 2, 3.5};
  static const double twice[2] = {2, 4};
  testMonitor *mon;
  dbCommon *prec;

  testPlan(12);
  startIoc();
  mon = testMonitorCreate("kit:sum.VALA", DBE_VALUE, 0);
  testdbPutArrFieldOk("kit:sum.A", DBR_DOUBLE, 3, in);
  testdbPutFieldOk("kit:sum.PROC", DBR_LONG, 1);
  testMonitorWait(mon);
  testOk(testMonitorCount(mon, 1) == 1, "one event per processing");
  testdbGetFieldEqual("kit:sum.VALA", DBR_DOUBLE, 6.5);
  testdbGetFieldEqual("kit:sum.VALA", DBR_STRING, "6.5");
  testdbGetFieldEqual("kit:sum.SNAM", DBR_STRING, "kitSum");
  testdbGetArrFieldEqual("kit:sum.A", DBR_DOUBLE, 0, 3, in);
  /* A short write sets the count. */
  testdbPutArrFieldOk("kit:sum.A", DBR_DOUBLE, 2, twice);
  testdbGetArrFieldEqual("kit:sum.A", DBR_DOUBLE, 0, 2, twice);
  testdbPutFieldFail(S_db_noMod, "kit:sum.NOA", DBR_LONG, 5);
  testOk(testdbPutField("kit:sum.EFLG", DBR_STRING, "ALWAYS") == 0, "EFLG by its choice string");
  prec = testdbRecordPtr("kit:sum.VALA");
  testOk(prec && strcmp(prec->name, "kit:sum") == 0, "record of kit:sum.VALA");
  testMonitorDestroy(mon);
  stopIoc();
  return testDone();
}

/* Each wrong check is followed by a right one: the program goes on. */
static int wrong(void) {
  testPlan(7);
  startIoc();
  testdbReadDatabase("missing.db", NULL, NULL);
  testdbGetFieldEqual("kit:sum.SNAM", DBR_STRING, "kitSum");
  testdbPutFieldOk("kit:sum.NOSUCH", DBR_DOUBLE, 1.0);
  testdbPutFieldOk("kit:sum.PROC", DBR_LONG, 1);
  testdbGetFieldEqual("kit:sum.VALA", DBR_DOUBLE, 42.0);
  testdbGetFieldEqual("kit:sum.VALA", DBR_DOUBLE, 0.0);
  testdbGetFieldEqual("kit:sum.VALA", 99, 0);
  stopIoc();
  return testDone();
}

static int crash(void) {
  testPlan(4);
  startIoc();
  testdbGetFieldEqual("kit:crash.SNAM", DBR_STRING, "kitCrash");
  testdbPutFieldOk("kit:crash.PROC", DBR_LONG, 1);
  testdbGetFieldEqual("kit:crash.VALA", DBR_DOUBLE, 0.0);
  testPass("after the crash");
  stopIoc();
  return testDone();
}

MAIN(kitChecks) {
  if (argc > 1 && strcmp(argv[1], "wrong") == 0) return wrong();
  if (argc > 1 && strcmp(argv[1], "crash") == 0) return crash();
  return passing();
}
