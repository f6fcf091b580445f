/* Record-global services used by record support and routines. */
#ifndef INC_recGbl_H
#define INC_recGbl_H

#include "epicsTypes.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct link;
struct dbAddr;
struct dbCommon;
struct dbr_alDouble;
struct dbr_ctrlDouble;
struct dbr_grDouble;

/* One error line: the status text, the record or field, the caller's text. */
epicsShareFunc void recGblDbaddrError(long status, const struct dbAddr *paddr,
                                      const char *pcaller_name);
epicsShareFunc void recGblRecordError(long status, void *precord, const char *caller);
epicsShareFunc void recGblRecSupError(long status, const struct dbAddr *paddr,
                                      const char *pcaller_name, const char *psupport_name);

/* Defaults of the limits routines: the range of the field's type; alarm
 * limits 0. */
epicsShareFunc void recGblGetGraphicDouble(const struct dbAddr *paddr, struct dbr_grDouble *pgd);
epicsShareFunc void recGblGetControlDouble(const struct dbAddr *paddr,
                                           struct dbr_ctrlDouble *pcd);
epicsShareFunc void recGblGetAlarmDouble(const struct dbAddr *paddr, struct dbr_alDouble *pad);
epicsShareFunc void recGblGetPrec(const struct dbAddr *paddr, long *precision);
epicsShareFunc int recGblInitConstantLink(struct link *plink, short dbftype, void *pdest);
epicsShareFunc unsigned short recGblResetAlarms(void *precord);
epicsShareFunc void recGblFwdLink(void *precord);
epicsShareFunc void recGblGetTimeStamp(void *precord);
/* A TSEL link that names a .TIME field reads the time stamp. */
epicsShareFunc void recGblTSELwasModified(struct link *plink);

/* Raises the pending alarm (NSTA, NSEV) when NSEV is above the pending
 * severity; 1 when it did. PREC: a pointer to any record. */
#define recGblSetSevr(PREC, NSTA, NSEV) \
  ((PREC)->nsev < (NSEV) ? ((PREC)->nsta = (NSTA), (PREC)->nsev = (NSEV), 1) : 0)

#ifdef __cplusplus
}
#endif

#endif /* INC_recGbl_H */
