/* Orderly exit: functions registered with epicsAtExit run, last registered
 * first, when the process leaves through epicsExit. */
#ifndef INC_epicsExit_H
#define INC_epicsExit_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*epicsExitFunc)(void *arg);

epicsShareFunc void epicsExit(int status);
/* Exits from another thread, so that the caller may return first. */
epicsShareFunc void epicsExitLater(int status);
epicsShareFunc void epicsExitCallAtExits(void);
epicsShareFunc int epicsAtExit3(epicsExitFunc func, void *arg, const char *name);
#define epicsAtExit(F, A) epicsAtExit3(F, A, #F)

epicsShareFunc void epicsExitCallAtThreadExits(void);
epicsShareFunc int epicsAtThreadExit(epicsExitFunc func, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsExit_H */
