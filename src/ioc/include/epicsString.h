/* String helpers of the common library: escapes, case-blind comparison,
 * duplication, glob matching and hashing. */
#ifndef INC_epicsString_H
#define INC_epicsString_H

#include <stddef.h>
#include <stdio.h>

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* C escapes to raw characters and back; each returns the length the whole
 * result needs (it writes at most outsize - 1 and a NUL). */
epicsShareFunc int epicsStrnRawFromEscaped(char *outbuf, size_t outsize, const char *inbuf,
                                           size_t inlen);
epicsShareFunc int epicsStrnEscapedFromRaw(char *outbuf, size_t outsize, const char *inbuf,
                                           size_t inlen);
epicsShareFunc size_t epicsStrnEscapedFromRawSize(const char *buf, size_t len);
#define epicsStrSnPrintEscaped epicsStrnEscapedFromRaw
epicsShareFunc int epicsStrPrintEscaped(FILE *fp, const char *s, size_t n);

epicsShareFunc int epicsStrCaseCmp(const char *s1, const char *s2);
epicsShareFunc int epicsStrnCaseCmp(const char *s1, const char *s2, size_t len);
/* Copies in memory from malloc; they do not return when none is left. */
epicsShareFunc char *epicsStrDup(const char *s);
epicsShareFunc char *epicsStrnDup(const char *s, size_t len);
epicsShareFunc size_t epicsStrnLen(const char *s, size_t maxlen);
/* Shell-style match: * any run, ? any one character. */
epicsShareFunc int epicsStrGlobMatch(const char *str, const char *pattern);
epicsShareFunc char *epicsStrtok_r(char *s, const char *delim, char **lasts);
epicsShareFunc unsigned int epicsStrHash(const char *str, unsigned int seed);
epicsShareFunc unsigned int epicsMemHash(const char *str, size_t length, unsigned int seed);

/* The older form of epicsStrnRawFromEscaped: s receives ct unescaped. */
epicsShareFunc int dbTranslateEscape(char *s, const char *ct);

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsString_H */
