/* Allocation that succeeds or stops the calling thread, and the stop itself:
 * the message goes to the error log and the thread suspends for good. */
#ifndef INC_cantProceed_H
#define INC_cantProceed_H

#include <stddef.h>

#include "compilerDependencies.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

epicsShareFunc void cantProceed(const char *errorMessage, ...) EPICS_PRINTF_STYLE(1, 2)
    __attribute__((noreturn));
/* Zeroed memory of count x size bytes from calloc, or cantProceed(errorMessage). */
epicsShareFunc void *callocMustSucceed(size_t count, size_t size, const char *errorMessage);
epicsShareFunc void *mallocMustSucceed(size_t size, const char *errorMessage);

#ifdef __cplusplus
}
#endif

#endif /* INC_cantProceed_H */
