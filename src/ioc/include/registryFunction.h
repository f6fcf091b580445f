/* The function registry: routines found by name. */
#ifndef INC_registryFunction_H
#define INC_registryFunction_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*REGISTRYFUNCTION)(void);

/* Non-zero on success; 0 when the name is already taken (the first stays). */
epicsShareFunc int registryFunctionAdd(const char *name, REGISTRYFUNCTION func);
/* The routine registered under name, or null. */
epicsShareFunc REGISTRYFUNCTION registryFunctionFind(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* INC_registryFunction_H */
