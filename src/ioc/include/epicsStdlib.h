/* Number parsing of the common library: the whole text or an error code,
 * with units (the rest of the text) when the caller asks for them. */
#ifndef INC_epicsStdlib_H
#define INC_epicsStdlib_H

#include <stdlib.h>

#include "epicsTypes.h"
#include "errMdef.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define S_stdlib_noConversion (M_stdlib | 1) /* No digits to convert */
#define S_stdlib_extraneous (M_stdlib | 2)   /* Extraneous characters */
#define S_stdlib_underflow (M_stdlib | 3)    /* Too small to represent */
#define S_stdlib_overflow (M_stdlib | 4)     /* Too large to represent */
#define S_stdlib_badBase (M_stdlib | 5)      /* Number base not supported */

/* 0 and *to set, or an S_stdlib_ code and *to unchanged. With units null,
 * trailing blanks are allowed and anything else is extraneous; otherwise
 * *units points past the number and its blanks. */
epicsShareFunc int epicsParseLong(const char *str, long *to, int base, char **units);
epicsShareFunc int epicsParseULong(const char *str, unsigned long *to, int base, char **units);
epicsShareFunc int epicsParseLLong(const char *str, long long *to, int base, char **units);
epicsShareFunc int epicsParseULLong(const char *str, unsigned long long *to, int base,
                                    char **units);
epicsShareFunc int epicsParseDouble(const char *str, double *to, char **units);
epicsShareFunc int epicsParseFloat(const char *str, float *to, char **units);

epicsShareFunc int epicsParseInt8(const char *str, epicsInt8 *to, int base, char **units);
epicsShareFunc int epicsParseUInt8(const char *str, epicsUInt8 *to, int base, char **units);
epicsShareFunc int epicsParseInt16(const char *str, epicsInt16 *to, int base, char **units);
epicsShareFunc int epicsParseUInt16(const char *str, epicsUInt16 *to, int base, char **units);
epicsShareFunc int epicsParseInt32(const char *str, epicsInt32 *to, int base, char **units);
epicsShareFunc int epicsParseUInt32(const char *str, epicsUInt32 *to, int base, char **units);
epicsShareFunc int epicsParseInt64(const char *str, epicsInt64 *to, int base, char **units);
epicsShareFunc int epicsParseUInt64(const char *str, epicsUInt64 *to, int base, char **units);

#define epicsParseFloat32(str, to, units) epicsParseFloat(str, to, units)
#define epicsParseFloat64(str, to, units) epicsParseDouble(str, to, units)

#define epicsStrtod strtod
/* 1 when the text is a number (stored in *to), else 0. */
#define epicsScanFloat(str, to) (epicsParseFloat((str), (to), NULL) == 0)
#define epicsScanDouble(str, to) (epicsParseDouble((str), (to), NULL) == 0)

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsStdlib_H */
