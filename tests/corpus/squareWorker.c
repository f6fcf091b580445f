/* Hands each value to a worker thread of its own and waits for its answer:
 * the value crosses under a mutex, and events say when there is work and
 * when it is done. */
#include "cantProceed.h"
#include "epicsEvent.h"
#include "epicsExport.h"
#include "epicsMutex.h"
#include "epicsThread.h"
#include "kelVoxRecord.h"
#include "registryFunction.h"

typedef struct {
  epicsMutexId lock;
  epicsEventId work;
  epicsEventId done;
  double input;
  double output;
} workerState;

static void squareLoop(void *arg) {
  workerState *state = (workerState *)arg;
  for (;;) {
    epicsEventMustWait(state->work);
    epicsMutexMustLock(state->lock);
    state->output = state->input * state->input;
    epicsMutexUnlock(state->lock);
    epicsEventSignal(state->done);
  }
}

static long squareInit(kelVoxRecord *prec) {
  workerState *state = (workerState *)callocMustSucceed(1, sizeof(workerState), "squareInit");
  state->lock = epicsMutexMustCreate();
  state->work = epicsEventMustCreate(epicsEventEmpty);
  state->done = epicsEventMustCreate(epicsEventEmpty);
  epicsThreadMustCreate("squareWorker", epicsThreadPriorityMedium,
                        epicsThreadGetStackSize(epicsThreadStackSmall), squareLoop, state);
  prec->dpvt = state;
  return 0;
}

static long squareAsk(kelVoxRecord *prec) {
  workerState *state = (workerState *)prec->dpvt;
  epicsMutexMustLock(state->lock);
  state->input = *(const double *)prec->a;
  epicsMutexUnlock(state->lock);
  epicsEventSignal(state->work);
  if (epicsEventWaitWithTimeout(state->done, 5.0) != epicsEventOK) return -1;
  epicsMutexMustLock(state->lock);
  *(double *)prec->vala = state->output;
  epicsMutexUnlock(state->lock);
  return 0;
}
epicsRegisterFunction(squareInit);
epicsRegisterFunction(squareAsk);
