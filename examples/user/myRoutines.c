/* Sum of the double array A into VALA; the count of A comes from the database. */
#include "epicsExport.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

static long sumA(kelVoxRecord *prec) {
  const double *a = (const double *)prec->a;
  double sum = 0;
  epicsUInt32 i;
  for (i = 0; i < prec->noa; i++) sum += a[i];
  *(double *)prec->vala = sum;
  return 0;
}
epicsRegisterFunction(sumA);
