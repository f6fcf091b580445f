/* The common library's time providers: which one answers, and their error
 * counts. Providers register through generalTimeSup.h. */
#ifndef INC_generalTime_H
#define INC_generalTime_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NUM_TIME_EVENTS 256
/* Event numbers 0 < n < NUM_TIME_EVENTS are device events; 0 is the
 * current time and -1 the best time of any event provider. */

epicsShareFunc void generalTime_Init(void);
epicsShareFunc int installLastResortEventProvider(void);
epicsShareFunc void generalTimeResetErrorCounts(void);
epicsShareFunc int generalTimeGetErrorCounts(void);
epicsShareFunc const char *generalTimeCurrentProviderName(void);
epicsShareFunc const char *generalTimeEventProviderName(void);
epicsShareFunc const char *generalTimeHighestCurrentName(void);
epicsShareFunc long generalTimeReport(int interest);

#define generalTimeCurrentTpName generalTimeCurrentProviderName
#define generalTimeEventTpName generalTimeEventProviderName

#ifdef __cplusplus
}
#endif

#endif /* INC_generalTime_H */
