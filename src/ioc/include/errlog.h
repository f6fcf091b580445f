/* The error log: formatted messages to the console and to listeners, queued
 * and written by the log's own thread. */
#ifndef INC_errlog_H
#define INC_errlog_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "compilerDependencies.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*errlogListener)(void *pPrivate, const char *message);

typedef enum { errlogInfo, errlogMinor, errlogMajor, errlogFatal } errlogSevEnum;

epicsShareExtern int errVerbose;
/* The names of errlogSevEnum, by value. */
epicsShareExtern const char *errlogSevEnumString[];

epicsShareFunc int errlogPrintf(const char *pformat, ...) EPICS_PRINTF_STYLE(1, 2);
epicsShareFunc int errlogVprintf(const char *pformat, va_list pvar);
epicsShareFunc int errlogSevPrintf(const errlogSevEnum severity, const char *pformat, ...)
    EPICS_PRINTF_STYLE(2, 3);
epicsShareFunc int errlogSevVprintf(const errlogSevEnum severity, const char *pformat,
                                    va_list pvar);
epicsShareFunc int errlogMessage(const char *message);
epicsShareFunc int errlogPrintfNoConsole(const char *pformat, ...) EPICS_PRINTF_STYLE(1, 2);
epicsShareFunc int errlogVprintfNoConsole(const char *pformat, va_list pvar);

epicsShareFunc const char *errlogGetSevEnumString(const errlogSevEnum severity);
epicsShareFunc void errlogSetSevToLog(const errlogSevEnum severity);
epicsShareFunc errlogSevEnum errlogGetSevToLog(void);

epicsShareFunc void errlogAddListener(errlogListener listener, void *pPrivate);
/* Removes the listener added with this pPrivate; returns how many. */
epicsShareFunc int errlogRemoveListeners(errlogListener listener, void *pPrivate);

/* eltc(0) stops copying messages to the console, eltc(1) resumes. */
epicsShareFunc int eltc(int yesno);
epicsShareFunc int errlogSetConsole(FILE *stream);
epicsShareFunc int errlogInit(int bufsize);
epicsShareFunc int errlogInit2(int bufsize, int maxMsgSize);
/* Returns once every message queued so far has been written. */
epicsShareFunc void errlogFlush(void);

/* "filename line status-text: message" (status 0: no status part). */
epicsShareFunc void errPrintf(long status, const char *pFileName, int lineno, const char *pformat,
                              ...) EPICS_PRINTF_STYLE(4, 5);
epicsShareFunc void errSymLookup(long status, char *pBuf, size_t bufLength);

#define errMessage(S, PM) errPrintf(S, __FILE__, __LINE__, "%s", PM)
#define epicsPrintf errlogPrintf
#define epicsVprintf errlogVprintf

#ifdef __cplusplus
}
#endif

#endif /* INC_errlog_H */
