/* Threads of the common library: creation, priorities, sleeping, names,
 * once-only initialisation and thread-private data. */
#ifndef INC_epicsThread_H
#define INC_epicsThread_H

#include <stddef.h>

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EPICSTHREADFUNC)(void *parm);

#define epicsThreadPriorityMax 99
#define epicsThreadPriorityMin 0

/* Common priorities, as the IOC's own threads use them. */
#define epicsThreadPriorityLow 10
#define epicsThreadPriorityMedium 50
#define epicsThreadPriorityHigh 90

#define epicsThreadPriorityCAServerLow 20
#define epicsThreadPriorityCAServerHigh 40
#define epicsThreadPriorityScanLow 60
#define epicsThreadPriorityScanHigh 70
#define epicsThreadPriorityIocsh 91
#define epicsThreadPriorityBaseMax 91

typedef enum {
  epicsThreadStackSmall,
  epicsThreadStackMedium,
  epicsThreadStackBig
} epicsThreadStackSizeClass;

typedef enum {
  epicsThreadBooleanStatusFail,
  epicsThreadBooleanStatusSuccess
} epicsThreadBooleanStatus;

/* Bytes of stack for a size class, for epicsThreadCreate's stackSize. */
epicsShareFunc unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size);

typedef struct epicsThreadOSD *epicsThreadId;

/* Runs func(arg) exactly once for *id (initialised to EPICS_THREAD_ONCE_INIT). */
typedef epicsThreadId epicsThreadOnceId;
#define EPICS_THREAD_ONCE_INIT 0
epicsShareFunc void epicsThreadOnce(epicsThreadOnceId *id, EPICSTHREADFUNC func, void *arg);

epicsShareFunc void epicsThreadExitMain(void);

/* Null when the thread could not be created; the Must form does not return then. */
epicsShareFunc epicsThreadId epicsThreadCreate(const char *name, unsigned int priority,
                                               unsigned int stackSize, EPICSTHREADFUNC funptr,
                                               void *parm);
epicsShareFunc epicsThreadId epicsThreadMustCreate(const char *name, unsigned int priority,
                                                   unsigned int stackSize, EPICSTHREADFUNC funptr,
                                                   void *parm);
epicsShareFunc void epicsThreadSuspendSelf(void);
epicsShareFunc void epicsThreadResume(epicsThreadId id);
epicsShareFunc unsigned int epicsThreadGetPriority(epicsThreadId id);
epicsShareFunc unsigned int epicsThreadGetPrioritySelf(void);
epicsShareFunc void epicsThreadSetPriority(epicsThreadId id, unsigned int priority);
epicsShareFunc epicsThreadBooleanStatus
epicsThreadHighestPriorityLevelBelow(unsigned int priority, unsigned *pPriorityJustBelow);
epicsShareFunc epicsThreadBooleanStatus
epicsThreadLowestPriorityLevelAbove(unsigned int priority, unsigned *pPriorityJustAbove);
epicsShareFunc int epicsThreadIsEqual(epicsThreadId id1, epicsThreadId id2);
epicsShareFunc int epicsThreadIsSuspended(epicsThreadId id);
epicsShareFunc void epicsThreadSleep(double seconds);
epicsShareFunc double epicsThreadSleepQuantum(void);
epicsShareFunc epicsThreadId epicsThreadGetIdSelf(void);
/* The thread of that name, or null. */
epicsShareFunc epicsThreadId epicsThreadGetId(const char *name);
epicsShareFunc int epicsThreadGetCPUs(void);
epicsShareFunc const char *epicsThreadGetNameSelf(void);
/* Copies the name, truncated to size - 1 characters and terminated. */
epicsShareFunc void epicsThreadGetName(epicsThreadId id, char *name, size_t size);

epicsShareFunc int epicsThreadIsOkToBlock(void);
epicsShareFunc void epicsThreadSetOkToBlock(int isOkToBlock);

epicsShareFunc void epicsThreadShowAll(unsigned int level);
epicsShareFunc void epicsThreadShow(epicsThreadId id, unsigned int level);

typedef struct epicsThreadPrivateOSD *epicsThreadPrivateId;
epicsShareFunc epicsThreadPrivateId epicsThreadPrivateCreate(void);
epicsShareFunc void epicsThreadPrivateDelete(epicsThreadPrivateId id);
epicsShareFunc void epicsThreadPrivateSet(epicsThreadPrivateId id, void *value);
epicsShareFunc void *epicsThreadPrivateGet(epicsThreadPrivateId id);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsThread_H */
