/* Defers its work to a callback thread: the first processing asks for a
 * processing of the record on a callback thread and returns at once; that
 * second processing, the completion, delivers the result. The state between
 * the two lives in DPVT. */
#include "callback.h"
#include "cantProceed.h"
#include "epicsExport.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

typedef struct {
  CALLBACK callback;
  int pending;
  double input;
} deferState;

static long deferInit(kelVoxRecord *prec) {
  prec->dpvt = callocMustSucceed(1, sizeof(deferState), "deferInit");
  return 0;
}

static long deferWork(kelVoxRecord *prec) {
  deferState *state = (deferState *)prec->dpvt;
  if (!state->pending) {
    state->pending = 1;
    state->input = *(const double *)prec->a;
    callbackRequestProcessCallback(&state->callback, priorityLow, prec);
    return 1; /* started */
  }
  state->pending = 0;
  *(double *)prec->vala = 10 * state->input;
  return 0; /* completed */
}
epicsRegisterFunction(deferInit);
epicsRegisterFunction(deferWork);
