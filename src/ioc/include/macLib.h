/* Macro substitution of the common library: $(name), ${name}, defaults
 * $(name=value), scopes, and "a=1,b=2" definitions. */
#ifndef INC_macLib_H
#define INC_macLib_H

#include "ellLib.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAC_SIZE 256 /* the longest expanded macro value */

typedef struct mac_handle {
  long magic;   /* tells a live handle */
  int dirty;    /* values changed since the last expansion */
  int level;    /* scope depth */
  int debug;    /* debugging level */
  ELLLIST list; /* the macros */
  int flags;    /* bit 0: warnings suppressed */
} MAC_HANDLE;

/* pairs: name, value, ..., null (may be null itself). 0 or -1. */
epicsShareFunc long macCreateHandle(MAC_HANDLE **handle, const char *pairs[]);
epicsShareFunc void macSuppressWarning(MAC_HANDLE *handle, int falseTrue);
/* Expands src into at most capacity bytes of dest; the length, negative
 * when a macro was undefined. */
epicsShareFunc long macExpandString(MAC_HANDLE *handle, const char *src, char *dest, long capacity);
epicsShareFunc long macPutValue(MAC_HANDLE *handle, const char *name, const char *value);
/* The value's length, negative when undefined. */
epicsShareFunc long macGetValue(MAC_HANDLE *handle, const char *name, char *value, long capacity);
epicsShareFunc long macDeleteHandle(MAC_HANDLE *handle);
epicsShareFunc long macPushScope(MAC_HANDLE *handle);
epicsShareFunc long macPopScope(MAC_HANDLE *handle);
epicsShareFunc long macReportMacros(MAC_HANDLE *handle);

/* "a=1,b=2" into a malloc'ed pairs array (free it); the number of
 * definitions, or -1. */
epicsShareFunc long macParseDefns(MAC_HANDLE *handle, const char *defns, char **pairs[]);
epicsShareFunc long macInstallMacros(MAC_HANDLE *handle, char *pairs[]);

/* Malloc'ed expansions from the environment (and the handle's macros). */
epicsShareFunc char *macEnvExpand(const char *str);
epicsShareFunc char *macDefExpand(const char *str, MAC_HANDLE *macros);

#ifdef __cplusplus
}
#endif

#endif /* INC_macLib_H */
