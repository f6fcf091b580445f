/* Time stamps: seconds and nanoseconds since 1990-01-01 UTC, and the common
 * library's C interface to read, compare, convert and format them. */
#ifndef INC_epicsTime_H
#define INC_epicsTime_H

#include <stddef.h>
#include <time.h>

#include "epicsTypes.h"
#include "errMdef.h"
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

#define epicsTimeOK 0
#define S_time_noProvider (M_time | 1)     /* No time provider */
#define S_time_badEvent (M_time | 2)       /* Bad event number */
#define S_time_badArgs (M_time | 3)        /* Invalid arguments */
#define S_time_noMemory (M_time | 4)       /* Out of memory */
#define S_time_unsynchronized (M_time | 5) /* Provider not synchronized */
#define S_time_timezone (M_time | 6)       /* Invalid timezone */
#define S_time_conversion (M_time | 7)     /* Time conversion error */

/* Event numbers of epicsTimeGetEvent besides the device events 1..255. */
#define epicsTimeEventCurrentTime 0
#define epicsTimeEventBestTime -1
#define epicsTimeEventDeviceTime -2

struct timespec;
struct timeval;

epicsShareFunc int epicsTimeGetCurrent(epicsTimeStamp *pDest);
epicsShareFunc int epicsTimeGetEvent(epicsTimeStamp *pDest, int eventNumber);
epicsShareFunc int epicsTimeGetMonotonic(epicsTimeStamp *pDest);
/* The same, callable from interrupt context. */
epicsShareFunc int epicsTimeGetCurrentInt(epicsTimeStamp *pDest);
epicsShareFunc int epicsTimeGetEventInt(epicsTimeStamp *pDest, int eventNumber);

epicsShareFunc int epicsTimeToTime_t(time_t *pDest, const epicsTimeStamp *pSrc);
epicsShareFunc int epicsTimeFromTime_t(epicsTimeStamp *pDest, time_t src);
epicsShareFunc int epicsTimeToTM(struct tm *pDest, unsigned long *pNSecDest,
                                 const epicsTimeStamp *pSrc);
epicsShareFunc int epicsTimeToGMTM(struct tm *pDest, unsigned long *pNSecDest,
                                   const epicsTimeStamp *pSrc);
epicsShareFunc int epicsTimeFromTM(epicsTimeStamp *pDest, const struct tm *pSrc,
                                   unsigned long nSecSrc);
epicsShareFunc int epicsTimeFromGMTM(epicsTimeStamp *pDest, const struct tm *pSrc,
                                     unsigned long nSecSrc);
epicsShareFunc int epicsTimeToTimespec(struct timespec *pDest, const epicsTimeStamp *pSrc);
epicsShareFunc int epicsTimeFromTimespec(epicsTimeStamp *pDest, const struct timespec *pSrc);
epicsShareFunc int epicsTimeToTimeval(struct timeval *pDest, const epicsTimeStamp *pSrc);
epicsShareFunc int epicsTimeFromTimeval(epicsTimeStamp *pDest, const struct timeval *pSrc);

/* left - right, in seconds. */
epicsShareFunc double epicsTimeDiffInSeconds(const epicsTimeStamp *pLeft,
                                             const epicsTimeStamp *pRight);
epicsShareFunc void epicsTimeAddSeconds(epicsTimeStamp *pDest, double secondsToAdd);

epicsShareFunc int epicsTimeEqual(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
epicsShareFunc int epicsTimeNotEqual(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
epicsShareFunc int epicsTimeLessThan(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
epicsShareFunc int epicsTimeLessThanEqual(const epicsTimeStamp *pLeft,
                                          const epicsTimeStamp *pRight);
epicsShareFunc int epicsTimeGreaterThan(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
epicsShareFunc int epicsTimeGreaterThanEqual(const epicsTimeStamp *pLeft,
                                             const epicsTimeStamp *pRight);

/* strftime in local time, plus %0<n>f: the fraction of the second in n
 * digits (n 1..9); returns the length written. */
epicsShareFunc size_t epicsTimeToStrftime(char *pBuff, size_t bufLength, const char *pFormat,
                                          const epicsTimeStamp *pTS);
epicsShareFunc void epicsTimeShow(const epicsTimeStamp *pTS, unsigned int interestLevel);

/* Reentrant localtime and gmtime: epicsTimeOK or an error code. */
epicsShareFunc int epicsTime_localtime(const time_t *clock, struct tm *result);
epicsShareFunc int epicsTime_gmtime(const time_t *clock, struct tm *result);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsTime_H */
