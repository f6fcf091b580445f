/* Standard I/O through the common library: bounded formatting, and the
 * streams of the calling thread (a shell may redirect them per thread).
 * Define epicsStdioStdStreams or epicsStdioStdPrintfEtc before including it
 * to keep the C library's stdin/stdout/stderr or printf/puts/putchar. */
#ifndef INC_epicsStdio_H
#define INC_epicsStdio_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "compilerDependencies.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef epicsStdioStdStreams
#undef stdin
#define stdin epicsGetStdin()
#undef stdout
#define stdout epicsGetStdout()
#undef stderr
#define stderr epicsGetStderr()
#endif

#ifndef epicsStdioStdPrintfEtc
#undef printf
#define printf epicsStdoutPrintf
#undef puts
#define puts epicsStdoutPuts
#undef putchar
#define putchar epicsStdoutPutchar
#endif

/* snprintf: the length the whole text needs; writes at most size - 1 and a NUL. */
epicsShareFunc int epicsSnprintf(char *str, size_t size, const char *format, ...)
    EPICS_PRINTF_STYLE(3, 4);
epicsShareFunc int epicsVsnprintf(char *str, size_t size, const char *format, va_list ap);

enum TF_RETURN { TF_OK = 0, TF_ERROR = 1 };
epicsShareFunc enum TF_RETURN truncateFile(const char *pFileName, unsigned long size);

epicsShareFunc FILE *epicsTempFile(void);

epicsShareFunc FILE *epicsGetStdin(void);
epicsShareFunc FILE *epicsGetStdout(void);
epicsShareFunc FILE *epicsGetStderr(void);
epicsShareFunc FILE *epicsGetThreadStdin(void);
epicsShareFunc FILE *epicsGetThreadStdout(void);
epicsShareFunc FILE *epicsGetThreadStderr(void);
epicsShareFunc void epicsSetThreadStdin(FILE *);
epicsShareFunc void epicsSetThreadStdout(FILE *);
epicsShareFunc void epicsSetThreadStderr(FILE *);

epicsShareFunc int epicsStdoutPrintf(const char *pformat, ...) EPICS_PRINTF_STYLE(1, 2);
epicsShareFunc int epicsStdoutPuts(const char *str);
epicsShareFunc int epicsStdoutPutchar(int c);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsStdio_H */
