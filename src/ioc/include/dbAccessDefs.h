/* Database access: status codes and the routines records and clients call. */
#ifndef INC_dbAccessDefs_H
#define INC_dbAccessDefs_H

#include "shareLib.h"
#include "epicsTypes.h"
#include "errMdef.h"
#include "dbDefs.h"
#include "dbAddr.h"
#include "link.h"
#include "dbLock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define S_db_notFound (M_dbAccess | 1)    /* Process Variable Not Found */
#define S_db_badDbrtype (M_dbAccess | 3)  /* Illegal Database Request Type */
#define S_db_noMod (M_dbAccess | 5)       /* Attempt to modify noMod field */
#define S_db_badLset (M_dbAccess | 7)     /* Illegal Lock Set */
#define S_db_precision (M_dbAccess | 9)   /* get precision failed */
#define S_db_onlyOne (M_dbAccess | 11)    /* Only one element allowed */
#define S_db_badChoice (M_dbAccess | 13)  /* Illegal choice */
#define S_db_badField (M_dbAccess | 15)   /* Illegal field value */
#define S_db_lsetLogic (M_dbAccess | 17)  /* Logic error generating lock sets */
#define S_db_noLSET (M_dbAccess | 21)     /* No link support table */
#define S_db_noRSET (M_dbAccess | 31)     /* missing record support entry table */
#define S_db_noSupport (M_dbAccess | 33)  /* RSET or DSXT routine not defined */
#define S_db_BadSub (M_dbAccess | 35)     /* Subroutine not found */
#define S_db_Pending (M_dbAccess | 37)    /* Request is pending */
#define S_db_Blocked (M_dbAccess | 39)    /* Request is Blocked */
#define S_db_putDisabled (M_dbAccess | 41) /* putFields are disabled */
#define S_db_badHWaddr (M_dbAccess | 43)  /* Illegal hardware address */
#define S_db_bkptSet (M_dbAccess | 53)    /* Breakpoint already set */
#define S_db_bkptNotSet (M_dbAccess | 55) /* No breakpoint set in record */
#define S_db_notStopped (M_dbAccess | 57) /* Record not stopped */
#define S_db_errArg (M_dbAccess | 59)     /* Error in argument */
#define S_db_bkptLogic (M_dbAccess | 61)  /* Logic error in breakpoint routine */
#define S_db_cntSpwn (M_dbAccess | 63)    /* Cannot spawn dbContTask */
#define S_db_cntCont (M_dbAccess | 65)    /* Cannot resume dbContTask */
#define S_db_noMemory (M_dbAccess | 66)   /* unable to allocate data structure from pool */
#define S_db_notInit (M_dbAccess | 67)    /* Not initialized */
#define S_db_bufFull (M_dbAccess | 68)    /* Buffer full */

struct dbCommon;

/* What record support fills in for a client's display and control data:
 * get_graphic_double, get_control_double, get_alarm_double, get_enum_strs. */
struct dbr_grDouble {
  epicsFloat64 upper_disp_limit;
  epicsFloat64 lower_disp_limit;
};
struct dbr_ctrlDouble {
  epicsFloat64 upper_ctrl_limit;
  epicsFloat64 lower_ctrl_limit;
};
struct dbr_alDouble {
  epicsFloat64 upper_alarm_limit;
  epicsFloat64 upper_warning_limit;
  epicsFloat64 lower_warning_limit;
  epicsFloat64 lower_alarm_limit;
};
struct dbr_enumStrs {
  epicsUInt32 no_str;
  epicsInt32 padenumStrs;
  char strs[DB_MAX_CHOICES][MAX_STRING_SIZE];
};

/* Links. dbGetLink and dbPutLink skip a CONSTANT link (its value was set at
 * start-up) and return 0; other links go through the Value routines. */
#define dbGetLink(PLNK, DBRTYPE, PBUFFER, OPTIONS, NREQUEST)                            \
  ((((PLNK)->type == CONSTANT) && ((NREQUEST) == 0) && ((OPTIONS) == 0))                \
       ? 0                                                                              \
       : dbGetLinkValue((PLNK), (DBRTYPE), (void *)(PBUFFER), (OPTIONS), (NREQUEST)))
#define dbPutLink(PLNK, DBRTYPE, PBUFFER, NREQUEST) \
  (((PLNK)->type == CONSTANT) ? 0 : dbPutLinkValue((PLNK), (DBRTYPE), (PBUFFER), (NREQUEST)))

epicsShareFunc long dbGetLinkValue(struct link *, short dbrType, void *pbuffer, long *options,
                                   long *nRequest);
epicsShareFunc long dbPutLinkValue(struct link *, short dbrType, const void *pbuffer,
                                   long nRequest);
epicsShareFunc int dbIsLinkConnected(const struct link *);
epicsShareFunc long dbGetNelements(const struct link *, long *nelements);

/* Field access */
epicsShareFunc long dbNameToAddr(const char *pname, DBADDR *);
epicsShareFunc int dbGetFieldIndex(const struct dbAddr *);
epicsShareFunc long dbGetField(DBADDR *, short dbrType, void *pbuffer, long *options,
                               long *nRequest, void *pfl);
epicsShareFunc long dbGet(DBADDR *, short dbrType, void *pbuffer, long *options, long *nRequest,
                          void *pfl);
epicsShareFunc long dbPutField(DBADDR *, short dbrType, const void *pbuffer, long nRequest);
epicsShareFunc long dbPut(DBADDR *, short dbrType, const void *pbuffer, long nRequest);

/* Processing (dbLock.h: locking) */
epicsShareFunc long dbProcess(struct dbCommon *precord);
/* Processes pto when it is Passive (0 otherwise), as a PP link does;
 * requires: the caller holds the lock set of pfrom, which pto shares or
 * whose lock it took. */
epicsShareFunc long dbScanPassive(struct dbCommon *pfrom, struct dbCommon *pto);

/* Loading */
epicsShareFunc int dbLoadDatabase(const char *filename, const char *path,
                                  const char *substitutions);
epicsShareFunc int dbLoadRecords(const char *file, const char *substitutions);

#ifdef __cplusplus
}
#endif

#endif /* INC_dbAccessDefs_H */
