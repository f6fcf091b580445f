/* assert() through the common library: a failed check prints the file,
 * line, expression and author to the error log and suspends the thread
 * (the IOC goes on). NDEBUG turns the checks off, as with <assert.h>. */
#ifndef INC_epicsAssert_H
#define INC_epicsAssert_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef epicsAssertAuthor
#define epicsAssertAuthor 0
#endif

#undef assert
#ifdef NDEBUG
#define assert(ignore) ((void)0)
#else
epicsShareFunc void epicsAssert(const char *pFile, const unsigned line, const char *pExp,
                                const char *pAuthorName);
#define assert(exp) ((exp) ? (void)0 : epicsAssert(__FILE__, __LINE__, #exp, epicsAssertAuthor))
#endif

/* A compile-time check. */
#ifdef __cplusplus
#define STATIC_ASSERT(expr) static_assert(expr, #expr)
#else
#define STATIC_ASSERT(expr) _Static_assert(expr, #expr)
#endif

#ifdef __cplusplus
}
#endif

#endif /* INC_epicsAssert_H */
