/* Logs each processing with the time it happened. */
#include "epicsExport.h"
#include "epicsTime.h"
#include "errlog.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

/* Logs one processing with its time and then adds 1 to vala, so vala counts the processings that
   got a time; a failed clock read returns -1 before either. */
static long logStamp(kelVoxRecord *prec) {
  epicsTimeStamp now;
  char when[40];
  if (epicsTimeGetCurrent(&now) != epicsTimeOK) return -1;
  epicsTimeToStrftime(when, sizeof when, "%Y-%m-%d %H:%M:%S.%03f", &now);
  errlogPrintf("logStamp: %s processed at %s\n", prec->name, when);
  errlogFlush();
  *(double *)prec->vala += 1;
  return 0;
}
epicsRegisterFunction(logStamp);
