/* The lock of a record's lock set: what processing holds. A routine that
 * touches another record's fields outside its links takes that record's
 * lock around it. Recursive. */
#ifndef INC_dbLock_H
#define INC_dbLock_H

#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon;

epicsShareFunc void dbScanLock(struct dbCommon *precord);
epicsShareFunc void dbScanUnlock(struct dbCommon *precord);

#ifdef __cplusplus
}
#endif

#endif /* INC_dbLock_H */
