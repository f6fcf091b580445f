/* Reads another record through INPU, writes twice its value to another
 * through OUTU, and raises a HIGH alarm above 10. */
#include "alarm.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "kelVoxRecord.h"
#include "recGbl.h"
#include "registryFunction.h"

static long linkAlarm(kelVoxRecord *prec) {
  double in = 0;
  double out;
  long options = 0;
  long nRequest = 1;
  if (dbGetLink(&prec->inpu, DBR_DOUBLE, &in, &options, &nRequest)) {
    recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
    return -1;
  }
  out = 2 * in;
  *(double *)prec->valu = out; /* the record writes OUTU from VALU too */
  if (dbPutLink(&prec->outu, DBR_DOUBLE, &out, 1)) {
    recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
    return -1;
  }
  if (out > 10) recGblSetSevr(prec, HIGH_ALARM, MAJOR_ALARM);
  return 0;
}
epicsRegisterFunction(linkAlarm);
