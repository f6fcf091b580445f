/* Device support entry table. */
#ifndef INC_devSup_H
#define INC_devSup_H

#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef long (*DEVSUPFUN)();

typedef struct dset {
  long number;
  DEVSUPFUN funcs[1];
} dset;

#define S_dev_noDevSup (M_devSup | 1)    /* SDR_DEVSUP: Device support missing */
#define S_dev_noDSET (M_devSup | 3)      /* Missing device support entry table */
#define S_dev_missingSup (M_devSup | 5)  /* Missing device support routine */
#define S_dev_badInitRet (M_devSup | 11) /* Bad init_rec return value */

#ifdef __cplusplus
}
#endif

#endif /* INC_devSup_H */
