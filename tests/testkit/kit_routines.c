/* Routines of the kit's own test program: a sum that works and one that
 * crashes, as a faulty user routine would. */
#include <stddef.h>

#include "epicsExport.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

static long kitSum(kelVoxRecord *prec) {
  const double *a = (const double *)prec->a;
  double sum = 0;
  epicsUInt32 i;
  for (i = 0; i < prec->noa; i++) sum += a[i];
  *(double *)prec->vala = sum;
  return sum < 0 ? -1 : 0;
}
epicsRegisterFunction(kitSum);

static long kitCrash(kelVoxRecord *prec) {
  volatile double *nowhere = NULL;
  *nowhere = *(const double *)prec->a;
  return 0;
}
epicsRegisterFunction(kitCrash);
