/* Keeps a running count and total in the record's DPVT. */
#include "cantProceed.h"
#include "epicsExport.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

/* Counts processings and sums input A across them. counterInit must run first, since counterCount
   uses the zeroed block it leaves in dpvt. Inputs 1, 2 and 3.5 leave 3 in vala and 6.5 in valb. */
typedef struct {
  long count;
  double total;
} counterState;

static long counterInit(kelVoxRecord *prec) {
  prec->dpvt = callocMustSucceed(1, sizeof(counterState), "counterInit");
  return 0;
}

static long counterCount(kelVoxRecord *prec) {
  counterState *state = (counterState *)prec->dpvt;
  state->count++;
  state->total += *(const double *)prec->a;
  *(double *)prec->vala = (double)state->count;
  *(double *)prec->valb = state->total;
  return 0;
}
epicsRegisterFunction(counterInit);
epicsRegisterFunction(counterCount);
