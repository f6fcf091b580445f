/* Registering time providers with the common library. A provider returns 0
 * (epicsTimeOK) with the time, or non-zero to let the next one answer; the
 * lowest priority number that answers wins. */
#ifndef INC_generalTimeSup_H
#define INC_generalTimeSup_H

#include "epicsTime.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LAST_RESORT_PRIORITY 999

typedef int (*TIMECURRENTFUN)(epicsTimeStamp *pDest);
typedef int (*TIMEEVENTFUN)(epicsTimeStamp *pDest, int event);

epicsShareFunc int generalTimeRegisterCurrentProvider(const char *name, int priority,
                                                      TIMECURRENTFUN getTime);
epicsShareFunc int generalTimeRegisterEventProvider(const char *name, int priority,
                                                    TIMEEVENTFUN getEvent);
/* Providers that may also be called from interrupt context. */
epicsShareFunc int generalTimeAddIntCurrentProvider(const char *name, int priority,
                                                    TIMECURRENTFUN getTime);
epicsShareFunc int generalTimeAddIntEventProvider(const char *name, int priority,
                                                  TIMEEVENTFUN getEvent);
/* The current time from any provider but the one of priority ignore. */
epicsShareFunc int generalTimeGetExceptPriority(epicsTimeStamp *pDest, int *pPrio, int ignore);

#ifdef __cplusplus
}
#endif

#endif /* INC_generalTimeSup_H */
