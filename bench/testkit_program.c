/* A test program of the size the test kit is made for, run whole by the
 * test-kit benchmark: a database of 10 records (one .db loaded with 10
 * macro sets), 100 rounds of put, process and get on each, shutdown. The
 * argument is the directory of testkit_bench.db. */
#include <stdio.h>

#include "dbUnitTest.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"
#include "testMain.h"

enum { kRecords = 10, kRounds = 100 };

static long benchSum(kelVoxRecord *prec) {
  const double *a = (const double *)prec->a;
  *(double *)prec->vala = a[0] + a[1] + a[2] + a[3];
  return 0;
}

MAIN(testkitProgram) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char macros[32], pv[64], proc[64], vala[64];
  int r, round;

  testPlan(kRecords * kRounds * 3);
  testdbPrepare();
  registryFunctionAdd("benchSum", (REGISTRYFUNCTION)benchSum);
  testdbReadDatabase("base.dbd", NULL, NULL);
  testdbReadDatabase("kelVoxRecord.dbd", NULL, NULL);
  for (r = 0; r < kRecords; r++) {
    snprintf(macros, sizeof macros, "P=r%d:", r);
    testdbReadDatabase("testkit_bench.db", dir, macros);
  }
  testIocInitOk();
  for (round = 0; round < kRounds; round++) {
    for (r = 0; r < kRecords; r++) {
      const double a[4] = {round, r, 1, 0.5};
      snprintf(pv, sizeof pv, "r%d:sum.A", r);
      snprintf(proc, sizeof proc, "r%d:sum.PROC", r);
      snprintf(vala, sizeof vala, "r%d:sum.VALA", r);
      testdbPutArrFieldOk(pv, DBR_DOUBLE, 4, a);
      testdbPutFieldOk(proc, DBR_LONG, 1);
      testdbGetFieldEqual(vala, DBR_DOUBLE, round + r + 1.5);
    }
  }
  testIocShutdownOk();
  testdbCleanup();
  return testDone();
}
