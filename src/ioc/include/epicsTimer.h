/* Timers of the common library: a queue with its own thread runs each
 * timer's callback when it expires (or a passive queue the caller drives). */
#ifndef INC_epicsTimer_H
#define INC_epicsTimer_H

#include "epicsTime.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct epicsTimerForC *epicsTimerId;
typedef void (*epicsTimerCallback)(void *pPrivate);

typedef struct epicsTimerQueueActiveForC *epicsTimerQueueId;
/* okToShare: the queue of that priority may serve other callers too. */
epicsShareFunc epicsTimerQueueId epicsTimerQueueAllocate(int okToShare,
                                                         unsigned int threadPriority);
epicsShareFunc void epicsTimerQueueRelease(epicsTimerQueueId queue);
epicsShareFunc epicsTimerId epicsTimerQueueCreateTimer(epicsTimerQueueId queue,
                                                       epicsTimerCallback callback, void *arg);
epicsShareFunc void epicsTimerQueueDestroyTimer(epicsTimerQueueId queue, epicsTimerId id);
epicsShareFunc void epicsTimerQueueShow(epicsTimerQueueId id, unsigned int level);

typedef struct epicsTimerQueuePassiveForC *epicsTimerQueuePassiveId;
typedef void (*epicsTimerQueueNotifyReschedule)(void *pPrivate);
typedef double (*epicsTimerQueueNotifyQuantum)(void *pPrivate);
epicsShareFunc epicsTimerQueuePassiveId
epicsTimerQueuePassiveCreate(epicsTimerQueueNotifyReschedule reschedule,
                             epicsTimerQueueNotifyQuantum quantum, void *pPrivate);
epicsShareFunc void epicsTimerQueuePassiveDestroy(epicsTimerQueuePassiveId queue);
epicsShareFunc epicsTimerId epicsTimerQueuePassiveCreateTimer(epicsTimerQueuePassiveId queue,
                                                              epicsTimerCallback pCallback,
                                                              void *pArg);
epicsShareFunc void epicsTimerQueuePassiveDestroyTimer(epicsTimerQueuePassiveId queue,
                                                       epicsTimerId id);
/* Runs the expired timers; returns the seconds until the next expires. */
epicsShareFunc double epicsTimerQueuePassiveProcess(epicsTimerQueuePassiveId queue);
epicsShareFunc void epicsTimerQueuePassiveShow(epicsTimerQueuePassiveId id, unsigned int level);

epicsShareFunc void epicsTimerStartTime(epicsTimerId id, const epicsTimeStamp *pTime);
epicsShareFunc void epicsTimerStartDelay(epicsTimerId id, double delaySeconds);
epicsShareFunc void epicsTimerCancel(epicsTimerId id);
/* Seconds until expiry; a large value when the timer is not started. */
epicsShareFunc double epicsTimerGetExpireDelay(epicsTimerId id);
epicsShareFunc void epicsTimerShow(epicsTimerId id, unsigned int level);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsTimer_H */
