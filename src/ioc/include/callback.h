/* General-purpose callbacks: requests run later on one of three threads,
 * one per priority (cbLow, cbMedium, cbHigh), each with a bounded queue. */
#ifndef INC_callback_H
#define INC_callback_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon;

#define NUM_CALLBACK_PRIORITIES 3
#define priorityLow 0
#define priorityMedium 1
#define priorityHigh 2

typedef struct callbackPvt {
  void (*callback)(struct callbackPvt *);
  int priority;
  void *user;  /* for the callback's user */
  void *timer; /* for the callback machinery */
} CALLBACK;

typedef void (*CALLBACKFUNC)(struct callbackPvt *);

#define callbackSetCallback(PFUN, PCALLBACK) ((PCALLBACK)->callback = (PFUN))
#define callbackSetPriority(PRIORITY, PCALLBACK) ((PCALLBACK)->priority = (PRIORITY))
#define callbackGetPriority(PRIORITY, PCALLBACK) ((PRIORITY) = (PCALLBACK)->priority)
#define callbackSetUser(USER, PCALLBACK) ((PCALLBACK)->user = (void *)(USER))
#define callbackGetUser(USER, PCALLBACK) ((USER) = (void *)((CALLBACK *)(PCALLBACK))->user)

/* The queue length of each priority; before iocInit only. */
epicsShareFunc int callbackSetQueueSize(int size);
/* 0, or S_db_bufFull when that priority's queue is full (the first refusal
 * of an overflow prints "callbackRequest: cbLow ring buffer full"),
 * S_db_badLset for a bad priority, S_db_notInit for a null request. */
epicsShareFunc int callbackRequest(CALLBACK *pCallback);
/* Makes the callback process the record: its record support's process
 * routine under the record's lock (the completion of an asynchronous
 * record: it finds PACT set). */
epicsShareFunc void callbackSetProcess(CALLBACK *pCallback, int priority, void *pRec);
epicsShareFunc void callbackRequestProcessCallback(CALLBACK *pCallback, int priority,
                                                   void *pRec);
/* The request is made once the delay has passed; a pending delayed request
 * of the same callback starts over. */
epicsShareFunc void callbackRequestDelayed(CALLBACK *pCallback, double seconds);
epicsShareFunc void callbackCancelDelayed(CALLBACK *pCallback);
epicsShareFunc void callbackRequestProcessCallbackDelayed(CALLBACK *pCallback, int priority,
                                                          void *pRec, double seconds);

#ifdef __cplusplus
}
#endif

#endif /* INC_callback_H */
