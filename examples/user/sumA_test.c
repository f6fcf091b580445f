/* sumA tested with the platform's test API: a TAP program that ctest runs. */
#include "dbUnitTest.h"
#include "testMain.h"

MAIN(sumA_test) {
  static const double a[4] = {1, 2, 3, 4.5};
  testMonitor *vala;

  /* Two puts, two gets and the testOk make five; the init and shutdown calls do not count. */
  testPlan(5);
  testdbPrepare();
  testdbReadDatabase("my.dbd", NULL, NULL);
  testdbReadDatabase("my.db", NULL, "P=test:");
  testIocInitOk();
  vala = testMonitorCreate("test:sum.VALA", DBE_VALUE, 0);

  testdbPutArrFieldOk("test:sum.A", DBR_DOUBLE, 4, a);
  /* Writing PROC processes the record, so A must be in place first. */
  testdbPutFieldOk("test:sum.PROC", DBR_LONG, 1);
  testdbGetFieldEqual("test:sum.VALA", DBR_DOUBLE, 10.5);
  testdbGetFieldEqual("test:sum.SEVR", DBR_USHORT, 0);
  /* Updates arrive on another thread, so wait for one before counting. */
  testMonitorWait(vala);
  testOk(testMonitorCount(vala, 1) == 1, "VALA posted once");

  testMonitorDestroy(vala);
  testIocShutdownOk();
  testdbCleanup();
  return testDone();
}
