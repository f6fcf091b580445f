/* Record-global services used by record support. */
#ifndef INC_recGbl_H
#define INC_recGbl_H

#include "shareLib.h"
#include "epicsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct link;
struct dbAddr;
struct dbCommon;

epicsShareFunc void recGblRecordError(long status, void *precord, const char *caller);
epicsShareFunc int recGblInitConstantLink(struct link *plink, short dbftype, void *pdest);
epicsShareFunc unsigned short recGblResetAlarms(void *precord);
epicsShareFunc void recGblGetTimeStamp(void *precord);
epicsShareFunc void recGblFwdLink(void *precord);
epicsShareFunc void recGblGetPrec(const struct dbAddr *paddr, long *precision);
/* Raises the pending alarm when sevr is above the pending severity. */
epicsShareFunc int recGblSetSevr(void *precord, epicsEnum16 new_stat, epicsEnum16 new_sevr);

#ifdef __cplusplus
}
#endif

#endif /* INC_recGbl_H */
