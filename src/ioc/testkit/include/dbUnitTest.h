/* Unit tests of records and routines against a database, in C: load
 * definitions and records, start the IOC, write and check fields, count
 * events, stop, clean up. Every check is one TAP line through the common
 * library's epicsUnitTest (testPlan ... testDone), so ctest and prove read
 * the program's output.
 *
 *   testPlan(2);
 *   testdbPrepare();
 *   testdbReadDatabase("my.dbd", NULL, NULL);
 *   testdbReadDatabase("my.db", NULL, "P=my:");
 *   testIocInitOk();
 *   testdbPutFieldOk("my:sum.PROC", DBR_LONG, 1);
 *   testdbGetFieldEqual("my:sum.VALA", DBR_DOUBLE, 10.5);
 *   testIocShutdownOk();
 *   testdbCleanup();
 *   return testDone();
 *
 * A step that fails (a file not found, a field name unknown, iocInit
 * refused) prints a "not ok" line naming it and the program goes on, so the
 * count at the end shows it. A file name without a directory is looked for
 * in path, then in the directories of KELVOX_TEST_PATH (a ':'-list that
 * kelvox_add_test sets), then in the current directory; includes are found
 * the same way and in the package's dbd/ directory. */
#ifndef INC_dbUnitTest_H
#define INC_dbUnitTest_H

#include <stdarg.h>
#include <stddef.h>

#include "caeventmask.h"
#include "dbAccessDefs.h"
#include "dbFldTypes.h"
#include "epicsUnitTest.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon;

/* Drops whatever database a test before left and starts an empty one. */
epicsShareFunc void testdbPrepare(void);
/* Loads a .dbd (definitions) or any other file as records, with macros
 * "A=1,B=2" (may be NULL); path is a ':'-list of directories (may be NULL). */
epicsShareFunc void testdbReadDatabase(const char *file, const char *path,
                                       const char *substitutions);
epicsShareFunc void testIocInitOk(void);
/* Stops the IOC; its records and definitions go with it. */
epicsShareFunc void testIocShutdownOk(void);
/* Frees whatever is left (also after a failed start) and returns the
 * clock to real time. */
epicsShareFunc void testdbCleanup(void);

/* The value argument by request type: DBR_STRING a const char *, DBR_FLOAT
 * and DBR_DOUBLE a double, DBR_ULONG an unsigned int, every other type an
 * int. testdbPutField returns the status of dbPutField (no TAP line). */
epicsShareFunc long testdbPutField(const char *pv, int dbrType, ...);
epicsShareFunc long testdbVPutField(const char *pv, int dbrType, va_list ap);
epicsShareFunc void testdbPutFieldOk(const char *pv, int dbrType, ...);
/* Passes when the write fails with exactly status. */
epicsShareFunc void testdbPutFieldFail(long status, const char *pv, int dbrType, ...);
/* Reads one element as dbrType and compares it with the value given. */
epicsShareFunc void testdbGetFieldEqual(const char *pv, int dbrType, ...);
epicsShareFunc void testdbVGetFieldEqual(const char *pv, int dbrType, va_list ap);

/* Writes count elements of dbrType from pbuf. */
epicsShareFunc void testdbPutArrFieldOk(const char *pv, short dbrType, unsigned long count,
                                        const void *pbuf);
/* Reads up to nRequest elements as dbfType (nRequest 0: the field's
 * length) and passes when pbufcnt elements came that equal pbuf's. */
epicsShareFunc void testdbGetArrFieldEqual(const char *pv, short dbfType, long nRequest,
                                           unsigned long pbufcnt, const void *pbuf);

/* The record of "rec" or "rec.FIELD"; a failed check and NULL when absent. */
epicsShareFunc struct dbCommon *testdbRecordPtr(const char *pv);

/* Counts the events posted on one field (dbe_mask: DBE_VALUE | ...; opt
 * is reserved, pass 0). */
typedef struct testMonitor testMonitor;
epicsShareFunc testMonitor *testMonitorCreate(const char *pvname, unsigned dbe_mask, unsigned opt);
epicsShareFunc void testMonitorDestroy(testMonitor *mon);
/* Waits for an event counted since the last reset, at most 10 seconds (a
 * diagnostic line says when none came). */
epicsShareFunc void testMonitorWait(testMonitor *mon);
/* Events counted since the last reset; with reset, starts counting anew. */
epicsShareFunc unsigned testMonitorCount(testMonitor *mon, unsigned reset);

#ifdef __cplusplus
}
#endif

#endif /* INC_dbUnitTest_H */
