/* The IOC's start-up steps, announced to every function registered with
 * initHookRegister, in this order. */
#ifndef INC_initHooks_H
#define INC_initHooks_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  initHookAtIocBuild = 0, /* start of iocInit */
  initHookAtBeginning,
  initHookAfterCallbackInit,
  initHookAfterCaLinkInit,
  initHookAfterInitDrvSup,
  initHookAfterInitRecSup,
  initHookAfterInitDevSup,
  initHookAfterInitDatabase,
  initHookAfterFinishDevSup,
  initHookAfterScanInit,
  initHookAfterInitialProcess,
  initHookAfterCaServerInit,
  initHookAfterIocBuilt,
  initHookAtIocRun,
  initHookAfterDatabaseRunning,
  initHookAfterCaServerRunning,
  initHookAfterIocRunning, /* end of iocInit */
  initHookAtIocPause,
  initHookAfterCaServerPaused,
  initHookAfterDatabasePaused,
  initHookAfterIocPaused,
  /* The older steps, announced once after their newer neighbours. */
  initHookAfterInterruptAccept, /* after initHookAfterDatabaseRunning */
  initHookAtEnd                 /* before initHookAfterIocRunning */
} initHookState;

typedef void (*initHookFunction)(initHookState state);

/* 0, or -1 when out of memory. */
epicsShareFunc int initHookRegister(initHookFunction func);
epicsShareFunc void initHookAnnounce(initHookState state);
epicsShareFunc const char *initHookName(int state);
epicsShareFunc void initHookFree(void);

#ifdef __cplusplus
}
#endif

#endif /* INC_initHooks_H */
