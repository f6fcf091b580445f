/* Module numbers of status codes: a code is (module << 16) | number. */
#ifndef INC_errMdef_H
#define INC_errMdef_H

#define M_dbAccess (501 << 16) /* Database Access Routines */
#define M_dbLib (502 << 16)    /* Static Database Access */
#define M_recSup (503 << 16)   /* Record Support Routines */
#define M_devSup (504 << 16)   /* Device Support Routines */

/* Modules of the common library's own codes: libCom numbers them in its own
 * series, so they share numbers with the database modules above. */
#define M_stdlib (504 << 16) /* EPICS Standard library */
#define M_time (506 << 16)   /* epicsTime */

#endif /* INC_errMdef_H */
