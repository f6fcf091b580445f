/* Time stamps: seconds and nanoseconds since 1990-01-01 UTC. */
#ifndef INC_epicsTime_H
#define INC_epicsTime_H

#include "epicsTypes.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds from the POSIX epoch to the EPICS epoch (1990-01-01 UTC). */
#define POSIX_TIME_AT_EPICS_EPOCH 631152000u

typedef struct epicsTimeStamp {
  epicsUInt32 secPastEpoch; /* seconds since 0000 Jan 1, 1990 */
  epicsUInt32 nsec;         /* nanoseconds within second */
} epicsTimeStamp;

epicsShareFunc int epicsTimeGetCurrent(epicsTimeStamp *pDest);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsTime_H */
